// A listed device's host handles as the device layer reaches them: its
// device interface and its capture lock, read from its record, and the
// status a host result is reported to a client as. Transfers and the
// configuration, interface and endpoint operations both build on these.
#pragma once

#include "usb/host/usb_host.h"

#include <cstdint>
#include <memory>
#include <mutex>

// The status a host result is reported as: 0, -19 no device, -108 not
// open, -2 aborted, -32 stalled, -110 timed out, -1 anything else.
std::int32_t mapIOReturn(usbhost::IOReturn result);

// The device's open device interface; null when the device is not listed
// or not captured.
std::shared_ptr<usbhost::DeviceInterface> deviceInterfaceOf(std::uint32_t address);

// The lock that keeps a device's capture and release apart from the op
// thread's use of it; null when the device is not listed.
std::shared_ptr<std::mutex> captureLockOf(std::uint32_t address);

// Holds a device's capture lock, when the device is listed.
class CaptureGuard {
public:
    explicit CaptureGuard(std::uint32_t address);
    ~CaptureGuard();
    CaptureGuard(const CaptureGuard&) = delete;
    CaptureGuard& operator=(const CaptureGuard&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
};
