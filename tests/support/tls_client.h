// The client end of TLS for tests and benchmarks (mbedTLS), under the
// protocol client: the same messages as over TCP, inside a TLS stream.
#pragma once

#include "support/patience.h"
#include "support/protocol_client.h"

#include <chrono>
#include <memory>
#include <string>

struct TlsClientOptions {
    std::string certificateFile = {};  // empty: the client shows no certificate
    std::string keyFile = {};
    bool tls11Only = false;  // offers nothing newer than TLS 1.1
};

// The bytes under a client's TLS: calls that never wait, and a wait.
class ClientCarrier {
public:
    static constexpr long kWouldBlock = -2;
    virtual ~ClientCarrier() = default;
    // The count moved, kWouldBlock, 0 when the peer closed (receive), -1 on an error.
    virtual long sendSome(const unsigned char* bytes, std::size_t length) = 0;
    virtual long receiveSome(unsigned char* bytes, std::size_t length) = 0;
    // Waits until bytes may move that way or the time (-1: none) passed; false then.
    virtual bool wait(bool forWrite, int timeoutMs) = 0;
};

// Runs the client handshake over the carrier (which it takes) and speaks
// through it; throws as below.
std::unique_ptr<ClientStream> tlsClientStream(std::unique_ptr<ClientCarrier> carrier,
                                              const TlsClientOptions& options = {},
                                              std::chrono::milliseconds timeout = kConditionWait);

// Runs the client handshake over a connected socket (which it takes) and
// speaks through it; throws with the library's text when the handshake
// fails or does not finish within the time.
std::unique_ptr<ClientStream> tlsClientStream(int socket, const TlsClientOptions& options = {},
                                              std::chrono::milliseconds timeout = kConditionWait);

// Connects to host:port over TCP and then TLS; throws on failure.
std::unique_ptr<ProtocolClient> connectTls(const std::string& host, std::uint16_t port,
                                           const TlsClientOptions& options = {});

// A connected TCP socket to host:port; throws on failure.
int connectTcp(const std::string& host, std::uint16_t port);
