/*
 * Watches the USB host for devices that arrive and leave, and keeps the device list in step with
 * them. A notification thread runs its own run loop. For each arrival it registers a termination
 * interest, records a session (the location id plus the host's session id), and passes the device
 * to admitDevice, which reads descriptors, strings and hub placement into a record for addDevice.
 * When a device terminates and its session is still recorded, the thread asks for the device to be
 * removed. A restarter thread stops and starts the notification thread on request, so that every
 * present device is reported again; lifecycleMutex serializes those stops and starts.
 */
#include "usb/discovery.h"

#include "foundation/byte_order.h"
#include "foundation/log.h"
#include "foundation/thread_start.h"
#include "usb/device_filters.h"
#include "usb/device_manager.h"
#include "usb/device_records.h"
#include "usb/host_handles.h"
#include "usb/host_instance.h"
#include "usb/hub_ports.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

using namespace usbhost;

namespace {

// Used for both the no-data and completion timeouts of the hub descriptor request.
constexpr std::uint32_t kRequestTimeoutMs = 2000;

// One arrival seen by the notification thread. The session id tells a re-plugged device apart from
// the earlier one at the same location.
struct UsbSession {
    std::uint64_t sessionID = 0;
    std::uint32_t locationID = 0;
};

// One instance for the whole process, reached through state().
struct DiscoveryState {
    std::mutex usbSessionsLock;         // held across one arrival or one removal
    WorkQueue<UsbSession> usbSessions;  // its own lock inside, taken after usbSessionsLock
    std::atomic<bool> usbNotifyStop{false};
    std::thread usbNotifyThread;
    std::mutex loopMutex;               // guards loop
    std::shared_ptr<RunLoop> loop;      // the thread's loop while it runs
    std::mutex lifecycleMutex;          // held to start or stop the notification thread
    std::mutex restartMutex;            // guards the three below and the restarter handle
    std::condition_variable restartWake;
    bool restartPending = false;
    bool restarterStop = false;
    std::thread restarter;
};

DiscoveryState& state()
{
    static DiscoveryState s;
    return s;
}

// Interest notifications by holder number; touched only on the notification
// thread. A notification that ends inside its own callback is parked until
// the callback has returned.
struct InterestHolders {
    std::map<std::uint64_t, std::unique_ptr<InterestNotification>> held;
    std::vector<std::unique_ptr<InterestNotification>> released;
    std::uint64_t next = 1;
};

// The search also covers the service's parents, so a key the device lacks can be answered by an
// ancestor.
std::optional<std::int64_t> searchNumber(const Service& service, std::string_view key)
{
    return numberValue(service->searchProperty(key, Plane::Service, true));
}

std::uint64_t entryIdOf(const Service& service)
{
    std::uint64_t id = 0;
    service->getRegistryEntryID(id);
    return id;
}

// Only the low 16 bits are shown, so 0x12345 gives "0x2345". Seven bytes hold "0x", four digits
// and the terminator.
std::string hex4(std::int64_t value)
{
    char text[7];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value & 0xffff));
    return text;
}

std::optional<std::string> copyRegistryString(const Service& service, std::string_view key)
{
    return stringValue(service->searchProperty(key, Plane::Service, true));
}

// Returns null on failure. queryFailed is only ever set to true, and only when the failing step
// was QueryInterface, so the caller must start it at false.
std::shared_ptr<DeviceInterface> openDeviceInterface(const Service& service, IOReturn* failure = nullptr,
                                                     bool* queryFailed = nullptr)
{
    std::shared_ptr<DeviceInterface> device;
    PlugInStep failedStep{};
    const IOReturn result = queryPlugInInterface(service, device, failedStep);
    if (result != kIOReturnSuccess) {
        if (failure)
            *failure = result;
        if (queryFailed && failedStep == PlugInStep::QueryInterface)
            *queryFailed = true;
    }
    return device;
}

