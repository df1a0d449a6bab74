// What one core can move through the server's TLS, measured with the
// server's own TLS library (mbedTLS) on the cipher suite a session
// negotiated: the records a round trip brings in are deciphered and the
// records it sends back enciphered, one after the other on this thread, as
// the server's session does them (its read and write take turns under the
// session's lock, so one session's cipher work runs on one core at a time).
#pragma once

#include <mbedtls/cipher.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The largest plaintext a TLS record carries.
inline constexpr std::size_t kTlsRecordPayload = 16 * 1024;

// The sizes of the records a message of this many bytes goes in: full ones,
// then the rest.
inline std::vector<std::size_t> tlsRecords(std::size_t bytes)
{
    std::vector<std::size_t> records(bytes / kTlsRecordPayload, kTlsRecordPayload);
    if (bytes % kTlsRecordPayload)
        records.push_back(bytes % kTlsRecordPayload);
    return records;
}

// A cipher context of the library, freed with its owner.
class CipherContext {
public:
    CipherContext() { mbedtls_cipher_init(&context_); }
    ~CipherContext() { mbedtls_cipher_free(&context_); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    mbedtls_cipher_context_t* get() { return &context_; }

private:
    mbedtls_cipher_context_t context_;
};

class TlsCipherCeiling {
public:
    // suiteId: the suite's number on the wire. deciphered and enciphered:
    // the plaintext sizes of the records one round trip brings in and sends
    // back. Throws when the library does not know the suite or its cipher
    // is not an AEAD (a CBC suite's records would need their MAC counted
    // too; the server's first choices are all AEADs).
    TlsCipherCeiling(int suiteId, std::vector<std::size_t> deciphered, std::vector<std::size_t> enciphered)
        : deciphered_(std::move(deciphered)), enciphered_(std::move(enciphered))
    {
        suite_ = mbedtls_ssl_ciphersuite_from_id(suiteId);
        const mbedtls_cipher_info_t* info = suite_ ? mbedtls_cipher_info_from_type(suite_->cipher) : nullptr;
        if (!info)
            throw std::runtime_error("the TLS library has no cipher for suite " + std::to_string(suiteId));
        tagLength_ = (suite_->flags & MBEDTLS_CIPHERSUITE_SHORT_TAG) ? 8 : 16;
        std::array<unsigned char, 32> key{};
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<unsigned char>(i * 7 + 1);
        if (mbedtls_cipher_setup(encrypt_.get(), info) != 0 || mbedtls_cipher_setup(decrypt_.get(), info) != 0 ||
            mbedtls_cipher_setkey(encrypt_.get(), key.data(), static_cast<int>(info->key_bitlen), MBEDTLS_ENCRYPT) != 0 ||
            mbedtls_cipher_setkey(decrypt_.get(), key.data(), static_cast<int>(info->key_bitlen), MBEDTLS_DECRYPT) != 0)
            throw std::runtime_error("the TLS library cannot set up " + std::string(info->name));
        const auto mode = mbedtls_cipher_get_cipher_mode(encrypt_.get());
        if (mode != MBEDTLS_MODE_GCM && mode != MBEDTLS_MODE_CCM && mode != MBEDTLS_MODE_CHACHAPOLY)
            throw std::runtime_error(std::string(suite_->name) + " is not an AEAD suite");
        // The records coming in, enciphered once here, to be deciphered
        // (and their tags checked) in every round.
        const std::size_t largest = std::max(std::ranges::max(deciphered_), std::ranges::max(enciphered_));
        plain_.assign(largest + tagLength_, 0x5a);
        for (const std::size_t size : deciphered_) {
            std::vector<unsigned char> sealed(size + tagLength_);
            std::size_t length = 0;
            if (mbedtls_cipher_auth_encrypt_ext(encrypt_.get(), nonce_.data(), nonce_.size(), header_.data(),
                                                header_.size(), plain_.data(), size, sealed.data(), sealed.size(),
                                                &length, tagLength_) != 0)
                throw std::runtime_error("enciphering failed");
            sealed_.push_back(std::move(sealed));
        }
        opened_.resize(largest);
    }
    // The suite's name as the library spells it.
    const char* suiteName() const { return suite_->name; }

    // MB/s: bytesPerRound counted for each round trip whose records this
    // thread deciphers and enciphers, over `rounds` of them; -1 when the
    // library failed (a tag did not match).
    double rate(double bytesPerRound, int rounds)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < deciphered_.size(); ++i) {
                std::size_t length = 0;
                if (mbedtls_cipher_auth_decrypt_ext(decrypt_.get(), nonce_.data(), nonce_.size(), header_.data(),
                                                    header_.size(), sealed_[i].data(), sealed_[i].size(),
                                                    opened_.data(), opened_.size(), &length, tagLength_) != 0)
                    return -1;
            }
            // In place, as the library enciphers an outgoing record.
            for (const std::size_t size : enciphered_) {
                std::size_t length = 0;
                if (mbedtls_cipher_auth_encrypt_ext(encrypt_.get(), nonce_.data(), nonce_.size(), header_.data(),
                                                    header_.size(), plain_.data(), size, plain_.data(),
                                                    plain_.size(), &length, tagLength_) != 0)
                    return -1;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return bytesPerRound * rounds / seconds / 1e6;
    }

private:
    const mbedtls_ssl_ciphersuite_t* suite_ = nullptr;
    std::size_t tagLength_ = 16;
    std::vector<std::size_t> deciphered_;
    std::vector<std::size_t> enciphered_;
    CipherContext encrypt_;
    CipherContext decrypt_;
    // A TLS 1.2 AEAD record's nonce (12 bytes) and additional data (its
    // sequence number, type, version and length: 13 bytes).
    std::array<unsigned char, 12> nonce_{};
    std::array<unsigned char, 13> header_{};
    std::vector<unsigned char> plain_;
    std::vector<std::vector<unsigned char>> sealed_;
    std::vector<unsigned char> opened_;
};
