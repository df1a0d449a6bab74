// The registry of the simulated bus: its entries, how devices come onto the
// bus and leave it, and the notifications of both.
#include "usb/sim/bus_core.h"
#include "usb/sim/sim_bus.h"

#include <algorithm>

namespace usbsim {

using namespace usbhost;

namespace {

// Class name of the per-bus controller entry, the root of that bus's entry tree.
constexpr char kControllerClassName[] = "SimulatedUSBController";
constexpr char kMediaClassName[] = "IOMedia";

} // namespace

// ---- Entries -------------------------------------------------------------------

Entry::Entry(std::shared_ptr<std::mutex> busLock, std::uint64_t id, std::string className, Properties properties,
             std::shared_ptr<Entry> parent)
    : busLock_(std::move(busLock)), id_(id), className_(std::move(className)), properties_(std::move(properties)),
      parent_(std::move(parent))
{
}

// Never fails; the id is the one taken from nextEntryID_ when the entry was made.
IOReturn Entry::getRegistryEntryID(std::uint64_t& entryID) const
{
    entryID = id_;
    return kIOReturnSuccess;
}

std::string Entry::className() const
{
    return className_;
}

// Looks only at this entry's own properties, never a child's.
std::optional<PropertyValue> Entry::createProperty(std::string_view key) const
{
    const auto it = properties_.find(key);
    if (it == properties_.end())
        return std::nullopt;
    return it->second;
}

// Searches depth first: own properties, then each child in order, recursively. The plane is passed
// on but chooses nothing. The child list is copied under the bus lock and searched after releasing
// it, because each child's search locks the same std::mutex again, which would deadlock if it were
// still held.
std::optional<PropertyValue> Entry::searchProperty(std::string_view key, Plane plane, bool recursive) const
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

// The plane is ignored; a controller entry returns nullptr because it is made with no parent.
std::shared_ptr<RegistryEntry> Entry::parentEntry(Plane) const
{
    return parent_;
}

// attached is cleared under the bus lock by unregisterLocked, so it is read under that lock too.
bool Entry::isAttached() const
{
    std::lock_guard lock(*busLock_);
    return attached;
}

// ---- Registry ----------------------------------------------------------------

std::shared_ptr<Entry> BusCore::controllerLocked(std::uint8_t bus)
{
    // A bus's controller entry is made the first time its number is seen; its location id holds
    // only the bus byte, so bus 0x14 gives 0x14000000.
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
    // Hands out addresses round-robin per bus: last % 127 + 1 turns 0 into 1 and 127 back into 1.
    // An address counts as taken only by a device on the same bus that has an entry. After 127
    // tries with every address taken, the result is 0.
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
    // The callback is posted to the registration's event source instead of being called here, so
    // it runs outside the bus lock. The copied active flag lets a registration ended before the
    // post runs skip it.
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
    // Children go first, iterating over a copy because each one removes itself from
    // entry->children. An entry that is already detached stops here, so it is never notified or
    // trashed twice.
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
        // Interest callbacks receive kIOMessageServiceIsTerminated through the event source,
        // outside the lock, and only while their registration is still active.
        interest->source->post([callback = interest->callback, active = interest->active, entry] {
            if (*active)
                (*callback)(entry, kIOMessageServiceIsTerminated);
        });
    }
    // In the callers shown here, Trash is declared before the lock guard, so it is destroyed, and
    // the entries it holds are released, after the lock is dropped.
    trash.add(entry);
}

void BusCore::resetStateLocked(Device& device)
{
    // Leaves the device unconfigured with alternate 0 on every interface and no halts, owners or
    // pending endpoint-0 stall.
    device.configuration = 0;
    device.alternates.assign(device.layout.interfaces.size(), 0);
    device.halts.clear();
    device.stallNextControl = false;
    device.interfaceOwners.clear();
}

