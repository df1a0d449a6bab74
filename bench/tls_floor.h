// The TLS stream under a floor peer (floor_peer.h): a server session of the
// server's TLS library, mbedTLS, on an accepted socket, with the server's
// certificate and key, the library's default suites and TLS 1.2 or later,
// as the server configures it. Like the server's session, it gives the
// library one call at a time under a lock, on a socket that never waits
// inside the library, and waits for the socket in poll outside the lock, so
// that a read waiting for the peer never holds up a write: the reader and
// the sender threads take turns in the library. So the floor deciphers and
// enciphers the very records the server does, with the same socket calls
// around them.
#pragma once

#include "floor_peer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

class TlsFloorStream final : public FloorStream {
public:
    // Runs the handshake on the accepted socket; throws when the library
    // fails.
    TlsFloorStream(int fd, const std::string& certificateAndKeyFile) : fd_(fd)
    {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&random_);
        mbedtls_x509_crt_init(&certificate_);
        mbedtls_pk_init(&key_);
        mbedtls_ssl_config_init(&config_);
        mbedtls_ssl_init(&ssl_);
        check(mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0), "seeding");
        check(mbedtls_x509_crt_parse_file(&certificate_, certificateAndKeyFile.c_str()), "the certificate");
        check(mbedtls_pk_parse_keyfile(&key_, certificateAndKeyFile.c_str(), nullptr), "the key");
        check(mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              "the defaults");
        mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
        check(mbedtls_ssl_conf_own_cert(&config_, &certificate_, &key_), "the own certificate");
        check(mbedtls_ssl_setup(&ssl_, &config_), "the session");
        mbedtls_ssl_set_bio(&ssl_, this, sendCallback, receiveCallback, nullptr);
        for (;;) {
            const int result = mbedtls_ssl_handshake(&ssl_);
            if (result == 0)
                break;
            if (!waitFor(result))
                check(result, "the handshake");
        }
    }
    ~TlsFloorStream() override
    {
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&config_);
        mbedtls_pk_free(&key_);
        mbedtls_x509_crt_free(&certificate_);
        mbedtls_ctr_drbg_free(&random_);
        mbedtls_entropy_free(&entropy_);
    }
    TlsFloorStream(const TlsFloorStream&) = delete;
    TlsFloorStream& operator=(const TlsFloorStream&) = delete;

    // The suite the handshake settled on, as the library names it.
    std::string suiteName() const { return mbedtls_ssl_get_ciphersuite(&ssl_); }

    long receiveSome(std::uint8_t* buffer, std::size_t size) override
    {
        for (;;) {
            int result;
            {
                std::lock_guard lock(mutex_);
                result = mbedtls_ssl_read(&ssl_, buffer, size);
            }
            if (result >= 0)
                return result;
            if (!waitFor(result))
                return 0;  // the end of the stream, or its break
        }
    }

    bool sendAll(std::span<const std::uint8_t> bytes) override
    {
        while (!bytes.empty()) {
            int result;
            {
                std::lock_guard lock(mutex_);
                result = mbedtls_ssl_write(&ssl_, bytes.data(), bytes.size());
            }
            if (result > 0)
                bytes = bytes.subspan(static_cast<std::size_t>(result));
            else if (!waitFor(result))
                return false;
        }
        return true;
    }

private:
    static void check(int result, const char* what)
    {
        if (result == 0)
            return;
        char text[128] = "";
        mbedtls_strerror(result, text, sizeof text);
        throw std::runtime_error(std::string("TLS floor: ") + what + ": " + text);
    }

    // Waits until the socket can give what the library wants; false when
    // the result is not a wish for the socket.
    bool waitFor(int result) const
    {
        if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE)
            return false;
        pollfd wait{fd_, static_cast<short>(result == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&wait, 1, -1);
        return true;
    }

    static int sendCallback(void* self, const unsigned char* bytes, std::size_t length)
    {
        const ssize_t n = send(static_cast<TlsFloorStream*>(self)->fd_, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
    }
    static int receiveCallback(void* self, unsigned char* bytes, std::size_t length)
    {
        const ssize_t n = recv(static_cast<TlsFloorStream*>(self)->fd_, bytes, length, MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    }

    const int fd_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context random_;
    mbedtls_x509_crt certificate_;
    mbedtls_pk_context key_;
    mbedtls_ssl_config config_;
    std::mutex mutex_;
    mbedtls_ssl_context ssl_;  // guarded by mutex_ once the handshake is over
};
