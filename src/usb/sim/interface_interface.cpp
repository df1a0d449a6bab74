// The host layer's interface interface on an interface of a simulated
// device: its pipes and the transfers on them.
#include "usb/sim/bus_core.h"
#include "usb/sim/interfaces.h"

namespace usbsim {

using namespace usbhost;

namespace {

// With the bus at frame 5000, isochronous() accepts start frames 3976 through 6024.
constexpr std::uint64_t kIsochronousWindow = 1024;  // frames a start may lie from now

// Each object is one client handle on one interface. The device records the owning handle by
// pointer, and each transfer records the handle that submitted it, so closing aborts only that
// handle's transfers.
class SimInterfaceInterface final : public InterfaceInterface {
public:
    SimInterfaceInterface(std::shared_ptr<BusCore> core, std::shared_ptr<Entry> entry)
        : core_(std::move(core)), entry_(std::move(entry)), number_(entry_->interfaceNumber)
    {
    }

    // Releasing an open interface closes it (an armed failure does not apply).
    ~SimInterfaceInterface() override
    {
        // trash is declared before the lock, so it is destroyed after the lock is released, and
        // whatever closing puts into it is dropped outside the bus lock.
        Trash trash;
        std::lock_guard lock(core_->lock());
        if (const auto device = core_->deviceOfLocked(*entry_); device && isOwner(*device))
            closeLocked(*device, trash);
    }

    IOReturn usbInterfaceOpenSeize() override
    {
        return core_->access(*entry_, FailableOperation::usbInterfaceOpenSeize, [&](Device& d, Trash&) {
            // Opening again from the owning handle succeeds. If another handle owns the interface,
            // or the device is busy until busyUntil, the result is exclusive access.
            const void*& owner = d.interfaceOwners[number_];
            if (owner == this)
                return kIOReturnSuccess;
            if (owner || Clock::now() < d.busyUntil)
                return kIOReturnExclusiveAccess;
            owner = this;
            return kIOReturnSuccess;
        });
    }

    IOReturn usbInterfaceClose() override
    {
        return core_->access(*entry_, FailableOperation::usbInterfaceClose, [&](Device& d, Trash& trash) {
            if (!isOwner(d))
                return kIOReturnNotOpen;
            closeLocked(d, trash);
            return kIOReturnSuccess;
        });
    }

    IOReturn getInterfaceNumber(std::uint8_t& number) override
    {
        return core_->access(*entry_, FailableOperation::getInterfaceNumber, [&](Device&, Trash&) {
            number = static_cast<std::uint8_t>(number_);
            return kIOReturnSuccess;
        });
    }

    IOReturn getAlternateSetting(std::uint8_t& alternate) override
    {
        return core_->access(*entry_, FailableOperation::getAlternateSetting, [&](Device& d, Trash&) {
            alternate = d.alternates[static_cast<std::size_t>(number_)];
            return kIOReturnSuccess;
        });
    }

    IOReturn getNumEndpoints(std::uint8_t& count) override
    {
        return core_->access(*entry_, FailableOperation::getNumEndpoints, [&](Device& d, Trash&) {
            count = static_cast<std::uint8_t>(current(d).endpoints.size());
            return kIOReturnSuccess;
        });
    }

    IOReturn getPipeProperties(std::uint8_t pipeRef, PipeProperties& properties) override
    {
        return core_->access(*entry_, FailableOperation::getPipeProperties, [&](Device& d, Trash&) {
            // Pipe 0 is the control pipe and exists in every alternate. Pipes 1 to n are the
            // current alternate's endpoints in order, so loopback's pipe 1 is 0x01 OUT and pipe 2
            // is 0x81 IN.
            if (pipeRef == 0) {
                properties = {kUSBAnyDirn, 0, kUSBControl, d.layout.maxPacketSize0, 0};
                return kIOReturnSuccess;
            }
            const EndpointLayout* endpoint = pipe(d, pipeRef);
            if (!endpoint)
                return kIOUSBUnknownPipeErr;
            properties.direction = (endpoint->address & 0x80) ? kUSBIn : kUSBOut;
            properties.number = endpoint->address & 0x0f;
            properties.transferType = endpoint->attributes & 3;
            properties.maxPacketSize = endpoint->maxPacketSize;
            properties.interval = endpoint->interval;
            return kIOReturnSuccess;
        });
    }

