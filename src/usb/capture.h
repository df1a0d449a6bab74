// Capture and release: before a client may use a device the server takes it
// from the system's drivers and opens it alone; when the binding ends it
// gives it up again. Both run on the DeviceManager thread.
#pragma once

#include <cstdint>

// 1 when the device is captured, -1 when not (logged).
bool captureDevice(std::uint32_t deviceAddress);

// Releases a device, captured or not: aborts its transfers, closes its
// interfaces, ends its reap thread and closes the device.
void closeOSXDevice(std::uint32_t deviceAddress);
