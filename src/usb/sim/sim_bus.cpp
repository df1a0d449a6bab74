#include "usb/sim/sim_bus.h"

#include "usb/sim/control_socket.h"
#include "usb/sim/device_model.h"
#include "usb/sim/location.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace usbsim {

using namespace usbhost;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFrameBase = 0x1000;        // the bus frame number at start
constexpr std::size_t kLoopbackCapacity = 1 << 20;  // bytes a loopback device holds

// The bytes a loopback device holds: appended at the back, taken from the
// front, moved in blocks.
class ByteFifo {
public:
    std::size_t size() const { return bytes_.size() - head_; }
    bool empty() const { return size() == 0; }
    void clear()
    {
        bytes_.clear();
        head_ = 0;
    }
    void append(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    // Takes up to count bytes from the front.
    std::vector<std::uint8_t> take(std::size_t count)
    {
        count = std::min(count, size());
        const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(head_);
        std::vector<std::uint8_t> taken(from, from + static_cast<std::ptrdiff_t>(count));
        head_ += count;
        if (head_ == bytes_.size()) {
            clear();
        } else if (head_ >= bytes_.size() / 2) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return taken;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;  // bytes before it were taken
};
constexpr std::uint64_t kIsochronousWindow = 1024;  // frames a start may lie from now
constexpr std::uint64_t kFirstEntryID = 0x100000500;
constexpr std::uint64_t kFirstSessionID = 1000000000;
constexpr char kControllerClassName[] = "SimulatedUSBController";
constexpr char kMediaClassName[] = "IOMedia";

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
    IOReturn result = kIOReturnSuccess;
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
    std::shared_ptr<EventSource> source;
    Completion completion;
    std::shared_ptr<Waiter> waiter;

    std::uint8_t* inBuffer = nullptr;  // IN: where the data goes
    std::size_t length = 0;            // bytes asked (IN) or given (OUT)
    std::vector<std::uint8_t> outData;
    std::size_t outTaken = 0;          // loopback: bytes of outData already queued

    DeviceRequest setup;  // control

    std::uint64_t frameStart = 0;  // isochronous
    IsocFrame* frames = nullptr;
    std::vector<std::uint16_t> requested;
};

struct Outcome {
    IOReturn result = kIOReturnSuccess;
    std::vector<std::uint8_t> data;  // IN data
    std::uint32_t actual = 0;
    std::vector<IsocFrame> frames;
};

struct Halt {
    bool device = false;  // the endpoint is halted on the device
    bool host = false;    // the host side of the pipe is halted
};

struct Device;

class Entry final : public RegistryEntry {
public:
    using Properties = std::map<std::string, PropertyValue, std::less<>>;

    Entry(std::shared_ptr<std::mutex> busLock, std::uint64_t id, std::string className, Properties properties,
          std::shared_ptr<Entry> parent)
        : busLock_(std::move(busLock)), id_(id), className_(std::move(className)),
          properties_(std::move(properties)), parent_(std::move(parent))
    {
    }

    IOReturn getRegistryEntryID(std::uint64_t& entryID) const override
    {
        entryID = id_;
        return kIOReturnSuccess;
    }

    std::string className() const override { return className_; }

    std::optional<PropertyValue> createProperty(std::string_view key) const override
    {
        const auto it = properties_.find(key);
        if (it == properties_.end())
            return std::nullopt;
        return it->second;
    }

    std::optional<PropertyValue> searchProperty(std::string_view key, Plane plane, bool recursive) const override
    {
        if (std::optional<PropertyValue> own = createProperty(key))
            return own;
        if (!recursive)
            return std::nullopt;
        std::vector<std::shared_ptr<Entry>> children;
        {
            std::lock_guard lock(*busLock_);
            children = this->children;
        }
        for (const auto& child : children) {
            if (std::optional<PropertyValue> found = child->searchProperty(key, plane, true))
                return found;
        }
        return std::nullopt;
    }

    std::shared_ptr<RegistryEntry> parentEntry(Plane) const override { return parent_; }

    bool isAttached() const override
    {
        std::lock_guard lock(*busLock_);
        return attached;
    }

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
    DeviceSpec description;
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
    std::multimap<std::string, IOReturn, std::less<>> failures;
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
    std::shared_ptr<ServiceIterator> iterator;
    std::shared_ptr<NotificationPort::MatchCallback> callback;
    std::shared_ptr<EventSource> source;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

struct InterestRegistration {
    const void* port = nullptr;
    std::shared_ptr<Entry> entry;
    std::shared_ptr<NotificationPort::InterestCallback> callback;
    std::shared_ptr<EventSource> source;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

struct ControlAnswer {
    enum Kind { Data, Stall, Nak } kind = Stall;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::uint8_t> report(std::uint32_t sequence)
{
    std::vector<std::uint8_t> bytes = le32(sequence);
    bytes.resize(kReportLength, 0);
    return bytes;
}

} // namespace

// The bus's state and the work on it. Every member function named ...Locked
// and every field below the lock runs or is read with the bus lock held.
class BusCore : public std::enable_shared_from_this<BusCore> {
public:
    explicit BusCore(const std::vector<DeviceSpec>& devices);
    ~BusCore();

    std::mutex& lock() { return *busLock_; }
    const std::shared_ptr<std::mutex>& busLock() const { return busLock_; }

    void startClock();
    void shutdown();

    // Looks the entry's device up, then applies an armed failure of the
    // operation; runs fn(device, trash) with the lock held.
    template <typename Fn>
    IOReturn access(const Entry& entry, const char* operation, Fn&& fn)
    {
        Trash trash;
        std::lock_guard lock(*busLock_);
        const std::shared_ptr<Device> device = deviceOfLocked(entry);
        if (!device)
            return kIOReturnNoDevice;
        if (const IOReturn injected = takeFailureLocked(*device, operation))
            return injected;
        return fn(*device, trash);
    }

    std::shared_ptr<Device> deviceOfLocked(const Entry& entry);
    IOReturn takeFailureLocked(Device& device, std::string_view operation);
    std::uint64_t frameNowLocked() const;

    void submitLocked(Device& device, const std::shared_ptr<Transfer>& transfer, Trash& trash);
    // Takes the transfer by value: callers may pass an element of the
    // pending list it removes it from.
    void finishLocked(Device& device, std::shared_ptr<Transfer> transfer, Outcome outcome, Trash& trash);
    template <typename Match>
    void abortLocked(Device& device, Match match, IOReturn result, Trash& trash);
    void configureLocked(Device& device, std::uint8_t value, Trash& trash);
    void resetStateLocked(Device& device);
    void reconcileLocked(Trash& trash);
    void handBackLocked(Device& device, Trash& trash);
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

