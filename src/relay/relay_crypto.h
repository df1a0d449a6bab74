// The relay's key agreement (X25519) and its datagram cipher (Blowfish in
// CFB mode with 64-bit feedback), both from mbedTLS. Public values and
// shared keys travel as 32-byte big-endian numbers, the reverse of the
// byte order X25519 is usually written in: that is what the relay host
// expects.
#pragma once

#include "net/layout_relay.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

using RelayKey = layout::relay::Key;
using RelayDatagram = layout::relay::Datagram;

// A CTR-DRBG seeded from the system's entropy, for the key pairs. One
// thread at a time.
class RelayRandom {
public:
    RelayRandom();
    ~RelayRandom();
    RelayRandom(const RelayRandom&) = delete;
    RelayRandom& operator=(const RelayRandom&) = delete;

    // 0, or the library's error code. Seeds once; later calls return 0.
    int seed();
    bool seeded() const { return seeded_; }
    // For the library's generator parameters: the DRBG itself.
    void* context();

private:
    struct State;
    std::unique_ptr<State> state_;
    bool seeded_ = false;
};

// One side's X25519 key pair, made fresh for every registration cycle.
class RelayKeyPair {
public:
    ~RelayKeyPair();
    RelayKeyPair(const RelayKeyPair&) = delete;
    RelayKeyPair& operator=(const RelayKeyPair&) = delete;

    // A new pair from the seeded generator; on failure nothing, with the
    // line to log in `failure` (never a key).
    static std::unique_ptr<RelayKeyPair> generate(RelayRandom& random, std::string& failure);
    // The pair of a given private scalar (big-endian, already clamped), for
    // known-answer checks.
    static std::unique_ptr<RelayKeyPair> fromScalar(const RelayKey& scalar);

    const RelayKey& publicValue() const { return publicValue_; }
    // The secret shared with the owner of the other public value; nothing
    // when the value is not a usable point or the computation fails.
    std::optional<RelayKey> sharedKey(const RelayKey& otherPublicValue) const;

private:
    struct State;
    explicit RelayKeyPair(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    RelayKey publicValue_{};
};

// Overwrites a key that is no longer needed, in a way the compiler keeps.
void wipeKey(RelayKey& key);

// Blowfish-CFB64 over `in` into `out` (the same size) from the start of
// the IV; false when the key length is not one Blowfish takes.
bool blowfishCfb64(std::span<const std::uint8_t> key, const std::array<std::uint8_t, 8>& iv, bool encrypt,
                   std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// One datagram with a relay key, from the fixed IV with a fresh context:
// the same plaintext and key always give the same ciphertext.
RelayDatagram relayEncipher(const RelayKey& key, const RelayDatagram& plain);
RelayDatagram relayDecipher(const RelayKey& key, const RelayDatagram& cipher);