    IOReturn setAlternateInterface(std::uint8_t alternate) override
    {
        return core_->access(*entry_, FailableOperation::setAlternateInterface, [&](Device& d, Trash& trash) {
            if (!isOwner(d))
                return kIOReturnNotOpen;
            // Range-checked so that current() always indexes a valid alternate.
            if (alternate >= d.layout.interfaces[static_cast<std::size_t>(number_)].alternates.size())
                return kIOReturnBadArgument;
            // Aborts every transfer on this interface, whichever handle submitted it. The halt
            // loop still sees the old alternate's endpoints, because the new setting is stored
            // only afterwards.
            core_->abortLocked(d, [this](const Transfer& t) { return t.interfaceNumber == number_; }, kIOReturnAborted,
                               trash);
            for (const EndpointLayout& endpoint : current(d).endpoints)
                d.halts.erase(endpoint.address);
            d.alternates[static_cast<std::size_t>(number_)] = alternate;
            return kIOReturnSuccess;
        });
    }

    IOReturn clearPipeStall(std::uint8_t pipeRef) override
    {
        return clear(FailableOperation::clearPipeStall, pipeRef, false, true);
    }
    IOReturn clearPipeStallBothEnds(std::uint8_t pipeRef) override
    {
        return clear(FailableOperation::clearPipeStallBothEnds, pipeRef, true, true);
    }
    IOReturn abortPipe(std::uint8_t pipeRef) override
    {
        return clear(FailableOperation::abortPipe, pipeRef, false, false);
    }

    IOReturn readPipeAsync(std::uint8_t pipeRef, std::span<std::uint8_t> buffer, Completion completion) override
    {
        // The read buffer is kept by pointer, not copied, so it must stay valid until completion.
        // Writes copy their data.
        return submit(FailableOperation::readPipeAsync, pipeRef, true, false, [&](Transfer& t, const EndpointLayout&) {
            t.inBuffer = buffer.data();
            t.length = buffer.size();
            t.completion = std::move(completion);
            return kIOReturnSuccess;
        });
    }

    IOReturn writePipeAsync(std::uint8_t pipeRef, std::span<const std::uint8_t> buffer, Completion completion) override
    {
        return submit(FailableOperation::writePipeAsync, pipeRef, false, false, [&](Transfer& t, const EndpointLayout&) {
            t.outData.assign(buffer.begin(), buffer.end());
            t.length = buffer.size();
            t.completion = std::move(completion);
            return kIOReturnSuccess;
        });
    }

    IOReturn readIsochPipeAsync(std::uint8_t pipeRef, std::span<std::uint8_t> buffer, std::uint64_t frameStart,
                                std::span<IsocFrame> frames, Completion completion) override
    {
        return submit(FailableOperation::readIsochPipeAsync, pipeRef, true, true,
                      [&](Transfer& t, const EndpointLayout& endpoint) {
                          // The check result is returned only after the fields are filled, but a
                          // failure still stops submit before the transfer is queued.
                          const IOReturn checked = isochronous(t, endpoint, buffer.size(), frameStart, frames);
                          t.inBuffer = buffer.data();
                          t.completion = std::move(completion);
                          return checked;
                      });
    }

    IOReturn writeIsochPipeAsync(std::uint8_t pipeRef, std::span<const std::uint8_t> buffer, std::uint64_t frameStart,
                                 std::span<IsocFrame> frames, Completion completion) override
    {
        return submit(FailableOperation::writeIsochPipeAsync, pipeRef, false, true,
                      [&](Transfer& t, const EndpointLayout& endpoint) {
                          const IOReturn checked = isochronous(t, endpoint, buffer.size(), frameStart, frames);
                          t.outData.assign(buffer.begin(), buffer.end());
                          t.completion = std::move(completion);
                          return checked;
                      });
    }

    IOReturn createInterfaceAsyncEventSource(std::shared_ptr<EventSource>& source) override
    {
        // The source kept in source_ is required by submit, so transfers made before this call
        // fail with kIOUSBNoAsyncPortErr.
        return core_->asyncEventSource(*entry_, FailableOperation::createInterfaceAsyncEventSource, source_, source);
    }

private:
    // Dropping ownership comes first; the abort then reports kIOReturnNotOpen to this handle's
    // transfers only.
    void closeLocked(Device& d, Trash& trash)
    {
        d.interfaceOwners.erase(number_);
        core_->abortLocked(d, [this](const Transfer& t) { return t.owner == this; }, kIOReturnNotOpen, trash);
    }

    bool isOwner(Device& d) const
    {
        const auto it = d.interfaceOwners.find(number_);
        return it != d.interfaceOwners.end() && it->second == this;
    }

    // Depends on d.alternates holding an in-range index, which setAlternateInterface enforces.
    const AlternateLayout& current(const Device& d) const
    {
        const auto number = static_cast<std::size_t>(number_);
        return d.layout.interfaces[number].alternates[d.alternates[number]];
    }

    const EndpointLayout* pipe(const Device& d, std::uint8_t pipeRef) const
    {
        const auto& endpoints = current(d).endpoints;
        // pipeRef 0, or any value above the endpoint count, gives null. In the isochronous model's
        // alternate 0, every pipe is unknown.
        return pipeRef >= 1 && pipeRef <= endpoints.size() ? &endpoints[pipeRef - 1] : nullptr;
    }

