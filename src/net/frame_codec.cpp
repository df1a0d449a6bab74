/*
 * Frames outgoing messages, compressing with LZ4 those above a size limit, and turns received
 * frames back into messages. A receiver parses the 8-byte prefix, checks it before making room for
 * the body, and only then decodes the body; decodeFrameBody relies on that check having passed.
 * The codec buffers are reused across messages and shrunk with trimCodecBuffer.
 */
#include "net/frame_codec.h"

#include "foundation/byte_order.h"

#include <lz4.h>

namespace {

constexpr std::uint64_t kMaxLz4Slack = 64;

} // namespace

void trimCodecBuffer(std::vector<std::uint8_t>& buffer)
{
    // Size is compared, not capacity, and swapping with an empty vector is what frees the storage.
    // A buffer resized to 300 KiB is freed; one at exactly 256 KiB is kept.
    if (buffer.size() > kUsualCodecBuffer)
        std::vector<std::uint8_t>().swap(buffer);
}

FramePrefix parseFramePrefix(std::span<const std::uint8_t, kFramePrefixSize> bytes)
{
    return {loadLE<std::uint32_t>(bytes.data()), loadLE<std::uint32_t>(bytes.data() + 4)};
}

FrameError checkFramePrefix(const FramePrefix& prefix)
{
    if (prefix.compressedLength > kMaxMessageSize || prefix.uncompressedLength > kMaxMessageSize)
        return FrameError::TooBig;
    // Guarantees N is at least a header, so decodeFrameBody's N minus the header size cannot wrap.
    // Below, 255ull keeps the product in 64 bits, since 255 times a u32 C can pass 2^32. With C =
    // 1000, N may be at most 255064, so N = 300000 is Corrupt.
    if (prefix.uncompressedLength < kMessageHeaderSize)
        return FrameError::TooShort;
    // An LZ4 block grows at most about 255-fold when decoded: a block too
    // small for its claimed message is refused before room is made for it.
    if (prefix.compressedLength &&
        prefix.uncompressedLength > 255ull * prefix.compressedLength + kMaxLz4Slack)
        return FrameError::Corrupt;
    return FrameError::None;
}

std::unique_ptr<Message> decodeFrameBody(const FramePrefix& prefix, std::span<const std::uint8_t> body,
                                         std::vector<std::uint8_t>& scratch, FrameError& error)
{
    std::span<const std::uint8_t> messageBytes = body;
    if (prefix.compressedLength) {
        // scratch only grows here, so it keeps the largest size decoded until trimmed.
        if (scratch.size() < prefix.uncompressedLength)
            scratch.resize(prefix.uncompressedLength);
        const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                                reinterpret_cast<char*>(scratch.data()),
                                                static_cast<int>(body.size()),
                                                static_cast<int>(prefix.uncompressedLength));
        // Any count other than exactly N is Corrupt, including LZ4's negative result for a
        // malformed block or one that would overrun N.
        if (decoded != static_cast<int>(prefix.uncompressedLength)) {
            error = FrameError::Corrupt;
            return nullptr;
        }
        messageBytes = std::span<const std::uint8_t>(scratch.data(), prefix.uncompressedLength);
    }
    auto message = Message::fromBytes(messageBytes);
    // Applies to both paths: the header's own payload length must match what the prefix promised.
    if (message->payloadLength() != prefix.uncompressedLength - kMessageHeaderSize) {
        error = FrameError::LengthMismatch;
        return nullptr;
    }
    error = FrameError::None;
    return message;
}

std::span<const std::uint8_t> FrameEncoder::encode(Message& message)
{
    const std::span<std::uint8_t> block = message.block();
    const auto length = static_cast<std::uint32_t>(block.size() - kFramePrefixSize);
    // With limit_ 1024, a 500-byte message goes uncompressed; a limit of -1 becomes 0xFFFFFFFF,
    // which no length exceeds.
    if (length > limit_) {
        const std::size_t needed = kFramePrefixSize + length;
        if (compressed_.size() < needed)
            compressed_.resize(needed);
        // Capacity N: a block that would not be smaller than the message fails.
        const int size = LZ4_compress_default(reinterpret_cast<const char*>(block.data() + kFramePrefixSize),
                                              reinterpret_cast<char*>(compressed_.data() + kFramePrefixSize),
                                              static_cast<int>(length), static_cast<int>(length));
        // A result of 0 falls through to the uncompressed form below.
        if (size > 0) {
            storeLE<std::uint32_t>(compressed_.data(), static_cast<std::uint32_t>(size));
            storeLE<std::uint32_t>(compressed_.data() + 4, length);
            return {compressed_.data(), kFramePrefixSize + static_cast<std::size_t>(size)};
        }
    }
    // C = 0 goes into the prefix room at the front of the message's own block, so an uncompressed
    // frame is returned without copying its body.
    storeLE<std::uint32_t>(block.data(), 0);
    storeLE<std::uint32_t>(block.data() + 4, length);
    return block;
}
