// What one allocation takes of the heap, for budgets that count the memory
// a client makes the server hold rather than the bytes it sent: the
// allocator adds an 8-byte size word, rounds up to 16 bytes and hands out
// at least 32. For a small object that is several times its size.
#pragma once

#include <cstddef>

constexpr std::size_t heapChunk(std::size_t bytes)
{
    return bytes + 8 + 15 < 32 ? 32 : (bytes + 8 + 15) & ~std::size_t{15};
}
