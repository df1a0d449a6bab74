#include "net/client_hooks.h"

#include "foundation/log.h"
#include "foundation/property_store.h"

namespace {

void reportNotRun(const char* key)
{
    if (propertyStore().getPropertyRaw(key))
        logMessage(LOG_WARNING, "Hook commands are not run by this build, %s ignored", key);
}

} // namespace

void startClientConnectHook(const std::string&, std::uint16_t)
{
    reportNotRun("onClientConnect");
}

void startClientDisconnectHook(std::uint16_t, const std::string&, const std::string&, const std::string&)
{
    reportNotRun("onClientDisconnect");
}
