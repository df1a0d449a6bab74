#include "usb/device_records.h"

#include "foundation/byte_order.h"
#include "foundation/log.h"
#include "usb/client_port.h"
#include "usb/device_ops.h"
#include "hooks/hooks.h"
#include "usb/hook_facts.h"

#include <algorithm>
#include <pthread.h>

namespace {

constexpr std::size_t kNameLimit = 63;
constexpr std::size_t kSerialLimit = 127;
constexpr std::size_t kPathLimit = 511;

std::string cut(const std::string& text, std::size_t limit)
{
    return text.substr(0, std::min(text.size(), limit));
}

// Runs the device's requests in order until the stop marker.
void deviceOpThread(std::uint32_t address)
{
    pthread_setname_np(pthread_self(), "tlusbd-op");
    WorkQueue<DeviceRequest>* queue = nullptr;
    withDevice(address, [&](ManagedDevice& device) { queue = device.opQueue.get(); });
    if (!queue)
        return;
    // The queue lives until the removal has joined this thread.
    while (std::unique_ptr<DeviceRequest> request = queue->pop()) {
        performDeviceRequest(address, std::move(request));
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        withDevice(address, [&](ManagedDevice& device) { device.lastOperation = now; });
    }
}

} // namespace

WorkQueue<ManagedDevice>& deviceList()
{
    static auto* list = new WorkQueue<ManagedDevice>;
    return *list;
}

WorkQueue<Binding>& bindingsList()
{
    static auto* list = new WorkQueue<Binding>;
    return *list;
}

const char* speedName(std::uint8_t speed)
{
    switch (speed) {
    case 0:
        return "Low";
    case 1:
        return "Full";
    case 2:
        return "High";
    default:
        return "Super";
    }
}

std::unique_ptr<ManagedDevice> createDeviceRecord(const DeviceRecordFields& fields)
{
    auto device = std::make_unique<ManagedDevice>();
    device->address = fields.address;
    std::copy_n(fields.descriptors.begin(), std::min(fields.descriptors.size(), kDescriptorBlockSize),
                device->descriptors.begin());
    device->vendorId = loadLE<std::uint16_t>(device->descriptors.data() + 8);
    device->productId = loadLE<std::uint16_t>(device->descriptors.data() + 10);
    device->serial = cut(fields.serial, kSerialLimit);
    device->vendorName = cut(fields.vendorName, kNameLimit);
    device->productName = cut(fields.productName, kNameLimit);
    device->devicePath = cut(fields.devicePath, kPathLimit);
    device->speed = fields.speed;
    device->port = fields.port;
    device->parentHubAddress = fields.parentHubAddress;
    if (fields.parentContainerId)
        device->parentContainerId.id = *fields.parentContainerId;
    if (fields.ownContainerId)
        device->ownContainerId.id = *fields.ownContainerId;
    device->portCount = fields.portCount;
    device->state = kDeviceAvailable;
    return device;
}

void addDevice(std::unique_ptr<ManagedDevice> device)
{
    const std::uint32_t address = device->address;
    logMessage(LOG_INFO, "Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(device->speed),
               device->vendorId, device->productId, device->vendorName.c_str(), device->productName.c_str(), address);
    const DeviceInfoFields announcement = deviceInfoFieldsOf(*device);
    deviceList().withLock([&](auto& devices) {
        ManagedDevice& listed = *device;
        devices.push_back(std::move(device));
        // The thread looks its device up, so it starts once the record is listed.
        listed.opThread = std::thread(deviceOpThread, address);
    });
    runHook(hook_key::onEnumeration, deviceHookFacts(announcement, getDevicePath(address).value_or(""), address));
    clientPort().deviceChanged(announcement, std::nullopt);
}

std::optional<std::string> getDevicePath(std::uint32_t address)
{
    std::optional<std::string> path;
    withDevice(address, [&](ManagedDevice& device) { path = device.devicePath; });
    return path;
}
