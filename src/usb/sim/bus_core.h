// The simulated bus's state and the work on it, shared by the files of the
// bus: the registry and its notifications (registry.cpp), the transfers and
// the bus clock (bus_core.cpp), the devices' behaviour (device_behaviour.cpp),
// the control commands (control_commands.cpp) and the host layer's device
// and interface objects (device_interface.cpp, interface_interface.cpp).
// Nothing outside src/usb/sim includes it.
#pragma once

#include "usb/host/usb_host.h"
#include "usb/sim/byte_fifo.h"
#include "usb/sim/device_model.h"
#include "usb/sim/device_description.h"
#include "usb/sim/failable_operation.h"
#include "usb/sim/location.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace usbsim {

using Clock = std::chrono::steady_clock;

// Things whose destruction may run callers' code (their callbacks, the last
// reference to an event source holding callbacks): collected while the bus
// lock is held and destroyed after it is released. Declare it before the
// lock guard.
class Trash {
public:
    void add(std::shared_ptr<void> item) { items_.push_back(std::move(item)); }

private:
    std::vector<std::shared_ptr<void>> items_;
};

struct Waiter {
    std::mutex mutex;  // guards the members below
    std::condition_variable done;
    bool finished = false;
    usbhost::IOReturn result = usbhost::kIOReturnSuccess;
    std::vector<std::uint8_t> data;
    std::uint32_t actual = 0;
};

enum class TransferKind { Control, Bulk, Interrupt, Isochronous };

struct Transfer {
    TransferKind kind = TransferKind::Control;
    std::uint8_t endpoint = 0;  // address; 0 for the default pipe
    int interfaceNumber = -1;   // -1 for the default pipe
    const void* owner = nullptr;  // the device or interface object that submitted it
    bool in = false;
    bool finished = false;

    // Delivery: an event source and completion, or a waiting caller.
    std::shared_ptr<usbhost::EventSource> source;
    usbhost::Completion completion;
    std::shared_ptr<Waiter> waiter;

    std::uint8_t* inBuffer = nullptr;  // IN: where the data goes
    std::size_t length = 0;            // bytes asked (IN) or given (OUT)
    std::vector<std::uint8_t> outData;
    std::size_t outTaken = 0;          // loopback: bytes of outData already queued

    usbhost::DeviceRequest setup;  // control

    std::uint64_t frameStart = 0;  // isochronous
    usbhost::IsocFrame* frames = nullptr;
    std::vector<std::uint16_t> requested;
};

// What a pending transfer holds on the bus beside the caller's buffer and
// completion (UsbHost::pendingTransferCost): its record with the shared
// count it is made with, its place in the device's pending list, its copy of
// the OUT data, its frame lengths, and the clock's timer of a control or
// isochronous transfer (an entry of the timer map and the work it holds).
// Once finished, the record is freed; its outcome waits on the event source
// until the completion runs (finishedCost).
std::size_t transferCost(bool control, std::size_t outBytes, std::size_t frames);

struct Outcome {
    usbhost::IOReturn result = usbhost::kIOReturnSuccess;
    std::vector<std::uint8_t> data;  // IN data
    std::uint32_t actual = 0;
    std::vector<usbhost::IsocFrame> frames;
};

// What a finished transfer holds while its completion waits on the event
// source (UsbHost::finishedTransferCost): the work's place in the source's
// queue and the work with its outcome.
std::size_t finishedCost();

struct Halt {
    bool device = false;  // the endpoint is halted on the device
    bool host = false;    // the host side of the pipe is halted
};

struct Device;

class Entry final : public usbhost::RegistryEntry {
public:
    using Properties = std::map<std::string, usbhost::PropertyValue, std::less<>>;

    Entry(std::shared_ptr<std::mutex> busLock, std::uint64_t id, std::string className, Properties properties,
          std::shared_ptr<Entry> parent);

    usbhost::IOReturn getRegistryEntryID(std::uint64_t& entryID) const override;
    std::string className() const override;
    std::optional<usbhost::PropertyValue> createProperty(std::string_view key) const override;
    std::optional<usbhost::PropertyValue> searchProperty(std::string_view key, usbhost::Plane plane,
                                                         bool recursive) const override;
    std::shared_ptr<usbhost::RegistryEntry> parentEntry(usbhost::Plane) const override;
    bool isAttached() const override;

