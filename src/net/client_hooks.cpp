/*
 * Starts the client connect and disconnect hooks on detached threads, and only when the hook
 * command is configured.
 */
#include "net/client_hooks.h"

#include "foundation/thread_start.h"
#include "hooks/hooks.h"

namespace {

// Runs body on a detached thread with script as its argument; a failure to start is logged.
template <typename Script, typename Body>
void startDetached(Body body, Script script)
{
    // The hook is skipped; the client is served all the same.
    if (const int error = tryStartDetachedThread(body, std::move(script)))
        logThreadFailure("a client hook thread", error);
}

} // namespace

void startClientConnectHook(const std::string& clientIp, std::uint16_t connectionId)
{
    // The command is moved into the script along with the client's IP and connection id.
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
