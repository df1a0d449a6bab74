/*
 * Implements the location-id helpers from location.h on top of nibble(), which reads the port of
 * one tier. locationDepth counts tiers up to the first zero nibble, and parentLocation, portOf,
 * isBelow and portBelow all build on that depth.
 */
#include "usb/sim/location.h"

#include <charconv>
#include <cstdio>

namespace usbsim {
namespace {

unsigned nibble(std::uint32_t location, int tier)
{
    // Tier 0 sits in bits 20-23 and each later tier four bits lower: for 0x14130000, tier 1 is
    // (0x14130000 >> 16) & 0xf = 3.
    return (location >> (20 - 4 * tier)) & 0xf;
}

} // namespace

int locationDepth(std::uint32_t location)
{
    int depth = 0;
    while (depth < kMaxTiers && nibble(location, depth) != 0)
        ++depth;
    return depth;
}

std::string locationFault(std::uint32_t location)
{
    const int depth = locationDepth(location);
    if (depth == 0)
        return "locationID " + locationText(location) + " has no port in its path";
    for (int tier = depth; tier < kMaxTiers; ++tier) {
        if (nibble(location, tier) != 0)
            return "locationID " + locationText(location) + " has a port after an empty tier";
    }
    return {};
}

std::uint32_t parentLocation(std::uint32_t location)
{
    const int depth = locationDepth(location);
    if (depth <= 1)
        return 0;
    // Clears the last tier's nibble: 0x14130000 has depth 2, so bits 16-19 go and 0x14100000
    // remains.
    return location & ~(0xfu << (20 - 4 * (depth - 1)));
}

std::uint8_t portOf(std::uint32_t location)
{
    const int depth = locationDepth(location);
    return depth == 0 ? 0 : static_cast<std::uint8_t>(nibble(location, depth - 1));
}

bool isBelow(std::uint32_t device, std::uint32_t hub)
{
    const int hubDepth = locationDepth(hub);
    // The bus bytes must match and the device must be strictly deeper, so a hub is never below
    // itself.
    if ((device >> 24) != (hub >> 24) || locationDepth(device) <= hubDepth)
        return false;
    for (int tier = 0; tier < hubDepth; ++tier) {
        if (nibble(device, tier) != nibble(hub, tier))
            return false;
    }
    return true;
}

std::uint8_t portBelow(std::uint32_t device, std::uint32_t hub)
{
    return static_cast<std::uint8_t>(nibble(device, locationDepth(hub)));
}

std::string locationText(std::uint32_t location)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", location);
    return text;
}

std::optional<std::uint64_t> parseNumberText(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // An empty string, an overflow or any trailing character, as in "12x", gives nullopt.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace usbsim
