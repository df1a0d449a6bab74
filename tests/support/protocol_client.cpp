/*
 * Gives end-to-end tests a client of the server's framed protocol. A client talks either through
 * its own TCP socket or through a ClientStream, and each I/O method branches on whether stream_ is
 * set. Outgoing messages are framed by the server's FrameEncoder or by the LZ4 path in frame(),
 * then written whole. Incoming bytes pass from fill into reader_, and receive pulls complete
 * messages out of it, counting pings on the way. closed_ becomes true once the peer ended the
 * stream or abort ran, and from then on fill reads nothing more.
 */
#include "support/protocol_client.h"

#include "foundation/byte_order.h"
#include "net/layout_devices.h"
#include "net/layout_hello.h"
#include "net/layout_transfers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <lz4.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <unistd.h>
#include <vector>

// Seeding mt19937 with the seed makes the same seed give the same bytes; each byte is the low 8
// bits of one 32-bit draw.
std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Both prefix words are written little-endian at offsets 0 and 4 exactly as given and are never
// checked against body, so a test can send lengths that do not match the body.
std::vector<std::uint8_t> rawFrame(std::uint32_t compressedLength, std::uint32_t uncompressedLength,
                                   const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> frame(kFramePrefixSize + body.size());
    storeLE(frame.data(), compressedLength);
    storeLE(frame.data() + 4, uncompressedLength);
    std::copy(body.begin(), body.end(), frame.begin() + kFramePrefixSize);
    return frame;
}

ProtocolClient::ProtocolClient(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0)
        throw std::runtime_error("cannot resolve " + host);
    // Tries each resolved address in order until one connects; a socket whose connect failed is
    // closed and reset to -1 so the loop goes on to the next address.
    for (addrinfo* r = results; r && socket_ < 0; r = r->ai_next) {
        socket_ = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
        if (socket_ >= 0 && connect(socket_, r->ai_addr, r->ai_addrlen) != 0) {
            close(socket_);
            socket_ = -1;
        }
    }
    freeaddrinfo(results);
    if (socket_ < 0)
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    const int on = 1;
    // TCP_NODELAY turns off Nagle's algorithm, so a small test frame leaves at once instead of
    // waiting to be coalesced with later data.
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The client takes over the socket: the destructor closes it.
ProtocolClient::ProtocolClient(int connectedSocket) : socket_(connectedSocket)
{
    const int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ProtocolClient::ProtocolClient(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}

ProtocolClient::~ProtocolClient()
{
    if (socket_ >= 0)
        close(socket_);
}

void ProtocolClient::abort()
{
    if (stream_) {
        stream_.reset();
        closed_ = true;
        return;
    }
    if (socket_ < 0)
        return;
    // Lingering with a zero time makes close discard unsent data and send a reset instead of an
    // orderly FIN.
    const linger reset{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(socket_);
    socket_ = -1;
    closed_ = true;
}

bool sendAll(int socket, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void ProtocolClient::sendRaw(std::span<const std::uint8_t> bytes)
{
    // A send that breaks means the server closed; the test sees it on receive.
    if (stream_)
        stream_->sendAll(bytes);
    else
        sendAll(socket_, bytes);
}

// Each send is non-blocking. When it returns zero, or fails with EAGAIN, EWOULDBLOCK or EINTR, the
// method polls for writability until the deadline; any other error ends it at once. For example, 1
// MiB sent to a server that does not read goes in until the socket buffers fill, then the poll
// times out and the partial count is returned.
std::size_t ProtocolClient::sendSome(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{socket_, POLLOUT, 0};
        poll(&wait, 1, static_cast<int>(left.count()));
    }
    return sent;
}

// Compressed frames come from frame(), so send and frame produce the same bytes.
void ProtocolClient::send(Message& message, bool compress)
{
    if (!compress) {
        FrameEncoder encoder(-1);
        sendRaw(encoder.encode(message));
        return;
    }
    sendRaw(frame(message, true));
}

std::vector<std::uint8_t> ProtocolClient::frame(Message& message, bool compress)
{
    if (!compress) {
        FrameEncoder encoder(-1);
        const auto bytes = encoder.encode(message);
        return {bytes.begin(), bytes.end()};
    }
    // The whole message becomes one LZ4 block, whatever its size. The buffer is the prefix plus
    // LZ4_compressBound, which is always large enough, and it is shrunk to the real size
    // afterwards. Example: a 100-byte message that compresses to 40 bytes gets prefix words 40 and
    // 100 and a frame of kFramePrefixSize + 40 bytes.
    const auto bytes = message.messageBytes();
    std::vector<std::uint8_t> frame(kFramePrefixSize + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()),
                                          reinterpret_cast<char*>(frame.data() + kFramePrefixSize),
                                          static_cast<int>(bytes.size()), static_cast<int>(frame.size() - kFramePrefixSize));
    storeLE<std::uint32_t>(frame.data(), static_cast<std::uint32_t>(size));
    storeLE<std::uint32_t>(frame.data() + 4, static_cast<std::uint32_t>(bytes.size()));
    frame.resize(kFramePrefixSize + static_cast<std::size_t>(size));
    return frame;
}

// Reads at most one chunk of up to 64 KiB per call. A time-out returns false but leaves the client
// open, so a later call can still read.
bool ProtocolClient::fill(std::chrono::steady_clock::time_point deadline)
{
    if (closed_)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    std::uint8_t buffer[65536];
    ssize_t n;
    if (stream_) {
        // For a stream, -1 means time-out and 0 means the stream ended.
        n = stream_->receive(buffer, sizeof buffer, deadline);
        if (n < 0)
            return false;
    } else {
        pollfd wait{socket_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            return false;
        n = recv(socket_, buffer, sizeof buffer, 0);
    }
    // A recv of 0 (an orderly close), a recv error or a stream end marks the client closed, so
    // every later fill returns false at once.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    reader_.feed({buffer, static_cast<std::size_t>(n)});
    return true;
}

std::unique_ptr<Message> ProtocolClient::receive(std::chrono::milliseconds timeout, bool keepPings)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Drains every complete message the reader already holds before reading more, so no wait
        // happens while one is buffered. A ping is counted whether it is kept or skipped.
        while (auto message = reader_.next()) {
            if (message->type() == MSG_PING && !keepPings) {
                ++pings_;
                continue;
            }
            if (message->type() == MSG_PING)
                ++pings_;
            return message;
        }
        // After a framing error the reader is not fed again, and the method returns null.
        if (reader_.error() != FrameError::None || !fill(deadline))
            return nullptr;
    }
}