// Builds a GET_DESCRIPTOR request whose wLength is the buffer's size. The caller puts the
// descriptor type in the high byte of value with index 0, so hub type 0x29 gives wValue 0x2900.
usbhost::DeviceRequest standardRequest(std::uint8_t requestType, std::uint16_t value, std::vector<std::uint8_t>& buffer)
{
    usbhost::DeviceRequest request;
    request.bmRequestType = requestType;
    request.bRequest = 6;  // GET_DESCRIPTOR
    request.wValue = value;
    request.wLength = static_cast<std::uint16_t>(buffer.size());
    request.pData = buffer.data();
    request.noDataTimeout = kRequestTimeoutMs;
    request.completionTimeout = kRequestTimeoutMs;
    return request;
}

// The 18-byte device descriptor and the configuration descriptors behind it;
// nothing (logged) when the device cannot be read.
std::optional<std::vector<std::uint8_t>> buildDescriptorBlock(const Service& service, std::uint16_t bcdUSB)
{
    const std::uint64_t entryId = entryIdOf(service);
    IOReturn failure = kIOReturnSuccess;
    bool queryFailed = false;
    const std::shared_ptr<DeviceInterface> device = openDeviceInterface(service, &failure, &queryFailed);
    if (!device) {
        if (queryFailed)
            logMessage(LOG_ERR, "Error 0x%08x quering plugin interface for usb device", failure);
        else
            logMessage(LOG_INFO, "Error (0x%02x, 0x%04x, 0x%04x) finding plugin interface for usb device %llu",
                       ioReturnSystem(failure), ioReturnSubsystem(failure), ioReturnCode(failure),
                       static_cast<unsigned long long>(entryId));
        return std::nullopt;
    }
    std::vector<std::uint8_t> block(18);
    block[0] = 18;
    block[1] = 1;
    storeLE(block.data() + 2, bcdUSB);
    IOReturn result = device->getDeviceClass(block[4]);
    if (result != kIOReturnSuccess) {
        logMessage(LOG_ERR, "Error (0x%02x, 0x%04x, 0x%04x) reading bDeviceClass", ioReturnSystem(result),
                   ioReturnSubsystem(result), ioReturnCode(result));
        return std::nullopt;
    }
    device->getDeviceSubClass(block[5]);
    device->getDeviceProtocol(block[6]);
    const auto maxPacket = searchNumber(service, kUSBDeviceMaxPacketSize);
    if (!maxPacket) {
        logMessage(LOG_ERR, "Error (0x%02x, 0x%04x, 0x%04x) reading device bMaxPacketSize", 0, 0, 0);
        return std::nullopt;
    }
    block[7] = static_cast<std::uint8_t>(*maxPacket);
    std::uint16_t word = 0;
    device->getDeviceVendor(word);
    storeLE(block.data() + 8, word);
    device->getDeviceProduct(word);
    storeLE(block.data() + 10, word);
    device->getDeviceReleaseNumber(word);
    storeLE(block.data() + 12, word);
    device->usbGetManufacturerStringIndex(block[14]);
    device->usbGetProductStringIndex(block[15]);
    device->usbGetSerialNumberStringIndex(block[16]);
    device->getNumberOfConfigurations(block[17]);
    // Reads one configuration descriptor for each configuration the device reports, in index
    // order, and appends each behind the device descriptor.
    for (int i = 0; i < block[17]; ++i) {
        std::vector<std::uint8_t> configuration;
        result = device->getConfigurationDescriptor(static_cast<std::uint8_t>(i), configuration);
        if (result != kIOReturnSuccess) {
            logMessage(LOG_ERR, "Error (0x%02x, 0x%04x, 0x%04x) reading configuration descriptor %d",
                       ioReturnSystem(result), ioReturnSubsystem(result), ioReturnCode(result), i);
            return std::nullopt;
        }
        // The block never grows past its size: a device whose descriptors
        // do not fit is not managed.
        if (block.size() + configuration.size() > kDescriptorBlockSize) {
            logMessage(LOG_ERR, "Error, descriptors of device %llu exceed %zu bytes",
                       static_cast<unsigned long long>(entryId), kDescriptorBlockSize);
            return std::nullopt;
        }
        block.insert(block.end(), configuration.begin(), configuration.end());
    }
    // Pads with zeros up to the full block size that createDeviceRecord copies.
    block.resize(kDescriptorBlockSize);
    return block;
}

