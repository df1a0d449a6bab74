// The host layer's device interface on a simulated device.
#include "usb/sim/bus_core.h"
#include "usb/sim/interfaces.h"

#include <cstring>

namespace usbsim {

using namespace usbhost;

namespace {

// Device interface for one simulated device, reached through entry_ in the shared BusCore. Each
// call is routed through core_->access with its FailableOperation, and its lambda works on the
// Device and a Trash. Methods named Locked are called from inside access or under core_->lock().
class SimDeviceInterface final : public DeviceInterface {
public:
    SimDeviceInterface(std::shared_ptr<BusCore> core, std::shared_ptr<Entry> entry)
        : core_(std::move(core)), entry_(std::move(entry))
    {
    }

    // Releasing an open device closes it (an armed failure does not apply).
    ~SimDeviceInterface() override
    {
        // trash is declared before the lock guard, so it is destroyed after the guard; whatever
        // closeLocked puts in it outlives the bus lock.
        Trash trash;
        std::lock_guard lock(core_->lock());
        // This skips the close when the device is gone or another interface owns it. It calls
        // closeLocked directly rather than through access, so no FailableOperation is involved.
        if (const auto device = core_->deviceOfLocked(*entry_); device && device->deviceOwner == this)
            closeLocked(*device, trash);
    }

    IOReturn getDeviceClass(std::uint8_t& value) override
    {
        // field wraps access for plain reads, so the read itself always succeeds and only access
        // can return another result.
        return field(FailableOperation::getDeviceClass, [&](const Device& d) { value = d.layout.deviceClass; });
    }
    IOReturn getDeviceSubClass(std::uint8_t& value) override
    {
        return field(FailableOperation::getDeviceSubClass, [&](const Device& d) { value = d.layout.deviceSubClass; });
    }
    IOReturn getDeviceProtocol(std::uint8_t& value) override
    {
        return field(FailableOperation::getDeviceProtocol, [&](const Device& d) { value = d.layout.deviceProtocol; });
    }
    IOReturn getDeviceVendor(std::uint16_t& value) override
    {
        return field(FailableOperation::getDeviceVendor, [&](const Device& d) { value = d.description.vendorId; });
    }
    IOReturn getDeviceProduct(std::uint16_t& value) override
    {
        return field(FailableOperation::getDeviceProduct, [&](const Device& d) { value = d.description.productId; });
    }
    IOReturn getDeviceReleaseNumber(std::uint16_t& value) override
    {
        return field(FailableOperation::getDeviceReleaseNumber,
                     [&](const Device& d) { value = d.description.bcdDevice; });
    }
    IOReturn usbGetManufacturerStringIndex(std::uint8_t& value) override
    {
        return field(FailableOperation::usbGetManufacturerStringIndex,
                     [&](const Device& d) { value = d.layout.manufacturerIndex; });
    }
    IOReturn usbGetProductStringIndex(std::uint8_t& value) override
    {
        return field(FailableOperation::usbGetProductStringIndex,
                     [&](const Device& d) { value = d.layout.productIndex; });
    }
    IOReturn usbGetSerialNumberStringIndex(std::uint8_t& value) override
    {
        return field(FailableOperation::usbGetSerialNumberStringIndex,
                     [&](const Device& d) { value = d.layout.serialIndex; });
    }
    IOReturn getNumberOfConfigurations(std::uint8_t& value) override
    {
        // One configuration is reported, in line with setConfiguration accepting only 0 and 1 and
        // getConfigurationDescriptor only index 0.
        return field(FailableOperation::getNumberOfConfigurations, [&](const Device&) { value = 1; });
    }
    IOReturn getLocationID(std::uint32_t& value) override
    {
        return field(FailableOperation::getLocationID, [&](const Device& d) { value = d.description.locationID; });
    }

    IOReturn getConfigurationDescriptor(std::uint8_t index, std::vector<std::uint8_t>& descriptor) override
    {
        return core_->access(*entry_, FailableOperation::getConfigurationDescriptor, [&](Device& d, Trash&) {
            if (index != 0)
                return kIOUSBConfigNotFound;
            descriptor = d.layout.configuration;
            return kIOReturnSuccess;
        });
    }

    IOReturn getBusFrameNumber(std::uint64_t& frame) override
    {
        return core_->access(*entry_, FailableOperation::getBusFrameNumber, [&](Device&, Trash&) {
            frame = core_->frameNowLocked();
            return kIOReturnSuccess;
        });
    }

    IOReturn usbDeviceOpenSeize() override
    {
        return core_->access(*entry_, FailableOperation::usbDeviceOpenSeize, [&](Device& d, Trash&) {
            // A second open by the same owner succeeds. Another owner, or a device still before
            // busyUntil, gets kIOReturnExclusiveAccess; this does not take the device from another
            // owner.
            if (d.deviceOwner == this)
                return kIOReturnSuccess;
            if (d.deviceOwner || Clock::now() < d.busyUntil)
                return kIOReturnExclusiveAccess;
            d.deviceOwner = this;
            return kIOReturnSuccess;
        });
    }

