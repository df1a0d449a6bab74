#include "usb/host_handles.h"

#include "usb/device_records.h"

using namespace usbhost;

std::int32_t mapIOReturn(IOReturn result)
{
    switch (result) {
    case kIOReturnSuccess:
        return 0;
    case kIOReturnNoDevice:
        return -19;
    case kIOReturnNotOpen:
        return -108;
    case kIOReturnAborted:
        return -2;
    case kIOUSBPipeStalled:
        return -32;
    case kIOUSBTransactionTimeout:
        return -110;
    default:
        return -1;
    }
}

std::shared_ptr<DeviceInterface> deviceInterfaceOf(std::uint32_t address)
{
    std::shared_ptr<DeviceInterface> device;
    withDevice(address, [&](ManagedDevice& d) { device = d.deviceInterface; });
    return device;
}

std::shared_ptr<std::mutex> captureLockOf(std::uint32_t address)
{
    std::shared_ptr<std::mutex> lock;
    withDevice(address, [&](ManagedDevice& d) { lock = d.captureLock; });
    return lock;
}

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
