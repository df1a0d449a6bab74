// What allocations take of the heap, for the memory a connection's budget
// counts: glibc's malloc on a 64-bit system gives each allocation its bytes
// and an 8-byte size word, in 16-byte steps, at least 32 bytes. For the
// small records a client's request leaves queued that is often twice their
// size, which is what a flood of them costs.
#pragma once

#include <cstddef>

// One allocation of `bytes`.
constexpr std::size_t heapChunk(std::size_t bytes)
{
    return bytes + 8 + 15 < 32 ? 32 : (bytes + 8 + 15) & ~std::size_t{15};
}

// A buffer of `bytes` (a vector's capacity): nothing when it is empty, as
// an empty container allocates nothing.
constexpr std::size_t heapBuffer(std::size_t bytes)
{
    return bytes == 0 ? 0 : heapChunk(bytes);
}

// An item's place in a queue of pointers (std::deque<std::unique_ptr<T>>).
constexpr std::size_t kQueueSlot = sizeof(void*);
