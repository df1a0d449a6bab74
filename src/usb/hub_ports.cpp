// The hub and port operations themselves; hub_workers.cpp runs them.
#include "usb/hub_ports.h"

#include "foundation/byte_order.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "usb/device_records.h"
#include "usb/host_handles.h"
#include "usb/host_instance.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using namespace usbhost;

namespace {

constexpr std::uint8_t kPortRequestType = 0x23;  // class request to a port
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
// The feature selector of every port request built here; hubRequest also matches it to recognise a
// client's port-power request.
constexpr std::uint16_t kPortPowerFeature = 8;
// Port power to the named hub waits 500 ms; its companion, the descriptor reads and passed-through
// hub requests wait 2000 ms.
constexpr std::uint32_t kPortPowerTimeoutMs = 500;
constexpr std::uint32_t kHubTimeoutMs = 2000;
// setHubPortFeature's two results: switched when the last hub request sent succeeded, refused
// otherwise.
constexpr std::int32_t kSwitched = 0;
constexpr std::int32_t kHubRefused = 1;

// Used only for log lines; a failed lookup leaves the id 0.
std::uint64_t entryIdOf(const Service& service)
{
    std::uint64_t id = 0;
    service->getRegistryEntryID(id);
    return id;
}

// A listed device's service; null when its path is not a number (or too
// large for one) or names no registered service.
Service serviceOfListedDevice(std::uint32_t address)
{
    // The device path is the decimal entry id; strtoull reports overflow only through errno, so
    // errno is cleared before the call.
    const std::string devicePath = getDevicePath(address).value_or("");
    errno = 0;
    const std::uint64_t entryId = std::strtoull(devicePath.c_str(), nullptr, 10);
    if (errno != 0)
        return nullptr;
    return usbHost().getMatchingServiceByEntryID(entryId);
}

// A port request with no data stage: wIndex carries the port, and one timeout bounds both waits.
usbhost::DeviceRequest portFeatureRequest(std::uint8_t request, std::uint8_t port, std::uint32_t timeoutMs)
{
    usbhost::DeviceRequest setup;
    setup.bmRequestType = kPortRequestType;
    setup.bRequest = request;
    setup.wValue = kPortPowerFeature;
    setup.wIndex = port;
    setup.noDataTimeout = timeoutMs;
    setup.completionTimeout = timeoutMs;
    return setup;
}

// A GET_DESCRIPTOR read of the BOS descriptor whose wLength is the buffer's size, so the caller
// sizes the read by sizing the buffer.
usbhost::DeviceRequest bosRequest(std::vector<std::uint8_t>& buffer)
{
    usbhost::DeviceRequest request;
    request.bmRequestType = 0x80;
    request.bRequest = 6;  // GET_DESCRIPTOR
    request.wValue = 0x0F00;
    request.wLength = static_cast<std::uint16_t>(buffer.size());
    request.pData = buffer.data();
    request.noDataTimeout = kHubTimeoutMs;
    request.completionTimeout = kHubTimeoutMs;
    return request;
}

bool isHubService(const Service& service)
{
    // True only when the class property is present and its low byte equals kHubClass.
    const auto deviceClass = numberValue(service->createProperty(kUSBDeviceClass));
    return deviceClass && (*deviceClass & 0xff) == kHubClass;
}

} // namespace

bool hubDeviceRequest(const Service& service, usbhost::DeviceRequest& request)
{
    // Each call makes a fresh device interface for the service; a failed plug-in query returns
    // false without a log line of its own.
    std::shared_ptr<DeviceInterface> device;
    PlugInStep failedStep{};
    if (queryPlugInInterface(service, device, failedStep) != kIOReturnSuccess)
        return false;
    const IOReturn result = device->deviceRequestTO(request);
    if (result != kIOReturnSuccess) {
        logMessage(LOG_INFO, "Hub %llu request failed (0x%02x, 0x%02x, 0x%04x, 0x%04x, 0x%04x), error 0x%08x",
                   static_cast<unsigned long long>(entryIdOf(service)), request.bmRequestType, request.bRequest,
                   request.wValue, request.wIndex, request.wLength, result);
        return false;
    }
    return true;
}

std::optional<std::array<std::uint8_t, 16>> getContainerId(const Service& service)
{
    // The BOS descriptor is read twice: first its 5-byte header, whose bytes 2 and 3 give the
    // total length and byte 4 the capability count, then the whole descriptor at that length.
    std::vector<std::uint8_t> header(5);
    usbhost::DeviceRequest request = bosRequest(header);
    if (!hubDeviceRequest(service, request) || header[4] == 0)
        return std::nullopt;
    const std::uint16_t total = loadLE<std::uint16_t>(header.data() + 2);
    if (total == 0)
        return std::nullopt;
    std::vector<std::uint8_t> bos(total);
    request = bosRequest(bos);
    if (!hubDeviceRequest(service, request) || total < 6)
        return std::nullopt;
    // Only the bytes the device actually sent are walked, capped at total; a wLenDone of 0 counts
    // as the full total.
    const std::size_t received = std::min<std::size_t>(request.wLenDone ? request.wLenDone : total, total);
    // A capability of length 0, or one that does not lie wholly inside what
    // the device returned, ends the walk without an id.
    for (std::size_t offset = 5; offset + 3 <= received;) {
        // Capabilities follow the 5-byte header, each starting with its length and with its type
        // at byte 2. Example: received 42, capabilities at 5 (length 7), 12 (length 10) and 22
        // (length 20, type 4): the id is bytes 26 to 41.
        const std::uint8_t length = bos[offset];
        if (length == 0 || offset + length > received)
            return std::nullopt;
        // Type 4 with at least 20 bytes is taken as the Container ID, the 16 bytes after its
        // 4-byte head.
        if (bos[offset + 2] == 4 && length >= 20) {
            std::array<std::uint8_t, 16> id{};
            std::copy_n(bos.begin() + static_cast<std::ptrdiff_t>(offset + 4), 16, id.begin());
            return id;
        }
        offset += length;
    }
    return std::nullopt;
}

