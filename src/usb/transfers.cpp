#include "usb/transfers.h"

#include "foundation/byte_order.h"
#include "foundation/handoff_queue.h"
#include "foundation/heap_cost.h"
#include "foundation/thread_start.h"
#include "usb/host_handles.h"
#include "usb/host_instance.h"
#include "usb/interfaces.h"

#include <algorithm>
#include <mutex>
#include <pthread.h>
#include <thread>

using namespace usbhost;

InFlightEntry::InFlightEntry() = default;
InFlightEntry::InFlightEntry(std::unique_ptr<Urb> u, std::uint8_t ep) : urb(std::move(u)), endpoint(ep) {}
InFlightEntry::~InFlightEntry() = default;

namespace {

struct CompletionState {
    // Until the thread starts, completions are answered where they happen.
    CompletionState() { queue.close(); }
    std::mutex mutex;  // guards running and thread
    bool running = false;
    std::thread thread;
    HandoffQueue<Urb> queue;
};

CompletionState& completionState()
{
    static auto* s = new CompletionState;  // reap threads may report late
    return *s;
}

void storeU32(std::uint8_t* at, std::uint32_t value)
{
    storeLE<std::uint32_t>(at, value);
}

void deliver(Urb& urb)
{
    std::int32_t status = 0;
    std::uint32_t total = 0;
    if (urb.finalStatus) {
        status = *urb.finalStatus;
    } else if (urb.frameList) {
        // Isochronous: the packets carry the outcome; the transfer is 0.
        for (std::size_t i = 0; i < urb.frameList->size(); ++i) {
            const std::uint16_t actual = (*urb.frameList)[i].frActCount;
            if (urb.packetResults) {
                storeU32(urb.packetResults + 12 * i + 4, actual);
                storeU32(urb.packetResults + 12 * i + 8, 0);
            }
            total += actual;
        }
    } else {
        status = mapIOReturn(urb.result);
        total = urb.actualLength;
    }
    if (urb.completion)
        urb.completion->complete(status, total, 0, urb.startFrame, urb.connectionId);
}

void completionThread()
{
    pthread_setname_np(pthread_self(), "tlusbd-complete");
    HandoffQueue<Urb>& queue = completionState().queue;
    while (std::unique_ptr<Urb> urb = queue.take()) {
        deliver(*urb);
        queue.done();
    }
}

// Hands a finished Urb to the completion thread. With deliverHere (a caller
// that holds no lock) the Urb is answered on this thread while the
// completion thread is idle; once that has stopped, always.
void pushCompletion(std::unique_ptr<Urb> urb, bool deliverHere = false)
{
    HandoffQueue<Urb>& queue = completionState().queue;
    std::unique_ptr<Urb> stopped = deliverHere ? queue.submit(std::move(urb),
                                                              [](Urb& u) {
                                                                  deliver(u);
                                                                  return true;
                                                              })
                                               : queue.push(std::move(urb));
    if (stopped)
        deliver(*stopped);
}

// Takes the Urb's entry out of the device's in-flight list; null when it is
// not there.
std::unique_ptr<Urb> takeInFlight(std::uint32_t address, const Urb* urb)
{
    std::unique_ptr<Urb> owned;
    withDevice(address, [&](ManagedDevice& d) {
        d.inFlight->withLock([&](auto& entries) {
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (*it && (*it)->urb.get() == urb) {
                    owned = std::move((*it)->urb);
                    entries.erase(it);
                    break;
                }
            }
        });
    });
    return owned;
}

void urbCompleted(std::uint32_t address, Urb* urb, IOReturn result, std::uint32_t actualLength)
{
    std::unique_ptr<Urb> owned = takeInFlight(address, urb);
    if (!owned)
        return;  // already answered by the release of its device
    owned->result = result;
    owned->actualLength = actualLength;
    pushCompletion(std::move(owned), true);
}

constexpr std::size_t isoFrameIndex(std::uint8_t endpoint)
{
    return 16 * (endpoint >> 7) + (endpoint & 15);
}

} // namespace

