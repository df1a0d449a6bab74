/*
 * Reads CLOCK_MONOTONIC and drops the nanoseconds, leaving whole seconds.
 */
#include "foundation/clock.h"

#include <ctime>

std::int64_t monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}
