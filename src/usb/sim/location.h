// Location ids of the simulated bus, encoded as the platform encodes them:
// the top byte is the bus, then one nibble per hub tier, from bits 20-23
// downward, each the port number taken at that tier; the first zero nibble
// ends the path. 0x14100000 is port 1 of bus 0x14's root hub; 0x14130000 is
// port 3 of the hub plugged into that port.
//
// "Below": a device lies below a hub when both are on the same bus and the
// hub's port path is a proper prefix of the device's. Its parent is the hub
// whose path is its own without the last port (parentLocation); the port it
// hangs on is that last nibble (portOf). A device with a one-port path hangs
// on the bus's root hub, which is not a device of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace usbsim {

inline constexpr int kMaxTiers = 6;  // nibbles below the bus byte

// Number of ports in the path (0 to 6).
int locationDepth(std::uint32_t location);

// The fault of a location that cannot stand for a device (zero path, a port
// after an empty tier), or empty.
std::string locationFault(std::uint32_t location);

// The location with the last port removed; 0 for a device on the root hub.
std::uint32_t parentLocation(std::uint32_t location);

// The last port of the path; 0 for a zero path.
std::uint8_t portOf(std::uint32_t location);

// Whether device lies below hub (see above).
bool isBelow(std::uint32_t device, std::uint32_t hub);

// The port of hub that the path of a device below it goes through.
std::uint8_t portBelow(std::uint32_t device, std::uint32_t hub);

// "0x%08x".
std::string locationText(std::uint32_t location);

// A number written in decimal or with a 0x prefix in hex.
std::optional<std::uint64_t> parseNumberText(std::string_view text);

} // namespace usbsim