void startCompletionThread()
{
    CompletionState& s = completionState();
    std::lock_guard lock(s.mutex);
    if (s.running)
        return;
    s.queue.close();  // forgets anything left from an earlier run
    s.queue.reopen();
    // Without the thread the queue stays closed: completions are answered
    // where they happen, as before a start.
    if (const int error = tryStartThread(s.thread, completionThread)) {
        s.queue.close();
        logThreadFailure("completionThread", error);
        return;
    }
    s.running = true;
}

void stopCompletionThread()
{
    CompletionState& s = completionState();
    std::thread thread;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running)
            return;
        s.running = false;
        s.queue.push(nullptr);
        thread = std::move(s.thread);
    }
    thread.join();
    // Anything queued behind the stop marker is still answered, and from
    // now on every completion where it happens.
    HandoffQueue<Urb>::Items left = s.queue.close();
    for (auto& urb : left) {
        if (urb)
            deliver(*urb);
    }
}

bool waitForCompletions(std::chrono::milliseconds timeout)
{
    return completionState().queue.waitIdle(timeout);
}

void completeUrbNow(std::unique_ptr<Urb> urb)
{
    pushCompletion(std::move(urb));
}

std::size_t sweepInFlight(std::uint32_t address)
{
    WorkQueue<InFlightEntry>::Items left;
    withDevice(address, [&](ManagedDevice& d) { d.inFlight->withLock([&](auto& entries) { left.swap(entries); }); });
    std::size_t count = 0;
    for (auto& entry : left) {
        if (!entry || !entry->urb)
            continue;
        ++count;
        entry->urb->result = kIOReturnNoDevice;
        pushCompletion(std::move(entry->urb));
    }
    return count;
}

std::size_t transferCost(const TransferShape& shape)
{
    const std::size_t outBytes = shape.in ? 0 : shape.length;
    return heapChunk(sizeof(Urb)) + heapBuffer(shape.outCapacity) +
           (shape.control ? heapChunk(sizeof(usbhost::DeviceRequest)) : 0) +
           heapBuffer(shape.frames * sizeof(IsocFrame)) + heapChunk(sizeof(InFlightEntry)) + kQueueSlot +
           hostTransferCost(shape.control, outBytes, shape.frames) + hostFinishedTransferCost();
}

std::size_t submittedTransferCost(const Urb& urb)
{
    const bool control = urb.controlRequest != nullptr;
    return transferCost({.control = control,
                         .in = urb.in,
                         .outCapacity = urb.outCopy.capacity(),
                         .length = control ? urb.controlRequest->wLength : urb.length,
                         .frames = urb.frameList ? urb.frameList->size() : 0});
}

