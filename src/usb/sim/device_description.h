// The description of one simulated device, as the bus file and the control
// socket's "plug" command give it, and the reading of the bus file.
//
// Bus file: a JSON object {"devices": [ ... ]}; each device an object with
//   locationID   number, or a "0x..." string (see location.h)
//   vendorId, productId, bcdDevice   number or "0x..." string, 0 to 0xffff
//   speed        "low", "full", "high" or "super"
//   manufacturer, product, serial   strings, each may be left out
//   model        "loopback", "interrupt", "isochronous", "hub" or "mass-storage"
//   ports        hub only, required: downstream ports, 1 to 15
//   bsdName      mass-storage only, required: the disk's BSD name, e.g. "disk4"
//   containerId  hub only, optional: 32 hex digits, the Container ID of its
//                BOS descriptor; two hubs with the same one are the USB 2
//                and SuperSpeed halves of one USB 3 hub
// Any other key is a fault, so a misspelt key does not go unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim {

enum class Model { Loopback, Interrupt, Isochronous, Hub, MassStorage };
enum class Speed { Low = 0, Full = 1, High = 2, Super = 3 };  // the registry's "Device Speed" values

struct DeviceDescription {
    std::uint32_t locationID = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    Speed speed = Speed::Full;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    Model model = Model::Loopback;
    std::uint8_t ports = 0;  // hub
    std::string bsdName;     // mass-storage
    std::optional<std::array<std::uint8_t, 16>> containerId;  // hub
};

// Reads one device object written as JSON text. On a fault returns empty and
// sets fault to a sentence naming the field.
std::optional<DeviceDescription> parseDeviceDescription(std::string_view json, std::string& fault);

// The fault of a set of devices that cannot stand together on one bus
// (the same location twice, a device below a location that holds no hub, a
// port the hub does not have), or empty.
std::string topologyFault(const std::vector<DeviceDescription>& devices);

// Whether device may join the bus beside the ones present; fault as above.
std::string placementFault(const DeviceDescription& device, const std::vector<DeviceDescription>& present);

// Reads a bus file. On a fault returns empty and sets error to
// "<path>: <fault>".
std::optional<std::vector<DeviceDescription>> loadBusFile(const std::string& path, std::string& error);

const char* modelName(Model model);

} // namespace usbsim
