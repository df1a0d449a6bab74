// One connected byte stream to a client: plain TCP, TLS or a relay link.
// A connection's threads use it without knowing which: receive only from
// the receive thread, send and sendNow one at a time (the connection's
// Transmitter sees to that) while a receive may run, shutdown and close from the thread that removes the connection.
// shutdown is what ends a receive or send that is waiting; close comes only
// after the connection's threads have been joined.
#pragma once

#include <cstddef>
#include <string>
#include <sys/socket.h>

class Transport {
public:
    virtual ~Transport() = default;

    // 0 on success, else -1 with errno set.
    virtual int setNoDelay() = 0;
    virtual int shutdown() = 0;
    virtual int getSockName(sockaddr* address, socklen_t* length) = 0;
    // Readies the stream (a TLS handshake, say); false refuses the client
    // and has logged why.
    virtual bool prepare() = 0;
    // Waits for the whole length: the count read, 0 when the peer closed,
    // negative with errno set on an error.
    virtual long receive(void* buffer, std::size_t length) = 0;
    // Waits for at least one byte and reads what has arrived, up to length:
    // the count read, 0 when the peer closed, negative with errno set.
    virtual long receiveSome(void* buffer, std::size_t length) = 0;
    // more: further messages are waiting (a hint some transports use).
    virtual long send(const void* buffer, std::size_t length, bool more) = 0;
    // Sends what the stream takes without waiting, from any thread while
    // no other send runs: the count sent (0 when it would wait), or
    // negative with errno set. A transport that cannot do this sends
    // nothing here and leaves every byte to send().
    virtual long sendNow(const void*, std::size_t) { return 0; }
    virtual void close() = 0;
    // A short text for log lines, such as "(Standard TCP)".
    virtual std::string describe() = 0;
};

// A plain TCP stream, accepted by the listener or connected out.
class TcpTransport : public Transport {
public:
    enum class Origin { Accepted, Reverse };
    TcpTransport(int socket, Origin origin) : socket_(socket), origin_(origin) {}
    ~TcpTransport() override;

    int setNoDelay() override;
    int shutdown() override;
    int getSockName(sockaddr* address, socklen_t* length) override;
    bool prepare() override;
    long receive(void* buffer, std::size_t length) override;
    long receiveSome(void* buffer, std::size_t length) override;
    long send(const void* buffer, std::size_t length, bool more) override;
    long sendNow(const void* buffer, std::size_t length) override;
    void close() override;
    std::string describe() override;

private:
    int socket_;  // -1 after close
    Origin origin_;
};

// The numeric IP text of an address, without port; an IPv4-mapped IPv6
// address as its dotted IPv4 part.
std::string addressToString(const sockaddr* address);
