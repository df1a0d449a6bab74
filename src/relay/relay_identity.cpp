/*
 * Loads the relay Id and PIN from the property store by decoding their Base58 text. When a value
 * is missing or undecodable, it logs that case, makes a fresh value and stores it at once, so
 * later loads return the same value. The Id comes from makeRandomUuid; the PIN comes from kernel
 * random bytes and is redrawn while it is all zero.
 */
#include "relay/relay_identity.h"

#include "foundation/base58.h"
#include "foundation/log.h"
#include "foundation/property_store.h"
#include "foundation/uuid.h"

#include <algorithm>
#include <random>
#include <sys/random.h>

namespace {

template <std::size_t N>
bool decodeStored(const std::string& text, std::array<std::uint8_t, N>& value)
{
    // base58Decode is asked for exactly N bytes. On failure value is left untouched and the caller
    // makes a new one.
    const auto bytes = base58Decode(text, N);
    if (!bytes)
        return false;
    std::copy_n(bytes->begin(), N, value.begin());
    return true;
}

void fillRandom(std::span<std::uint8_t> bytes)
{
    // A failed or short getrandom falls back to random_device, keeping only the low byte of each
    // draw.
    if (getrandom(bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()))
        return;
    std::random_device device;  // the same kernel source, another way in
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(device());
}

template <std::size_t N, typename Make>
std::array<std::uint8_t, N> storedOrMade(const char* key, const char* undecodable, Make make)
{
    std::array<std::uint8_t, N> value{};
    if (const auto text = propertyStore().getProperty(key, std::nullopt, true)) {
        if (decodeStored(*text, value))
            return value;
        logMessage(LOG_ERR, "%s", undecodable);
    }
    // The new value is stored at once, replacing any undecodable text.
    value = make();
    propertyStore().setProperty(key, base58Encode(value));
    return value;
}

} // namespace

RelayIdentity loadRelayIdentity()
{
    RelayIdentity identity;
    identity.id = storedOrMade<16>("RendaloId", "Your RendaloId could not be decoded, regenerating...",
                                   [] { return makeRandomUuid(); });
    identity.pin = storedOrMade<4>("RendaloPin", "Your RendaloPin could not be decoded, regenerating...", [] {
        layout::relay::Pin pin{};
        // The PIN starts all zero, so the loop fills it at least once and repeats only on an
        // all-zero draw.
        while (std::all_of(pin.begin(), pin.end(), [](std::uint8_t b) { return b == 0; }))
            fillRandom(pin);
        return pin;
    });
    return identity;
}