// The device's own port number counts when its low byte is nonzero. Otherwise the first
// service-plane ancestor whose port data starts with a nonzero byte supplies it, and 0 means the
// port is unknown.
std::uint8_t portOf(const Service& service)
{
    if (const auto own = numberValue(service->createProperty(kUSBDevicePortNumber)); own && (*own & 0xff))
        return static_cast<std::uint8_t>(*own);
    for (auto parent = service->parentEntry(Plane::Service); parent; parent = parent->parentEntry(Plane::Service)) {
        const auto data = dataValue(parent->createProperty(kUSBPortData));
        if (data && !data->empty() && (*data)[0] != 0)
            return (*data)[0];
    }
    return 0;
}

struct ParentHub {
    std::uint32_t address = 0;
    std::optional<std::array<std::uint8_t, 16>> containerId;
};

// The nearest ancestor in the USB plane whose class is the hub class is taken as the parent. Its
// location id becomes the parent address (0 when missing); when no hub ancestor exists, both
// fields stay empty.
ParentHub parentHubOf(const Service& service)
{
    for (auto parent = service->parentEntry(Plane::Usb); parent; parent = parent->parentEntry(Plane::Usb)) {
        const auto deviceClass = numberValue(parent->createProperty(kUSBDeviceClass));
        if (deviceClass && (*deviceClass & 0xff) == kHubClass) {
            ParentHub hub;
            hub.address = static_cast<std::uint32_t>(
                numberValue(parent->searchProperty(kUSBDevicePropertyLocationID, Plane::Service, true)).value_or(0));
            hub.containerId = getContainerId(parent);
            return hub;
        }
    }
    return {};
}

