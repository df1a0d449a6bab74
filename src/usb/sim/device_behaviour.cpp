// What the simulated devices do on the bus: how each model serves the
// transfers waiting on it and answers control requests (sim_bus.h tells the
// behaviour; device_model.h their descriptors).
#include "usb/sim/bus_core.h"

#include <algorithm>

namespace usbsim {

using namespace usbhost;

namespace {

// 1 << 20 is 1048576 bytes. Writes beyond this wait until reads make room.
constexpr std::size_t kLoopbackCapacity = 1 << 20;  // bytes a loopback device holds

std::vector<std::uint8_t> le32(std::uint32_t value)
{
    // Least significant byte first: 0x01020304 gives {0x04, 0x03, 0x02, 0x01}.
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::uint8_t> report(std::uint32_t sequence)
{
    // The sequence number fills the first four bytes and the rest up to kReportLength is zero.
    std::vector<std::uint8_t> bytes = le32(sequence);
    bytes.resize(kReportLength, 0);
    return bytes;
}

} // namespace

// ---- Serving transfers ---------------------------------------------------------------

void BusCore::scheduleIsochronousLocked(Device& device, const std::shared_ptr<Transfer>& transfer)
{
    // Completes the whole transfer with one timer at the time of the frame just after its last
    // one. For IN, each frame's actual count is the smaller of what isochronousInFrame offers and
    // what was asked, and its status is underrun or overrun when they differ. Data keeps each
    // frame at the offset of the requested sizes, with the gaps zero-filled. For example, requests
    // {8, 8} with 5 and 10 bytes offered give {Underrun, 5}, {Overrun, 8} and 16 bytes of data,
    // where bytes 5 to 7 are zero. OUT frames just report their requested count as done.
    std::weak_ptr<Device> weakDevice = device.entry->device;
    const std::uint64_t end = transfer->frameStart + transfer->requested.size();
    addTimerLocked(frameTime(end), [this, weakDevice, transfer](Trash& trash) {
        // The weak pointer lets a device removed before the timer fires be skipped. A transfer
        // already finished, such as an aborted one, is left alone.
        auto device = weakDevice.lock();
        if (!device || transfer->finished)
            return;
        Outcome outcome;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < transfer->requested.size(); ++i) {
            const std::uint16_t asked = transfer->requested[i];
            IsocFrame frame{kIOReturnSuccess, asked, asked};
            if (transfer->in) {
                const std::vector<std::uint8_t> offered = isochronousInFrame(transfer->frameStart + i);
                frame.frActCount = static_cast<std::uint16_t>(std::min<std::size_t>(offered.size(), asked));
                frame.frStatus = offered.size() < asked   ? kIOReturnUnderrun
                                 : offered.size() > asked ? kIOReturnOverrun
                                                          : kIOReturnSuccess;
                outcome.data.resize(offset + asked, 0);
                std::copy_n(offered.begin(), frame.frActCount, outcome.data.begin() + static_cast<std::ptrdiff_t>(offset));
            }
            offset += asked;
            outcome.frames.push_back(frame);
        }
        finishLocked(*device, transfer, std::move(outcome), trash);
    });
}

void BusCore::serviceLocked(Device& device, Trash& trash)
{
    switch (device.description.model) {
    case Model::Loopback: serviceLoopbackLocked(device, trash); break;
    case Model::Interrupt: armReportLocked(device); break;
    case Model::MassStorage: {
        // The loop runs over a copy of device.pending, so it is unaffected by what finishLocked
        // does to that list. Only bulk OUT transfers complete, each reporting its full length;
        // bulk IN and the rest stay pending.
        const std::vector<std::shared_ptr<Transfer>> pending(device.pending.begin(), device.pending.end());
        for (const auto& transfer : pending) {
            if (transfer->kind == TransferKind::Bulk && !transfer->in)
                finishLocked(device, transfer,
                             Outcome{kIOReturnSuccess, {}, static_cast<std::uint32_t>(transfer->outData.size()), {}},
                             trash);
        }
        break;
    }
    default: break;
    }
}

void BusCore::serviceLoopbackLocked(Device& device, Trash& trash)
{
    // Returns the oldest bulk transfer on an endpoint, so writes and reads are served in the order
    // they were queued.
    auto firstOn = [&device](std::uint8_t endpoint) -> std::shared_ptr<Transfer> {
        for (const auto& transfer : device.pending) {
            if (transfer->kind == TransferKind::Bulk && transfer->endpoint == endpoint)
                return transfer;
        }
        return nullptr;
    };
    // The loop repeats while anything finished, because a read frees room for a waiting write and
    // a finished write lets the next one in. For example, with 100 bytes of room, a 300-byte write
    // takes 100 and stays pending. A 64-byte read then finishes, and the next pass lets the write
    // take 64 more.
    for (bool moved = true; moved;) {
        moved = false;
        if (auto write = firstOn(kLoopbackOut)) {
            const std::size_t room = kLoopbackCapacity > device.fifo.size() ? kLoopbackCapacity - device.fifo.size() : 0;
            const std::size_t left = write->outData.size() - write->outTaken;
            const std::size_t take = std::min(room, left);
            if (take > 0) {
                device.fifo.append(std::span(write->outData).subspan(write->outTaken, take));
                write->outTaken += take;
            }
            // A partial write stays pending with outTaken marking its progress, and it completes
            // only once every byte is in the fifo.
            if (write->outTaken == write->outData.size()) {
                finishLocked(device, write,
                             Outcome{kIOReturnSuccess, {}, static_cast<std::uint32_t>(write->outData.size()), {}},
                             trash);
                moved = true;
            }
        }
        // A read completes as soon as any bytes are held, with fewer than it asked for if needed.
        // A zero-length read completes even on an empty fifo.
        if (auto read = firstOn(kLoopbackIn); read && (!device.fifo.empty() || read->length == 0)) {
            const std::size_t take = std::min(read->length, device.fifo.size());
            // A read that completes through its event source gets the bytes
            // straight into its buffer; one that a caller waits for, in the
            // outcome.
            std::vector<std::uint8_t> data;
            if (read->inBuffer && !read->waiter)
                device.fifo.takeInto({read->inBuffer, take});
            else
                data = device.fifo.take(take);
            finishLocked(device, read, Outcome{kIOReturnSuccess, std::move(data), static_cast<std::uint32_t>(take), {}},
                         trash);
            moved = true;
        }
    }
    // Once the vendor request has stored bytes, every pending control transfer completes with
    // them, cut to its wLength.
    if (!device.stored)
        return;
    const std::vector<std::shared_ptr<Transfer>> pending(device.pending.begin(), device.pending.end());
    for (const auto& transfer : pending) {
        if (transfer->kind != TransferKind::Control)
            continue;
        std::vector<std::uint8_t> data = *device.stored;
        data.resize(std::min<std::size_t>(data.size(), transfer->setup.wLength));
        const auto actual = static_cast<std::uint32_t>(data.size());
        finishLocked(device, transfer, Outcome{kIOReturnSuccess, std::move(data), actual, {}}, trash);
    }
}

void BusCore::armReportLocked(Device& device)
{
    // reportArmed keeps at most one timer at a time, and no timer is set unless an interrupt
    // transfer waits on kInterruptIn.
    if (device.reportArmed)
        return;
    const bool waiting = std::any_of(device.pending.begin(), device.pending.end(), [](const auto& transfer) {
        return transfer->kind == TransferKind::Interrupt && transfer->endpoint == kInterruptIn;
    });
    if (!waiting)
        return;
    const EndpointLayout* endpoint = device.layout.findEndpoint(0, 0, kInterruptIn);
    const bool fast = device.description.speed == Speed::High || device.description.speed == Speed::Super;
    // At high and super speed the interval is a power of two in 125 µs units: interval 4 gives 125
    // << 3 = 1000 µs. Otherwise it is in milliseconds: 10 gives 10 ms.
    const auto interval = fast ? std::chrono::microseconds(125 << (endpoint->interval - 1))
                               : std::chrono::microseconds(1000 * endpoint->interval);
    // Reports are spaced at least one interval after the previous one, and never scheduled in the
    // past.
    const Clock::time_point due = std::max(Clock::now(), device.lastReport + interval);
    device.reportArmed = true;
    std::weak_ptr<Device> weakDevice = device.entry->device;
    addTimerLocked(due, [this, weakDevice](Trash& trash) {
        auto device = weakDevice.lock();
        if (!device || !device->reportArmed)
            return;
        device->reportArmed = false;
        // Only the first waiting transfer gets a report, and reportSequence advances once per
        // report sent. A transfer shorter than the report receives the truncated bytes with
        // kIOReturnOverrun.
        for (const auto& transfer : device->pending) {
            if (transfer->kind != TransferKind::Interrupt || transfer->endpoint != kInterruptIn)
                continue;
            std::vector<std::uint8_t> data = report(device->reportSequence++);
            const IOReturn result = transfer->length < data.size() ? kIOReturnOverrun : kIOReturnSuccess;
            data.resize(std::min(data.size(), transfer->length));
            const auto actual = static_cast<std::uint32_t>(data.size());
            device->lastReport = Clock::now();
            finishLocked(*device, transfer, Outcome{result, std::move(data), actual, {}}, trash);
            break;
        }
        // Re-arming sets a new timer only if another transfer is still waiting.
        armReportLocked(*device);
    });
}

// ---- Control requests --------------------------------------------------------------

ControlAnswer BusCore::answerControlLocked(Device& device, const DeviceRequest& request,
                                           const std::vector<std::uint8_t>& out, Trash& trash)
{
    const ControlAnswer stall;
    // A stall requested by the stall command is used up by the next control request, whatever it
    // is. The default ControlAnswer is the stall answer.
    if (device.stallNextControl) {
        device.stallNextControl = false;
        return stall;
    }
    // bmRequestType bits 5 and 6 give the type (0 standard, 1 class, 2 vendor), bits 0 to 4 the
    // recipient (0 device, 1 interface, 2 endpoint), and bit 7 marks an IN request. For example,
    // 0xa1 is a class request to an interface, IN.
    const unsigned type = (request.bmRequestType >> 5) & 3;
    const unsigned recipient = request.bmRequestType & 0x1f;
    const bool in = request.bmRequestType & 0x80;
    // Answers are cut to wLength but never padded.
    auto data = [&request](std::vector<std::uint8_t> bytes) {
        if (bytes.size() > request.wLength)
            bytes.resize(request.wLength);
        return ControlAnswer{ControlAnswer::Data, std::move(bytes)};
    };
    const ControlAnswer done{ControlAnswer::Data, {}};
    const DeviceLayout& layout = device.layout;
    const auto endpoint = static_cast<std::uint8_t>(request.wIndex & 0xff);

    if (type == 0) {  // standard
        switch (request.bRequest) {
        case 0:  // GET_STATUS
            if (!in)
                return stall;
            // For an endpoint, the status shows only the device-side halt.
            if (recipient == 2)
                return data({static_cast<std::uint8_t>(device.halts[endpoint].device ? 1 : 0), 0});
            return data({0, 0});
        case 1:  // CLEAR_FEATURE
        case 3:  // SET_FEATURE
            // Feature 0 on an existing endpoint is the halt feature: SET halts the device side and
            // CLEAR releases it, leaving the host side untouched. Any feature sent to the device
            // is accepted and ignored; everything else stalls.
            if (recipient == 2 && request.wValue == 0 && layout.hasEndpoint(endpoint)) {
                device.halts[endpoint].device = request.bRequest == 3;
                return done;
            }
            return recipient == 0 ? done : stall;
        case 6: {  // GET_DESCRIPTOR
            // The high byte of wValue is the descriptor type and the low byte its index. Only
            // configuration index 0 exists, a BOS descriptor only when the layout has one, and a
            // HID report descriptor only for an interrupt-model device asked through an interface.
            const unsigned kind = request.wValue >> 8;
            const auto index = static_cast<std::uint8_t>(request.wValue & 0xff);
            if (kind == 1)
                return data(layout.deviceDescriptor);
            if (kind == 2 && index == 0)
                return data(layout.configuration);
            if (kind == 3) {
                auto string = stringDescriptor(device.description, layout, index);
                return string ? data(std::move(*string)) : stall;
            }
            if (kind == 0x0f && !layout.bos.empty())
                return data(layout.bos);
            if (kind == 0x22 && recipient == 1 && device.description.model == Model::Interrupt)
                return data(reportDescriptor());
            return stall;
        }
        case 8:  // GET_CONFIGURATION
            return data({device.configuration});
        case 10:  // GET_INTERFACE
            // wIndex is taken as the interface number, and an unconfigured device stalls.
            if (device.configuration != 0 && request.wIndex < device.alternates.size())
                return data({device.alternates[request.wIndex]});
            return stall;
        default: return stall;
        }
    }
    if (type == 1) {  // class
        switch (device.description.model) {
        case Model::Hub: return answerHubLocked(device, request, trash);
        case Model::Interrupt:
            if (request.bmRequestType == 0xa1 && request.bRequest == 1)  // GET_REPORT
                return data(report(device.reportSequence == 0 ? 0 : device.reportSequence - 1));
            if (request.bmRequestType == 0xa1 && request.bRequest == 2)  // GET_IDLE
                return data({0});
            if (request.bmRequestType == 0xa1 && request.bRequest == 3)  // GET_PROTOCOL
                return data({1});
            if (request.bmRequestType == 0x21 && (request.bRequest == 0x0a || request.bRequest == 0x0b))
                return done;  // SET_IDLE, SET_PROTOCOL
            return stall;
        case Model::MassStorage:
            if (request.bmRequestType == 0xa1 && request.bRequest == 0xfe)  // GET_MAX_LUN
                return data({0});
            if (request.bmRequestType == 0x21 && request.bRequest == 0xff)  // bulk-only reset
                return done;
            return stall;
        default: return stall;
        }
    }
    if (type == 2 && device.description.model == Model::Loopback && request.bRequest == 1) {  // vendor
        if (request.bmRequestType == 0x40) {
            // Storing an empty data stage still counts as stored, so later vendor reads return
            // empty data instead of a NAK.
            device.stored = out;
            return done;
        }
        if (request.bmRequestType == 0xc0)
            return device.stored ? data(*device.stored) : ControlAnswer{ControlAnswer::Nak, {}};
    }
    return stall;
}

ControlAnswer BusCore::answerHubLocked(Device& hub, const DeviceRequest& request, Trash& trash)
{
    const ControlAnswer stall;
    const ControlAnswer done{ControlAnswer::Data, {}};
    auto data = [&request](std::vector<std::uint8_t> bytes) {
        if (bytes.size() > request.wLength)
            bytes.resize(request.wLength);
        return ControlAnswer{ControlAnswer::Data, std::move(bytes)};
    };
    const auto port = static_cast<std::uint8_t>(request.wIndex & 0xff);
    // Ports are numbered from 1, so portPowered is indexed with port - 1.
    const bool validPort = port >= 1 && port <= hub.description.ports;
    constexpr std::uint16_t kPortPower = 8;

    if (request.bmRequestType == 0xa0 && request.bRequest == 6) {  // GET_DESCRIPTOR (hub)
        const unsigned kind = request.wValue >> 8;
        // Both hub descriptor types, 0x29 and 0x2a, get the same hubDescriptor bytes.
        return kind == 0x29 || kind == 0x2a ? data(hubDescriptor(hub.description)) : stall;
    }
    if (request.bmRequestType == 0xa0 && request.bRequest == 0)  // GET_STATUS (hub)
        return data({0, 0, 0, 0});
    if (request.bmRequestType == 0xa3 && request.bRequest == 0 && validPort) {  // GET_STATUS (port)
        // Power comes from portPowered. Connection and enable come from any device with an entry
        // whose parent is this hub and whose port matches, and speed bits mark low or high speed,
        // with none for the rest. For example, a powered port with a high-speed device gives
        // 0x0503, sent as {0x03, 0x05, 0, 0}; the change bits are always zero.
        std::uint16_t status = hub.portPowered[port - 1] ? 0x0100 : 0;
        for (const auto& device : devices) {
            if (!device->entry || parentLocation(device->description.locationID) != hub.description.locationID ||
                device->portNumber() != port)
                continue;
            status |= 0x0003;  // connection, enable
            if (device->description.speed == Speed::Low)
                status |= 0x0200;
            else if (device->description.speed == Speed::High)
                status |= 0x0400;
        }
        return data({static_cast<std::uint8_t>(status & 0xff), static_cast<std::uint8_t>(status >> 8), 0, 0});
    }
    // Only PORT_POWER with no data stage changes state. reconcileLocked runs at once, before the
    // request is answered.
    if (request.bmRequestType == 0x23 && (request.bRequest == 1 || request.bRequest == 3) && validPort &&
        request.wValue == kPortPower && request.wLength == 0) {
        hub.portPowered[port - 1] = request.bRequest == 3;
        reconcileLocked(trash);
        return done;
    }
    return stall;  // other hub and port features, and everything else
}

} // namespace usbsim