    std::uint64_t id() const { return id_; }
    const std::shared_ptr<Entry>& parent() const { return parent_; }

    // Guarded by the bus lock.
    bool attached = true;
    std::vector<std::shared_ptr<Entry>> children;
    std::weak_ptr<Device> device;  // the device this entry or its interface belongs to
    int interfaceNumber = -1;      // interface entries

private:
    const std::shared_ptr<std::mutex> busLock_;
    const std::uint64_t id_;
    const std::string className_;
    const Properties properties_;
    const std::shared_ptr<Entry> parent_;
};

// One plugged device and its state. Guarded by the bus lock.
struct Device {
    DeviceDescription description;
    DeviceLayout layout;
    bool unplugged = false;  // being taken off the bus for good
    bool leaving = false;    // off the bus for a moment (hand-back re-enumeration)

    std::shared_ptr<Entry> entry;  // null while off the bus
    std::uint64_t sessionID = 0;
    std::uint8_t usbAddress = 0;

    std::uint8_t configuration = 0;
    std::vector<std::uint8_t> alternates;  // per interface
    std::vector<std::shared_ptr<Entry>> interfaceEntries;
    std::map<std::uint8_t, Halt> halts;
    bool stallNextControl = false;
    const void* deviceOwner = nullptr;
    std::map<int, const void*> interfaceOwners;
    bool handBackOnClose = false;
    Clock::time_point busyUntil{};
    std::multimap<FailableOperation, usbhost::IOReturn> failures;
    std::list<std::shared_ptr<Transfer>> pending;  // in submission order

    // Models.
    ByteFifo fifo;                                    // loopback
    std::optional<std::vector<std::uint8_t>> stored;  // loopback control data
    std::uint32_t reportSequence = 0;                 // interrupt: reports sent
    Clock::time_point lastReport{};
    bool reportArmed = false;
    std::vector<bool> portPowered;  // hub

    std::uint8_t portNumber() const { return portOf(description.locationID); }
};

struct MatchRegistration {
    const void* port = nullptr;
    std::string className;
    std::shared_ptr<usbhost::ServiceIterator> iterator;
    std::shared_ptr<usbhost::NotificationPort::MatchCallback> callback;
    std::shared_ptr<usbhost::EventSource> source;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

struct InterestRegistration {
    const void* port = nullptr;
    std::shared_ptr<Entry> entry;
    std::shared_ptr<usbhost::NotificationPort::InterestCallback> callback;
    std::shared_ptr<usbhost::EventSource> source;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

struct ControlAnswer {
    enum Kind { Data, Stall, Nak } kind = Stall;
    std::vector<std::uint8_t> data;
};

inline constexpr std::uint64_t kFirstEntryID = 0x100000500;
inline constexpr std::uint64_t kFirstSessionID = 1000000000;

// Every member function named ...Locked and every field below the lock runs
// or is read with the bus lock held.
class BusCore : public std::enable_shared_from_this<BusCore> {
public:
    explicit BusCore(const std::vector<DeviceDescription>& devices);
    ~BusCore();

    std::mutex& lock() { return *busLock_; }
    const std::shared_ptr<std::mutex>& busLock() const { return busLock_; }

    // 0, or the error number of a clock thread the system refused.
    int startClock();
    void shutdown();

    // Looks the entry's device up, then applies an armed failure of the
    // operation; runs fn(device, trash) with the lock held.
    template <typename Fn>
    usbhost::IOReturn access(const Entry& entry, FailableOperation operation, Fn&& fn)
    {
        Trash trash;
        std::lock_guard lock(*busLock_);
        const std::shared_ptr<Device> device = deviceOfLocked(entry);
        if (!device)
            return usbhost::kIOReturnNoDevice;
        if (const usbhost::IOReturn injected = takeFailureLocked(*device, operation))
            return injected;
        return fn(*device, trash);
    }

    // The event source of a device or interface object (own, guarded by the
    // bus lock), made on its first call.
    usbhost::IOReturn asyncEventSource(const Entry& entry, FailableOperation operation,
                                       std::shared_ptr<usbhost::EventSource>& own,
                                       std::shared_ptr<usbhost::EventSource>& source)
    {
        return access(entry, operation, [&](Device&, Trash&) {
            if (!own)
                own = std::make_shared<usbhost::EventSource>();
            source = own;
            return usbhost::kIOReturnSuccess;
        });
    }

