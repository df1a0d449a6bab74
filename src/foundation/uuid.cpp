/*
 * Fills sixteen bytes from getrandom, then sets the version and variant bits.
 */
#include "foundation/uuid.h"

#include <random>
#include <sys/random.h>

Uuid makeRandomUuid()
{
    Uuid uuid{};
    // A short or failed getrandom falls back to std::random_device, each call giving one byte by
    // truncation.
    if (getrandom(uuid.data(), uuid.size(), 0) != static_cast<ssize_t>(uuid.size())) {
        std::random_device device;
        for (auto& byte : uuid)
            byte = static_cast<std::uint8_t>(device());
    }
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return uuid;
}