    // Aborts this interface's transfers on the pipe's endpoint, then clears the chosen halt flags:
    // clearPipeStall the host side, clearPipeStallBothEnds both, abortPipe neither. operator[]
    // creates an empty Halt entry when the endpoint had none.
    IOReturn clear(FailableOperation operation, std::uint8_t pipeRef, bool deviceSide, bool hostSide)
    {
        return core_->access(*entry_, operation, [&](Device& d, Trash& trash) {
            if (!isOwner(d))
                return kIOReturnNotOpen;
            const EndpointLayout* endpoint = pipe(d, pipeRef);
            if (!endpoint)
                return kIOUSBUnknownPipeErr;
            const std::uint8_t address = endpoint->address;
            core_->abortLocked(d, [&](const Transfer& t) { return t.endpoint == address && t.interfaceNumber == number_; },
                               kIOReturnAborted, trash);
            Halt& halt = d.halts[address];
            if (hostSide)
                halt.host = false;
            if (deviceSide)
                halt.device = false;
            return kIOReturnSuccess;
        });
    }

    IOReturn isochronous(Transfer& t, const EndpointLayout& endpoint, std::size_t bufferSize,
                         std::uint64_t frameStart, std::span<IsocFrame> frames)
    {
        const std::uint64_t now = core_->frameNowLocked();
        if (frameStart + kIsochronousWindow < now)
            return kIOReturnIsoTooOld;
        if (frameStart > now + kIsochronousWindow)
            return kIOReturnIsoTooNew;
        std::size_t total = 0;
        // Each frame may ask for at most the endpoint's packet size, and the frames together must
        // fit the buffer: three 192-byte frames need 576 bytes. An empty frame list is refused.
        for (const IsocFrame& frame : frames) {
            if (frame.frReqCount > endpoint.maxPacketSize)
                return kIOReturnBadArgument;
            total += frame.frReqCount;
            t.requested.push_back(frame.frReqCount);
        }
        if (frames.empty() || total > bufferSize)
            return kIOReturnBadArgument;
        t.frameStart = frameStart;
        // Keeps the caller's frame array by pointer, so that array must outlive the transfer.
        t.frames = frames.data();
        t.length = total;
        return kIOReturnSuccess;
    }

    // Checks what every transfer needs, lets fill complete the record, then
    // submits it.
    template <typename Fill>
    IOReturn submit(FailableOperation operation, std::uint8_t pipeRef, bool in, bool isochronous, Fill fill)
    {
        // The checks run in order: ownership, then event source, then pipe, then endpoint type.
        // The first failure is the result.
        return core_->access(*entry_, operation, [&](Device& d, Trash& trash) {
            if (!isOwner(d))
                return kIOReturnNotOpen;
            if (!source_)
                return kIOUSBNoAsyncPortErr;
            const EndpointLayout* endpoint = pipe(d, pipeRef);
            if (!endpoint)
                return kIOUSBUnknownPipeErr;
            const std::uint8_t type = endpoint->attributes & 3;
            // The direction bit must match the call, and only the isochronous calls may use
            // isochronous endpoints: writePipeAsync on 0x81 is a bad argument.
            if (bool(endpoint->address & 0x80) != in || (type == kUSBIsoc) != isochronous)
                return kIOReturnBadArgument;
            auto transfer = std::make_shared<Transfer>();
            // A non-isochronous endpoint is treated as interrupt if its type says so, otherwise as
            // bulk.
            transfer->kind = isochronous ? TransferKind::Isochronous
                             : type == kUSBInterrupt ? TransferKind::Interrupt
                                                     : TransferKind::Bulk;
            transfer->endpoint = endpoint->address;
            transfer->interfaceNumber = number_;
            transfer->owner = this;
            transfer->in = in;
            transfer->source = source_;
            // A fill failure returns before submitLocked, so the partly built transfer is
            // discarded.
            if (const IOReturn filled = fill(*transfer, *endpoint); filled != kIOReturnSuccess)
                return filled;
            core_->submitLocked(d, transfer, trash);
            return kIOReturnSuccess;
        });
    }

    const std::shared_ptr<BusCore> core_;
    const std::shared_ptr<Entry> entry_;
    // Copied once from the entry. It indexes interfaceOwners, the device's alternates and the
    // layout's interfaces.
    const int number_;
    std::shared_ptr<EventSource> source_;  // guarded by the bus lock
};

} // namespace

std::shared_ptr<InterfaceInterface> makeInterfaceInterface(std::shared_ptr<BusCore> core, std::shared_ptr<Entry> entry)
{
    return std::make_shared<SimInterfaceInterface>(std::move(core), std::move(entry));
}

} // namespace usbsim
