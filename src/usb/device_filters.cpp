/*
 * Decides which devices the server leaves alone and keeps the IgnoredDevices list. For a device
 * with class text, isDeviceIgnored checks the IgnoredBuses path elements, the IgnoredDevices
 * entries and the AllowedDevices list. For every device, it checks whether a user-space controller
 * sits above it in the USB plane. Entries are comma-separated hex vendor/product/serial texts.
 * When IgnoredDevices is unset, a built-in list stands on some servers. ignoreDevice adds an entry
 * and unmanages the matching devices. unignoreDevice removes exact matches and restarts USB
 * notifications. executeIgnoreDevice lets the onDeviceIgnore hook decide first.
 */
#include "usb/device_filters.h"

#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "hooks/hooks.h"
#include "usb/client_port.h"
#include "usb/device_manager.h"
#include "usb/device_records.h"
#include "usb/discovery.h"
#include "usb/host_instance.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

constexpr char kUserSpaceController[] = "AppleUSBUserHCI";

std::vector<std::string> split(std::string_view text, char separator)
{
    // Always returns at least one part: empty text gives one empty part, and "a,,b," gives a, "",
    // b and "".
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::uint32_t hexNumber(const std::string& text)
{
    // Parsing stops at the first non-hex character; text with no hex digits gives 0.
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

struct IgnoreEntry {
    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;  // 0: any product
    std::optional<std::string> serial;
};

IgnoreEntry parseEntry(std::string_view text)
{
    const std::vector<std::string> fields = split(text, '/');
    IgnoreEntry entry;
    // fields[0] always exists, because split never returns an empty list.
    entry.vendorId = hexNumber(fields[0]);
    if (fields.size() > 1 && !fields[1].empty() && fields[1][0] != '*')
        entry.productId = hexNumber(fields[1]);
    if (fields.size() > 2)
        entry.serial = fields[2];
    return entry;
}

std::string upper(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

bool onIgnoredBus(std::string_view devicePath)
{
    const auto buses = propertyStore().getProperty("IgnoredBuses", std::nullopt, true);
    if (!buses)
        return false;
    // Both sides are upper-cased, so the match ignores case.
    const std::string path = upper(devicePath);
    for (const std::string& bus : split(upper(*buses), ',')) {
        const std::string element = "/" + bus;
        // A bus matches only as a whole path element, followed by '/' or ending the path. For
        // example, bus "14" matches ".../14/2" and ".../14" but not ".../140".
        if (path.find(element + "/") != std::string::npos ||
            (path.size() >= element.size() && path.compare(path.size() - element.size(), element.size(), element) == 0))
            return true;
    }
    return false;
}

bool inIgnoredDevices(std::uint32_t vendorId, std::uint32_t productId, std::string_view serial)
{
    const auto value = ignoredDevicesValue();
    if (!value)
        return false;
    for (const std::string& text : split(*value, ',')) {
        const IgnoreEntry entry = parseEntry(text);
        // Ids are compared in their low 16 bits. An entry's serial only restricts the match when
        // the device has a serial, so a device without one matches a serial-bound entry.
        if ((entry.vendorId & 0xffff) == vendorId && (entry.productId == 0 || (entry.productId & 0xffff) == productId) &&
            (!entry.serial || serial.empty() || *entry.serial == serial))
            return true;
    }
    return false;
}

bool notAllowed(std::uint32_t vendorId, std::uint32_t productId)
{
    const auto allowed = propertyStore().getProperty("AllowedDevices", std::nullopt, true);
    // An unset or empty AllowedDevices allows every device.
    if (!allowed || allowed->empty())
        return false;
    for (const std::string& entry : split(*allowed, ',')) {
        const std::size_t slash = entry.find('/');
        const std::uint32_t vendor = hexNumber(entry.substr(0, slash));
        if (vendor != vendorId)
            continue;
        // A device passes when an entry with its vendor has no product part, has "*", or names its
        // product. Otherwise it is refused.
        if (slash == std::string::npos || entry.substr(slash + 1) == "*" ||
            hexNumber(entry.substr(slash + 1)) == productId)
            return false;
    }
    return true;
}

bool belowUserSpaceController(std::string_view devicePath)
{
    // The path here must be a decimal registry entry ID. Empty or other text is not checked and
    // counts as not below such a controller.
    if (devicePath.empty() || !std::all_of(devicePath.begin(), devicePath.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    const auto entryId = std::strtoull(std::string(devicePath).c_str(), nullptr, 10);
    const usbhost::Service service = usbHost().getMatchingServiceByEntryID(entryId);
    return service && hasUserSpaceControllerAbove(service);
}

std::string entryText(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& serial)
{
    char ids[16];
    // Two 16-bit hex numbers and a slash need at most 10 bytes, so 16 is enough.
    std::snprintf(ids, sizeof ids, "%x/%x", vendorId, productId);
    return serial ? std::string(ids) + "/" + *serial : std::string(ids);
}

// Whether an entry already covers the request: one without a serial for
// exactly these ids, or one with the same serial.
bool covered(const std::string& value, std::uint16_t vendorId, std::uint16_t productId,
             const std::optional<std::string>& serial)
{
    for (const std::string& text : split(value, ',')) {
        const IgnoreEntry entry = parseEntry(text);
        // Unlike inIgnoredDevices, ids compare unmasked, and an any-product entry does not cover a
        // request for one product.
        if (entry.vendorId != vendorId || entry.productId != productId)
            continue;
        if (!entry.serial || (serial && *entry.serial == *serial))
            return true;
    }
    return false;
}

std::optional<std::uint32_t> firstManaged(std::uint16_t vendorId, std::uint16_t productId,
                                          const std::optional<std::string>& serial)
{
    return deviceList().withLock([&](auto& devices) -> std::optional<std::uint32_t> {
        for (const auto& device : devices) {
            // Returns the first matching device in list order. Without a requested serial, any
            // serial matches.
            if (device->vendorId == vendorId && device->productId == productId && (!serial || device->serial == *serial))
                return device->address;
        }
        return std::nullopt;
    });
}

// The list that stands when IgnoredDevices is not set: the hub and the
// network adapter of the board that every such machine has.
std::optional<std::string> builtInIgnoredDevices()
{
    if (serverSerial().value_or("").starts_with("b827eb"))
        return "424/ec00,424/7800";
    return std::nullopt;
}

// Edits IgnoredDevices in one step of the store, so that two requests at
// once (an ignore on the DeviceManager thread, an unignore on a dispatch
// thread) never undo each other. edit sees the stored text, unexpanded, or
// the built-in list when the key is not set; what it leaves is stored.
void editIgnoredDevices(const std::function<void(std::string&)>& edit)
{
    // Whether the key was set is read before the step: once any request
    // has stored the list, the built-in one is never put back.
    const std::optional<std::string> builtIn =
        propertyStore().getPropertyRaw("IgnoredDevices") ? std::nullopt : builtInIgnoredDevices();
    // The edit runs inside modifyProperty as one step. The built-in list is seeded only when the
    // stored text is empty and the key was unset before.
    propertyStore().modifyProperty("IgnoredDevices", [&](std::string& value) {
        if (value.empty() && builtIn)
            value = *builtIn;
        edit(value);
    });
}

} // namespace

bool hasUserSpaceControllerAbove(const usbhost::Service& device)
{
    // Climbs the USB plane to its root. Any parent whose class name contains the controller's name
    // counts.
    for (auto parent = device->parentEntry(usbhost::Plane::Usb); parent; parent = parent->parentEntry(usbhost::Plane::Usb)) {
        if (parent->className().find(kUserSpaceController) != std::string::npos)
            return true;
    }
    return false;
}

std::optional<std::string> ignoredDevicesValue()
{
    if (auto value = propertyStore().getProperty("IgnoredDevices", std::nullopt, true))
        return value;
    return builtInIgnoredDevices();
}

bool isDeviceIgnored(std::string_view classText, std::string_view idText, std::string_view devicePath,
                     std::string_view serial)
{
    // With empty class text, only the controller check applies.
    if (!classText.empty()) {
        if (onIgnoredBus(devicePath))
            return true;
        const std::vector<std::string> ids = split(idText, '/');
        const std::uint32_t vendorId = hexNumber(ids[0]);
        // idText is vendor/product in hex; without a product part, the product is 0.
        const std::uint32_t productId = ids.size() > 1 ? hexNumber(ids[1]) : 0;
        if (inIgnoredDevices(vendorId, productId, serial) || notAllowed(vendorId, productId))
            return true;
    }
    return belowUserSpaceController(devicePath);
}

void ignoreDevice(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& givenSerial)
{
    // An empty serial is treated as none, so the new entry covers every serial.
    const std::optional<std::string> serial =
        givenSerial && !givenSerial->empty() ? givenSerial : std::optional<std::string>();
    const std::string entry = entryText(vendorId, productId, serial);
    const auto value = ignoredDevicesValue();
    // The check against the expanded value avoids a store write when the entry is already covered.
    // It is repeated inside the edit, because the stored text may have changed in between.
    if (value && covered(*value, vendorId, productId, serial))
        return;
    editIgnoredDevices([&](std::string& stored) {
        if (!covered(stored, vendorId, productId, serial))
            stored = stored.empty() ? entry : stored + "," + entry;
    });
    // The device list's lock is let go before each removal.
    while (const auto address = firstManaged(vendorId, productId, serial)) {
        // A matching device at address 0 ends the loop instead of being unmanaged.
        if (*address == 0)
            break;
        unmanageDevice(*address, false);
    }
}

void unignoreDevice(std::string_view text)
{
    // With neither a stored nor a built-in list, there is nothing to remove.
    if (!ignoredDevicesValue())
        return;
    const IgnoreEntry request = parseEntry(text);
    editIgnoredDevices([&](std::string& stored) {
        std::string kept;
        for (const std::string& entryText : split(stored, ',')) {
            const IgnoreEntry entry = parseEntry(entryText);
            // Only entries naming the same vendor, product and serial are dropped, with absent
            // serials counting as equal. For example, removing "1234/5678" keeps "1234/5678/ABC".
            const bool named = (entry.vendorId & 0xffff) == (request.vendorId & 0xffff) &&
                               (entry.productId & 0xffff) == (request.productId & 0xffff) &&
                               entry.serial == request.serial;
            if (named)
                continue;
            if (!kept.empty())
                kept += ",";
            kept += entryText;
        }
        stored = std::move(kept);
    });
    // Notifications restart after every unignore, even when no entry was removed.
    restartUsbNotifications();
}

void executeIgnoreDevice(std::uint16_t connectionId, std::uint16_t vendorId, std::uint16_t productId,
                         const std::optional<std::string>& serial)
{
    const auto command = hookCommand(hook_key::onDeviceIgnore);
    // Without an onDeviceIgnore hook, the request is carried out at once.
    if (!command) {
        ignoreDevice(vendorId, productId, serial);
        return;
    }
    const ClientFacts client = requesterFacts(connectionId);
    DeviceIgnoreFacts facts;
    facts.vendorId = vendorId;
    facts.productId = productId;
    facts.serial = serial;
    facts.clientId = client.clientId;
    facts.clientIp = client.clientIp;
    facts.clientHostname = client.clientHostName;
    switch (runOnDeviceIgnore(*command, facts)) {
    case HookDecision::Allow: ignoreDevice(vendorId, productId, serial); break;
    // A refusal with a notice reaches only the requesting connection.
    case HookDecision::RefuseWithNotice: clientPort().sendNotice(connectionId, "INSUFFICIENT_PERMISSIONS_MSG"); break;
    case HookDecision::Refuse: break;
    }
}
