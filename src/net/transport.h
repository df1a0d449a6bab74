// One connected byte stream to a client: plain TCP, TLS or a relay link.
// The connection's threads use it without knowing which.
//
// Three facts are given for every call below:
// - Blocks: "no" means the call returns without waiting for the peer or
//   for another thread's call on this transport (it may take the
//   transport's short internal locks); "yes" says what it waits for.
// - Threads: which thread may call it, and what may run at the same time.
// - Results: what the call gives and what each value means.
//
// Threads, in short: the client's admission (client_admission.h) calls
// setNoDelay and prepare before anyone else sees the transport. Once it is a
// connection's, receiveSome runs only on the connection's receive thread;
// send and sendNow run one at a time (the connection's Transmitter sees to
// that) on the transmit thread or on whichever thread answers the client;
// a send may overlap a receive. A transport whose library cannot have two
// calls in it at once (one mbedTLS context) serialises its library calls
// itself and waits for socket readiness outside its own lock, so that a
// receive waiting for the peer never holds up a send. shutdown may come from
// any thread at any time and wakes whatever waits in the transport; close
// comes once, after every thread that used the transport has been joined.
// Neither is called under the connection list's lock, which every
// sendMessage takes: a shutdown may talk to the peer.
#pragma once

#include "net/connection_budget.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <sys/socket.h>

// How long a client has to ready its stream (a TLS handshake, say) before it
// is refused.
constexpr std::chrono::seconds kPrepareTimeLimit{10};

class Transport {
public:
    using Clock = std::chrono::steady_clock;

    enum class Readiness {
        Ready,    // the stream carries messages now
        Refused,  // the client is to be refused; the transport logged why
        Waiting,  // the deadline came first: call again with a later one
    };

    virtual ~Transport() = default;

    // Sends small writes at once instead of gathering them.
    // Blocks: no. Threads: the admission, before prepare.
    // Results: 0 on success, else -1 with errno set (the client is refused).
    virtual int setNoDelay() = 0;

    // Readies the stream for messages (a TLS handshake, say), waiting for
    // the peer until `deadline` at most. Called again after Waiting, until
    // it gives Ready or Refused; a deadline already past asks for only what
    // can be done without waiting.
    // Blocks: yes, for the peer, until the deadline; a shutdown from another
    // thread ends the wait (Refused).
    // Threads: the admission, one call at a time, before any receive or send.
    // Results: see Readiness.
    virtual Readiness prepare(Clock::time_point deadline) = 0;

    // Waits for at least one byte and reads what has arrived, up to length.
    // Blocks: yes, until a byte arrives, the peer closes or shutdown.
    // Threads: the connection's receive thread only; a send may run meanwhile.
    // Results: the count read; 0 when the peer closed or after shutdown;
    // negative with errno set on an error (EAGAIN: call again).
    virtual long receiveSome(void* buffer, std::size_t length) = 0;

    // Sends from the start of buffer; more says further messages are waiting
    // (a hint some transports use).
    // Blocks: yes, until the stream takes at least one byte, or shutdown.
    // Threads: one send or sendNow at a time, on any thread; a receive may
    // run meanwhile.
    // Results: the count sent (at least 1); 0 when the peer closed; negative
    // with errno set on an error.
    virtual long send(const void* buffer, std::size_t length, bool more) = 0;

    // Sends what the stream takes at once. A transport that cannot send
    // without waiting for another thread's receive sends nothing here and
    // leaves every byte to send().
    // Blocks: no. Threads: as send.
    // Results: the count sent, 0 when it would have to wait; negative with
    // errno set on an error.
    virtual long sendNow(const void*, std::size_t) { return 0; }

    // Ends the stream both ways and wakes every call waiting in this
    // transport; every later call returns at once (a receive with 0). It may
    // tell the peer goodbye (a TLS close-notify) when it can do so without
    // waiting for a call in progress.
    // Blocks: no. Threads: any, at any time, also while other threads wait
    // in the transport; never under the connection list's lock.
    // Results: 0 on success, else -1 with errno set (nothing to do about it).
    virtual int shutdown() = 0;

    // Frees the stream's resources (the socket, a TLS context).
    // Blocks: no. Threads: once, after every thread that used the transport
    // has been joined (and its Transmitter closed); never under the
    // connection list's lock.
    virtual void close() = 0;

    // A short text for log lines, such as "(Standard TCP)".
    // Blocks: no. Threads: any.
    virtual std::string describe() = 0;

    // The budget of the connection that owns the transport, for the client's
    // bytes that the transport itself holds until they are read (a relay
    // link's received packets); a socket's kernel buffers are not counted.
    // Blocks: no. Threads: the connection's set-up, before its threads start.
    virtual void chargeTo(std::shared_ptr<ConnectionBudget>) {}
};

// A plain TCP stream, accepted by the listener or connected out. Every call
// is one system call on the socket, which the kernel lets run side by side.
class TcpTransport : public Transport {
public:
    enum class Origin { Accepted, Reverse };
    TcpTransport(int socket, Origin origin) : socket_(socket), origin_(origin) {}
    ~TcpTransport() override;

    int setNoDelay() override;
    Readiness prepare(Clock::time_point deadline) override;
    long receiveSome(void* buffer, std::size_t length) override;
    long send(const void* buffer, std::size_t length, bool more) override;
    long sendNow(const void* buffer, std::size_t length) override;
    int shutdown() override;
    void close() override;
    std::string describe() override;

private:
    int socket_;  // -1 after close
    Origin origin_;
};

// The numeric IP text of an address, without port; an IPv4-mapped IPv6
// address as its dotted IPv4 part.
std::string addressToString(const sockaddr* address);
