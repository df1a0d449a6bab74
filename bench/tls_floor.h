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
        Library& l = library_;
        check(mbedtls_ctr_drbg_seed(&l.random, mbedtls_entropy_func, &l.entropy, nullptr, 0), "seeding");
        check(mbedtls_x509_crt_parse_file(&l.certificate, certificateAndKeyFile.c_str()), "the certificate");
        check(mbedtls_pk_parse_keyfile(&l.key, certificateAndKeyFile.c_str(), nullptr), "the key");
        check(mbedtls_ssl_config_defaults(&l.config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              "the defaults");
        mbedtls_ssl_conf_min_version(&l.config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_rng(&l.config, mbedtls_ctr_drbg_random, &l.random);
        check(mbedtls_ssl_conf_own_cert(&l.config, &l.certificate, &l.key), "the own certificate");
        check(mbedtls_ssl_setup(&l.ssl, &l.config), "the session");
        mbedtls_ssl_set_bio(&l.ssl, this, sendCallback, receiveCallback, nullptr);
        for (;;) {
            const int result = mbedtls_ssl_handshake(&l.ssl);
            if (result == 0)
                break;
            if (!waitFor(result))
                check(result, "the handshake");
        }
    }

    long receiveSome(std::uint8_t* buffer, std::size_t size) override
    {
        for (;;) {
            int result;
            {
                std::lock_guard lock(mutex_);
                result = mbedtls_ssl_read(&library_.ssl, buffer, size);
            }
            if (result >= 0)
                return result;
            if (!waitFor(result))
                return 0;  // the end of the stream, or its break
        }
    }

    // Record after record under one hold of the lock, as the server writes
    // a frame, until the socket takes no more.
    bool sendAll(std::span<const std::uint8_t> bytes) override
    {
        while (!bytes.empty()) {
            int result = 0;
            {
                std::lock_guard lock(mutex_);
                while (!bytes.empty() && (result = mbedtls_ssl_write(&library_.ssl, bytes.data(), bytes.size())) > 0)
                    bytes = bytes.subspan(static_cast<std::size_t>(result));
            }
            if (!bytes.empty() && !waitFor(result))
                return false;
        }
        return true;
    }

private:
    // The library's contexts, freed however the handshake ends.
    struct Library {
        Library()
        {
            mbedtls_entropy_init(&entropy);
            mbedtls_ctr_drbg_init(&random);
            mbedtls_x509_crt_init(&certificate);
            mbedtls_pk_init(&key);
            mbedtls_ssl_config_init(&config);
            mbedtls_ssl_init(&ssl);
        }
        ~Library()
        {
            mbedtls_ssl_free(&ssl);
            mbedtls_ssl_config_free(&config);
            mbedtls_pk_free(&key);
            mbedtls_x509_crt_free(&certificate);
            mbedtls_ctr_drbg_free(&random);
            mbedtls_entropy_free(&entropy);
        }
        Library(const Library&) = delete;
        Library& operator=(const Library&) = delete;

        mbedtls_entropy_context entropy;
        mbedtls_ctr_drbg_context random;
        mbedtls_x509_crt certificate;
        mbedtls_pk_context key;
        mbedtls_ssl_config config;
        mbedtls_ssl_context ssl;  // guarded by mutex_ once the handshake is over
    };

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
    Library library_;
    std::mutex mutex_;
};
