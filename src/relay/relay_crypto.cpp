/*
 * Wraps mbedTLS for the relay: a CTR-DRBG seeded from system entropy, X25519 key pairs and
 * Blowfish-CFB64 for datagrams. Each wrapper keeps its mbedTLS contexts in a hidden State that is
 * initialised on construction and freed on destruction. generate() draws a pair from a seeded
 * RelayRandom; sharedKey() combines it with the other side's public value; relayEncipher and
 * relayDecipher then use that key, always starting from the fixed IV with a fresh Blowfish
 * context.
 */
#include "relay/relay_crypto.h"

#include <mbedtls/blowfish.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdio>

namespace {

// The one IV every datagram starts from, in both directions, with every
// key; the relay host and the clients use the same.
constexpr std::array<std::uint8_t, 8> kDatagramIv = {0x52, 0x65, 0x6e, 0x64, 0x61, 0x6c, 0x6f, 0x31};

std::string errorLine(const char* step, int error)
{
    char text[64];
    // A message too long for the buffer is cut at 63 characters.
    std::snprintf(text, sizeof text, "Error %d %s", error, step);
    return text;
}

} // namespace

// Keeps the mbedTLS types out of the header.
struct RelayRandom::State {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

RelayRandom::RelayRandom() : state_(std::make_unique<State>())
{
    mbedtls_entropy_init(&state_->entropy);
    mbedtls_ctr_drbg_init(&state_->drbg);
}

RelayRandom::~RelayRandom()
{
    mbedtls_ctr_drbg_free(&state_->drbg);
    mbedtls_entropy_free(&state_->entropy);
}

int RelayRandom::seed()
{
    if (seeded_)
        return 0;
    // Only success marks the generator seeded, so a failed seed can be tried again; no
    // personalisation string is mixed in.
    const int result = mbedtls_ctr_drbg_seed(&state_->drbg, mbedtls_entropy_func, &state_->entropy, nullptr, 0);
    seeded_ = result == 0;
    return result;
}

void* RelayRandom::context()
{
    return &state_->drbg;
}

struct RelayKeyPair::State {
    State()
    {
        mbedtls_ecp_group_init(&group);
        mbedtls_mpi_init(&secret);
        mbedtls_ecp_point_init(&point);
    }
    ~State()
    {
        mbedtls_ecp_point_free(&point);
        mbedtls_mpi_free(&secret);  // zeroizes
        mbedtls_ecp_group_free(&group);
    }
    mbedtls_ecp_group group;
    mbedtls_mpi secret;
    mbedtls_ecp_point point;
};

RelayKeyPair::RelayKeyPair(std::unique_ptr<State> state) : state_(std::move(state)) {}

RelayKeyPair::~RelayKeyPair() = default;

// The pair object is built before the public value is written, so on failure its unique_ptr frees
// the state and zeroes the secret. Only the X coordinate is written, as a 32-byte big-endian
// number.
std::unique_ptr<RelayKeyPair> RelayKeyPair::generate(RelayRandom& random, std::string& failure)
{
    auto state = std::make_unique<State>();
    int result = mbedtls_ecp_group_load(&state->group, MBEDTLS_ECP_DP_CURVE25519);
    if (result != 0) {
        failure = errorLine("loading 22219 group", result);
        return nullptr;
    }
    result = mbedtls_ecdh_gen_public(&state->group, &state->secret, &state->point, mbedtls_ctr_drbg_random,
                                     random.context());
    if (result != 0) {
        failure = errorLine("generating public key", result);
        return nullptr;
    }
    std::unique_ptr<RelayKeyPair> pair(new RelayKeyPair(std::move(state)));
    result = mbedtls_mpi_write_binary(&pair->state_->point.X, pair->publicValue_.data(), pair->publicValue_.size());
    if (result != 0) {
        failure = errorLine("writing public key", result);
        return nullptr;
    }
    return pair;
}

// Multiplies the base point by the given scalar directly. It does not clamp the scalar and gives
// no failure message.
std::unique_ptr<RelayKeyPair> RelayKeyPair::fromScalar(const RelayKey& scalar)
{
    auto state = std::make_unique<State>();
    if (mbedtls_ecp_group_load(&state->group, MBEDTLS_ECP_DP_CURVE25519) != 0 ||
        mbedtls_mpi_read_binary(&state->secret, scalar.data(), scalar.size()) != 0 ||
        mbedtls_ecp_mul(&state->group, &state->point, &state->secret, &state->group.G, nullptr, nullptr) != 0)
        return nullptr;
    std::unique_ptr<RelayKeyPair> pair(new RelayKeyPair(std::move(state)));
    if (mbedtls_mpi_write_binary(&pair->state_->point.X, pair->publicValue_.data(), pair->publicValue_.size()) != 0)
        return nullptr;
    return pair;
}

std::optional<RelayKey> RelayKeyPair::sharedKey(const RelayKey& otherPublicValue) const
{
    mbedtls_ecp_point other;
    mbedtls_mpi shared;
    mbedtls_ecp_point_init(&other);
    mbedtls_mpi_init(&shared);
    RelayKey key{};
    // The chain stops at the first failure; Z = 1 makes the x-only value a point in the form the
    // ECDH call takes.
    bool ok = mbedtls_mpi_read_binary(&other.X, otherPublicValue.data(), otherPublicValue.size()) == 0 &&
              mbedtls_mpi_lset(&other.Z, 1) == 0 &&
              mbedtls_ecdh_compute_shared(&state_->group, &shared, &other, &state_->secret, nullptr, nullptr) == 0 &&
              mbedtls_mpi_write_binary(&shared, key.data(), key.size()) == 0;
    // The temporaries are freed on every path before the result is checked.
    mbedtls_mpi_free(&shared);
    mbedtls_ecp_point_free(&other);
    // A small-order public value forces an all-zero secret that anyone
    // could compute: no key at all.
    ok = ok && std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b != 0; });
    if (!ok)
        return std::nullopt;
    return key;
}

void wipeKey(RelayKey& key)
{
    mbedtls_platform_zeroize(key.data(), key.size());
}

bool blowfishCfb64(std::span<const std::uint8_t> key, const std::array<std::uint8_t, 8>& iv, bool encrypt,
                   std::span<const std::uint8_t> in, std::span<std::uint8_t> out)
{
    // CFB does not change the length, so sizes that differ are refused before any key is set.
    if (out.size() != in.size())
        return false;
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    // The copy leaves the caller's IV unchanged, so each call starts from the same IV.
    std::array<std::uint8_t, 8> feedback = iv;  // the mode advances it
    std::size_t offset = 0;
    // The key is given in bits, so a 32-byte key is 256 bits; setkey fails for lengths Blowfish
    // does not take.
    const bool ok =
        mbedtls_blowfish_setkey(&context, key.data(), static_cast<unsigned>(key.size() * 8)) == 0 &&
        mbedtls_blowfish_crypt_cfb64(&context, encrypt ? MBEDTLS_BLOWFISH_ENCRYPT : MBEDTLS_BLOWFISH_DECRYPT,
                                     in.size(), &offset, feedback.data(), in.data(), out.data()) == 0;
    mbedtls_blowfish_free(&context);
    return ok;
}

RelayDatagram relayEncipher(const RelayKey& key, const RelayDatagram& plain)
{
    RelayDatagram out{};
    blowfishCfb64(key, kDatagramIv, true, plain, out);  // a 256-bit key always fits
    return out;
}

RelayDatagram relayDecipher(const RelayKey& key, const RelayDatagram& cipher)
{
    RelayDatagram out{};
    blowfishCfb64(key, kDatagramIv, false, cipher, out);
    return out;
}
