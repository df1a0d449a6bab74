// Bindings: a client binds a device, the server captures it for that client,
// and the binding ends by the owner's unbind, another client's kick, the
// owner's removal or the device's removal. All of it runs on the
// DeviceManager thread (or on the thread that stops the DeviceManager).
#pragma once

#include <cstdint>
#include <vector>

// MSG_BIND_DEVICE of connection R for device A: answered with
// MSG_BIND_RESULT, except for an unknown device or connection, a bound
// device or a hub.
void executeBind(std::uint16_t connectionId, std::uint32_t deviceAddress);

// MSG_UNBIND_DEVICE of connection R for device A: the owner's unbind, or
// another connection's kick (subject to OnDeviceKick).
void executeUnbind(std::uint16_t connectionId, std::uint32_t deviceAddress);

// Ends a binding. orderly: the owner asked, or was kicked, or is removed;
// otherwise a surprise (the device went). kicked: another client took it.
void unbindDevice(std::uint16_t bindingId, bool orderly, bool kicked);

// Ends every binding of a connection, in order (its removal); returns the
// addresses of the devices it had bound.
std::vector<std::uint32_t> unbindConnectionDevices(std::uint16_t connectionId);

// The binding of a device, or 0.
std::uint16_t bindingOfDevice(std::uint32_t deviceAddress);