std::int32_t setHubPortFeature(const Service& hub, std::uint8_t request, std::uint8_t port)
{
    usbhost::DeviceRequest setup = portFeatureRequest(request, port, kPortPowerTimeoutMs);
    // The named hub's result stands unless a companion is found, whose result then replaces it.
    std::int32_t result = hubDeviceRequest(hub, setup) ? kSwitched : kHubRefused;
    const auto containerId = getContainerId(hub);
    // Without a Container ID or an entry id there is no companion to look for.
    if (!containerId)
        return result;
    std::uint64_t hubId = 0;
    if (hub->getRegistryEntryID(hubId) != kIOReturnSuccess)
        return result;
    // Every registered USB device is scanned; the hub itself and non-hubs are skipped, and each
    // remaining hub's BOS is read to compare IDs.
    const std::shared_ptr<ServiceIterator> devices = usbHost().getMatchingServices(kIOUSBDeviceClassName);
    while (const Service other = devices->next()) {
        std::uint64_t otherId = 0;
        if (other->getRegistryEntryID(otherId) != kIOReturnSuccess || otherId == hubId || !isHubService(other))
            continue;
        if (getContainerId(other) != containerId)
            continue;
        // Only the first matching hub gets the request, with the longer timeout.
        setup = portFeatureRequest(request, port, kHubTimeoutMs);
        result = hubDeviceRequest(other, setup) ? kSwitched : kHubRefused;
        break;
    }
    return result;
}

std::int32_t setPortPower(std::uint32_t address, std::uint8_t on)
{
    std::uint32_t hub = 0;
    std::uint8_t port = 0;
    bool listedBelowHub = false;
    // While the device is listed, its record gives the hub and port; a device with no parent hub
    // falls back to the port-power list.
    withDevice(address, [&](ManagedDevice& device) {
        hub = device.parentHubAddress;
        port = device.port;
        listedBelowHub = hub != 0;
    });
    if (listedBelowHub) {
        if (port == 0)
            return kStatusNoDevice;
        // The first switch while listed records the port, so the device can be switched on after
        // it leaves the list. Example: device 7 under hub 3 port 2 is switched off and unlisted;
        // switching it on finds the memo {7, 3, 2}.
        rememberPortOf(address, hub, port);
    } else {
        // Address 0 is never looked up in the list.
        const std::optional<PortPowerMemo> memo = address != 0 ? rememberedPortOf(address) : std::nullopt;
        if (!memo)
            return kStatusNoDevice;
        hub = memo->hubAddress;
        port = memo->port;
    }
    if (hub == 0 || port == 0)
        return kStatusNoDevice;
    // The hub itself must still be listed for its service to be found.
    const Service hubService = serviceOfListedDevice(hub);
    if (!hubService)
        return kStatusNoDevice;
    return setHubPortFeature(hubService, on ? kSetFeature : kClearFeature, port);
}

void getPortStatusImpl(PortStatusRequest& request)
{
    logMessage(LOG_WARNING, "getPortStatusImpl!");
    // Speed 0 gives the low-speed word, 2 the high-speed word, any other value the full-speed
    // word; an unlisted device keeps the high-speed word.
    std::uint16_t status = kPortStatusHighSpeed;
    withDevice(request.address, [&](ManagedDevice& device) {
        switch (device.speed) {
        case 0: status = kPortStatusLowSpeed; break;
        case 2: status = kPortStatusHighSpeed; break;
        default: status = kPortStatusFullSpeed; break;
        }
    });
    storeLE(request.status, status);
    request.callback(kStatusSuccess);
}

void portPowerThread(PortPowerRequest& request)
{
    request.callback(setPortPower(request.address, request.on));
}

void hubRequest(HubControlRequest& request)
{
    // Only hubs take these requests: any other device belongs to whoever
    // binds it, and its requests go through its binding.
    std::int32_t result = kStatusNoDevice;
    bool isHub = false;
    withDevice(request.address, [&](ManagedDevice& device) { isHub = device.isHub(); });
    const Service service = isHub ? serviceOfListedDevice(request.address) : nullptr;
    if (service) {
        usbhost::DeviceRequest setup = request.setup;
        // A port-power request goes through setHubPortFeature so the companion hub is switched
        // too, with the low byte of wIndex as the port; its result is 0 or 1, not a byte count.
        if (setup.bmRequestType == kPortRequestType &&
            (setup.bRequest == kClearFeature || setup.bRequest == kSetFeature) &&
            setup.wValue == kPortPowerFeature && setup.wLength == 0) {
            result = setHubPortFeature(service, setup.bRequest, static_cast<std::uint8_t>(setup.wIndex & 0xff));
        } else {
            // Bit 7 of bmRequestType picks the data: the caller's in buffer for device-to-host,
            // the out bytes otherwise.
            setup.pData = (setup.bmRequestType & 0x80) ? request.inBuffer : request.outData.data();
            setup.noDataTimeout = kHubTimeoutMs;
            setup.completionTimeout = kHubTimeoutMs;
            // Success reports the number of bytes moved.
            result = hubDeviceRequest(service, setup) ? static_cast<std::int32_t>(setup.wLenDone) : kStatusIOError;
        }
    }
    request.callback(result);
}
