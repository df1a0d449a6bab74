/*
 * Gives tests a TLS client built on mbedTLS. A carrier moves raw bytes without blocking and waits
 * for readiness, and TlsClientStream plugs that carrier into the library through two static
 * callbacks. handshake seeds the random generator, builds the client configuration and calls
 * mbedtls_ssl_handshake until it completes. Whenever the library reports WANT_READ or WANT_WRITE,
 * it waits on the carrier. sendAll and receive loop the same way over mbedtls_ssl_write and
 * mbedtls_ssl_read. connectTls stacks a TCP socket from connectTcp, a socket carrier, the TLS
 * stream and a ProtocolClient, in that order.
 */
#include "support/tls_client.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Turns an mbedTLS error code into the library's text, cut to fit the 256-byte buffer.
std::string errorText(int error)
{
    char text[256] = "";
    mbedtls_strerror(error, text, sizeof text);
    return text;
}

// Owns a connected socket and closes it on destruction. The socket is switched to non-blocking
// here so that sendSome and receiveSome return at once; only wait blocks.
class SocketCarrier : public ClientCarrier {
public:
    explicit SocketCarrier(int socket) : socket_(socket) { fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK); }
    ~SocketCarrier() override { close(socket_); }
    long sendSome(const unsigned char* bytes, std::size_t length) override
    {
        // MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE in the test process.
        // EAGAIN and EINTR become kWouldBlock, so the TLS layer waits and retries.
        const ssize_t n = ::send(socket_, bytes, length, MSG_NOSIGNAL);
        return n >= 0 ? n : (errno == EAGAIN || errno == EINTR ? kWouldBlock : -1);
    }
    long receiveSome(unsigned char* bytes, std::size_t length) override
    {
        const ssize_t n = ::recv(socket_, bytes, length, 0);
        // A return of 0 passes through unchanged as the peer's close.
        return n >= 0 ? n : (errno == EAGAIN || errno == EINTR ? kWouldBlock : -1);
    }
    bool wait(bool forWrite, int timeoutMs) override
    {
        pollfd wait{socket_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        // True on readiness, and also on POLLERR or POLLHUP, which poll reports whatever events
        // were asked for. False on timeout or when poll fails; a timeoutMs of -1 waits without
        // limit.
        return poll(&wait, 1, timeoutMs) > 0;
    }

private:
    int socket_;
};

// set_bio stores this as the callbacks' context, so the stream must stay at the address it was
// made at. It is only created through make_unique and never moved.
class TlsClientStream : public ClientStream {
public:
    explicit TlsClientStream(std::unique_ptr<ClientCarrier> carrier) : carrier_(std::move(carrier))
    {
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&config_);
        mbedtls_x509_crt_init(&certificate_);
        mbedtls_pk_init(&key_);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&random_);
    }

    // Throws with the failing step and the library's text.
    void handshake(const TlsClientOptions& options, std::chrono::milliseconds timeout)
    {
        // The generator must be seeded before conf_rng hands it to the configuration. No
        // personalisation string is given, so it draws on the entropy source alone.
        check(mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0), "seed");
        check(mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              "defaults");
        // The tests check the server's treatment of clients, not its name.
        mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
        // In mbedTLS terms, minor version 1 is TLS 1.0 and minor version 2 is TLS 1.1, so the
        // offer spans exactly those two.
        if (options.tls11Only) {
            mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
            mbedtls_ssl_conf_max_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_2);
        }
        // A certificate needs its key: keyFile is parsed without a password, and the "key" step
        // throws when it cannot be read.
        if (!options.certificateFile.empty()) {
            check(mbedtls_x509_crt_parse_file(&certificate_, options.certificateFile.c_str()), "certificate");
            check(mbedtls_pk_parse_keyfile(&key_, options.keyFile.c_str(), nullptr), "key");
            check(mbedtls_ssl_conf_own_cert(&config_, &certificate_, &key_), "own certificate");
        }
        check(mbedtls_ssl_setup(&ssl_, &config_), "setup");
        // No timed receive callback is given: the carrier never blocks, and waitFor does all the
        // waiting.
        mbedtls_ssl_set_bio(&ssl_, this, sendCallback, receiveCallback, nullptr);
        // One deadline covers the whole handshake, however many round trips it takes.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const int result = mbedtls_ssl_handshake(&ssl_);
            if (result == 0)
                break;
            // When the time runs out, a WANT code is replaced by -1, so the thrown text does not
            // report a retry code as the cause.
            if (!waitFor(result, deadline))
                check(result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE ? -1 : result,
                      "handshake");
        }
    }

    ~TlsClientStream() override
    {
        // ssl_ is freed first because it points into config_, and config_ points to the
        // certificate, key and generator.
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&config_);
        mbedtls_x509_crt_free(&certificate_);
        mbedtls_pk_free(&key_);
        mbedtls_ctr_drbg_free(&random_);
        mbedtls_entropy_free(&entropy_);
    }

    // mbedtls_ssl_write may take only part of the span, so the span is advanced by the count
    // taken. For example, 100 bytes written as 60 leaves 40 for the next pass. Waits have no
    // deadline, and the first hard error returns false.
    bool sendAll(std::span<const std::uint8_t> bytes) override
    {
        while (!bytes.empty()) {
            const int result = mbedtls_ssl_write(&ssl_, bytes.data(), bytes.size());
            if (result > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(result));
                continue;
            }
            if (!waitFor(result, Clock::time_point::max()))
                return false;
        }
        return true;
    }

    // Returns the decrypted count, or 0 when the peer closed or on any hard error. It returns -1
    // only when the deadline passed while waiting, so a caller cannot tell a failure from a close.
    long receive(std::uint8_t* buffer, std::size_t size, Clock::time_point deadline) override
    {
        for (;;) {
            const int result = mbedtls_ssl_read(&ssl_, buffer, size);
            if (result > 0)
                return result;
            if (result == 0 || result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
                return 0;
            if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE)
                return 0;
            if (!waitFor(result, deadline))
                return -1;
        }
    }

