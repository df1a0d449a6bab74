/*
 * Turns JSON device objects into DeviceDescription values and checks that a set of them can share
 * one bus. readDevice rejects unknown keys first, then reads one field at a time with small
 * readers. Each reader either fills a value or sets fault to a sentence and returns false, so the
 * first bad field ends the read. parseDeviceDescription reads one object from text without
 * exceptions. loadBusFile reads every entry of a file's "devices" array, then passes the list to
 * topologyFault, which asks placementFault about each device against all the others.
 */
#include "usb/sim/device_description.h"

#include "usb/sim/location.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>

namespace usbsim {
namespace {

using nlohmann::json;

// The order here is the order the names appear in a "model" fault; modelName returns "?" for a
// Model missing from this table.
constexpr std::pair<Model, const char*> kModels[] = {
    {Model::Loopback, "loopback"}, {Model::Interrupt, "interrupt"}, {Model::Isochronous, "isochronous"},
    {Model::Hub, "hub"},           {Model::MassStorage, "mass-storage"},
};

// readChoice compares the "speed" string exactly, so "High" or "HIGH" is a fault.
constexpr std::pair<Speed, const char*> kSpeeds[] = {
    {Speed::Low, "low"}, {Speed::Full, "full"}, {Speed::High, "high"}, {Speed::Super, "super"}};

// Every key readDevice accepts from any model; a hub-only or mass-storage-only key on another
// model passes this check and is rejected later with its own fault.
const std::set<std::string> kKnownKeys = {"locationID", "vendorId",     "productId", "bcdDevice", "speed", "model",
                                          "manufacturer", "product",    "serial",    "ports",     "bsdName",
                                          "containerId"};

// A number field: a JSON number or a decimal/"0x" string, at most `limit`.
bool readNumber(const json& object, const char* key, std::uint64_t limit, std::uint64_t& value, std::string& fault)
{
    // A missing key is a fault here, so this reader serves only required numbers.
    const auto it = object.find(key);
    if (it == object.end()) {
        fault = std::string("\"") + key + "\" is missing";
        return false;
    }
    std::optional<std::uint64_t> number;
    // Only non-negative integers take this branch; a negative or fractional number, a bool, or a
    // string parseNumberText cannot read leaves number empty and reaches the fault below.
    if (it->is_number_unsigned())
        number = it->get<std::uint64_t>();
    else if (it->is_string())
        number = parseNumberText(it->get<std::string>());
    // The limit is inclusive: with limit 0xffff, 65535 passes and 65536 fails, and the message
    // prints the limit in decimal.
    if (!number || *number > limit) {
        fault = std::string("\"") + key + "\" must be a number from 0 to " + std::to_string(limit) +
                " (or a \"0x...\" string), not " + it->dump();
        return false;
    }
    value = *number;
    return true;
}

bool readOptionalString(const json& object, const char* key, std::optional<std::string>& value, std::string& fault)
{
    const auto it = object.find(key);
    // An absent key succeeds and leaves value as it was; only a present non-string is a fault.
    if (it == object.end())
        return true;
    if (!it->is_string()) {
        fault = std::string("\"") + key + "\" must be a string, not " + it->dump();
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// A Container ID: 32 hexadecimal digits, the 16 bytes in the order they
// stand in the descriptor.
bool readContainerId(const json& object, std::optional<std::array<std::uint8_t, 16>>& value, std::string& fault)
{
    const auto it = object.find("containerId");
    if (it == object.end())
        return true;
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // A non-string becomes empty text, which fails the length check, so every wrong type reaches
    // the same fault.
    const std::string text = it->is_string() ? it->get<std::string>() : std::string();
    std::array<std::uint8_t, 16> id{};
    bool valid = it->is_string() && text.size() == 2 * id.size();
    for (std::size_t i = 0; valid && i < id.size(); ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        // Byte i comes from digits 2i and 2i+1, high nibble first: "1f..." gives id[0] = 0x1f. A
        // bad digit makes valid false, which ends the loop, and id is then thrown away.
        id[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (!valid) {
        fault = "\"containerId\" must be a string of 32 hexadecimal digits, not " + it->dump();
        return false;
    }
    value = id;
    return true;
}

template <typename Enum, std::size_t N>
bool readChoice(const json& object, const char* key, const std::pair<Enum, const char*> (&choices)[N], Enum& value,
                std::string& fault)
{
    const auto it = object.find(key);
    std::string names;
    // A match returns at once. Each name passed is appended to the list the fault quotes, so a
    // failed read names every choice. A missing key or a non-string never matches.
    for (const auto& [choice, name] : choices) {
        if (it != object.end() && it->is_string() && it->get<std::string>() == name) {
            value = choice;
            return true;
        }
        names += std::string(names.empty() ? "" : ", ") + "\"" + name + "\"";
    }
    fault = std::string("\"") + key + "\" must be one of " + names +
            (it == object.end() ? std::string(" and is missing") : ", not " + it->dump());
    return false;
}

std::optional<DeviceDescription> readDevice(const json& object, std::string& fault)
{
    if (!object.is_object()) {
        fault = "a device must be a JSON object, not " + object.dump();
        return std::nullopt;
    }
    for (const auto& item : object.items()) {
        if (!kKnownKeys.count(item.key())) {
            fault = "unknown key \"" + item.key() + "\"";
            return std::nullopt;
        }
    }
    DeviceDescription description;
    std::uint64_t number = 0;
    // locationID is read as any 32-bit value; locationFault then decides whether it is a usable
    // location, a non-empty text being the fault.
    if (!readNumber(object, "locationID", 0xffffffff, number, fault))
        return std::nullopt;
    description.locationID = static_cast<std::uint32_t>(number);
    if (std::string bad = locationFault(description.locationID); !bad.empty()) {
        fault = bad;
        return std::nullopt;
    }
    // Pointers into description let one loop read the three 16-bit ids with the same limit; the
    // first failure stops the read.
    const std::pair<const char*, std::uint16_t*> ids[] = {
        {"vendorId", &description.vendorId}, {"productId", &description.productId}, {"bcdDevice", &description.bcdDevice}};
    for (const auto& [key, field] : ids) {
        if (!readNumber(object, key, 0xffff, number, fault))
            return std::nullopt;
        *field = static_cast<std::uint16_t>(number);
    }
    // The || chain stops at the first failing reader, so fault names the first bad field in this
    // order.
    if (!readChoice(object, "speed", kSpeeds, description.speed, fault) ||
        !readChoice(object, "model", kModels, description.model, fault) ||
        !readOptionalString(object, "manufacturer", description.manufacturer, fault) ||
        !readOptionalString(object, "product", description.product, fault) ||
        !readOptionalString(object, "serial", description.serial, fault))
        return std::nullopt;

    const bool isHub = description.model == Model::Hub;
    const bool isStorage = description.model == Model::MassStorage;
    if (isHub) {
        // ports is required for a hub. readNumber caps it at 15 and zero is rejected here, so a
        // hub has 1 to 15 ports.
        if (!readNumber(object, "ports", 15, number, fault))
            return std::nullopt;
        if (number == 0) {
            fault = "\"ports\" must be from 1 to 15";
            return std::nullopt;
        }
        description.ports = static_cast<std::uint8_t>(number);
        if (!readContainerId(object, description.containerId, fault))
            return std::nullopt;
    } else {
        // kKnownKeys let these keys through, so a non-hub that carries them is caught here.
        for (const char* key : {"ports", "containerId"}) {
            if (object.contains(key)) {
                fault = std::string("\"") + key + "\" is only for the hub model";
                return std::nullopt;
            }
        }
    }
    if (isStorage) {
        std::optional<std::string> bsdName;
        if (!readOptionalString(object, "bsdName", bsdName, fault))
            return std::nullopt;
        // An empty "bsdName" counts as missing, the same as leaving it out.
        if (!bsdName || bsdName->empty()) {
            fault = "\"bsdName\" is missing";
            return std::nullopt;
        }
        description.bsdName = *bsdName;
    } else if (object.contains("bsdName")) {
        fault = "\"bsdName\" is only for the mass-storage model";
        return std::nullopt;
    }
    return description;
}

std::string describe(const DeviceDescription& device)
{
    return "device at " + locationText(device.locationID);
}

} // namespace

const char* modelName(Model model)
{
    for (const auto& [choice, name] : kModels) {
        if (choice == model)
            return name;
    }
    return "?";
}

std::optional<DeviceDescription> parseDeviceDescription(std::string_view text, std::string& fault)
{
    // With no callback and exceptions off, bad text gives a discarded value instead of a throw, so
    // the parser's detail does not reach fault.
    const json object = json::parse(text, nullptr, false);
    if (object.is_discarded()) {
        fault = "not valid JSON";
        return std::nullopt;
    }
    return readDevice(object, fault);
}

std::string placementFault(const DeviceDescription& device, const std::vector<DeviceDescription>& present)
{
    const DeviceDescription* parent = nullptr;
    // When parentLocation gives 0 there is no parent to look up, and only the duplicate test
    // applies.
    const std::uint32_t parentAt = parentLocation(device.locationID);
    for (const DeviceDescription& other : present) {
        if (other.locationID == device.locationID)
            return "two devices at " + locationText(device.locationID);
        if (parentAt != 0 && other.locationID == parentAt)
            parent = &other;
    }
    if (parentAt == 0)
        return {};
    // The parent location must hold a hub, and portOf must not exceed its ports: port 5 under a
    // hub with 4 ports fails.
    if (!parent || parent->model != Model::Hub)
        return describe(device) + " lies below " + locationText(parentAt) + ", where there is no hub";
    if (portOf(device.locationID) > parent->ports)
        return describe(device) + " is on port " + std::to_string(portOf(device.locationID)) + " of the hub at " +
               locationText(parentAt) + ", which has " + std::to_string(parent->ports) + " ports";
    return {};
}

std::string topologyFault(const std::vector<DeviceDescription>& devices)
{
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Checking each device against a copy without itself stops it from counting as its own
        // duplicate; the first device in list order with a fault decides the message.
        std::vector<DeviceDescription> others = devices;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        if (std::string fault = placementFault(devices[i], others); !fault.empty())
            return fault;
    }
    return {};
}

std::optional<std::vector<DeviceDescription>> loadBusFile(const std::string& path, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    json document;
    try {
        // Unlike parseDeviceDescription, this parses with exceptions so the parse_error text can
        // go into the message.
        document = json::parse(text);
    } catch (const json::parse_error& failure) {
        error = path + ": not valid JSON (" + failure.what() + ")";
        return std::nullopt;
    }
    // contains is tested before operator[], so the lookups here and in the loop never insert a
    // "devices" key.
    if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array()) {
        error = path + ": must be a JSON object with a \"devices\" array";
        return std::nullopt;
    }
    std::vector<DeviceDescription> devices;
    for (std::size_t i = 0; i < document["devices"].size(); ++i) {
        std::string fault;
        std::optional<DeviceDescription> device = readDevice(document["devices"][i], fault);
        if (!device) {
            // Each entry's fault is prefixed with its index, for example "bus.json: devices[2]:
            // "vendorId" is missing".
            error = path + ": devices[" + std::to_string(i) + "]: " + fault;
            return std::nullopt;
        }
        devices.push_back(std::move(*device));
    }
    // Topology is checked only after every entry has been read, since a device's hub may come
    // later in the array.
    if (std::string fault = topologyFault(devices); !fault.empty()) {
        error = path + ": " + fault;
        return std::nullopt;
    }
    return devices;
}

} // namespace usbsim