void BusCore::configureLocked(Device& device, std::uint8_t value, Trash& trash)
{
    // Only interface transfers (interfaceNumber >= 0) are aborted with kIOReturnAborted; those
    // with a negative interfaceNumber continue.
    abortLocked(device, [](const Transfer& t) { return t.interfaceNumber >= 0; }, kIOReturnAborted, trash);
    for (const auto& entry : device.interfaceEntries)
        unregisterLocked(entry, trash);
    device.interfaceEntries.clear();
    device.interfaceOwners.clear();
    device.alternates.assign(device.layout.interfaces.size(), 0);
    device.halts.clear();
    device.configuration = value;
    // Configuration 0 leaves the device with no interface entries.
    if (value == 0)
        return;
    for (std::size_t number = 0; number < device.layout.interfaces.size(); ++number) {
        // Each interface is published with its first alternate setting, matching the zero
        // alternates set above; front() requires every interface to have at least one alternate.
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
        // The interface entry carries the same device pointer as the device entry it hangs under.
        entry->device = device.entry->device;
        entry->interfaceNumber = static_cast<int>(number);
        registerLocked(entry);
        // A mass-storage device gets one media entry under each interface, carrying the
        // description's BSD name.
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
    const DeviceDescription& description = device.description;
    // The bus is the top byte of the location id. The parent defaults to the controller; a device
    // whose hub is found with an entry hangs under the hub's entry instead.
    const std::uint8_t bus = static_cast<std::uint8_t>(description.locationID >> 24);
    std::shared_ptr<Entry> parent = controllerLocked(bus);
    if (const std::uint32_t hubAt = parentLocation(description.locationID)) {
        if (Device* hub = findLocked(hubAt); hub && hub->entry)
            parent = hub->entry;
    }
    // Every attach takes a fresh session id and address, so a device brought back after a port
    // power-off differs from its earlier appearance.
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
    // Finds the shared_ptr in devices that owns this Device so the entry can hold it; if the
    // Device is not in devices, the pointer stays empty.
    for (const auto& shared : devices) {
        if (shared.get() == &device)
            device.entry->device = shared;
    }
    // Registered before configureLocked runs, so the device's match notifications are posted ahead
    // of its interfaces' and the interface entries can name it as their parent.
    registerLocked(device.entry);
    resetStateLocked(device);
    device.fifo.clear();
    device.busyUntil = {};
    // Each attach ends with configuration 1.
    configureLocked(device, 1, trash);
}

void BusCore::detachLocked(Device& device, Trash& trash)
{
    // Every transfer, control included, ends with kIOReturnNoDevice. interfaceEntries needs no
    // separate unregistering because unregisterLocked on the device entry recurses into its
    // children.
    abortLocked(device, [](const Transfer&) { return true; }, kIOReturnNoDevice, trash);
    device.interfaceEntries.clear();
    unregisterLocked(device.entry, trash);
    device.entry.reset();
    device.deviceOwner = nullptr;
    device.handBackOnClose = false;
    device.reportArmed = false;
    resetStateLocked(device);
}

// An unplugged or leaving device is off the bus, and one on the root hub is otherwise on. A device
// below a hub needs the hub on the bus and its 1-based port powered: port 3 reads portPowered[2].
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
    // stable_sort keeps devices of equal depth in their order in devices.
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
    // Reconciling with leaving set takes the device off the bus; reconciling again after clearing
    // it brings the device back at the same location with a new entry, session id and address.
    device.leaving = true;
    reconcileLocked(trash);
    device.leaving = false;
    reconcileLocked(trash);
}


// ---- Notifications ----------------------------------------------------------------

namespace {

// Handle for one interest registration. Its destructor clears the active flag before taking the
// lock, so callbacks already posted do nothing. Trash is declared before the lock, so the removed
// registration is destroyed after the unlock.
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

    // Ends every match and interest registration made through this port, identified by the raw
    // port pointer, and clears each active flag so queued callbacks do nothing.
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
        // An empty class name is refused with kIOReturnBadArgument.
        if (className.empty())
            return kIOReturnBadArgument;
        auto registration = std::make_shared<MatchRegistration>();
        registration->port = this;
        registration->className = className;
        registration->iterator = std::make_shared<ServiceIterator>();
        registration->callback = std::make_shared<MatchCallback>(std::move(callback));
        registration->source = source_;
        std::lock_guard lock(core_->lock());
        // Entries already present are collected, and the registration is added, under one hold of
        // the lock, so no entry is missed or delivered twice. After shutdown the iterator is still
        // returned but later arrivals are never reported.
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
        // Only entries of this bus are accepted; any other service gives kIOReturnBadArgument.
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
            // An entry already detached, or a bus that is shut down, is refused with
            // kIOReturnNotAttached. The handle is built only after the lock is released.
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

// ---- The bus's registry calls --------------------------------------------------------

std::unique_ptr<NotificationPort> SimulatedBus::createNotificationPort()
{
    return std::make_unique<SimNotificationPort>(core_);
}

// A snapshot taken at call time, in registry order.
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

// A linear search; returns nullptr when no registered entry has the id, which includes detached
// entries because unregisterLocked removes them from registry.
Service SimulatedBus::getMatchingServiceByEntryID(std::uint64_t entryID)
{
    std::lock_guard lock(core_->lock());
    for (const auto& entry : core_->registry) {
        if (entry->id() == entryID)
            return entry;
    }
    return nullptr;
}

} // namespace usbsim
