// A client of the server's wire protocol for end-to-end tests: connects
// over TCP, frames (optionally compressing) and sends messages, receives and
// decodes them with the server's own codec.
#pragma once

#include "net/frame_assembler.h"
#include "net/message.h"
#include "support/patience.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Bytes no compressor can shrink, the same for the same seed.
std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed);

// A frame with the given prefix words and body, well-formed or not.
std::vector<std::uint8_t> rawFrame(std::uint32_t compressedLength, std::uint32_t uncompressedLength,
                                   const std::vector<std::uint8_t>& body);

// Sends every byte on a socket; false when the stream broke.
bool sendAll(int socket, std::span<const std::uint8_t> bytes);

// A stream a ProtocolClient speaks through instead of its own socket (TLS).
class ClientStream {
public:
    virtual ~ClientStream() = default;
    // Sends every byte; false when the stream broke.
    virtual bool sendAll(std::span<const std::uint8_t> bytes) = 0;
    // What arrives before the deadline: the count, 0 when the stream ended,
    // -1 on time-out.
    virtual long receive(std::uint8_t* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) = 0;
};

class ProtocolClient {
public:
    // Connects to host:port; throws on failure.
    ProtocolClient(const std::string& host, std::uint16_t port);
    // Speaks over a socket that is connected already (the server dialled it).
    explicit ProtocolClient(int connectedSocket);
    // Speaks through the stream (sendSome and abort are for sockets only).
    explicit ProtocolClient(std::unique_ptr<ClientStream> stream);
    ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // compress: as one LZ4 block whatever its size (the server must accept it).
    void send(Message& message, bool compress = false);
    void sendRaw(std::span<const std::uint8_t> bytes);
    // The frame send() sends.
    static std::vector<std::uint8_t> frame(Message& message, bool compress = false);
    // Sends what the server takes within the time, without blocking beyond
    // it: the count sent (a hostile client's flood goes on where it stopped).
    std::size_t sendSome(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout);

    // The next message, or null on time-out, a closed stream or a broken
    // frame. MSG_PING is skipped unless keepPings.
    std::unique_ptr<Message> receive(std::chrono::milliseconds timeout = kReplyWait, bool keepPings = false);
    // The next message of the type, skipping others; null on time-out.
    std::unique_ptr<Message> receiveType(std::uint8_t type, std::chrono::milliseconds timeout = kReplyWait);
    // The prefix of the last message received.
    FramePrefix lastPrefix() const { return reader_.lastPrefix(); }

    // Ends the stream with a reset (SO_LINGER 0), as a client that crashed
    // or was cut off; the client sends and receives nothing afterwards.
    void abort();

    // Waits until the server closes the stream; false on time-out.
    bool waitClosed(std::chrono::milliseconds timeout = kReplyWait);
    // How many pings arrived so far.
    int pingsSeen() const { return pings_; }

    // MSG_HELLO with the three fields, as a client sends it.
    static std::unique_ptr<Message> hello(const std::string& clientId, const std::string& hostName,
                                          std::uint8_t major = 5, std::uint8_t minor = 5, std::uint8_t patch = 8);
    // Sends hello and returns the reply.
    std::unique_ptr<Message> sayHello(const std::string& clientId = "test-client");
    // Binds the device and sets its configuration 1; false when either
    // fails or an answer does not come within the time.
    bool bindAndConfigure(std::uint32_t deviceAddress, std::chrono::milliseconds timeout = kConditionWait);

private:
    // Reads what is available within the time; false when closed or timed out.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int socket_ = -1;
    std::unique_ptr<ClientStream> stream_;
    bool closed_ = false;
    int pings_ = 0;
    FrameReader reader_;
};
