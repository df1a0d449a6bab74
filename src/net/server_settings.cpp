/*
 * Keeps the settings in a heap object that is never deleted. pingInterval is not cached: it reads
 * the store at each call and clamps the value, so 0 becomes 1.
 */
#include "net/server_settings.h"

#include "foundation/property_store.h"

#include <algorithm>

namespace {

NetworkSettings& settings()
{
    static NetworkSettings* s = new NetworkSettings;  // read by detached threads up to exit
    return *s;
}

} // namespace

const NetworkSettings& networkSettings()
{
    return settings();
}

void setNetworkSettings(NetworkSettings newSettings)
{
    settings() = std::move(newSettings);
}

std::int32_t pingInterval()
{
    return std::clamp(propertyStore().getNumberProperty("PingInterval", 4), 1, 65535);
}
