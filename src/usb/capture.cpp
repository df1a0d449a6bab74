/*
 * Takes a device away from the system for this server's sole use and later gives it back.
 * captureDevice holds the device's capture lock for two stages. The prepare stage unmounts a
 * simple mass-storage disk with diskutil, re-enumerates the device with the capture option and
 * closes it. The open stage opens the device by seizing it, creates its async event source and
 * starts a reap thread whose run loop serves that source. closeOSXDevice holds the same lock while
 * it aborts in-flight endpoints, closes interfaces, stops and joins the reap thread, closes the
 * device and sweeps what is still in flight. All shared state sits in the device's record and is
 * reached only through withDevice.
 */
#include "usb/capture.h"

#include "foundation/command_runner.h"
#include "foundation/log.h"
#include "foundation/thread_start.h"
#include "usb/device_records.h"
#include "usb/host_handles.h"
#include "usb/host_instance.h"
#include "usb/interfaces.h"
#include "usb/transfers.h"

#include <chrono>
#include <future>
#include <thread>

using namespace usbhost;

namespace {

// Passed to usbDeviceReEnumerate in captureDevicePrepare, and nowhere else.
constexpr std::uint32_t kCaptureDeviceOption = kUSBReEnumerateCaptureDeviceMask;

// A simple mass-storage device: class 0/0/0, one configuration with one
// interface, of class 8. The walk stops at a zero length or the end.
bool isSimpleMassStorage(const std::vector<std::uint8_t>& block)
{
    // The offsets follow the 18-byte standard device descriptor: bytes 4 to 6 are class, subclass
    // and protocol, and byte 17 is the configuration count. A block shorter than 18 bytes is
    // rejected before any byte is read.
    if (block.size() < 18 || block[4] || block[5] || block[6] || block[17] != 1)
        return false;
    bool inConfiguration = false;
    // The walk steps by each descriptor's own length byte. The condition p + 1 < size keeps the
    // type byte readable.
    for (std::size_t p = 18; p + 1 < block.size();) {
        const std::uint8_t length = block[p];
        // A descriptor that claims to run past the block ends the walk as no match, so a truncated
        // block is never read beyond its end.
        if (length == 0 || p + length > block.size())
            return false;
        const std::uint8_t type = block[p + 1];
        if (type == 2) {
            // A second configuration, a short one, or one whose interface count (byte 4) is not 1
            // rejects the device.
            if (inConfiguration || length < 5 || block[p + 4] != 1)
                return false;
            inConfiguration = true;
        } else if (type == 4 && inConfiguration) {
            // Only the first interface descriptor inside the configuration decides, through its
            // class at byte 5. Interface descriptors seen before any configuration are skipped.
            return length >= 6 && block[p + 5] == 8;
        }
        p += length;
    }
    return false;
}

// The record address is compared with each service's location ID, and the USB address with its
// address property cut to 16 bits. Every service that matches has its disk unmounted.
void unmountDisk(std::uint32_t address, std::uint16_t usbAddress)
{
    const std::shared_ptr<ServiceIterator> devices = usbHost().getMatchingServices(kIOUSBDeviceClassName);
    while (Service service = devices->next()) {
        const auto bsdName = stringValue(service->searchProperty(kIOBSDNameKey, Plane::Service, true));
        const auto serviceAddress = numberValue(service->searchProperty(kUSBDevicePropertyAddress, Plane::Service, true));
        const auto location = numberValue(service->searchProperty(kUSBDevicePropertyLocationID, Plane::Service, true));
        // A service that lacks a BSD name, an address or a location is skipped.
        if (!bsdName || !serviceAddress || !location || static_cast<std::uint16_t>(*serviceAddress) != usbAddress ||
            static_cast<std::uint32_t>(*location) != address)
            continue;
        // The output is read and dropped; whether the unmount worked shows
        // when the device is opened.
        runCommand({"diskutil", "unmountDisk", "/dev/" + *bsdName}, [](const std::string&) {});
    }
}

// Returns the interface, or null on failure. The failed step picks which of the two caller-given
// names goes into the log.
std::shared_ptr<DeviceInterface> deviceInterfaceFor(const Service& service, const char* stage, const char* create,
                                                    const char* query, const std::string& devicePath)
{
    std::shared_ptr<DeviceInterface> device;
    PlugInStep failedStep{};
    const IOReturn result = queryPlugInInterface(service, device, failedStep);
    if (result != kIOReturnSuccess)
        logIOReturn(stage, failedStep == PlugInStep::CreatePlugIn ? create : query, result, devicePath);
    return device;
}

void closeDevice(DeviceInterface& device, const std::string& devicePath)
{
    const IOReturn result = device.usbDeviceClose();
    // Having no device or not being open is expected when the device has left or was never opened,
    // so those results are not logged.
    if (result != kIOReturnSuccess && result != kIOReturnNoDevice && result != kIOReturnNotOpen)
        logIOReturn("closeOSXDevice", "USBDeviceClose", result, devicePath);
}

bool captureDevicePrepare(std::uint32_t address)
{
    // The descriptors and USB address are copied out of the record, so the unmount runs outside
    // withDevice.
    std::vector<std::uint8_t> block;
    std::uint16_t usbAddress = 0;
    withDevice(address, [&](ManagedDevice& d) {
        block = d.descriptors;
        usbAddress = d.usbAddress;
    });
    if (isSimpleMassStorage(block))
        unmountDisk(address, usbAddress);

    // An unknown address gives an empty path, which finds no service and fails just below.
    const std::string devicePath = getDevicePath(address).value_or("");
    const Service service = serviceByDevicePath(devicePath);
    if (!service) {
        logMessage(LOG_ERR, "%s: %s %s %s %s", "captureDevicePrepare", "Failed to find device to capture ",
                   "0x00000000 (system=0x00 sub=0x0000 code=0x0000)", "at", devicePath.c_str());
        return false;
    }
    const std::shared_ptr<DeviceInterface> device =
        deviceInterfaceFor(service, "captureDevicePrepare", "CreatePluginInterface", "QueryPluginInterface", devicePath);
    // A record that has vanished stops the capture here.
    if (!device || !withDevice(address, [&](ManagedDevice& d) { d.deviceInterface = device; }))
        return false;
    bool prepared = false;
    std::uint32_t location = 0;
    // The location ID's value is not used; only the call's success lets the re-enumeration go
    // ahead.
    IOReturn result = device->getLocationID(location);
    if (result != kIOReturnSuccess) {
        logIOReturn("captureDevicePrepare", "GetLocationID", result, devicePath);
    } else {
        result = device->usbDeviceReEnumerate(kCaptureDeviceOption);
        if (result != kIOReturnSuccess)
            logIOReturn("captureDevicePrepare", "USBDeviceReEnumerate", result, devicePath);
        else
            prepared = true;
    }
    // The device is closed on every path past the open. captureDeviceNow looks the service up
    // again by its path and opens it itself.
    closeDevice(*device, devicePath);
    return prepared;
}

// ready is set once the thread's run loop is in the record, so that the
// interfaces a client opens right after the capture find it.
void reapThread(std::uint32_t address, std::shared_ptr<std::promise<void>> ready)
{
    pthread_setname_np(pthread_self(), "tlusbd-reap");
    const std::shared_ptr<RunLoop> loop = RunLoop::current();
    std::shared_ptr<EventSource> source;
    withDevice(address, [&](ManagedDevice& d) {
        d.reapRunLoop = loop;
        source = d.deviceEventSource;
    });
    ready->set_value();
    // The source is added only after ready is set, so the capturing thread is released as soon as
    // the run loop is recorded.
    if (source)
        loop->addSource(source);
    // The loop runs in one-second slices and reads reapStop between them. A stop that comes before
    // the loop is recorded, and so cannot call stop() on it, is still seen within about a second.
    for (;;) {
        bool stop = true;
        withDevice(address, [&](ManagedDevice& d) { stop = d.reapStop; });
        if (stop)
            break;
        runCurrentLoop(std::chrono::milliseconds(1000), false);
    }
    if (source)
        loop->removeSource(source);
    // Clearing the source and the loop from the record lets a later capture start from an empty
    // record.
    withDevice(address, [&](ManagedDevice& d) {
        d.deviceEventSource.reset();
        d.reapRunLoop.reset();
    });
}

// On success the record holds the seized interface, the event source and a running reap thread
// whose loop is recorded.
bool captureDeviceNow(std::uint32_t address)
{
    const std::string devicePath = getDevicePath(address).value_or("");
    const Service service = serviceByDevicePath(devicePath);
    if (!service) {
        logMessage(LOG_ERR, "%s: %s %s %s %s", "captureDeviceNow", "RegistryEntryFromEntryID",
                   "0x00000000 (system=0x00 sub=0x0000 code=0x0000)", "at", devicePath.c_str());
        return false;
    }
    const std::shared_ptr<DeviceInterface> device = deviceInterfaceFor(
        service, "captureDeviceNow", "CreatePluginInterfaceForService", "QueryInterface", devicePath);
    // The interface is stored even when it is null, replacing whatever the prepare stage left in
    // the record.
    withDevice(address, [&](ManagedDevice& d) { d.deviceInterface = device; });
    if (!device)
        return false;

    IOReturn result = openSeizeWithRetry(*device, "Device busy cannot be seized, trying again in 1 sec");
    if (result != kIOReturnSuccess) {
        logIOReturn("captureDeviceNow", "USBDeviceOpenSeize", result, devicePath);
        // Dropping the interface from the record after a failed open leaves closeOSXDevice nothing
        // to close.
        withDevice(address, [](ManagedDevice& d) { d.deviceInterface.reset(); });
        return false;
    }
    std::shared_ptr<EventSource> source;
    result = device->createDeviceAsyncEventSource(source);
    if (result != kIOReturnSuccess) {
        logIOReturn("captureDeviceNow", "CreateAsyncEventSource", result, devicePath);
        closeDevice(*device, devicePath);
        return false;
    }
    // The reap thread's first look-up waits for this lock, so it starts
    // once the record holds everything it needs.
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> started = ready->get_future();
    int error = 0;
    const bool listed = withDevice(address, [&](ManagedDevice& d) {
        d.deviceEventSource = source;
        // reapStop is cleared before the thread starts. A true value left by an earlier release
        // would end the new thread at its first check.
        d.reapStop = false;
        error = tryStartThread(d.reapThread, reapThread, address, ready);
        if (error)
            d.deviceEventSource.reset();
    });
    // The record vanished while the capture was under way, so the capture fails.
    if (!listed)
        return false;
    // No completion could ever come back: the capture fails, and with it the bind.
    if (error) {
        logThreadFailure("the reap thread of a device", error);
        closeDevice(*device, devicePath);
        withDevice(address, [](ManagedDevice& d) { d.deviceInterface.reset(); });
        return false;
    }
    // Returns only after the reap thread has stored its run loop in the record.
    started.wait();
    return true;
}

} // namespace

