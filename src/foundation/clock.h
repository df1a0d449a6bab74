#pragma once

#include <cstdint>

// Whole seconds of the monotonic system clock (never goes back, does not
// count suspend-independent wall time changes).
std::int64_t monotonicSeconds();
