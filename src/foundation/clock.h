#pragma once

#include <cstdint>

// Whole seconds of the monotonic system clock: it never goes back, and
// setting the wall clock does not move it.
std::int64_t monotonicSeconds();