private:
    void check(int result, const char* step)
    {
        if (result != 0) {
            throw std::runtime_error(std::string("TLS ") + step + " failed: " + errorText(result));
        }
    }

    // Waits for the socket as the library asked; false on any other result
    // or when the deadline passed.
    bool waitFor(int result, Clock::time_point deadline)
    {
        // time_point::max means no limit and becomes -1 for poll. Otherwise the time left is
        // rounded up, so 0.4 ms left still waits 1 ms instead of giving up.
        if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE)
            return false;
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (timeout <= 0)
                return false;
        }
        // WANT_WRITE waits for the socket to become writable; WANT_READ waits for it to become
        // readable.
        return carrier_->wait(result == MBEDTLS_ERR_SSL_WANT_WRITE, timeout);
    }

    // Maps the carrier's results to the library's: counts pass through, kWouldBlock becomes
    // WANT_WRITE so the calling loop waits, and -1 becomes a send failure.
    static int sendCallback(void* self, const unsigned char* bytes, std::size_t length)
    {
        const long n = static_cast<TlsClientStream*>(self)->carrier_->sendSome(bytes, length);
        if (n >= 0)
            return static_cast<int>(n);
        return n == ClientCarrier::kWouldBlock ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
    }

    static int receiveCallback(void* self, unsigned char* bytes, std::size_t length)
    {
        const long n = static_cast<TlsClientStream*>(self)->carrier_->receiveSome(bytes, length);
        if (n >= 0)
            return static_cast<int>(n);
        // The same mapping for reading: kWouldBlock becomes WANT_READ, and a 0 (the peer's close)
        // passes through.
        return n == ClientCarrier::kWouldBlock ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    }

    std::unique_ptr<ClientCarrier> carrier_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config config_;
    mbedtls_x509_crt certificate_;
    mbedtls_pk_context key_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context random_;
};

} // namespace

std::unique_ptr<ClientStream> tlsClientStream(int socket, const TlsClientOptions& options,
                                              std::chrono::milliseconds timeout)
{
    // The carrier takes the socket before the handshake runs. If the handshake throws, the stream
    // and its carrier are destroyed and the socket is closed with them.
    return tlsClientStream(std::make_unique<SocketCarrier>(socket), options, timeout);
}

std::unique_ptr<ClientStream> tlsClientStream(std::unique_ptr<ClientCarrier> carrier, const TlsClientOptions& options,
                                              std::chrono::milliseconds timeout)
{
    auto stream = std::make_unique<TlsClientStream>(std::move(carrier));
    stream->handshake(options, timeout);
    return stream;
}

// Tries each resolved address in order until one connects. Leaving ai_family at 0 lets both IPv4
// and IPv6 results come back. SOCK_CLOEXEC keeps the socket out of any program the tests start.
int connectTcp(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0)
        throw std::runtime_error("cannot resolve " + host);
    int fd = -1;
    for (addrinfo* r = results; r && fd < 0; r = r->ai_next) {
        fd = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
        if (fd >= 0 && connect(fd, r->ai_addr, r->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(results);
    if (fd < 0)
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    const int on = 1;
    // Turns off Nagle's delay so that small messages go out at once; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

std::unique_ptr<ProtocolClient> connectTls(const std::string& host, std::uint16_t port,
                                           const TlsClientOptions& options)
{
    // Uses the default handshake timeout of the socket overload.
    return std::make_unique<ProtocolClient>(tlsClientStream(connectTcp(host, port), options));
}
