/*
 * Helpers the device layer uses to reach the host. They turn a device path into a registry service
 * and get device or interface interfaces through a plug-in, reporting which step failed. They open
 * with one retry, map IOReturn to the layer's status codes, and fetch a managed device's interface
 * or capture lock by address. CaptureGuard holds that lock for its own lifetime.
 */
#include "usb/host_handles.h"

#include "foundation/log.h"
#include "foundation/status.h"
#include "usb/device_records.h"
#include "usb/host_instance.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace usbhost;

namespace {

// The pause between the two seize attempts; the calling thread sleeps this long before retrying.
constexpr std::chrono::seconds kSeizeRetryDelay{1};

template <typename Interface>
IOReturn queryThroughPlugIn(const Service& service, PlugInType type,
                            IOReturn (PlugIn::*query)(std::shared_ptr<Interface>&),
                            std::shared_ptr<Interface>& interface, PlugInStep& failedStep)
{
    // The plug-in is dropped on return; only the queried interface is kept.
    std::unique_ptr<PlugIn> plugIn;
    IOReturn result = usbHost().createPlugInInterfaceForService(service, type, plugIn);
    if (result != kIOReturnSuccess) {
        failedStep = PlugInStep::CreatePlugIn;
        return result;
    }
    std::shared_ptr<Interface> queried;
    result = (plugIn.get()->*query)(queried);
    if (result != kIOReturnSuccess) {
        failedStep = PlugInStep::QueryInterface;
        return result;
    }
    // The caller's pointer is assigned only on success, and failedStep only on failure.
    interface = std::move(queried);
    return kIOReturnSuccess;
}

IOReturn seizeWithRetry(const std::function<IOReturn()>& seize, const char* busyNotice)
{
    // Any failure, not only exclusive access, leads to one retry; the second result is returned as
    // it is.
    const IOReturn result = seize();
    if (result == kIOReturnSuccess)
        return result;
    logMessage(LOG_INFO, "%s", busyNotice);
    std::this_thread::sleep_for(kSeizeRetryDelay);
    return seize();
}

} // namespace

Service serviceByDevicePath(const std::string& devicePath)
{
    // The path is read as a decimal entry id. Text that is not a number gives 0: "abc" makes the
    // lookup ask for entry 0.
    const std::uint64_t entryId = std::strtoull(devicePath.c_str(), nullptr, 10);
    return usbHost().getMatchingServiceByEntryID(entryId);
}

IOReturn queryPlugInInterface(const Service& service, std::shared_ptr<DeviceInterface>& device, PlugInStep& failedStep)
{
    return queryThroughPlugIn(service, PlugInType::Device, &PlugIn::queryDeviceInterface, device, failedStep);
}

IOReturn queryPlugInInterface(const Service& service, std::shared_ptr<InterfaceInterface>& interface,
                              PlugInStep& failedStep)
{
    return queryThroughPlugIn(service, PlugInType::Interface, &PlugIn::queryInterfaceInterface, interface,
                              failedStep);
}

IOReturn openSeizeWithRetry(DeviceInterface& device, const char* busyNotice)
{
    return seizeWithRetry([&] { return device.usbDeviceOpenSeize(); }, busyNotice);
}

IOReturn openSeizeWithRetry(InterfaceInterface& interface, const char* busyNotice)
{
    return seizeWithRetry([&] { return interface.usbInterfaceOpenSeize(); }, busyNotice);
}

std::int32_t mapIOReturn(IOReturn result)
{
    switch (result) {
    case kIOReturnSuccess:
        return kStatusSuccess;
    case kIOReturnNoDevice:
        return kStatusNoDevice;
    case kIOReturnNotOpen:
        return kStatusNotOpen;
    case kIOReturnAborted:
        return kStatusAborted;
    case kIOUSBPipeStalled:
        return kStatusStalled;
    case kIOUSBTransactionTimeout:
        return kStatusTimeout;
    // Codes with no status of their own, such as kIOReturnExclusiveAccess or kIOReturnOverrun,
    // become kStatusError.
    default:
        return kStatusError;
    }
}

// Stays null unless withDevice runs the callback for this address.
std::shared_ptr<DeviceInterface> deviceInterfaceOf(std::uint32_t address)
{
    std::shared_ptr<DeviceInterface> device;
    withDevice(address, [&](ManagedDevice& d) { device = d.deviceInterface; });
    return device;
}

// The shared copy keeps the mutex alive while a CaptureGuard holds it.
std::shared_ptr<std::mutex> captureLockOf(std::uint32_t address)
{
    std::shared_ptr<std::mutex> lock;
    withDevice(address, [&](ManagedDevice& d) { lock = d.captureLock; });
    return lock;
}

// With no lock found, the guard does nothing; otherwise it blocks until it owns the device's
// capture lock.
CaptureGuard::CaptureGuard(std::uint32_t address) : mutex_(captureLockOf(address))
{
    if (mutex_)
        mutex_->lock();
}

CaptureGuard::~CaptureGuard()
{
    if (mutex_)
        mutex_->unlock();
}
