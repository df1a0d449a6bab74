// A TLS stream on a TCP socket, accepted by the TLS listener or connected
// out by the TLS reverse connector; the server is the TLS server either way.
#pragma once

#include "net/tls_config.h"
#include "net/tls_session.h"
#include "net/transport.h"

#include <memory>

// A socket as a TLS session's byte stream: the socket never blocks, and the
// waits also end at wake(), through an eventfd that stays readable.
class SocketByteStream : public TlsByteStream {
public:
    explicit SocketByteStream(int socket);
    ~SocketByteStream() override;
    SocketByteStream(const SocketByteStream&) = delete;
    SocketByteStream& operator=(const SocketByteStream&) = delete;

    long sendSome(const unsigned char* bytes, std::size_t length) override;
    long receiveSome(unsigned char* bytes, std::size_t length) override;
    void waitReady(bool forWrite, Clock::time_point deadline) override;
    void wake() override;

    int socket() const { return socket_; }
    void closeSocket();

private:
    int socket_;  // -1 after closeSocket
    int wakeFd_;
};

class TlsTransport : public Transport {
public:
    enum class Origin { Accepted, Reverse };
    TlsTransport(int socket, std::shared_ptr<const TlsServerConfig> config, Origin origin);
    ~TlsTransport() override;

    int setNoDelay() override;
    Readiness prepare(Clock::time_point deadline) override;
    long receiveSome(void* buffer, std::size_t length) override;
    long send(const void* buffer, std::size_t length, bool more) override;
    long sendNow(const void* buffer, std::size_t length) override;
    int shutdown() override;
    void close() override;
    std::string describe() override;

private:
    SocketByteStream stream_;
    std::unique_ptr<TlsSession> session_;  // until close
    Origin origin_;
};

// "(TCP SSL with no Client Certificate)" and its kin: prefix is "TCP SSL" or
// "Reverse TCP SSL". The certificate's text is left out when the whole would
// not fit a log line's 1024 bytes.
std::string describeTlsPeer(const char* prefix, const std::optional<std::string>& certificate);
