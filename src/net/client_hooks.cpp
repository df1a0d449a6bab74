#include "net/client_hooks.h"

#include "foundation/log.h"
#include "hooks/hooks.h"

#include <system_error>
#include <thread>

namespace {

template <typename Script, typename Body>
void startDetached(Body body, Script script)
{
    try {
        std::thread(body, std::move(script)).detach();
    } catch (const std::system_error& error) {
        logMessage(LOG_ERR, "Error %d starting a client hook thread, %s", error.code().value(), error.what());
    }
}

} // namespace

void startClientConnectHook(const std::string& clientIp, std::uint16_t connectionId)
{
    if (auto command = hookCommand(hook_key::onClientConnect))
        startDetached(clientConnectScriptThread, ClientConnectScript{std::move(*command), clientIp, connectionId});
}

void startClientDisconnectHook(std::uint16_t connectionId, const std::string& reason, const std::string& clientId,
                               const std::string& clientIp)
{
    if (auto command = hookCommand(hook_key::onClientDisconnect))
        startDetached(clientDisconnectScriptThread,
                      ClientDisconnectScript{connectionId, reason, std::move(*command), clientId, clientIp});
}