// An arrival, under the sessions lock: reads the device's location,
// descriptors, strings and place in the hub tree, and puts it into service
// unless it is managed already, skipped or cannot be read.
void admitDevice(const Service& service)
{
    // The location id is the key of the device list, so a device without one cannot be managed.
    const auto location = searchNumber(service, kUSBDevicePropertyLocationID);
    if (!location) {
        logMessage(LOG_ERR, "Failed to get locationID");
        return;
    }
    const auto address = static_cast<std::uint32_t>(*location);
    // The empty callback only tests whether the address is listed. This check is what makes a
    // restart's repeated reports of present devices harmless.
    if (withDevice(address, [](ManagedDevice&) {}))
        return;  // managed already

    // When the product string is missing, the product id in hex stands in for it, for example
    // "0x1a2b". A device with neither is dropped without logging.
    std::optional<std::string> product = copyRegistryString(service, kUSBProductString);
    if (!product) {
        const auto id = searchNumber(service, kUSBProductID);
        if (!id)
            return;
        product = hex4(*id);
    }
    // Devices with one fixed product name, or with "Simulation" anywhere in it, are never managed.
    if (*product == "Tallisk USB Enhanced Host Controller" || product->find("Simulation") != std::string::npos)
        return;
    std::optional<std::string> vendor = copyRegistryString(service, kUSBVendorString);
    if (!vendor) {
        const auto id = searchNumber(service, kUSBVendorID);
        if (!id) {
            logMessage(LOG_ERR, "Failed to get Vendor Name");
            return;
        }
        vendor = hex4(*id);
    }
    std::uint64_t entryId = 0;
    const IOReturn idResult = service->getRegistryEntryID(entryId);
    if (idResult != kIOReturnSuccess) {
        logMessage(LOG_INFO, "Error (0x%02x, 0x%04x, 0x%04x) getting device path for device %llu",
                   ioReturnSystem(idResult), ioReturnSubsystem(idResult), ioReturnCode(idResult),
                   static_cast<unsigned long long>(entryId));
        return;
    }
    const auto speedValue = searchNumber(service, kUSBDevicePropertySpeed);
    if (!speedValue) {
        logMessage(LOG_INFO, "Failed to get Device Speed for device %llu", static_cast<unsigned long long>(entryId));
        return;
    }
    const std::uint8_t speedByte = static_cast<std::uint8_t>(*speedValue);
    // Host speed values of 3 and above are all stored as 3. Those speeds also select the
    // SuperSpeed hub descriptor type 0x2A instead of the USB 2 type 0x29.
    const std::uint8_t speed = speedByte >= 3 ? 3 : speedByte;
    const std::uint16_t hubDescriptorType = speedByte >= 3 ? 0x2A : 0x29;
    const auto usbAddress = static_cast<std::uint16_t>(searchNumber(service, kUSBDevicePropertyAddress).value_or(0));
    const auto bcdUSB = static_cast<std::uint16_t>(searchNumber(service, kUSBBCDUSB).value_or(0));

    std::optional<std::vector<std::uint8_t>> block = buildDescriptorBlock(service, bcdUSB);
    if (!block) {
        logMessage(LOG_INFO, "Failed to load descriptors for device %llu", static_cast<unsigned long long>(entryId));
        return;
    }
    char classText[16];
    // The filter texts use four hex digits per field. For example, class 9, subclass 0 and
    // protocol 1 give "0009/0000/0001", and idText is built the same way from vendor, product and
    // release.
    std::snprintf(classText, sizeof classText, "%04x/%04x/%04x", (*block)[4], (*block)[5], (*block)[6]);
    char idText[16];
    std::snprintf(idText, sizeof idText, "%04x/%04x/%04x", loadLE<std::uint16_t>(block->data() + 8),
                  loadLE<std::uint16_t>(block->data() + 10), loadLE<std::uint16_t>(block->data() + 12));
    const std::string serial = copyRegistryString(service, kUSBSerialNumberString).value_or("");
    // Ignore rules are applied only after the descriptors are read, since they match on class and
    // id texts taken from the block.
    if (isDeviceIgnored(classText, idText, std::to_string(entryId), serial))
        return;
    DeviceRecordFields fields;
    fields.address = address;
    fields.devicePath = std::to_string(entryId);
    fields.vendorName = *vendor;
    fields.productName = *product;
    fields.speed = speed;
    fields.serial = serial;
    fields.port = portOf(service);
    const ParentHub parent = parentHubOf(service);
    fields.parentHubAddress = parent.address;
    fields.parentContainerId = parent.containerId;
    // Only hubs get a port count; a failed hub request leaves it at 0. Byte 2 of a hub descriptor
    // is bNbrPorts. The hub's own container id is only looked up when bcdUSB is 2.01 or above.
    if ((*block)[4] == kHubClass) {
        if (bcdUSB >= 0x0201)
            fields.ownContainerId = getContainerId(service);
        std::vector<std::uint8_t> hubDescriptor(71);
        usbhost::DeviceRequest request = standardRequest(0xA0, static_cast<std::uint16_t>(hubDescriptorType << 8), hubDescriptor);
        if (hubDeviceRequest(service, request))
            fields.portCount = hubDescriptor[2];
    }
    fields.descriptors = std::move(*block);
    std::unique_ptr<ManagedDevice> device = createDeviceRecord(fields);
    // usbAddress is not one of the record fields, so it is set on the record after it is built and
    // before addDevice takes it.
    device->usbAddress = usbAddress;
    addDevice(std::move(device));
}

// With no session id, every session at the location is removed. It takes the queue's internal
// lock, so callers hold usbSessionsLock first, in that order.
void removeSessions(std::uint32_t locationID, std::optional<std::uint64_t> sessionID)
{
    state().usbSessions.removeIf([&](const UsbSession* session) {
        return session->locationID == locationID && (!sessionID || session->sessionID == *sessionID);
    });
}

bool hasSession(std::uint32_t locationID, std::optional<std::uint64_t> sessionID)
{
    return state().usbSessions.withLock([&](auto& sessions) {
        return std::any_of(sessions.begin(), sessions.end(), [&](const auto& session) {
            return session->locationID == locationID && (!sessionID || session->sessionID == *sessionID);
        });
    });
}