    void attachLocked(Device& device, Trash& trash);
    void detachLocked(Device& device, Trash& trash);
    void registerLocked(const std::shared_ptr<Entry>& entry);
    void unregisterLocked(const std::shared_ptr<Entry>& entry, Trash& trash);
    bool belongsOnBusLocked(const Device& device);
    Device* findLocked(std::uint32_t location);
    std::shared_ptr<Entry> controllerLocked(std::uint8_t bus);
    std::uint8_t allocateAddressLocked(std::uint8_t bus);

    ControlAnswer answerControlLocked(Device& device, const DeviceRequest& request,
                                      const std::vector<std::uint8_t>& out, Trash& trash);
    ControlAnswer answerHubLocked(Device& device, const DeviceRequest& request, Trash& trash);
    void serviceLocked(Device& device, Trash& trash);
    void serviceLoopbackLocked(Device& device, Trash& trash);
    void armReportLocked(Device& device);
    void scheduleIsochronousLocked(Device& device, const std::shared_ptr<Transfer>& transfer);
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

BusCore::BusCore(const std::vector<DeviceSpec>& specs)
{
    Trash trash;
    std::lock_guard lock(*busLock_);
    for (const DeviceSpec& description : specs) {
        auto device = std::make_shared<Device>();
        device->description = description;
        device->layout = buildLayout(description);
        device->portPowered.assign(description.ports, true);
        devices.push_back(std::move(device));
    }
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

void BusCore::startClock()
{
    clock_ = std::thread([this] { clockLoop(); });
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

IOReturn BusCore::takeFailureLocked(Device& device, std::string_view operation)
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

// ---- Registry ----------------------------------------------------------------

std::shared_ptr<Entry> BusCore::controllerLocked(std::uint8_t bus)
{
    std::shared_ptr<Entry>& controller = controllers_[bus];
    if (!controller) {
        Entry::Properties properties = {{kUSBDevicePropertyLocationID, std::int64_t{bus} << 24}};
        controller = std::make_shared<Entry>(busLock_, nextEntryID_++, kControllerClassName, std::move(properties),
                                             nullptr);
    }
    return controller;
}

std::uint8_t BusCore::allocateAddressLocked(std::uint8_t bus)
{
    std::uint8_t& last = lastAddress_[bus];
    for (int tries = 0; tries < 127; ++tries) {
        last = static_cast<std::uint8_t>(last % 127 + 1);
        const bool taken = std::any_of(devices.begin(), devices.end(), [&](const auto& device) {
            return device->entry && (device->description.locationID >> 24) == bus && device->usbAddress == last;
        });
        if (!taken)
            return last;
    }
    return 0;
}

void BusCore::registerLocked(const std::shared_ptr<Entry>& entry)
{
    registry.push_back(entry);
    if (entry->parent())
        entry->parent()->children.push_back(entry);
    for (const auto& match : matches) {
        if (match->className != entry->className())
            continue;
        match->source->post([iterator = match->iterator, callback = match->callback, active = match->active, entry] {
            if (!*active)
                return;
            iterator->append(entry);
            (*callback)(*iterator);
        });
    }
}

void BusCore::unregisterLocked(const std::shared_ptr<Entry>& entry, Trash& trash)
{
    for (const auto& child : std::vector<std::shared_ptr<Entry>>(entry->children))
        unregisterLocked(child, trash);
    if (!entry->attached)
        return;
    entry->attached = false;
    registry.erase(std::remove(registry.begin(), registry.end(), entry), registry.end());
    if (const auto& parent = entry->parent()) {
        auto& siblings = parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), entry), siblings.end());
    }
    for (const auto& interest : interests) {
        if (interest->entry != entry)
            continue;
        interest->source->post([callback = interest->callback, active = interest->active, entry] {
            if (*active)
                (*callback)(entry, kIOMessageServiceIsTerminated);
        });
    }
    trash.add(entry);
}

void BusCore::resetStateLocked(Device& device)
{
    device.configuration = 0;
    device.alternates.assign(device.layout.interfaces.size(), 0);
    device.halts.clear();
    device.stallNextControl = false;
    device.interfaceOwners.clear();
}

void BusCore::configureLocked(Device& device, std::uint8_t value, Trash& trash)
{
    abortLocked(device, [](const Transfer& t) { return t.interfaceNumber >= 0; }, kIOReturnAborted, trash);
    for (const auto& entry : device.interfaceEntries)
        unregisterLocked(entry, trash);
    device.interfaceEntries.clear();
    device.interfaceOwners.clear();
    device.alternates.assign(device.layout.interfaces.size(), 0);
    device.halts.clear();
    device.configuration = value;
    if (value == 0)
        return;
    for (std::size_t number = 0; number < device.layout.interfaces.size(); ++number) {
        const AlternateLayout& alt = device.layout.interfaces[number].alternates.front();
        Entry::Properties properties = {
            {kUSBInterfaceNumber, std::int64_t(number)},
            {kUSBAlternateSetting, std::int64_t{0}},
            {kUSBInterfaceClass, std::int64_t{alt.interfaceClass}},
            {kUSBInterfaceSubClass, std::int64_t{alt.interfaceSubClass}},
            {kUSBInterfaceProtocol, std::int64_t{alt.interfaceProtocol}},
            {kUSBNumEndpoints, std::int64_t(alt.endpoints.size())},
            {kUSBDevicePropertyLocationID, std::int64_t{device.description.locationID}},
            {kUSBVendorID, std::int64_t{device.description.vendorId}},
            {kUSBProductID, std::int64_t{device.description.productId}},
        };
        auto entry = std::make_shared<Entry>(busLock_, nextEntryID_++, kIOUSBInterfaceClassName,
                                             std::move(properties), device.entry);
        entry->device = device.entry->device;
        entry->interfaceNumber = static_cast<int>(number);
        registerLocked(entry);
        if (device.description.model == Model::MassStorage) {
            auto media = std::make_shared<Entry>(busLock_, nextEntryID_++, kMediaClassName,
                                                 Entry::Properties{{kIOBSDNameKey, device.description.bsdName}}, entry);
            media->device = entry->device;
            registerLocked(media);
        }
        device.interfaceEntries.push_back(std::move(entry));
    }
}

void BusCore::attachLocked(Device& device, Trash& trash)
{
    const DeviceSpec& description = device.description;
    const std::uint8_t bus = static_cast<std::uint8_t>(description.locationID >> 24);
    std::shared_ptr<Entry> parent = controllerLocked(bus);
    if (const std::uint32_t hubAt = parentLocation(description.locationID)) {
        if (Device* hub = findLocked(hubAt); hub && hub->entry)
            parent = hub->entry;
    }
    device.sessionID = nextSessionID_++;
    device.usbAddress = allocateAddressLocked(bus);

    const DeviceLayout& layout = device.layout;
    Entry::Properties properties = {
        {kUSBSessionID, static_cast<std::int64_t>(device.sessionID)},
        {kUSBDevicePropertyLocationID, std::int64_t{description.locationID}},
        {kUSBVendorID, std::int64_t{description.vendorId}},
        {kUSBProductID, std::int64_t{description.productId}},
        {kUSBDeviceReleaseNumber, std::int64_t{description.bcdDevice}},
        {kUSBBCDUSB, std::int64_t{layout.bcdUSB}},
        {kUSBDeviceClass, std::int64_t{layout.deviceClass}},
        {kUSBDeviceSubClass, std::int64_t{layout.deviceSubClass}},
        {kUSBDeviceProtocol, std::int64_t{layout.deviceProtocol}},
        {kUSBDeviceMaxPacketSize, std::int64_t{layout.maxPacketSize0}},
        {kUSBNumConfigurations, std::int64_t{1}},
        {kUSBDevicePropertySpeed, static_cast<std::int64_t>(description.speed)},
        {kUSBDevicePropertyAddress, std::int64_t{device.usbAddress}},
        {kUSBDevicePortNumber, std::int64_t{device.portNumber()}},
    };
    if (description.manufacturer)
        properties.emplace(kUSBVendorString, *description.manufacturer);
    if (description.product)
        properties.emplace(kUSBProductString, *description.product);
    if (description.serial)
        properties.emplace(kUSBSerialNumberString, *description.serial);

    device.entry = std::make_shared<Entry>(busLock_, nextEntryID_++, kIOUSBDeviceClassName, std::move(properties),
                                           parent);
    for (const auto& shared : devices) {
        if (shared.get() == &device)
            device.entry->device = shared;
    }
    registerLocked(device.entry);
    resetStateLocked(device);
    device.fifo.clear();
    device.busyUntil = {};
    configureLocked(device, 1, trash);
}

void BusCore::detachLocked(Device& device, Trash& trash)
{
    abortLocked(device, [](const Transfer&) { return true; }, kIOReturnNoDevice, trash);
    device.interfaceEntries.clear();
    unregisterLocked(device.entry, trash);
    device.entry.reset();
    device.deviceOwner = nullptr;
    device.handBackOnClose = false;
    device.reportArmed = false;
    resetStateLocked(device);
}

bool BusCore::belongsOnBusLocked(const Device& device)
{
    if (device.unplugged || device.leaving)
        return false;
    const std::uint32_t hubAt = parentLocation(device.description.locationID);
    if (hubAt == 0)
        return true;
    const Device* hub = findLocked(hubAt);
    const std::uint8_t port = device.portNumber();
    return hub && hub->entry && port >= 1 && port <= hub->portPowered.size() && hub->portPowered[port - 1];
}

void BusCore::reconcileLocked(Trash& trash)
{
    std::vector<std::shared_ptr<Device>> byDepth = devices;
    std::stable_sort(byDepth.begin(), byDepth.end(), [](const auto& a, const auto& b) {
        return locationDepth(a->description.locationID) < locationDepth(b->description.locationID);
    });
    // Deepest first off the bus, so a hub's devices go before the hub...
    for (auto it = byDepth.rbegin(); it != byDepth.rend(); ++it) {
        if ((*it)->entry && !belongsOnBusLocked(**it))
            detachLocked(**it, trash);
    }
    // ...and a hub is back before its devices.
    for (const auto& device : byDepth) {
        if (!device->entry && belongsOnBusLocked(*device))
            attachLocked(*device, trash);
    }
}

void BusCore::handBackLocked(Device& device, Trash& trash)
{
    device.leaving = true;
    reconcileLocked(trash);
    device.leaving = false;
    reconcileLocked(trash);
}

// ---- Transfers -----------------------------------------------------------------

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
    transfer->source->post([completion = std::move(transfer->completion), buffer = transfer->inBuffer,
                            frames = transfer->frames, outcome = std::move(outcome)] {
        if (buffer && !outcome.data.empty())
            std::memcpy(buffer, outcome.data.data(), outcome.data.size());
        for (std::size_t i = 0; frames && i < outcome.frames.size(); ++i) {
            frames[i].frStatus = outcome.frames[i].frStatus;
            frames[i].frActCount = outcome.frames[i].frActCount;
        }
        completion(outcome.result, outcome.actual);
    });
}

template <typename Match>
void BusCore::abortLocked(Device& device, Match match, IOReturn result, Trash& trash)
{
    const std::vector<std::shared_ptr<Transfer>> doomed(device.pending.begin(), device.pending.end());
    for (const auto& transfer : doomed) {
        if (!match(*transfer))
            continue;
        Outcome outcome{result, {}, 0, {}};
        if (transfer->kind == TransferKind::Isochronous)
            outcome.frames.assign(transfer->requested.size(), IsocFrame{result, 0, 0});
        finishLocked(device, transfer, std::move(outcome), trash);
    }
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

void BusCore::scheduleIsochronousLocked(Device& device, const std::shared_ptr<Transfer>& transfer)
{
    std::weak_ptr<Device> weakDevice = device.entry->device;
    const std::uint64_t end = transfer->frameStart + transfer->requested.size();
    addTimerLocked(frameTime(end), [this, weakDevice, transfer](Trash& trash) {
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
    auto firstOn = [&device](std::uint8_t endpoint) -> std::shared_ptr<Transfer> {
        for (const auto& transfer : device.pending) {
            if (transfer->kind == TransferKind::Bulk && transfer->endpoint == endpoint)
                return transfer;
        }
        return nullptr;
    };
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
            if (write->outTaken == write->outData.size()) {
                finishLocked(device, write,
                             Outcome{kIOReturnSuccess, {}, static_cast<std::uint32_t>(write->outData.size()), {}},
                             trash);
                moved = true;
            }
        }
        if (auto read = firstOn(kLoopbackIn); read && (!device.fifo.empty() || read->length == 0)) {
            const std::size_t take = std::min(read->length, device.fifo.size());
            std::vector<std::uint8_t> data = device.fifo.take(take);
            finishLocked(device, read, Outcome{kIOReturnSuccess, std::move(data), static_cast<std::uint32_t>(take), {}},
                         trash);
            moved = true;
        }
    }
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
    if (device.reportArmed)
        return;
    const bool waiting = std::any_of(device.pending.begin(), device.pending.end(), [](const auto& transfer) {
        return transfer->kind == TransferKind::Interrupt && transfer->endpoint == kInterruptIn;
    });
    if (!waiting)
        return;
    const EndpointLayout* endpoint = device.layout.findEndpoint(0, 0, kInterruptIn);
    const bool fast = device.description.speed == Speed::High || device.description.speed == Speed::Super;
    const auto interval = fast ? std::chrono::microseconds(125 << (endpoint->interval - 1))
                               : std::chrono::microseconds(1000 * endpoint->interval);
    const Clock::time_point due = std::max(Clock::now(), device.lastReport + interval);
    device.reportArmed = true;
    std::weak_ptr<Device> weakDevice = device.entry->device;
    addTimerLocked(due, [this, weakDevice](Trash& trash) {
        auto device = weakDevice.lock();
        if (!device || !device->reportArmed)
            return;
        device->reportArmed = false;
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
        armReportLocked(*device);
    });
}

// ---- Control requests --------------------------------------------------------------

ControlAnswer BusCore::answerControlLocked(Device& device, const DeviceRequest& request,
                                           const std::vector<std::uint8_t>& out, Trash& trash)
{
    const ControlAnswer stall;
    if (device.stallNextControl) {
        device.stallNextControl = false;
        return stall;
    }
    const unsigned type = (request.bmRequestType >> 5) & 3;
    const unsigned recipient = request.bmRequestType & 0x1f;
    const bool in = request.bmRequestType & 0x80;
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
            if (recipient == 2)
                return data({static_cast<std::uint8_t>(device.halts[endpoint].device ? 1 : 0), 0});
            return data({0, 0});
        case 1:  // CLEAR_FEATURE
        case 3:  // SET_FEATURE
            if (recipient == 2 && request.wValue == 0 && layout.hasEndpoint(endpoint)) {
                device.halts[endpoint].device = request.bRequest == 3;
                return done;
            }
            return recipient == 0 ? done : stall;
        case 6: {  // GET_DESCRIPTOR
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
    const bool validPort = port >= 1 && port <= hub.description.ports;
    constexpr std::uint16_t kPortPower = 8;

    if (request.bmRequestType == 0xa0 && request.bRequest == 6) {  // GET_DESCRIPTOR (hub)
        const unsigned kind = request.wValue >> 8;
        return kind == 0x29 || kind == 0x2a ? data(hubDescriptor(hub.description)) : stall;
    }
    if (request.bmRequestType == 0xa0 && request.bRequest == 0)  // GET_STATUS (hub)
        return data({0, 0, 0, 0});
    if (request.bmRequestType == 0x20 && (request.bRequest == 1 || request.bRequest == 3))
        return done;  // hub features
    if (request.bmRequestType == 0xa3 && request.bRequest == 0 && validPort) {  // GET_STATUS (port)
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
    if (request.bmRequestType == 0x23 && (request.bRequest == 1 || request.bRequest == 3) && validPort) {
        if (request.wValue == kPortPower) {
            hub.portPowered[port - 1] = request.bRequest == 3;
            reconcileLocked(trash);
        }
        return done;
    }
    return stall;
}

// ---- Commands -----------------------------------------------------------------------

namespace {

std::string_view nextWord(std::string_view& text)
{
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

std::optional<IOReturn> parseResult(std::string_view text)
{
    if (const IOReturnName* named = findIOReturnByName(text))
        return named->value;
    const std::optional<std::uint64_t> number = parseNumberText(text);
    if (!number || *number > 0xffffffffu)
        return std::nullopt;
    return static_cast<IOReturn>(*number);
}

} // namespace

const std::vector<std::string>& failableOperations()
{
    static const std::vector<std::string> names = {
        "createPlugInInterfaceForService", "queryDeviceInterface", "queryInterfaceInterface",
        // Device interface.
        "getDeviceClass", "getDeviceSubClass", "getDeviceProtocol", "getDeviceVendor", "getDeviceProduct",
        "getDeviceReleaseNumber", "usbGetManufacturerStringIndex", "usbGetProductStringIndex",
        "usbGetSerialNumberStringIndex", "getNumberOfConfigurations", "getLocationID", "getConfigurationDescriptor",
        "getBusFrameNumber", "usbDeviceOpenSeize", "usbDeviceClose", "usbDeviceReEnumerate", "setConfiguration",
        "createInterfaceIterator", "deviceRequestTO", "deviceRequestAsyncTO", "resetDevice", "usbDeviceAbortPipeZero",
        "createDeviceAsyncEventSource",
        // Interface interface.
        "usbInterfaceOpenSeize", "usbInterfaceClose", "getInterfaceNumber", "getAlternateSetting", "getNumEndpoints",
        "getPipeProperties", "setAlternateInterface", "clearPipeStall", "clearPipeStallBothEnds", "abortPipe",
        "readPipeAsync", "writePipeAsync", "readIsochPipeAsync", "writeIsochPipeAsync",
        "createInterfaceAsyncEventSource"};
    return names;
}

std::string BusCore::commandLocked(std::string_view verb, std::string_view rest, Trash& trash)
{
    if (shutDown)
        return "error the bus has shut down";
    if (verb == "plug") {
        std::string fault;
        std::optional<DeviceSpec> description = parseDeviceSpec(rest, fault);
        if (!description)
            return "error " + fault;
        std::vector<DeviceSpec> present;
        for (const auto& device : devices)
            present.push_back(device->description);
        if (fault = placementFault(*description, present); !fault.empty())
            return "error " + fault;
        auto device = std::make_shared<Device>();
        device->description = *description;
        device->layout = buildLayout(*description);
        device->portPowered.assign(description->ports, true);
        devices.push_back(std::move(device));
        reconcileLocked(trash);
        return "ok";
    }

    const std::string_view locationWord = nextWord(rest);
    const std::optional<std::uint64_t> location = parseNumberText(locationWord);
    if (verb != "unplug" && verb != "stall" && verb != "busy" && verb != "fail")
        return "error unknown command \"" + std::string(verb) + "\"";
    if (!location || *location > 0xffffffffu)
        return "error \"" + std::string(locationWord) + "\" is not a locationID";
    Device* device = findLocked(static_cast<std::uint32_t>(*location));
    if (!device)
        return "error no device at " + locationText(static_cast<std::uint32_t>(*location));

    if (verb == "unplug") {
        const std::uint32_t at = device->description.locationID;
        for (const auto& other : devices) {
            if (other->description.locationID == at || isBelow(other->description.locationID, at))
                other->unplugged = true;
        }
        reconcileLocked(trash);
        for (auto it = devices.begin(); it != devices.end();) {
            if ((*it)->unplugged) {
                trash.add(std::move(*it));
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
        return "ok";
    }
    if (verb == "stall") {
        const std::string_view endpointWord = nextWord(rest);
        const std::optional<std::uint64_t> endpoint = parseNumberText(endpointWord);
        if (!endpoint || *endpoint > 0xff)
            return "error \"" + std::string(endpointWord) + "\" is not an endpoint address";
        if (!device->entry)
            return "error the device at " + locationText(device->description.locationID) + " is not on the bus";
        const auto address = static_cast<std::uint8_t>(*endpoint);
        if ((address & 0x7f) == 0) {
            const bool pending = std::any_of(device->pending.begin(), device->pending.end(),
                                             [](const auto& t) { return t->kind == TransferKind::Control; });
            if (pending)
                abortLocked(*device, [](const Transfer& t) { return t.kind == TransferKind::Control; },
                            kIOUSBPipeStalled, trash);
            else
                device->stallNextControl = true;
            return "ok";
        }
        if (!device->layout.hasEndpoint(address))
            return "error the device has no endpoint " + std::string(endpointWord);
        Halt& halt = device->halts[address];
        halt.device = true;
        const bool pending = std::any_of(device->pending.begin(), device->pending.end(),
                                         [&](const auto& t) { return t->endpoint == address; });
        if (pending) {
            halt.host = true;
            abortLocked(*device, [&](const Transfer& t) { return t.endpoint == address; }, kIOUSBPipeStalled, trash);
        }
        return "ok";
    }
    if (verb == "busy") {
        const std::string_view millisecondsWord = nextWord(rest);
        const std::optional<std::uint64_t> milliseconds = parseNumberText(millisecondsWord);
        if (!milliseconds || *milliseconds > 86400000)
            return "error \"" + std::string(millisecondsWord) + "\" is not a number of milliseconds";
        device->busyUntil = Clock::now() + std::chrono::milliseconds(*milliseconds);
        return "ok";
    }
    // fail
    const std::string_view operation = nextWord(rest);
    const std::string_view resultWord = nextWord(rest);
    const auto& names = failableOperations();
    if (std::find(names.begin(), names.end(), operation) == names.end())
        return "error unknown operation \"" + std::string(operation) + "\"";
    const std::optional<IOReturn> result = parseResult(resultWord);
    if (!result || *result == kIOReturnSuccess)
        return "error \"" + std::string(resultWord) + "\" is not a failure result";
    device->failures.emplace(std::string(operation), *result);
    return "ok";
}

// ---- Device interface --------------------------------------------------------------

namespace {

class SimDeviceInterface final : public DeviceInterface {
public:
    SimDeviceInterface(std::shared_ptr<BusCore> core, std::shared_ptr<Entry> entry)
        : core_(std::move(core)), entry_(std::move(entry))
    {
    }

    // Releasing an open device closes it (an armed failure does not apply).
    ~SimDeviceInterface() override
    {
        Trash trash;
        std::lock_guard lock(core_->lock());
        if (const auto device = core_->deviceOfLocked(*entry_); device && device->deviceOwner == this)
            closeLocked(*device, trash);
    }

    IOReturn getDeviceClass(std::uint8_t& value) override
    {
        return field("getDeviceClass", [&](const Device& d) { value = d.layout.deviceClass; });
    }
    IOReturn getDeviceSubClass(std::uint8_t& value) override
    {
        return field("getDeviceSubClass", [&](const Device& d) { value = d.layout.deviceSubClass; });
    }
    IOReturn getDeviceProtocol(std::uint8_t& value) override
    {
        return field("getDeviceProtocol", [&](const Device& d) { value = d.layout.deviceProtocol; });
    }
    IOReturn getDeviceVendor(std::uint16_t& value) override
    {
        return field("getDeviceVendor", [&](const Device& d) { value = d.description.vendorId; });
    }
    IOReturn getDeviceProduct(std::uint16_t& value) override
    {
        return field("getDeviceProduct", [&](const Device& d) { value = d.description.productId; });
    }
    IOReturn getDeviceReleaseNumber(std::uint16_t& value) override
    {
        return field("getDeviceReleaseNumber", [&](const Device& d) { value = d.description.bcdDevice; });
    }
    IOReturn usbGetManufacturerStringIndex(std::uint8_t& value) override
    {
        return field("usbGetManufacturerStringIndex", [&](const Device& d) { value = d.layout.manufacturerIndex; });
    }
    IOReturn usbGetProductStringIndex(std::uint8_t& value) override
    {
        return field("usbGetProductStringIndex", [&](const Device& d) { value = d.layout.productIndex; });
    }
    IOReturn usbGetSerialNumberStringIndex(std::uint8_t& value) override
    {
        return field("usbGetSerialNumberStringIndex", [&](const Device& d) { value = d.layout.serialIndex; });
    }
    IOReturn getNumberOfConfigurations(std::uint8_t& value) override
    {
        return field("getNumberOfConfigurations", [&](const Device&) { value = 1; });
    }
    IOReturn getLocationID(std::uint32_t& value) override
    {
        return field("getLocationID", [&](const Device& d) { value = d.description.locationID; });
    }

    IOReturn getConfigurationDescriptor(std::uint8_t index, std::vector<std::uint8_t>& descriptor) override
    {
        return core_->access(*entry_, "getConfigurationDescriptor", [&](Device& d, Trash&) {
            if (index != 0)
                return kIOUSBConfigNotFound;
            descriptor = d.layout.configuration;
            return kIOReturnSuccess;
        });
    }

    IOReturn getBusFrameNumber(std::uint64_t& frame) override
    {
        return core_->access(*entry_, "getBusFrameNumber", [&](Device&, Trash&) {
            frame = core_->frameNowLocked();
            return kIOReturnSuccess;
        });
    }

    IOReturn usbDeviceOpenSeize() override
    {
        return core_->access(*entry_, "usbDeviceOpenSeize", [&](Device& d, Trash&) {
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
        return core_->access(*entry_, "usbDeviceClose", [&](Device& d, Trash& trash) {
            if (d.deviceOwner != this)
                return kIOReturnNotOpen;
            closeLocked(d, trash);
            return kIOReturnSuccess;
        });
    }

    IOReturn usbDeviceReEnumerate(std::uint32_t options) override
    {
        return core_->access(*entry_, "usbDeviceReEnumerate", [&](Device& d, Trash& trash) {
            if (d.deviceOwner && d.deviceOwner != this)
                return kIOReturnExclusiveAccess;
            if (options & kUSBReEnumerateCaptureDeviceMask) {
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

    IOReturn setConfiguration(std::uint8_t value, bool, bool) override
    {
        return core_->access(*entry_, "setConfiguration", [&](Device& d, Trash& trash) {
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
        return core_->access(*entry_, "createInterfaceIterator", [&](Device& d, Trash&) {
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

    IOReturn deviceRequestTO(DeviceRequest& request) override
    {
        auto waiter = std::make_shared<Waiter>();
        const IOReturn submitted = core_->access(*entry_, "deviceRequestTO", [&](Device& d, Trash& trash) {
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
        if (waiter->result == kIOReturnSuccess) {
            if (!waiter->data.empty())
                std::memcpy(request.pData, waiter->data.data(), waiter->data.size());
            request.wLenDone = waiter->actual;
        }
        return waiter->result;
    }

    IOReturn deviceRequestAsyncTO(const DeviceRequest& request, Completion completion) override
    {
        return core_->access(*entry_, "deviceRequestAsyncTO", [&](Device& d, Trash& trash) {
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
        return core_->access(*entry_, "resetDevice", [&](Device& d, Trash& trash) {
            if (d.deviceOwner != this)
                return kIOReturnNotOpen;
            core_->abortLocked(d, [](const Transfer& t) { return !t.waiter; }, kIOReturnAborted, trash);
            d.halts.clear();
            return kIOReturnSuccess;
        });
    }

    IOReturn usbDeviceAbortPipeZero() override
    {
        return core_->access(*entry_, "usbDeviceAbortPipeZero", [&](Device& d, Trash& trash) {
            if (d.deviceOwner != this)
                return kIOReturnNotOpen;
            core_->abortLocked(
                d, [](const Transfer& t) { return t.kind == TransferKind::Control && !t.waiter; }, kIOReturnAborted,
                trash);
            return kIOReturnSuccess;
        });
    }

    IOReturn createDeviceAsyncEventSource(std::shared_ptr<EventSource>& source) override
    {
        return core_->access(*entry_, "createDeviceAsyncEventSource", [&](Device&, Trash&) {
            if (!source_)
                source_ = std::make_shared<EventSource>();
            source = source_;
            return kIOReturnSuccess;
        });
    }

private:
    void closeLocked(Device& d, Trash& trash)
    {
        d.deviceOwner = nullptr;
        core_->abortLocked(d, [this](const Transfer& t) { return t.owner == this; }, kIOReturnNotOpen, trash);
        if (d.handBackOnClose) {
            d.handBackOnClose = false;
            core_->handBackLocked(d, trash);
        }
    }

    template <typename Read>
    IOReturn field(const char* operation, Read read)
    {
        return core_->access(*entry_, operation, [&](Device& d, Trash&) {
            read(d);
            return kIOReturnSuccess;
        });
    }

    std::shared_ptr<Transfer> controlTransfer(const DeviceRequest& request)
    {
        if (request.wLength != 0 && !request.pData)
            return nullptr;
        auto transfer = std::make_shared<Transfer>();
        transfer->kind = TransferKind::Control;
        transfer->owner = this;
        transfer->setup = request;
        transfer->in = request.bmRequestType & 0x80;
        if (transfer->in) {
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
    std::shared_ptr<EventSource> source_;  // guarded by the bus lock
};

// ---- Interface interface -----------------------------------------------------------

class SimInterfaceInterface final : public InterfaceInterface {
public:
    SimInterfaceInterface(std::shared_ptr<BusCore> core, std::shared_ptr<Entry> entry)
        : core_(std::move(core)), entry_(std::move(entry)), number_(entry_->interfaceNumber)
    {
    }

    // Releasing an open interface closes it (an armed failure does not apply).
    ~SimInterfaceInterface() override
    {
        Trash trash;
        std::lock_guard lock(core_->lock());
        if (const auto device = core_->deviceOfLocked(*entry_); device && isOwner(*device))
            closeLocked(*device, trash);
    }

    IOReturn usbInterfaceOpenSeize() override
    {
        return core_->access(*entry_, "usbInterfaceOpenSeize", [&](Device& d, Trash&) {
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
        return core_->access(*entry_, "usbInterfaceClose", [&](Device& d, Trash& trash) {
            if (!isOwner(d))
                return kIOReturnNotOpen;
            closeLocked(d, trash);
            return kIOReturnSuccess;
        });
    }

    IOReturn getInterfaceNumber(std::uint8_t& number) override
    {
        return core_->access(*entry_, "getInterfaceNumber", [&](Device&, Trash&) {
            number = static_cast<std::uint8_t>(number_);
            return kIOReturnSuccess;
        });
    }

    IOReturn getAlternateSetting(std::uint8_t& alternate) override
    {
        return core_->access(*entry_, "getAlternateSetting", [&](Device& d, Trash&) {
            alternate = d.alternates[static_cast<std::size_t>(number_)];
            return kIOReturnSuccess;
        });
    }

    IOReturn getNumEndpoints(std::uint8_t& count) override
    {
        return core_->access(*entry_, "getNumEndpoints", [&](Device& d, Trash&) {
            count = static_cast<std::uint8_t>(current(d).endpoints.size());
            return kIOReturnSuccess;
        });
    }

    IOReturn getPipeProperties(std::uint8_t pipeRef, PipeProperties& properties) override
    {
        return core_->access(*entry_, "getPipeProperties", [&](Device& d, Trash&) {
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
        return core_->access(*entry_, "setAlternateInterface", [&](Device& d, Trash& trash) {
            if (!isOwner(d))
                return kIOReturnNotOpen;
            if (alternate >= d.layout.interfaces[static_cast<std::size_t>(number_)].alternates.size())
                return kIOReturnBadArgument;
            core_->abortLocked(d, [this](const Transfer& t) { return t.interfaceNumber == number_; }, kIOReturnAborted,
                               trash);
            for (const EndpointLayout& endpoint : current(d).endpoints)
                d.halts.erase(endpoint.address);
            d.alternates[static_cast<std::size_t>(number_)] = alternate;
            return kIOReturnSuccess;
        });
    }

    IOReturn clearPipeStall(std::uint8_t pipeRef) override { return clear("clearPipeStall", pipeRef, false, true); }
    IOReturn clearPipeStallBothEnds(std::uint8_t pipeRef) override
    {
        return clear("clearPipeStallBothEnds", pipeRef, true, true);
    }
    IOReturn abortPipe(std::uint8_t pipeRef) override { return clear("abortPipe", pipeRef, false, false); }

    IOReturn readPipeAsync(std::uint8_t pipeRef, std::span<std::uint8_t> buffer, Completion completion) override
    {
        return submit("readPipeAsync", pipeRef, true, false, [&](Transfer& t, const EndpointLayout&) {
            t.inBuffer = buffer.data();
            t.length = buffer.size();
            t.completion = std::move(completion);
            return kIOReturnSuccess;
        });
    }

    IOReturn writePipeAsync(std::uint8_t pipeRef, std::span<const std::uint8_t> buffer, Completion completion) override
    {
        return submit("writePipeAsync", pipeRef, false, false, [&](Transfer& t, const EndpointLayout&) {
            t.outData.assign(buffer.begin(), buffer.end());
            t.length = buffer.size();
            t.completion = std::move(completion);
            return kIOReturnSuccess;
        });
    }

    IOReturn readIsochPipeAsync(std::uint8_t pipeRef, std::span<std::uint8_t> buffer, std::uint64_t frameStart,
                                std::span<IsocFrame> frames, Completion completion) override
    {
        return submit("readIsochPipeAsync", pipeRef, true, true, [&](Transfer& t, const EndpointLayout& endpoint) {
            const IOReturn checked = isochronous(t, endpoint, buffer.size(), frameStart, frames);
            t.inBuffer = buffer.data();
            t.completion = std::move(completion);
            return checked;
        });
    }

    IOReturn writeIsochPipeAsync(std::uint8_t pipeRef, std::span<const std::uint8_t> buffer, std::uint64_t frameStart,
                                 std::span<IsocFrame> frames, Completion completion) override
    {
        return submit("writeIsochPipeAsync", pipeRef, false, true, [&](Transfer& t, const EndpointLayout& endpoint) {
            const IOReturn checked = isochronous(t, endpoint, buffer.size(), frameStart, frames);
            t.outData.assign(buffer.begin(), buffer.end());
            t.completion = std::move(completion);
            return checked;
        });
    }

    IOReturn createInterfaceAsyncEventSource(std::shared_ptr<EventSource>& source) override
    {
        return core_->access(*entry_, "createInterfaceAsyncEventSource", [&](Device&, Trash&) {
            if (!source_)
                source_ = std::make_shared<EventSource>();
            source = source_;
            return kIOReturnSuccess;
        });
    }

private:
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

    const AlternateLayout& current(const Device& d) const
    {
        const auto number = static_cast<std::size_t>(number_);
        return d.layout.interfaces[number].alternates[d.alternates[number]];
    }

    const EndpointLayout* pipe(const Device& d, std::uint8_t pipeRef) const
    {
        const auto& endpoints = current(d).endpoints;
        return pipeRef >= 1 && pipeRef <= endpoints.size() ? &endpoints[pipeRef - 1] : nullptr;
    }

    IOReturn clear(const char* operation, std::uint8_t pipeRef, bool deviceSide, bool hostSide)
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
        for (const IsocFrame& frame : frames) {
            if (frame.frReqCount > endpoint.maxPacketSize)
                return kIOReturnBadArgument;
            total += frame.frReqCount;
            t.requested.push_back(frame.frReqCount);
        }
        if (frames.empty() || total > bufferSize)
            return kIOReturnBadArgument;
        t.frameStart = frameStart;
        t.frames = frames.data();
        t.length = total;
        return kIOReturnSuccess;
    }

    // Checks what every transfer needs, lets fill complete the record, then
    // submits it.
    template <typename Fill>
    IOReturn submit(const char* operation, std::uint8_t pipeRef, bool in, bool isochronous, Fill fill)
    {
        return core_->access(*entry_, operation, [&](Device& d, Trash& trash) {
            if (!isOwner(d))
                return kIOReturnNotOpen;
            if (!source_)
                return kIOUSBNoAsyncPortErr;
            const EndpointLayout* endpoint = pipe(d, pipeRef);
            if (!endpoint)
                return kIOUSBUnknownPipeErr;
            const std::uint8_t type = endpoint->attributes & 3;
            if (bool(endpoint->address & 0x80) != in || (type == kUSBIsoc) != isochronous)
                return kIOReturnBadArgument;
            auto transfer = std::make_shared<Transfer>();
            transfer->kind = isochronous ? TransferKind::Isochronous
                             : type == kUSBInterrupt ? TransferKind::Interrupt
                                                     : TransferKind::Bulk;
            transfer->endpoint = endpoint->address;
            transfer->interfaceNumber = number_;
            transfer->owner = this;
            transfer->in = in;
            transfer->source = source_;
            if (const IOReturn filled = fill(*transfer, *endpoint); filled != kIOReturnSuccess)
                return filled;
            core_->submitLocked(d, transfer, trash);
            return kIOReturnSuccess;
        });
    }

    const std::shared_ptr<BusCore> core_;
    const std::shared_ptr<Entry> entry_;
    const int number_;
    std::shared_ptr<EventSource> source_;  // guarded by the bus lock
};

// ---- Plug-ins and notifications ------------------------------------------------------

class SimPlugIn final : public PlugIn {
public:
    SimPlugIn(std::shared_ptr<BusCore> core, std::shared_ptr<Entry> entry, PlugInType type)
        : core_(std::move(core)), entry_(std::move(entry)), type_(type)
    {
    }

    IOReturn queryDeviceInterface(std::shared_ptr<DeviceInterface>& device) override
    {
        return core_->access(*entry_, "queryDeviceInterface", [&](Device&, Trash&) {
            if (type_ != PlugInType::Device)
                return kIOReturnUnsupported;
            device = std::make_shared<SimDeviceInterface>(core_, entry_);
            return kIOReturnSuccess;
        });
    }

    IOReturn queryInterfaceInterface(std::shared_ptr<InterfaceInterface>& interface) override
    {
        return core_->access(*entry_, "queryInterfaceInterface", [&](Device&, Trash&) {
            if (type_ != PlugInType::Interface)
                return kIOReturnUnsupported;
            interface = std::make_shared<SimInterfaceInterface>(core_, entry_);
            return kIOReturnSuccess;
        });
    }

private:
    const std::shared_ptr<BusCore> core_;
    const std::shared_ptr<Entry> entry_;
    const PlugInType type_;
};

class SimInterestNotification final : public InterestNotification {
public:
    SimInterestNotification(std::shared_ptr<BusCore> core, std::shared_ptr<InterestRegistration> registration)
        : core_(std::move(core)), registration_(std::move(registration))
    {
    }

    ~SimInterestNotification() override
    {
        *registration_->active = false;
        Trash trash;
        std::lock_guard lock(core_->lock());
        auto& interests = core_->interests;
        const auto it = std::find(interests.begin(), interests.end(), registration_);
        if (it != interests.end()) {
            trash.add(std::move(*it));
            interests.erase(it);
        }
    }

private:
    const std::shared_ptr<BusCore> core_;
    const std::shared_ptr<InterestRegistration> registration_;
};

class SimNotificationPort final : public NotificationPort {
public:
    explicit SimNotificationPort(std::shared_ptr<BusCore> core) : core_(std::move(core)) {}

    ~SimNotificationPort() override
    {
        Trash trash;
        std::lock_guard lock(core_->lock());
        auto drop = [&](auto& registrations) {
            for (auto it = registrations.begin(); it != registrations.end();) {
                if ((*it)->port == this) {
                    *(*it)->active = false;
                    trash.add(std::move(*it));
                    it = registrations.erase(it);
                } else {
                    ++it;
                }
            }
        };
        drop(core_->matches);
        drop(core_->interests);
    }

    std::shared_ptr<EventSource> runLoopSource() override { return source_; }

    IOReturn addFirstMatchNotification(std::string_view className, MatchCallback callback,
                                       std::shared_ptr<ServiceIterator>& iterator) override
    {
        if (className.empty())
            return kIOReturnBadArgument;
        auto registration = std::make_shared<MatchRegistration>();
        registration->port = this;
        registration->className = className;
        registration->iterator = std::make_shared<ServiceIterator>();
        registration->callback = std::make_shared<MatchCallback>(std::move(callback));
        registration->source = source_;
        std::lock_guard lock(core_->lock());
        for (const auto& entry : core_->registry) {
            if (entry->className() == className)
                registration->iterator->append(entry);
        }
        if (!core_->shutDown)
            core_->matches.push_back(registration);
        iterator = registration->iterator;
        return kIOReturnSuccess;
    }

    IOReturn addGeneralInterestNotification(const Service& service, InterestCallback callback,
                                            std::unique_ptr<InterestNotification>& notification) override
    {
        auto entry = std::dynamic_pointer_cast<Entry>(service);
        if (!entry)
            return kIOReturnBadArgument;
        auto registration = std::make_shared<InterestRegistration>();
        registration->port = this;
        registration->entry = entry;
        registration->callback = std::make_shared<InterestCallback>(std::move(callback));
        registration->source = source_;
        {
            std::lock_guard lock(core_->lock());
            if (!entry->attached || core_->shutDown)
                return kIOReturnNotAttached;
            core_->interests.push_back(registration);
        }
        notification = std::make_unique<SimInterestNotification>(core_, std::move(registration));
        return kIOReturnSuccess;
    }

private:
    const std::shared_ptr<BusCore> core_;
    const std::shared_ptr<EventSource> source_ = std::make_shared<EventSource>();
};

} // namespace

// ---- The bus --------------------------------------------------------------------------

SimulatedBus::SimulatedBus(const std::vector<DeviceSpec>& devices) : core_(std::make_shared<BusCore>(devices))
{
    core_->startClock();
}

SimulatedBus::~SimulatedBus()
{
    control_.reset();
    core_->shutdown();
}

bool SimulatedBus::listen(const std::string& path, std::string& error)
{
    control_ = ControlSocket::open(path, [this](std::string_view line) { return command(line); }, error);
    return control_ != nullptr;
}

std::unique_ptr<NotificationPort> SimulatedBus::createNotificationPort()
{
    return std::make_unique<SimNotificationPort>(core_);
}

std::shared_ptr<ServiceIterator> SimulatedBus::getMatchingServices(std::string_view className)
{
    auto iterator = std::make_shared<ServiceIterator>();
    std::lock_guard lock(core_->lock());
    for (const auto& entry : core_->registry) {
        if (entry->className() == className)
            iterator->append(entry);
    }
    return iterator;
}

Service SimulatedBus::getMatchingServiceByEntryID(std::uint64_t entryID)
{
    std::lock_guard lock(core_->lock());
    for (const auto& entry : core_->registry) {
        if (entry->id() == entryID)
            return entry;
    }
    return nullptr;
}

IOReturn SimulatedBus::createPlugInInterfaceForService(const Service& service, PlugInType type,
                                                       std::unique_ptr<PlugIn>& plugIn)
{
    auto entry = std::dynamic_pointer_cast<Entry>(service);
    if (!entry)
        return kIOReturnBadArgument;
    const char* wanted = type == PlugInType::Device ? kIOUSBDeviceClassName : kIOUSBInterfaceClassName;
    return core_->access(*entry, "createPlugInInterfaceForService", [&](Device&, Trash&) {
        if (entry->className() != wanted)
            return kIOReturnUnsupported;
        plugIn = std::make_unique<SimPlugIn>(core_, entry, type);
        return kIOReturnSuccess;
    });
}

std::string SimulatedBus::command(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view verb = nextWord(rest);
    if (verb.empty())
        return "error empty command";
    Trash trash;
    std::lock_guard lock(core_->lock());
    return core_->commandLocked(verb, rest, trash);
}

} // namespace usbsim
