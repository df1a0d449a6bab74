// Transfers: a client's transfer becomes a Urb on its device's op thread,
// is registered in the device's in-flight list and started through the host
// layer (submitURB); its completion comes back on the device's reap thread
// (urbCompleted) and is answered there while the completion thread is idle,
// else through the one completion queue on the completion thread.
// Statuses are those of mapIOReturn (host_handles.h).
#pragma once

#include "usb/device_records.h"
#include "usb/host/usb_host.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct Urb {
    std::uint16_t connectionId = 0;
    std::unique_ptr<TransferCompletion> completion;
    std::uint32_t deviceAddress = 0;
    std::unique_ptr<usbhost::DeviceRequest> controlRequest;  // control transfers only
    std::uint32_t length = 0;
    std::uint8_t endpoint = 0;
    std::uint8_t* data = nullptr;  // IN: the requester's destination; OUT: outCopy
    usbhost::IOReturn result = usbhost::kIOReturnNoDevice;
    std::uint32_t actualLength = 0;
    std::uint32_t frameCount = 0;
    std::uint64_t startFrame = 0;
    std::optional<std::vector<usbhost::IsocFrame>> frameList;  // isochronous only
    std::uint8_t* packetResults = nullptr;  // isochronous: the requester's 12-byte results
    bool in = false;
    std::vector<std::uint8_t> outCopy;
    // Set when the op thread carried the request out itself: the status to
    // deliver as it is.
    std::optional<std::int32_t> finalStatus;
};

// The completion queue and its thread, from the server's start to its stop.
void startCompletionThread();
void stopCompletionThread();

// Waits up to `timeout` until every completion queued so far has been
// answered; whether they were.
bool waitForCompletions(std::chrono::milliseconds timeout);

// Registers the Urb in the device's in-flight list and starts it. Every Urb
// reaches the completion queue exactly once, later or at once on failure.
// Its completion is first told what the transfer holds until then
// (submittedTransferCost). While more than kWaitingCompletionsLimit
// completions wait on the device's event sources for its reap thread, it
// first waits for them to drain (or for the reap thread to stop): a device
// that answers at once cannot pile up its answers faster than they are
// delivered.
void submitURB(std::unique_ptr<Urb> urb, std::uint32_t address);
constexpr std::size_t kWaitingCompletionsLimit = 1024;

// What a transfer is made of, as far as its memory goes.
struct TransferShape {
    bool control = false;
    bool in = false;
    std::size_t outCapacity = 0;  // the Urb's copy of the OUT data, as allocated
    std::size_t length = 0;       // the bytes it moves (wLength for a control transfer)
    std::size_t frames = 0;       // isochronous packets
};

// The most a transfer of that shape holds from its submission until its
// completion has run: the Urb with its OUT data, control request or frame
// list, its entry in the in-flight list, and what the host keeps of it while
// it is pending and once it has finished (hostTransferCost,
// hostFinishedTransferCost); each allocation as the heap rounds it.
std::size_t transferCost(const TransferShape& shape);
std::size_t submittedTransferCost(const Urb& urb);

// Queues a Urb whose outcome is already known (finalStatus set).
void completeUrbNow(std::unique_ptr<Urb> urb);

// Ends the transfers still registered for a device whose completions can no
// longer arrive (its run loop is no longer served): each is answered with
// kIOReturnNoDevice. Returns how many there were.
std::size_t sweepInFlight(std::uint32_t address);
