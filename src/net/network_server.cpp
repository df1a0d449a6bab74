#include "net/network_server.h"

#include "foundation/log.h"
#include "foundation/process_state.h"

#include <cstdio>

namespace {

void failInitialisation(const char* text)
{
    logMessage(LOG_ERR, "%s", text);
    std::fputs(text, stderr);
    std::fflush(stderr);
    setServerState(kServerError);
}

} // namespace

void initNetworkServer()
{
    setServerState(kServerStarting);
    readServerSerial();
    const auto serial = serverSerial();
    if (!serial || serial->empty()) {
        failInitialisation("Failed to load serial number");
        return;
    }
    setServerState(kServerInitializing);
}

bool startServer()
{
    const std::uint32_t state = serverState();
    if (state != kServerInitializing && state != kServerStopped)
        return state == kServerRunning;
    setAskSudoHook(nullptr);
    setServerState(kServerRunning);
    return serverState() == kServerRunning;
}

void stopServer()
{
    if (serverState() != kServerRunning)
        return;
    setServerState(kServerStopped);
}

void teardownNetworkServer()
{
    setServerSerial(std::nullopt);
}