namespace {

// How many completions wait on the device's event sources for its reap
// thread (0 when fewer than the limit can: a transfer stays in the in-flight
// list until its completion has been taken from its source); nullopt once
// that thread no longer serves them.
std::optional<std::size_t> waitingCompletions(std::uint32_t address)
{
    std::optional<std::size_t> waiting;
    withDevice(address, [&](ManagedDevice& d) {
        if (!d.reapRunLoop || d.reapStop)
            return;
        waiting = 0;
        if (d.inFlight->size() < kWaitingCompletionsLimit)
            return;
        std::size_t count = d.deviceEventSource ? d.deviceEventSource->pendingCount() : 0;
        for (const auto& source : d.interfaceEventSources)
            count += source ? source->pendingCount() : 0;
        for (const auto& source : d.retiredEventSources)
            count += source ? source->pendingCount() : 0;
        waiting = count;
    });
    return waiting;
}

// The host's sources have no bound of their own, and a device that answers
// at once (a stall, say) finishes transfers as fast as the op thread submits
// them, which is faster than the reap thread hands their answers on. The
// sources do not say when they drain, so the op thread looks again every
// millisecond: the reap thread delivers a thousand completions in about that
// time.
void waitForCompletionRoom(std::uint32_t address)
{
    for (;;) {
        const std::optional<std::size_t> waiting = waitingCompletions(address);
        if (!waiting || *waiting < kWaitingCompletionsLimit)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

void submitURB(std::unique_ptr<Urb> urb, std::uint32_t address)
{
    if (urb->completion)
        urb->completion->holding(submittedTransferCost(*urb));
    waitForCompletionRoom(address);
    CaptureGuard guard(address);
    Urb* const raw = urb.get();
    raw->result = kIOReturnNoDevice;
    const std::uint8_t endpoint = raw->endpoint;
    const bool registered = withDevice(address, [&](ManagedDevice& d) {
        d.inFlight->withLock([&](auto& entries) {
            entries.push_back(std::make_unique<InFlightEntry>(std::move(urb), endpoint));
            entries.back()->flag = 1;
        });
    });
    // From here on a submitted Urb belongs to its transfer: it is not
    // touched after a successful start.
    auto fail = [&](IOReturn result) {
        std::unique_ptr<Urb> owned = registered ? takeInFlight(address, raw) : std::move(urb);
        if (!owned)
            return;
        owned->result = result;
        // An isochronous transfer that never started is reported as failed,
        // not as a transfer of empty packets.
        if (owned->frameList)
            owned->finalStatus = mapIOReturn(result);
        pushCompletion(std::move(owned));
    };
    auto completion = [address, raw](IOReturn result, std::uint32_t actual) {
        urbCompleted(address, raw, result, actual);
    };

    const std::shared_ptr<DeviceInterface> device = deviceInterfaceOf(address);
    if (!registered || !device)
        return fail(kIOReturnNoDevice);

    if (raw->controlRequest) {
        const IOReturn result = device->deviceRequestAsyncTO(*raw->controlRequest, completion);
        if (result != kIOReturnSuccess)
            fail(result);
        return;
    }

    std::uint32_t slot = 0;
    std::uint8_t pipeRef = 0;
    IOReturn result = findPipe(address, endpoint, slot, pipeRef, nullptr);
    if (result != kIOReturnSuccess)
        return fail(result);

    if (!raw->frameList) {
        const std::shared_ptr<InterfaceInterface> interface = getInterfaceSlot(address, slot);
        if (!interface)
            return fail(kIOReturnNoDevice);
        result = raw->in ? interface->readPipeAsync(pipeRef, {raw->data, raw->length}, completion)
                         : interface->writePipeAsync(pipeRef, {raw->data, raw->length}, completion);
        if (result != kIOReturnSuccess)
            fail(result);
        return;
    }

    std::uint64_t frame = 0;
    result = device->getBusFrameNumber(frame);
    if (result != kIOReturnSuccess) {
        logIOReturn("submitURB",
                    formatted(raw->in ? "GetBusFrameNumber (read) ep0x%02x" : "GetBusFrameNumber (iso write) ep0x%02x",
                              endpoint)
                        .c_str(),
                    result, getDevicePath(address).value_or(""));
        return fail(result);
    }
    const std::size_t index = isoFrameIndex(endpoint);
    std::uint64_t next = 0;
    withDevice(address, [&](ManagedDevice& d) { next = d.nextIsoFrame[index]; });
    const std::uint64_t start = std::max(frame, next);
    const std::uint64_t end = start + raw->frameCount;
    raw->startFrame = start;
    const std::shared_ptr<InterfaceInterface> interface = getInterfaceSlot(address, slot);
    if (!interface)
        return fail(kIOReturnNoDevice);
    const std::span<IsocFrame> frames(*raw->frameList);
    result = raw->in ? interface->readIsochPipeAsync(pipeRef, {raw->data, raw->length}, start, frames, completion)
                     : interface->writeIsochPipeAsync(pipeRef, {raw->data, raw->length}, start, frames, completion);
    withDevice(address, [&](ManagedDevice& d) { d.nextIsoFrame[index] = end; });
    if (result != kIOReturnSuccess)
        fail(result);
}