    IOReturn usbDeviceClose() override
    {
        return core_->access(*entry_, FailableOperation::usbDeviceClose, [&](Device& d, Trash& trash) {
            if (d.deviceOwner != this)
                return kIOReturnNotOpen;
            closeLocked(d, trash);
            return kIOReturnSuccess;
        });
    }

    IOReturn usbDeviceReEnumerate(std::uint32_t options) override
    {
        // Another owner blocks this call. With the capture bit set, the device aborts asynchronous
        // transfers, returns to configuration 0 and resets its state. Without the bit, an owning
        // caller defers the hand-back until close, while a non-owner hands back at once.
        return core_->access(*entry_, FailableOperation::usbDeviceReEnumerate, [&](Device& d, Trash& trash) {
            if (d.deviceOwner && d.deviceOwner != this)
                return kIOReturnExclusiveAccess;
            if (options & kUSBReEnumerateCaptureDeviceMask) {
                // The predicate picks transfers without a waiter, so a pending deviceRequestTO is
                // left to finish.
                core_->abortLocked(d, [](const Transfer& t) { return !t.waiter; }, kIOReturnAborted, trash);
                core_->configureLocked(d, 0, trash);
                core_->resetStateLocked(d);
            } else if (d.deviceOwner == this) {
                d.handBackOnClose = true;
            } else {
                core_->handBackLocked(d, trash);
            }
            return kIOReturnSuccess;
        });
    }

    // The device must be open; values above 1 give kIOUSBConfigNotFound, and the two bool
    // arguments are ignored.
    IOReturn setConfiguration(std::uint8_t value, bool, bool) override
    {
        return core_->access(*entry_, FailableOperation::setConfiguration, [&](Device& d, Trash& trash) {
            if (d.deviceOwner != this)
                return kIOReturnNotOpen;
            if (value > 1)
                return kIOUSBConfigNotFound;
            core_->configureLocked(d, value, trash);
            return kIOReturnSuccess;
        });
    }

    IOReturn createInterfaceIterator(const InterfaceRequest& request,
                                     std::shared_ptr<ServiceIterator>& iterator) override
    {
        // This needs no open. Each interface entry is matched against the alternate currently
        // selected in d.alternates, so it appears under only that setting. A request field equal
        // to kIOUSBFindInterfaceDontCare matches any value.
        return core_->access(*entry_, FailableOperation::createInterfaceIterator, [&](Device& d, Trash&) {
            iterator = std::make_shared<ServiceIterator>();
            auto wanted = [](std::uint16_t field, std::uint8_t value) {
                return field == kIOUSBFindInterfaceDontCare || field == value;
            };
            for (const auto& entry : d.interfaceEntries) {
                const auto number = static_cast<std::size_t>(entry->interfaceNumber);
                const std::uint8_t alternate = d.alternates[number];
                const AlternateLayout& alt = d.layout.interfaces[number].alternates[alternate];
                if (wanted(request.bInterfaceClass, alt.interfaceClass) &&
                    wanted(request.bInterfaceSubClass, alt.interfaceSubClass) &&
                    wanted(request.bInterfaceProtocol, alt.interfaceProtocol) &&
                    wanted(request.bAlternateSetting, alternate))
                    iterator->append(entry);
            }
            return kIOReturnSuccess;
        });
    }

    // Unlike the async form, this does not require the device to be open. It submits inside
    // access, and the wait on the waiter's own mutex only begins after access has returned.
    IOReturn deviceRequestTO(DeviceRequest& request) override
    {
        auto waiter = std::make_shared<Waiter>();
        const IOReturn submitted =
            core_->access(*entry_, FailableOperation::deviceRequestTO, [&](Device& d, Trash& trash) {
                auto transfer = controlTransfer(request);
                if (!transfer)
                    return kIOReturnBadArgument;
                transfer->waiter = waiter;
                core_->submitLocked(d, transfer, trash);
                return kIOReturnSuccess;
            });
        if (submitted != kIOReturnSuccess)
            return submitted;
        std::unique_lock lock(waiter->mutex);
        waiter->done.wait(lock, [&] { return waiter->finished; });
        // Data and wLenDone are copied back only on success; on failure request keeps what the
        // caller gave.
        if (waiter->result == kIOReturnSuccess) {
            if (!waiter->data.empty())
                std::memcpy(request.pData, waiter->data.data(), waiter->data.size());
            request.wLenDone = waiter->actual;
        }
        return waiter->result;
    }

