/*
 * Builds the DeviceHookFacts that device event hooks receive, either from a live ManagedDevice or
 * from a copied DeviceInfoFields with its path and address passed in. Both overloads fill the same
 * fields through one shared template.
 */
#include "usb/hook_facts.h"

#include "usb/client_port.h"
#include "usb/device_records.h"
#include "usb/nicknames.h"

namespace {

// Both records name these fields alike.
template <typename Record>
DeviceHookFacts factsOf(const Record& device, const std::string& devicePath, std::uint32_t address)
{
    DeviceHookFacts facts;
    facts.vendorId = device.vendorId;
    facts.productId = device.productId;
    facts.devicePath = devicePath;
    facts.address = address;
    facts.productSerial = device.serial;
    facts.productName = device.productName;
    // The nickname is looked up on each call from address, product id, vendor id and serial rather
    // than read from the record.
    facts.nickname = lookupDeviceNickname(address, device.productId, device.vendorId, device.serial);
    return facts;
}

} // namespace

DeviceHookFacts deviceHookFacts(const ManagedDevice& device)
{
    return factsOf(device, device.devicePath, device.address);
}

DeviceHookFacts deviceHookFacts(const DeviceInfoFields& device, const std::string& devicePath, std::uint32_t address)
{
    return factsOf(device, devicePath, address);
}
