/*
 * Keeps the server's two global lists (devices and bindings), builds a ManagedDevice record from
 * the fields discovery gathered, and reads single values out of a listed record under the device
 * list's lock.
 */
#include "usb/device_records.h"

#include "foundation/byte_order.h"
#include "foundation/log.h"

#include <algorithm>

namespace {

constexpr std::size_t kNameLimit = 63;
constexpr std::size_t kSerialLimit = 127;
constexpr std::size_t kPathLimit = 511;

std::string cut(const std::string& text, std::size_t limit)
{
    return text.substr(0, std::min(text.size(), limit));
}

} // namespace

// The list is created on first use and never destroyed, so it is still there for any thread that
// uses it during exit.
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

// Any value of 3 or more is reported as "Super".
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

// Bytes 8 and 10 of a device descriptor are idVendor and idProduct, both little-endian. Texts
// longer than their limit are cut, so a 200-character serial keeps its first 127. A container id
// that is absent stays all zero.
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

// The path is copied under the lock; an address that is not listed gives nothing.
std::optional<std::string> getDevicePath(std::uint32_t address)
{
    std::optional<std::string> path;
    withDevice(address, [&](ManagedDevice& device) { path = device.devicePath; });
    return path;
}
