// The client end of TLS for the benchmarks, on OpenSSL: its ciphers cost a
// fraction of the server's, so what the TLS rows measure is the server.
#pragma once

#include "support/protocol_client.h"
#include "support/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

class OpenSslStream : public ClientStream {
public:
    // Connects to host:port and runs the handshake; throws on failure.
    OpenSslStream(const std::string& host, std::uint16_t port)
        : context_(SSL_CTX_new(TLS_client_method())), socket_(connectTcp(host, port))
    {
        if (!context_)
            throw std::runtime_error("no OpenSSL context");
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
        ssl_.reset(SSL_new(context_.get()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), socket_) != 1 || SSL_connect(ssl_.get()) != 1)
            throw std::runtime_error("OpenSSL handshake failed");
    }
    ~OpenSslStream() override
    {
        ssl_.reset();
        close(socket_);
    }

    bool sendAll(std::span<const std::uint8_t> bytes) override
    {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0)
                return false;
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The cipher suite the handshake settled on, as OpenSSL names it.
    std::string cipherSuiteName() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get())); }

    long receive(std::uint8_t* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) override
    {
        if (SSL_pending(ssl_.get()) == 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd wait{socket_, POLLIN, 0};
            if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0)
                return -1;
        }
        const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
        return n > 0 ? n : 0;
    }

private:
    struct FreeContext {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct FreeSsl {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    std::unique_ptr<SSL_CTX, FreeContext> context_;
    int socket_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
};
