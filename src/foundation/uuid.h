#pragma once

#include <array>
#include <cstdint>

using Uuid = std::array<std::uint8_t, 16>;

// A random (version 4) UUID from the system's random source.
Uuid makeRandomUuid();