// Runs on the notification thread inside the port's callback. Removal is asked for only when this
// exact session is still recorded, so a late termination of an old session never removes the
// device that was re-plugged at the same location.
void usbDeviceInterest(InterestHolders& holders, std::uint64_t holder, const Service& service, std::uint32_t message)
{
    if (message != kIOMessageServiceIsTerminated)
        return;
    const auto location = searchNumber(service, kUSBDevicePropertyLocationID);
    const auto session = searchNumber(service, kUSBSessionID);
    if (!location) {
        logMessage(LOG_ERR, "USB Device removed but could not find location!");
    } else if (!session) {
        logMessage(LOG_ERR, "USB Device removed but could not find sessionID!");
    } else {
        const auto locationID = static_cast<std::uint32_t>(*location);
        const auto sessionID = static_cast<std::uint64_t>(*session);
        std::lock_guard lock(state().usbSessionsLock);
        if (hasSession(locationID, sessionID)) {
            requestRemoveDevice(locationID);
            removeSessions(locationID, sessionID);
        }
    }
    // The notification cannot be destroyed here because its own callback is still running. It is
    // parked in released, and the thread's loop frees it after the run-loop pass returns.
    if (auto it = holders.held.find(holder); it != holders.held.end()) {
        holders.released.push_back(std::move(it->second));
        holders.held.erase(it);
    }
}

// Holder numbers are taken before registration and never reused, even when registration fails. The
// lambda captures the number rather than the notification, so it stays valid after the
// notification moves into held.
void usbDeviceArrived(NotificationPort& port, InterestHolders& holders, ServiceIterator& iterator)
{
    while (Service service = iterator.next()) {
        const std::uint64_t holder = holders.next++;
        std::unique_ptr<InterestNotification> notification;
        const IOReturn registered = port.addGeneralInterestNotification(
            service,
            [&holders, holder](const Service& terminated, std::uint32_t message) {
                usbDeviceInterest(holders, holder, terminated, message);
            },
            notification);
        if (registered != kIOReturnSuccess)
            continue;
        const auto session = searchNumber(service, kUSBSessionID);
        const auto location = searchNumber(service, kUSBDevicePropertyLocationID);
        if (!session || !location)
            continue;  // the notification ends with this iteration
        holders.held.emplace(holder, std::move(notification));
        auto usbSession = std::make_unique<UsbSession>(
            UsbSession{static_cast<std::uint64_t>(*session), static_cast<std::uint32_t>(*location)});

        // Holding the sessions lock across removal, admission and recording keeps a termination
        // from interleaving with this arrival.
        std::lock_guard lock(state().usbSessionsLock);
        if (hasSession(usbSession->locationID, std::nullopt)) {
            // A re-plug at the same place: the old device goes first.
            requestRemoveDevice(usbSession->locationID);
            removeSessions(usbSession->locationID, std::nullopt);
        }
        admitDevice(service);
        // The session is recorded even when admitDevice declined or failed, so the device's later
        // termination still clears it.
        state().usbSessions.push(std::move(usbSession));
    }
}

void usbNotificationThread()
{
    pthread_setname_np(pthread_self(), "tlusbd-usb");
    // The loop is published so that stopNotificationThread can stop it from another thread.
    const std::shared_ptr<RunLoop> loop = RunLoop::current();
    {
        std::lock_guard lock(state().loopMutex);
        state().loop = loop;
    }
    InterestHolders holders;
    std::unique_ptr<NotificationPort> port = usbHost().createNotificationPort();
    const std::shared_ptr<EventSource> source = port->runLoopSource();
    loop->addSource(source);

    std::shared_ptr<ServiceIterator> iterator;
    const IOReturn result = port->addFirstMatchNotification(
        kIOUSBDeviceClassName, [&](ServiceIterator& arrived) { usbDeviceArrived(*port, holders, arrived); }, iterator);
    if (result != kIOReturnSuccess) {
        logMessage(LOG_ERR, "Error (0x%02x, 0x%04x, 0x%04x) setting up USB device connected notification",
                   ioReturnSystem(result), ioReturnSubsystem(result), ioReturnCode(result));
    } else {
        // The iterator is walked once at once, so devices already present when the thread starts
        // are admitted as arrivals.
        usbDeviceArrived(*port, holders, *iterator);
        // Each pass runs the loop for at most one second, so a stop flag that was set before the
        // loop was published is still seen within a second. Parked notifications are freed between
        // passes, when no callback is running.
        while (!state().usbNotifyStop.load()) {
            runCurrentLoop(std::chrono::milliseconds(1000), false);
            holders.released.clear();
        }
    }
    // Teardown runs in order: source off the loop, interest notifications, then the port. Only
    // after that is the published loop cleared, under loopMutex.
    loop->removeSource(source);
    holders.held.clear();
    holders.released.clear();
    port.reset();
    std::lock_guard lock(state().loopMutex);
    state().loop.reset();
}

