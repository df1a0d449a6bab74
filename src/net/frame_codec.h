// The wire framing of messages, free of sockets and threads: every message
// is preceded by an 8-byte prefix (compressed length C, 0 when the message
// follows uncompressed; message length N; both u32 little-endian), and is
// carried either as its N bytes or as one C-byte LZ4 block. The server's
// connection threads, the test client, the fuzz target and the benchmarks
// all use this one codec; frame_assembler.h reassembles a stream with it.
#pragma once

#include "net/message.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct FramePrefix {
    std::uint32_t compressedLength = 0;    // C
    std::uint32_t uncompressedLength = 0;  // N
};

// The shortest frame that carries a message: its prefix and the shortest
// LZ4 block that decodes to a message header or more (11 bytes: one
// literal, a match of the bytes before with one byte more of length, and
// the five literals every block ends with; the block must start with a
// literal and end with five). Uncompressed, a header alone makes 41 bytes.
constexpr std::size_t kSmallestFrame = kFramePrefixSize + 11;

FramePrefix parseFramePrefix(std::span<const std::uint8_t, kFramePrefixSize> bytes);

enum class FrameError {
    None,
    TooBig,          // C or N above the limit
    TooShort,        // N below a header's size
    Corrupt,         // the LZ4 block does not decode to exactly N bytes
    LengthMismatch,  // the header's payload length is not N - 33
};

// Checks a received prefix before anything is allocated for its body
// (including that an LZ4 block could decode to the claimed size at all).
FrameError checkFramePrefix(const FramePrefix& prefix);

// How many body bytes follow a checked prefix.
inline std::uint32_t frameBodySize(const FramePrefix& prefix)
{
    return prefix.compressedLength ? prefix.compressedLength : prefix.uncompressedLength;
}

// What a reusable codec buffer (the decompression buffer, the compression
// buffer) keeps between messages: one that a larger message made grow is
// given back afterwards, so that an idle connection that once carried a
// 50 MiB message does not keep its room.
constexpr std::size_t kUsualCodecBuffer = 256 * 1024;

// Frees a reusable buffer that grew beyond kUsualCodecBuffer.
void trimCodecBuffer(std::vector<std::uint8_t>& buffer);

// Turns a received body into a message; scratch is the reusable
// decompression buffer. On failure returns null and sets error.
std::unique_ptr<Message> decodeFrameBody(const FramePrefix& prefix, std::span<const std::uint8_t> body,
                                         std::vector<std::uint8_t>& scratch, FrameError& error);

// Frames outgoing messages, keeping one compression buffer across calls.
class FrameEncoder {
public:
    // compressionLimit: messages of at most this many bytes (compared as
    // unsigned, so a negative limit means never) go uncompressed.
    explicit FrameEncoder(std::int32_t compressionLimit) : limit_(static_cast<std::uint32_t>(compressionLimit)) {}

    // The frame's bytes: the message's own buffer with the prefix written
    // into its room, or the compression buffer. Valid until the next call.
    // The message must not be larger than kMaxMessageSize.
    std::span<const std::uint8_t> encode(Message& message);
    // Once the last frame has gone out: gives back a compression buffer
    // that a large message made grow.
    void trim() { trimCodecBuffer(compressed_); }

private:
    std::uint32_t limit_;
    std::vector<std::uint8_t> compressed_;
};
