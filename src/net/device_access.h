// Device access requests: have a device ignored (no longer managed) or
// un-ignored, read the ignore list, and ask how long a device has been
// bound or idle. (The device password is with the bind requests.)
#pragma once

#include "net/message.h"

#include <cstdint>

// MSG_IGNORE_DEVICE: through the DeviceManager thread (OnDeviceIgnore, then
// the ignore list); the dispatch thread waits for it, unless its own
// connection starts closing meanwhile. No reply.
void handleIgnoreDevice(std::uint16_t connectionId, const Message& message);
// MSG_UNIGNORE_DEVICE: OnDeviceUnignore decides, when configured. No reply.
void handleUnignoreDevice(std::uint16_t connectionId, const Message& message);
void handleGetIgnoredDevices(std::uint16_t connectionId, const Message& message);
// No reply for a device that is not bound.
void handleGetBoundTime(std::uint16_t connectionId, const Message& message);
void handleGetIdleTime(std::uint16_t connectionId, const Message& message);
