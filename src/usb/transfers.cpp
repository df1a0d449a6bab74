#include "usb/transfers.h"

#include "foundation/byte_order.h"
#include "foundation/handoff_queue.h"
#include "foundation/log.h"
#include "usb/host_instance.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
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

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char* format, ...)
{
    char text[64];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::shared_ptr<std::mutex> captureLockOf(std::uint32_t address)
{
    std::shared_ptr<std::mutex> lock;
    withDevice(address, [&](ManagedDevice& d) { lock = d.captureLock; });
    return lock;
}

// Holds a device's capture lock, when the device is listed.
class CaptureGuard {
public:
    explicit CaptureGuard(std::uint32_t address) : mutex_(captureLockOf(address))
    {
        if (mutex_)
            mutex_->lock();
    }
    ~CaptureGuard()
    {
        if (mutex_)
            mutex_->unlock();
    }
    CaptureGuard(const CaptureGuard&) = delete;
    CaptureGuard& operator=(const CaptureGuard&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
};

std::shared_ptr<DeviceInterface> deviceInterfaceOf(std::uint32_t address)
{
    std::shared_ptr<DeviceInterface> device;
    withDevice(address, [&](ManagedDevice& d) { device = d.deviceInterface; });
    return device;
}

constexpr std::size_t isoFrameIndex(std::uint8_t endpoint)
{
    return 16 * (endpoint >> 7) + (endpoint & 15);
}

} // namespace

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

void startCompletionThread()
{
    CompletionState& s = completionState();
    std::lock_guard lock(s.mutex);
    if (s.running)
        return;
    s.queue.close();  // forgets anything left from an earlier run
    s.queue.reopen();
    s.running = true;
    s.thread = std::thread(completionThread);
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

std::shared_ptr<InterfaceInterface> getInterfaceSlot(std::uint32_t address, std::uint32_t slot)
{
    std::shared_ptr<InterfaceInterface> interface;
    if (slot < kInterfaceSlots)
        withDevice(address, [&](ManagedDevice& d) { interface = d.interfaces[slot]; });
    return interface;
}

IOReturn findPipe(std::uint32_t address, std::uint8_t endpoint, std::uint32_t& slot, std::uint8_t& pipeRef,
                  std::uint8_t* transferType)
{
    const std::uint8_t number = endpoint & 15;
    const std::uint8_t direction = endpoint >> 7;
    for (std::uint32_t s = 0; s < kInterfaceSlots; ++s) {
        const std::shared_ptr<InterfaceInterface> interface = getInterfaceSlot(address, s);
        if (!interface)
            continue;
        std::uint8_t count = 0;
        IOReturn result = interface->getNumEndpoints(count);
        if (result != kIOReturnSuccess) {
            logIOReturn("findPipe", "GetNumEndpoints", result, getDevicePath(address).value_or(""));
            return result;
        }
        for (unsigned p = 1; p <= count; ++p) {
            PipeProperties properties;
            result = interface->getPipeProperties(static_cast<std::uint8_t>(p), properties);
            if (result != kIOReturnSuccess) {
                logIOReturn("findPipe", formatted("GetPipeProperties (ep 0x%02x)", endpoint).c_str(), result,
                            getDevicePath(address).value_or(""));
                return result;
            }
            if (properties.number == number && properties.direction == direction) {
                slot = s;
                pipeRef = static_cast<std::uint8_t>(p);
                if (transferType)
                    *transferType = properties.transferType;
                return kIOReturnSuccess;
            }
        }
    }
    return kIOUSBEndpointNotFound;
}

void submitURB(std::unique_ptr<Urb> urb, std::uint32_t address)
{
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

// ---- Configurations, interfaces and endpoints --------------------------------

void closeInterfaces(std::uint32_t address)
{
    for (std::uint32_t slot = 0; slot < kInterfaceSlots; ++slot) {
        std::shared_ptr<InterfaceInterface> interface;
        std::shared_ptr<EventSource> source;
        withDevice(address, [&](ManagedDevice& d) {
            interface = std::move(d.interfaces[slot]);
            source = std::move(d.interfaceEventSources[slot]);
            d.interfaces[slot].reset();
            d.interfaceEventSources[slot].reset();
        });
        // Closing completes the interface's pending transfers; their
        // completions wait in its source, which stays on the reap loop
        // until they have been delivered.
        if (interface)
            interface->usbInterfaceClose();
        if (source)
            withDevice(address, [&](ManagedDevice& d) {
                if (d.reapRunLoop)
                    d.retiredEventSources.push_back(std::move(source));
            });
    }
    // Sources with nothing left to deliver leave the loop.
    std::vector<std::shared_ptr<EventSource>> done;
    std::shared_ptr<RunLoop> loop;
    withDevice(address, [&](ManagedDevice& d) {
        loop = d.reapRunLoop;
        auto& retired = d.retiredEventSources;
        for (auto it = retired.begin(); it != retired.end();) {
            if ((*it)->pendingCount() == 0) {
                done.push_back(std::move(*it));
                it = retired.erase(it);
            } else {
                ++it;
            }
        }
    });
    if (loop) {
        for (const auto& source : done)
            loop->removeSource(source);
    }
}

namespace {

// Opens the interfaces of the configuration just set, from slot 0 up.
std::int32_t enumerateInterfaces(std::uint32_t address)
{
    const std::shared_ptr<DeviceInterface> device = deviceInterfaceOf(address);
    if (!device) {
        logMessage(LOG_WARNING, "renumerating with no device!");
        return 0;
    }
    const std::string devicePath = getDevicePath(address).value_or("");
    std::shared_ptr<ServiceIterator> iterator;
    IOReturn result = device->createInterfaceIterator(InterfaceRequest{}, iterator);
    if (result != kIOReturnSuccess) {
        logIOReturn("enumerateInterfaces", "CreateInterfaceIterator", result, devicePath);
        return -1;
    }
    std::uint32_t slot = 0;
    while (Service service = iterator->next()) {
        if (slot >= kInterfaceSlots) {
            // Only 32 interfaces have a slot; the rest stay unopened.
            logMessage(LOG_WARNING, "enumerateInterfaces: more than %zu interfaces at %s, the rest stay closed",
                       kInterfaceSlots, devicePath.c_str());
            break;
        }
        bool ok = false;
        std::unique_ptr<PlugIn> plugIn;
        result = usbHost().createPlugInInterfaceForService(service, PlugInType::Interface, plugIn);
        if (result != kIOReturnSuccess) {
            logIOReturn("enumerateInterfaces", "CreatePluginInterface", result, devicePath);
        } else {
            std::shared_ptr<InterfaceInterface> interface;
            result = plugIn->queryInterfaceInterface(interface);
            if (result != kIOReturnSuccess) {
                logIOReturn("enumerateInterfaces", "Query PlugInInterface", result, devicePath);
            } else {
                withDevice(address, [&](ManagedDevice& d) { d.interfaces[slot] = interface; });
                result = interface->usbInterfaceOpenSeize();
                if (result != kIOReturnSuccess) {
                    logMessage(LOG_INFO, "OpenInterace busy, waiting 1sec and trying again");
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    result = interface->usbInterfaceOpenSeize();
                }
                if (result != kIOReturnSuccess) {
                    logIOReturn("enumerateInterfaces", "USBInterfaceOpenSeize", result, devicePath);
                } else {
                    std::shared_ptr<EventSource> source;
                    result = interface->createInterfaceAsyncEventSource(source);
                    if (result != kIOReturnSuccess) {
                        logIOReturn("enumerateInterfaces", "CreateInterfaceAsyncEventSource", result, devicePath);
                    } else {
                        std::shared_ptr<RunLoop> loop;
                        withDevice(address, [&](ManagedDevice& d) {
                            loop = d.reapRunLoop;
                            if (loop)
                                d.interfaceEventSources[slot] = source;
                        });
                        if (loop) {
                            loop->addSource(source);
                            ++slot;
                            ok = true;
                        } else {
                            logMessage(LOG_ERR, "%s: %s %s %s %s", "enumerateInterfaces", "getReapLoop is null",
                                       "0x00000000 (system=0x00 sub=0x0000 code=0x0000)", "at", devicePath.c_str());
                        }
                    }
                }
            }
        }
        plugIn.reset();
        if (!ok) {
            closeInterfaces(address);
            return -1;
        }
    }
    return 0;
}

} // namespace

std::int32_t setConfigurationImpl(std::uint32_t address, std::uint32_t value)
{
    CaptureGuard guard(address);
    const std::shared_ptr<DeviceInterface> device = deviceInterfaceOf(address);
    if (!device) {
        closeInterfaces(address);
        return -19;
    }
    const std::uint8_t configuration = static_cast<std::uint8_t>(value);
    const IOReturn result = device->setConfiguration(configuration, false, true);
    if (result != kIOReturnSuccess) {
        logIOReturn("setConfigurationImpl", formatted("SetConfiguration (%d)", configuration).c_str(), result,
                    getDevicePath(address).value_or(""));
        closeInterfaces(address);
        return mapIOReturn(result);
    }
    closeInterfaces(address);
    return enumerateInterfaces(address);
}

std::int32_t setInterfaceImpl(std::uint32_t address, std::uint32_t interfaceNumber, std::uint32_t alternate)
{
    const std::string devicePath = getDevicePath(address).value_or("");
    std::shared_ptr<InterfaceInterface> interface;
    for (std::uint32_t slot = 0; slot < kInterfaceSlots && !interface; ++slot) {
        std::shared_ptr<InterfaceInterface> candidate = getInterfaceSlot(address, slot);
        if (!candidate)
            continue;
        std::uint8_t number = 0;
        const IOReturn result = candidate->getInterfaceNumber(number);
        if (result != kIOReturnSuccess) {
            logIOReturn("setInterfaceImpl", "GetInterfaceNumber", result, devicePath);
            return mapIOReturn(result);
        }
        if (number == interfaceNumber)
            interface = std::move(candidate);
    }
    if (!interface) {
        logMessage(LOG_ERR, "Failed to find interface %u (to set alt %u)", interfaceNumber, alternate);
        return -19;
    }
    std::uint8_t current = 0;
    IOReturn result = interface->getAlternateSetting(current);
    if (result != kIOReturnSuccess) {
        logIOReturn("setInterfaceImpl",
                    formatted("GetAlternateInterface(%d,%d)", interfaceNumber, alternate).c_str(), result,
                    devicePath);
        return mapIOReturn(result);
    }
    if (current == alternate)
        return 0;
    result = interface->setAlternateInterface(static_cast<std::uint8_t>(alternate));
    if (result != kIOReturnSuccess) {
        logIOReturn("setInterfaceImpl",
                    formatted("SetAlternateInterface(%d,%d)", interfaceNumber, alternate).c_str(), result,
                    devicePath);
        return mapIOReturn(result);
    }
    return 0;
}

std::int32_t clearStall(std::uint32_t address, std::uint8_t endpoint, bool bothEnds)
{
    std::uint32_t slot = 0;
    std::uint8_t pipeRef = 0;
    IOReturn result = findPipe(address, endpoint, slot, pipeRef, nullptr);
    if (result != kIOReturnSuccess)
        return mapIOReturn(result);
    const std::shared_ptr<InterfaceInterface> interface = getInterfaceSlot(address, slot);
    if (!interface)
        return -1;
    result = bothEnds ? interface->clearPipeStallBothEnds(pipeRef) : interface->clearPipeStall(pipeRef);
    if (result != kIOReturnSuccess) {
        logIOReturn(bothEnds ? "clearHaltImpl" : "resetEpImpl",
                    formatted(bothEnds ? "ClearPipeStallBothEnds (ep 0x%02x)" : "ClearPipeStall (ep 0x%02x)",
                              endpoint)
                        .c_str(),
                    result, getDevicePath(address).value_or(""));
        return mapIOReturn(result);
    }
    return 0;
}

std::int32_t clearHaltImpl(std::uint32_t address, std::uint8_t endpoint)
{
    return clearStall(address, endpoint, true);
}

std::int32_t abortEndpointImpl(std::uint32_t address, std::uint32_t endpoint)
{
    const std::string devicePath = getDevicePath(address).value_or("");
    if ((endpoint & 15) != 0) {
        std::uint32_t slot = 0;
        std::uint8_t pipeRef = 0;
        if (findPipe(address, static_cast<std::uint8_t>(endpoint & 255), slot, pipeRef, nullptr) != kIOReturnSuccess)
            return -19;
        const std::shared_ptr<InterfaceInterface> interface = getInterfaceSlot(address, slot);
        if (!interface)
            return -19;
        const IOReturn result = interface->abortPipe(pipeRef);
        if (result != kIOReturnSuccess) {
            logIOReturn("abortEndpointImpl", formatted("AbortPipe (ep0x%02x)", endpoint).c_str(), result, devicePath);
            return mapIOReturn(result);
        }
        return 0;
    }
    const std::shared_ptr<DeviceInterface> device = deviceInterfaceOf(address);
    if (!device)
        return -19;
    const IOReturn result = device->usbDeviceAbortPipeZero();
    if (result != kIOReturnSuccess) {
        logIOReturn("abortEndpointImpl", "USBDeviceAbortPipeZero", result, devicePath);
        return mapIOReturn(result);
    }
    return 0;
}
