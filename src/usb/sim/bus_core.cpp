#include "usb/sim/bus_core.h"

#include "foundation/heap_cost.h"
#include "foundation/thread_start.h"

#include <bit>
#include <cstring>

namespace usbsim {

using namespace usbhost;

namespace {

constexpr std::uint64_t kFrameBase = 0x1000;  // the bus frame number at start

} // namespace

BusCore::BusCore(const std::vector<DeviceDescription>& devices)
{
    Trash trash;
    std::lock_guard lock(*busLock_);
    for (const DeviceDescription& description : devices)
        plugLocked(description);
    reconcileLocked(trash);
}

// Entries in the registry and their parents hold each other; entries that
// left it were unlinked then. Whatever callers still hold stays readable.
BusCore::~BusCore()
{
    std::lock_guard lock(*busLock_);
    for (const auto& entry : registry)
        entry->children.clear();
    for (const auto& [bus, controller] : controllers_)
        controller->children.clear();
}

int BusCore::startClock()
{
    return tryStartThread(clock_, [this] { clockLoop(); });
}

void BusCore::shutdown()
{
    {
        Trash trash;
        std::lock_guard lock(*busLock_);
        shutDown = true;
        for (const auto& device : devices)
            abortLocked(*device, [](const Transfer&) { return true; }, kIOReturnNoDevice, trash);
        for (const auto& match : matches)
            *match->active = false;
        for (const auto& interest : interests)
            *interest->active = false;
        for (auto& registration : matches)
            trash.add(std::move(registration));
        for (auto& registration : interests)
            trash.add(std::move(registration));
        matches.clear();
        interests.clear();
        for (auto& [due, work] : timers_)
            trash.add(std::make_shared<std::function<void(Trash&)>>(std::move(work)));
        timers_.clear();
        clockWake_.notify_all();
    }
    if (clock_.joinable())
        clock_.join();
}

void BusCore::clockLoop()
{
    for (;;) {
        Trash trash;
        std::unique_lock lock(*busLock_);
        if (shutDown)
            return;
        if (timers_.empty()) {
            clockWake_.wait(lock);
            continue;
        }
        const Clock::time_point due = timers_.begin()->first;
        if (Clock::now() < due) {
            clockWake_.wait_until(lock, due);
            continue;
        }
        std::function<void(Trash&)> work = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        work(trash);
        lock.unlock();
    }
}

void BusCore::addTimerLocked(Clock::time_point due, std::function<void(Trash&)> work)
{
    timers_.emplace(due, std::move(work));
    clockWake_.notify_all();
}

std::uint64_t BusCore::frameNowLocked() const
{
    return kFrameBase +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
}

Clock::time_point BusCore::frameTime(std::uint64_t frame) const
{
    return start_ + std::chrono::milliseconds(static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(kFrameBase));
}

std::shared_ptr<Device> BusCore::deviceOfLocked(const Entry& entry)
{
    if (shutDown || !entry.attached)
        return nullptr;
    return entry.device.lock();
}

IOReturn BusCore::takeFailureLocked(Device& device, FailableOperation operation)
{
    const auto it = device.failures.find(operation);
    if (it == device.failures.end())
        return kIOReturnSuccess;
    const IOReturn result = it->second;
    device.failures.erase(it);
    return result;
}

Device* BusCore::findLocked(std::uint32_t location)
{
    for (const auto& device : devices) {
        if (device->description.locationID == location)
            return device.get();
    }
    return nullptr;
}

void BusCore::plugLocked(const DeviceDescription& description)
{
    auto device = std::make_shared<Device>();
    device->description = description;
    device->layout = buildLayout(description);
    device->portPowered.assign(description.ports, true);
    devices.push_back(std::move(device));
}

// ---- Transfers -----------------------------------------------------------------

namespace {

// A finished transfer's delivery, queued on its event source: its outcome
// for its completion (the data and the frames' results are already in the
// caller's buffer and frame list).
struct Delivery {
    Completion completion;
    IOReturn result = kIOReturnSuccess;
    std::uint32_t actual = 0;