// Under lifecycleMutex.
void startNotificationThread()
{
    DiscoveryState& s = state();
    // Sessions are cleared, so the new thread's first pass records fresh ones for every present
    // device. Devices that are already listed are not added again, because admitDevice returns
    // early for them.
    s.usbSessions.clear();
    s.usbNotifyStop.exchange(false);
    // The server runs on with the devices it manages, and finds no new ones.
    if (const int error = tryStartThread(s.usbNotifyThread, usbNotificationThread))
        logThreadFailure("usbNotificationThread", error);
}

// Under lifecycleMutex.
void stopNotificationThread()
{
    DiscoveryState& s = state();
    if (!s.usbNotifyThread.joinable())
        return;
    // Stopping the loop under loopMutex ends the current pass at once instead of after up to a
    // second. The flag covers a thread that has not yet published its loop.
    s.usbNotifyStop.exchange(true);
    {
        std::lock_guard lock(s.loopMutex);
        if (s.loop)
            s.loop->stop();
    }
    s.usbNotifyThread.join();
    s.usbSessions.clear();
}

// Restarts the notification thread when asked, so that its first pass
// reports every present device again; requests that come while one runs
// are served by one more restart.
void restarterThread()
{
    pthread_setname_np(pthread_self(), "tlusbd-usb-rst");
    DiscoveryState& s = state();
    std::unique_lock lock(s.restartMutex);
    for (;;) {
        s.restartWake.wait(lock, [&] { return s.restartPending || s.restarterStop; });
        if (s.restarterStop)
            return;
        // Pending is cleared before the lock is dropped. A request that arrives during the restart
        // sets it again, which causes exactly one more restart. Dropping restartMutex lets
        // restartUsbNotifications return without waiting for the restart.
        s.restartPending = false;
        lock.unlock();
        {
            std::lock_guard lifecycle(s.lifecycleMutex);
            stopNotificationThread();
            startNotificationThread();
        }
        lock.lock();
    }
}

} // namespace

void startUsbNotifications()
{
    DiscoveryState& s = state();
    {
        std::lock_guard lock(s.lifecycleMutex);
        startNotificationThread();
    }
    std::lock_guard lock(s.restartMutex);
    // Both flags are reset before the restarter starts, so a stop or request left over from an
    // earlier run is not acted on.
    s.restartPending = false;
    s.restarterStop = false;
    // Without it, a request to report every device again does nothing.
    if (const int error = tryStartThread(s.restarter, restarterThread))
        logThreadFailure("the USB notification restarter", error);
}

void stopUsbNotifications()
{
    DiscoveryState& s = state();
    std::thread restarter;
    {
        std::lock_guard lock(s.restartMutex);
        s.restarterStop = true;
        s.restartWake.notify_all();
        // The handle is moved out and joined outside restartMutex, because the restarter must
        // retake that mutex to finish its current iteration. The notification thread is stopped
        // only after the restarter has exited, so no restart can start it again.
        restarter = std::move(s.restarter);
    }
    if (restarter.joinable())
        restarter.join();
    std::lock_guard lock(s.lifecycleMutex);
    stopNotificationThread();
}

void restartUsbNotifications()
{
    DiscoveryState& s = state();
    std::lock_guard lock(s.restartMutex);
    // Ignored when no restarter runs or one is stopping. Calls made before the restarter wakes all
    // collapse into one restart.
    if (!s.restarter.joinable() || s.restarterStop)
        return;
    s.restartPending = true;
    s.restartWake.notify_all();
}