    IOReturn deviceRequestAsyncTO(const DeviceRequest& request, Completion completion) override
    {
        return core_->access(*entry_, FailableOperation::deviceRequestAsyncTO, [&](Device& d, Trash& trash) {
            // The device must be open, and createDeviceAsyncEventSource must have run first;
            // otherwise the call returns kIOUSBNoAsyncPortErr. The transfer carries source_ and
            // the completion.
            if (d.deviceOwner != this)
                return kIOReturnNotOpen;
            if (!source_)
                return kIOUSBNoAsyncPortErr;
            auto transfer = controlTransfer(request);
            if (!transfer)
                return kIOReturnBadArgument;
            transfer->source = source_;
            transfer->completion = std::move(completion);
            core_->submitLocked(d, transfer, trash);
            return kIOReturnSuccess;
        });
    }

    IOReturn resetDevice() override
    {
        return core_->access(*entry_, FailableOperation::resetDevice, [&](Device& d, Trash& trash) {
            if (d.deviceOwner != this)
                return kIOReturnNotOpen;
            // This aborts asynchronous transfers with kIOReturnAborted and clears recorded halts;
            // the configuration and ownership stay as they were.
            core_->abortLocked(d, [](const Transfer& t) { return !t.waiter; }, kIOReturnAborted, trash);
            d.halts.clear();
            return kIOReturnSuccess;
        });
    }

    IOReturn usbDeviceAbortPipeZero() override
    {
        return core_->access(*entry_, FailableOperation::usbDeviceAbortPipeZero, [&](Device& d, Trash& trash) {
            if (d.deviceOwner != this)
                return kIOReturnNotOpen;
            // Only asynchronous control transfers are aborted; transfers of other kinds and
            // waiting synchronous requests are left alone.
            core_->abortLocked(
                d, [](const Transfer& t) { return t.kind == TransferKind::Control && !t.waiter; }, kIOReturnAborted,
                trash);
            return kIOReturnSuccess;
        });
    }

    IOReturn createDeviceAsyncEventSource(std::shared_ptr<EventSource>& source) override
    {
        // source_ goes in by reference, so asyncEventSource can fill the stored source as well as
        // the caller's.
        return core_->asyncEventSource(*entry_, FailableOperation::createDeviceAsyncEventSource, source_, source);
    }

private:
    void closeLocked(Device& d, Trash& trash)
    {
        // Ownership is cleared first. Then every transfer this interface submitted, waiting ones
        // included, is aborted with kIOReturnNotOpen. Last comes any hand-back that
        // usbDeviceReEnumerate deferred.
        d.deviceOwner = nullptr;
        core_->abortLocked(d, [this](const Transfer& t) { return t.owner == this; }, kIOReturnNotOpen, trash);
        if (d.handBackOnClose) {
            d.handBackOnClose = false;
            core_->handBackLocked(d, trash);
        }
    }

    template <typename Read>
    IOReturn field(FailableOperation operation, Read read)
    {
        return core_->access(*entry_, operation, [&](Device& d, Trash&) {
            read(d);
            return kIOReturnSuccess;
        });
    }

    std::shared_ptr<Transfer> controlTransfer(const DeviceRequest& request)
    {
        // Data is expected but pData is null, so this returns null, which callers turn into
        // kIOReturnBadArgument.
        if (request.wLength != 0 && !request.pData)
            return nullptr;
        auto transfer = std::make_shared<Transfer>();
        transfer->kind = TransferKind::Control;
        transfer->owner = this;
        transfer->setup = request;
        // Bit 7 of bmRequestType marks device-to-host: 0x80 gives an IN transfer, 0x00 an OUT one.
        transfer->in = request.bmRequestType & 0x80;
        if (transfer->in) {
            // An IN transfer keeps a pointer to the caller's pData and a length, while OUT bytes
            // are copied now into outData.
            transfer->inBuffer = static_cast<std::uint8_t*>(request.pData);
            transfer->length = request.wLength;
        } else if (request.wLength != 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(request.pData);
            transfer->outData.assign(bytes, bytes + request.wLength);
        }
        return transfer;
    }

    const std::shared_ptr<BusCore> core_;
    const std::shared_ptr<Entry> entry_;
    // Empty until createDeviceAsyncEventSource fills it; deviceRequestAsyncTO refuses to run
    // without it.
    std::shared_ptr<EventSource> source_;  // guarded by the bus lock
};

} // namespace

// Each call builds a new interface object; ownership is tracked per object, so two interfaces for
// the same entry are distinct owners.
std::shared_ptr<DeviceInterface> makeDeviceInterface(std::shared_ptr<BusCore> core, std::shared_ptr<Entry> entry)
{
    return std::make_shared<SimDeviceInterface>(std::move(core), std::move(entry));
}

} // namespace usbsim