    void operator()() { completion(result, actual); }
};

} // namespace

std::size_t finishedCost()
{
    // The source's queue holds the work in place (a std::function); the
    // delivery is too large to fit in it and goes on the heap.
    return sizeof(std::function<void()>) + heapChunk(sizeof(Delivery));
}

std::size_t transferCost(bool control, std::size_t outBytes, std::size_t frames)
{
    // make_shared's block: the counts' object (its vtable and two counts)
    // with the record in it. A list node: two links and the shared_ptr.
    constexpr std::size_t kRecord = heapChunk(2 * sizeof(void*) + sizeof(Transfer));
    constexpr std::size_t kListNode = heapChunk(2 * sizeof(void*) + sizeof(std::shared_ptr<Transfer>));
    // A timer: a node of the map (colour and three links, then the due time
    // and the work), and the work's captures (the bus, the device and the
    // transfer), which std::function keeps on the heap.
    constexpr std::size_t kTimer =
        heapChunk(4 * sizeof(void*) + sizeof(Clock::time_point) + sizeof(std::function<void(Trash&)>)) +
        heapChunk(sizeof(void*) + sizeof(std::weak_ptr<Device>) + sizeof(std::shared_ptr<Transfer>));
    std::size_t cost = kRecord + kListNode + heapBuffer(outBytes);
    // The frame lengths are pushed one by one: the vector's room doubles.
    if (frames > 0)
        cost += heapBuffer(std::bit_ceil(frames) * sizeof(std::uint16_t));
    if (control || frames > 0)
        cost += kTimer;
    return cost;
}

void BusCore::finishLocked(Device& device, std::shared_ptr<Transfer> transfer, Outcome outcome, Trash& trash)
{
    if (transfer->finished)
        return;
    transfer->finished = true;
    device.pending.remove(transfer);
    trash.add(transfer);
    if (transfer->waiter) {
        Waiter& waiter = *transfer->waiter;
        std::lock_guard lock(waiter.mutex);
        waiter.finished = true;
        waiter.result = outcome.result;
        waiter.data = std::move(outcome.data);
        waiter.actual = outcome.actual;
        waiter.done.notify_all();
        return;
    }
    // The data goes to the caller's buffer at once, as a controller's
    // would, which keeps it valid until the completion has run: only the
    // outcome waits for the run loop.
    if (transfer->inBuffer && !outcome.data.empty())
        std::memcpy(transfer->inBuffer, outcome.data.data(), outcome.data.size());
    for (std::size_t i = 0; transfer->frames && i < outcome.frames.size(); ++i) {
        transfer->frames[i].frStatus = outcome.frames[i].frStatus;
        transfer->frames[i].frActCount = outcome.frames[i].frActCount;
    }
    transfer->source->post(Delivery{std::move(transfer->completion), outcome.result, outcome.actual});
}

void BusCore::submitLocked(Device& device, const std::shared_ptr<Transfer>& transfer, Trash& trash)
{
    device.pending.push_back(transfer);
    if (transfer->kind == TransferKind::Control) {
        ControlAnswer answer = answerControlLocked(device, transfer->setup, transfer->outData, trash);
        if (transfer->finished)
            return;  // the request took its own device off the bus
        switch (answer.kind) {
        case ControlAnswer::Data: {
            const auto actual = static_cast<std::uint32_t>(transfer->in ? answer.data.size() : transfer->outData.size());
            finishLocked(device, transfer, Outcome{kIOReturnSuccess, std::move(answer.data), actual, {}}, trash);
            break;
        }
        case ControlAnswer::Stall: finishLocked(device, transfer, Outcome{kIOUSBPipeStalled, {}, 0, {}}, trash); break;
        case ControlAnswer::Nak: scheduleTimeoutLocked(device, transfer); break;
        }
        serviceLocked(device, trash);
        return;
    }
    Halt& halt = device.halts[transfer->endpoint];
    if (halt.host || halt.device) {
        halt.host = true;
        abortLocked(device, [&](const Transfer& t) { return &t == transfer.get(); }, kIOUSBPipeStalled, trash);
        return;
    }
    if (transfer->kind == TransferKind::Isochronous)
        scheduleIsochronousLocked(device, transfer);
    serviceLocked(device, trash);
}

void BusCore::scheduleTimeoutLocked(Device& device, const std::shared_ptr<Transfer>& transfer)
{
    std::uint32_t limit = 0;
    for (std::uint32_t timeout : {transfer->setup.noDataTimeout, transfer->setup.completionTimeout}) {
        if (timeout != 0 && (limit == 0 || timeout < limit))
            limit = timeout;
    }
    if (limit == 0)
        return;
    std::weak_ptr<Device> weakDevice = device.entry->device;
    addTimerLocked(Clock::now() + std::chrono::milliseconds(limit), [this, weakDevice, transfer](Trash& trash) {
        if (auto device = weakDevice.lock())
            finishLocked(*device, transfer, Outcome{kIOUSBTransactionTimeout, {}, 0, {}}, trash);
    });
}

} // namespace usbsim
