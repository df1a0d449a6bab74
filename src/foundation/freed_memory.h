// How the process's allocator treats freed memory.
#pragma once

#include <malloc.h>

// Transfers allocate and free buffers of up to megabytes on many threads at
// a high rate. Handing freed memory back to the system at every free (and
// mapping the largest buffers afresh each time) costs page faults and
// cross-CPU TLB flushes on every transfer; the allocator keeps it for reuse
// instead. Called once, at the start of main.
inline void keepFreedMemory()
{
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}