    std::shared_ptr<Device> deviceOfLocked(const Entry& entry);
    usbhost::IOReturn takeFailureLocked(Device& device, FailableOperation operation);
    std::uint64_t frameNowLocked() const;
    Device* findLocked(std::uint32_t location);
    // Adds a device to the plugged ones; reconcileLocked puts it on the bus.
    void plugLocked(const DeviceDescription& description);

    void submitLocked(Device& device, const std::shared_ptr<Transfer>& transfer, Trash& trash);
    // Takes the transfer by value: callers may pass an element of the
    // pending list it removes it from.
    void finishLocked(Device& device, std::shared_ptr<Transfer> transfer, Outcome outcome, Trash& trash);
    template <typename Match>
    void abortLocked(Device& device, Match match, usbhost::IOReturn result, Trash& trash);
    void configureLocked(Device& device, std::uint8_t value, Trash& trash);
    void resetStateLocked(Device& device);
    void reconcileLocked(Trash& trash);
    void handBackLocked(Device& device, Trash& trash);
    // Runs a control command (control_commands.cpp); rest is the line after
    // the verb.
    std::string commandLocked(std::string_view verb, std::string_view rest, Trash& trash);

    // Guarded by the bus lock.
    bool shutDown = false;
    std::vector<std::shared_ptr<Device>> devices;  // plugged, in plug order
    std::vector<std::shared_ptr<Entry>> registry;  // entries in the registry, in arrival order
    std::vector<std::shared_ptr<MatchRegistration>> matches;
    std::vector<std::shared_ptr<InterestRegistration>> interests;

private:
    void clockLoop();
    void addTimerLocked(Clock::time_point due, std::function<void(Trash&)> work);
    Clock::time_point frameTime(std::uint64_t frame) const;

    // The registry (registry.cpp).
    void attachLocked(Device& device, Trash& trash);
    void detachLocked(Device& device, Trash& trash);
    void registerLocked(const std::shared_ptr<Entry>& entry);
    void unregisterLocked(const std::shared_ptr<Entry>& entry, Trash& trash);
    bool belongsOnBusLocked(const Device& device);
    std::shared_ptr<Entry> controllerLocked(std::uint8_t bus);
    std::uint8_t allocateAddressLocked(std::uint8_t bus);

    // The devices' behaviour (device_behaviour.cpp).
    ControlAnswer answerControlLocked(Device& device, const usbhost::DeviceRequest& request,
                                      const std::vector<std::uint8_t>& out, Trash& trash);
    ControlAnswer answerHubLocked(Device& device, const usbhost::DeviceRequest& request, Trash& trash);
    void serviceLocked(Device& device, Trash& trash);
    void serviceLoopbackLocked(Device& device, Trash& trash);
    void armReportLocked(Device& device);
    void scheduleIsochronousLocked(Device& device, const std::shared_ptr<Transfer>& transfer);

    // A control request the device does not answer ends at its time-out.
    void scheduleTimeoutLocked(Device& device, const std::shared_ptr<Transfer>& transfer);

    const std::shared_ptr<std::mutex> busLock_ = std::make_shared<std::mutex>();
    const Clock::time_point start_ = Clock::now();

    // Guarded by the bus lock.
    std::multimap<Clock::time_point, std::function<void(Trash&)>> timers_;
    std::condition_variable clockWake_;
    std::map<std::uint8_t, std::shared_ptr<Entry>> controllers_;  // one per bus
    std::map<std::uint8_t, std::uint8_t> lastAddress_;           // per bus
    std::uint64_t nextEntryID_ = kFirstEntryID;
    std::uint64_t nextSessionID_ = kFirstSessionID;

    std::thread clock_;  // started and joined by the owner only
};

template <typename Match>
void BusCore::abortLocked(Device& device, Match match, usbhost::IOReturn result, Trash& trash)
{
    const std::vector<std::shared_ptr<Transfer>> doomed(device.pending.begin(), device.pending.end());
    for (const auto& transfer : doomed) {
        if (!match(*transfer))
            continue;
        Outcome outcome{result, {}, 0, {}};
        if (transfer->kind == TransferKind::Isochronous)
            outcome.frames.assign(transfer->requested.size(), usbhost::IsocFrame{result, 0, 0});
        finishLocked(device, transfer, std::move(outcome), trash);
    }
}

} // namespace usbsim