std::unique_ptr<Message> ProtocolClient::receiveType(std::uint8_t type, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The remaining time is recomputed on each round, so skipped messages use up the same
        // single budget.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return nullptr;
        // keepPings is passed when the wanted type is MSG_PING; otherwise receive would swallow
        // every ping.
        auto message = receive(left, type == MSG_PING);
        if (!message || message->type() == type)
            return message;
    }
}

bool ProtocolClient::waitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Messages that arrive meanwhile are thrown away. A fill that fails only because of the
    // time-out leaves closed_ false, and the method then returns false.
    while (!closed_) {
        while (reader_.next()) {
        }
        if (!fill(deadline) && !closed_)
            return false;
    }
    return true;
}

std::unique_ptr<Message> ProtocolClient::hello(const std::string& clientId, const std::string& hostName,
                                               std::uint8_t major, std::uint8_t minor, std::uint8_t patch)
{
    return layout::HelloRequest{clientId, hostName, layout::VersionBytes{major, minor, patch}}.encode();
}

std::unique_ptr<Message> ProtocolClient::sayHello(const std::string& clientId)
{
    // Uses the header's default version 5.5.8 and the fixed host name "test-host".
    auto request = hello(clientId, "test-host");
    send(*request);
    return receiveType(MSG_HELLO_REPLY);
}

bool ProtocolClient::bindAndConfigure(std::uint32_t deviceAddress, std::chrono::milliseconds timeout)
{
    send(*layout::encodeBindDevice(deviceAddress));
    auto bound = receiveType(MSG_BIND_RESULT, timeout);
    const auto result = bound ? layout::BindResult::decode(bound->payload()) : std::nullopt;
    // A missing or undecodable BindResult, or a result other than 1, fails the call before the
    // control transfer is sent.
    if (!result || result->result != 1)
        return false;
    const layout::ControlTransferRequest setConfiguration{.setup = {.bRequest = 9, .wValue = 1}, .outData = {}};
    send(*setConfiguration.encode(deviceAddress));
    // Each reply gets the full timeout, so the whole call can take up to twice that time.
    auto configured = receiveType(MSG_CONTROL_TRANSFER_REPLY, timeout);
    const auto reply = configured ? layout::ControlTransferReply::decode(configured->payload()) : std::nullopt;
    return reply && reply->status == 0;
}
