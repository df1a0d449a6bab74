// Capture and release: before a client may use a device the server takes it
// from the system's drivers and opens it alone; when the binding ends it
// gives it up again. Both run on the DeviceManager thread.
#pragma once

#include "usb/host/io_return.h"

#include <cstdint>
#include <string>

// 1 when the device is captured, -1 when not (logged).
std::int32_t captureDevice(std::uint32_t deviceAddress);

// Releases a device, captured or not: aborts its transfers, closes its
// interfaces, ends its reap thread and closes the device.
void closeOSXDevice(std::uint32_t deviceAddress);

// "<stage>: <operation> <result text> at <device path>" at level 3.
void logIOReturn(const char* stage, const char* operation, usbhost::IOReturn result, const std::string& devicePath);
