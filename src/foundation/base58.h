// Base58 text (Bitcoin alphabet) for the relay identifier and PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The bytes as one big-endian number in Base58; each leading zero byte
// becomes a leading '1'.
std::string base58Encode(std::span<const std::uint8_t> bytes);

// The text as a big-endian number right-aligned in `size` bytes (an empty
// text is zero). Nothing for a character outside the alphabet or a number
// (with its leading '1's as zero bytes) that needs more than `size` bytes.
std::optional<std::vector<std::uint8_t>> base58Decode(std::string_view text, std::size_t size);
