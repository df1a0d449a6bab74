// The server's side of one TLS session over any byte stream: a socket
// (TlsTransport) or another link that carries bytes both ways.
//
// The library allows one call at a time on a session, while a connection
// reads on its receive thread and writes on its transmit thread. So every
// library call runs under the session's lock with a stream that never
// waits, and the waiting for the stream (readable, writable) happens outside
// the lock: a read that waits for the peer never holds up a write.
#pragma once

#include "net/tls_config.h"
#include "net/transport.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The bytes under a TLS session, given to it as a pair of calls that never
// wait, and a wait.
class TlsByteStream {
public:
    using Clock = std::chrono::steady_clock;
    // sendSome and receiveSome: nothing can move without waiting.
    static constexpr long kWouldBlock = -2;

    virtual ~TlsByteStream() = default;
    // The count moved, kWouldBlock, 0 when the peer closed (receive only),
    // or -1 with errno set. Blocks: no. Threads: one at a time (the
    // session's lock).
    virtual long sendSome(const unsigned char* bytes, std::size_t length) = 0;
    virtual long receiveSome(unsigned char* bytes, std::size_t length) = 0;
    // Waits until the stream may take bytes (forWrite) or give some, until
    // the deadline, or until wake(). Blocks: yes. Threads: any, several at
    // once.
    virtual void waitReady(bool forWrite, Clock::time_point deadline) = 0;
    // Ends every wait, now and later. Blocks: no. Threads: any.
    virtual void wake() = 0;
};

class TlsSession {
public:
    using Clock = std::chrono::steady_clock;

    // The stream outlives the session.
    TlsSession(std::shared_ptr<const TlsServerConfig> config, TlsByteStream& stream);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // The server handshake, as Transport::prepare: waits for the peer until
    // the deadline at most; Refused once logged why.
    Transport::Readiness handshake(Clock::time_point deadline);

    // As Transport::receiveSome, send and sendNow. writeNow hands the
    // library only whole records; a record that the stream took only in part
    // is finished by the next write, which must start with the same bytes
    // (the Transmitter resumes where sendNow stopped).
    long read(void* buffer, std::size_t length);
    long write(const void* buffer, std::size_t length);
    long writeNow(const void* buffer, std::size_t length);

    // Says goodbye (close-notify) when nothing else is in the session, then
    // ends every wait: later calls return at once. Blocks: no.
    void stop();

    // The library's information text of the client's certificate, one line;
    // none when the client sent none. Set by a successful handshake.
    const std::optional<std::string>& peerCertificate() const { return peerCertificate_; }

private:
    static int sendCallback(void* self, const unsigned char* bytes, std::size_t length);
    static int receiveCallback(void* self, unsigned char* bytes, std::size_t length);
    // After the library gave an error: errno as a socket would set it.
    int errnoOf(int result) const;
    bool acceptPeer();

    const std::shared_ptr<const TlsServerConfig> config_;
    TlsByteStream& stream_;
    std::mutex mutex_;
    mbedtls_ssl_context ssl_;         // guarded by mutex_
    bool setUp_ = false;              // guarded by mutex_
    std::size_t pendingRecord_ = 0;   // guarded by mutex_: the length of a record begun and not yet out
    int streamErrno_ = 0;             // guarded by mutex_: the stream's last error
    std::atomic<bool> stopped_{false};
    std::optional<std::string> peerCertificate_;  // written by the handshake only
};
