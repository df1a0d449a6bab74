// A device's host handles as the device layer reaches them: the host call
// sequences that get a device or interface interface and open it alone, the
// device interface and capture lock read from a listed device's record, and
// the status a host result is reported to a client as. Capture, release,
// transfers and the configuration, interface and endpoint operations all
// build on these.
#pragma once

#include "usb/host/usb_host.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// A device's service from its device path (its registry entry id in
// decimal); null when it is no longer registered.
usbhost::Service serviceByDevicePath(const std::string& devicePath);

// Which call of queryPlugInInterface gave its failure; every caller logs the
// two in its own words.
enum class PlugInStep {
    CreatePlugIn,
    QueryInterface,
};

// Creates a plug-in for a device (or interface) service and queries its
// device (or interface) interface; the plug-in is released again at once.
// On failure the interface stays as it was and failedStep names the call.
usbhost::IOReturn queryPlugInInterface(const usbhost::Service& service,
                                       std::shared_ptr<usbhost::DeviceInterface>& device, PlugInStep& failedStep);
usbhost::IOReturn queryPlugInInterface(const usbhost::Service& service,
                                       std::shared_ptr<usbhost::InterfaceInterface>& interface,
                                       PlugInStep& failedStep);

// Opens the device (or interface) alone. A first refusal, usually another
// holder letting go, is logged at level 6 as busyNotice and tried once more
// a second later; the result is the last attempt's.
usbhost::IOReturn openSeizeWithRetry(usbhost::DeviceInterface& device, const char* busyNotice);
usbhost::IOReturn openSeizeWithRetry(usbhost::InterfaceInterface& interface, const char* busyNotice);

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
