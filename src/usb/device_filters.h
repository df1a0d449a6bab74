// Device filters: which devices the server shares. Read anew at every use
// from three settings (entries separated by commas, fields by slashes,
// numbers hexadecimal; a missing product reads as 0, a missing serial as
// none):
//   IgnoredBuses    bus names; a device whose path holds one as a path
//                   element (case-insensitive) is left alone
//   IgnoredDevices  vid/pid or vid/pid/serial; pid "*", empty or 0 means any
//                   product; with a serial only that device (and devices
//                   without a serial). Unset on a machine whose serial
//                   begins "b827eb", it reads "424/ec00,424/7800".
//   AllowedDevices  vid, vid/* or vid/pid; when set and not empty, only
//                   matching devices are shared
// A device below a user-space host controller is never shared.
#pragma once

#include "usb/host/usb_host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// IgnoredDevices with its default; nothing when it has no value.
std::optional<std::string> ignoredDevicesValue();

// Whether the arriving device is left alone. classText: "%04x/%04x/%04x" of
// class, subclass and protocol (empty skips to the controller rule);
// idText: "%04x/%04x/%04x" of vendor, product and release; devicePath: the
// registry entry id in decimal.
bool isDeviceIgnored(std::string_view classText, std::string_view idText, std::string_view devicePath,
                     std::string_view serial);

// Whether an entry of the device's parents in the USB plane is a
// user-space host controller ("AppleUSBUserHCI" in its name).
bool hasUserSpaceControllerAbove(const usbhost::Service& device);

// Adds the device to IgnoredDevices (unless an entry covers it already, in
// which case nothing changes) and stops managing every matching device.
// On the DeviceManager thread. An empty serial counts as none.
void ignoreDevice(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& serial);

// Removes the entries that text (vid/pid or vid/pid/serial) names from
// IgnoredDevices and re-runs the enumeration, so the devices come back.
// Nothing at all when IgnoredDevices has no value.
void unignoreDevice(std::string_view text);

// MSG_IGNORE_DEVICE on the DeviceManager thread: OnDeviceIgnore decides,
// when configured; exit code 2 tells the requester.
void executeIgnoreDevice(std::uint16_t connectionId, std::uint16_t vendorId, std::uint16_t productId,
                         const std::optional<std::string>& serial);
