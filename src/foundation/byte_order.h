// Little- and big-endian reads and writes of fixed-size fields in byte
// buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

// Byte i is shifted to bits 8i, so {0x34, 0x12} read as a 16-bit value gives 0x1234.
template <typename T>
T loadLE(const std::uint8_t* p)
{
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return value;
}

template <typename T>
void storeLE(std::uint8_t* p, T value)
{
    static_assert(std::is_unsigned_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Each byte shifts what came before up by 8, so {0x34, 0x12} gives 0x3412.
template <typename T>
T loadBE(const std::uint8_t* p)
{
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<T>((value << 8) | p[i]);
    return value;
}

// Byte 0 receives the most significant byte, the reverse of storeLE.
template <typename T>
void storeBE(std::uint8_t* p, T value)
{
    static_assert(std::is_unsigned_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}