// Fails when the device has no capture lock, or when either stage fails. The lock is held across
// both stages, so a release cannot run between them.
bool captureDevice(std::uint32_t address)
{
    const std::shared_ptr<std::mutex> captureLock = captureLockOf(address);
    if (!captureLock)
        return false;
    std::lock_guard guard(*captureLock);
    if (!captureDevicePrepare(address))
        return false;
    return captureDeviceNow(address);
}

void closeOSXDevice(std::uint32_t address)
{
    const std::shared_ptr<std::mutex> captureLock = captureLockOf(address);
    if (!captureLock)
        return;
    // The op thread neither opens interfaces nor starts transfers while the
    // device is being released.
    std::lock_guard guard(*captureLock);

    // Endpoints are gathered under the record's and the in-flight list's locks, and aborted only
    // after those locks are let go.
    std::vector<std::uint32_t> endpoints;
    withDevice(address, [&](ManagedDevice& d) {
        d.inFlight->withLock([&](auto& entries) {
            for (const auto& entry : entries) {
                if (entry)
                    endpoints.push_back(entry->endpoint);
            }
        });
    });
    for (const std::uint32_t endpoint : endpoints)
        abortEndpointImpl(address, endpoint);

    // A fixed 100 ms lets aborted completions arrive. If anything is still in flight, another 250
    // ms is given, so at most 350 ms pass before the interfaces close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool inFlight = false;
    withDevice(address, [&](ManagedDevice& d) { inFlight = !d.inFlight->empty(); });
    if (inFlight)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));

    // Interfaces close while the reap thread and its run loop are still running.
    closeInterfaces(address);

    std::thread reap;
    // The thread handle is moved out inside withDevice and joined outside it. The reap thread
    // calls withDevice itself, so a join inside would wait on a thread that is waiting on the
    // caller.
    withDevice(address, [&](ManagedDevice& d) {
        if (d.reapThread.joinable()) {
            d.reapStop = true;
            // stop() wakes a recorded loop at once. Without a loop yet, the thread still sees
            // reapStop within its next slice.
            if (d.reapRunLoop)
                d.reapRunLoop->stop();
            reap = std::move(d.reapThread);
        }
    });
    if (reap.joinable())
        reap.join();
    // Retired event sources are dropped only after the thread that served them has ended.
    withDevice(address, [](ManagedDevice& d) { d.retiredEventSources.clear(); });

    std::shared_ptr<DeviceInterface> device;
    std::string devicePath;
    withDevice(address, [&](ManagedDevice& d) {
        device = std::move(d.deviceInterface);
        devicePath = d.devicePath;
    });
    if (device)
        closeDevice(*device, devicePath);
    // Nothing serves the device's completions any more: whatever is still
    // out is answered as gone.
    sweepInFlight(address);
}
