/*
 * Tests the frame layer. Each frame is an 8-byte prefix holding the compressed and uncompressed
 * lengths, then a 33-byte message header and its payload, sent either raw or as one LZ4 block.
 * FrameEncoder uses its limit to decide whether to compress. FrameReader takes bytes in any
 * slicing through feed(), yields whole messages from next(), and sets error() when it refuses a
 * frame. The helpers build messages with fixed or pseudo-random content, and raw frames with
 * hand-set prefixes. Each test can then check both what the encoder chose and that the reader
 * gives back the same bytes.
 */
#include "foundation/byte_order.h"
#include "net/frame_assembler.h"
#include "support/protocol_client.h"

#include <gtest/gtest.h>

#include <lz4.h>
#include <random>

namespace {

// Builds an echo message whose payload is either all 0xab, which LZ4 shrinks well, or
// pseudo-random bytes, which it cannot shrink. The fixed seed 7 makes every run produce the same
// frame, so each case's compressed or raw outcome is stable.
std::unique_ptr<Message> filled(std::uint32_t payload, bool random)
{
    auto message = Message::create(MSG_ECHO, payload);
    std::mt19937 generator(7);
    for (auto& byte : message->payload())
        byte = random ? static_cast<std::uint8_t>(generator()) : 0xab;
    if (random) {
        // The header's zeros alone would let LZ4 win a few bytes.
        message->setTags(generator() * 0x100000001ull, generator(), generator() * 0x100000001ull);
        message->setDeviceAddress(generator());
    }
    return message;
}

// Parses the leading kFramePrefixSize bytes. The fixed-extent first() requires the frame to be at
// least that long.
FramePrefix prefixOf(std::span<const std::uint8_t> frame)
{
    return parseFramePrefix(frame.first<kFramePrefixSize>());
}

TEST(FrameEncoder, SizesAndCompressionFollowTheLimit)
{
    struct Case {
        const char* name;
        std::int32_t limit;
        std::uint32_t payload;
        bool random;
        bool compressed;
    };
    // A message is 33 bytes plus its payload. So 384 - 33 gives a 384-byte message exactly at the
    // limit, which stays raw. 385 - 33 gives one byte over, which is compressed only when LZ4
    // actually shrinks it, as the random case shows.
    const Case cases[] = {
        {"header only", 384, 0, false, false},
        {"at the limit", 384, 384 - 33, false, false},
        {"repeated bytes above the limit", 384, 385 - 33, false, true},
        {"random bytes above the limit", 384, 385 - 33, true, false},
        {"limit 0 offers everything", 0, 40, false, true},
        {"negative limit never compresses", -1, 100000, false, false},
    };
    for (const Case& c : cases) {
        auto message = filled(c.payload, c.random);
        FrameEncoder encoder(c.limit);
        const auto frame = encoder.encode(*message);
        const FramePrefix prefix = prefixOf(frame);
        // The prefix always carries the full message size. A zero compressed length marks a raw
        // frame, and the frame is the 8-byte prefix plus whichever body was sent.
        EXPECT_EQ(prefix.uncompressedLength, 33 + c.payload) << c.name;
        EXPECT_EQ(prefix.compressedLength != 0, c.compressed) << c.name;
        EXPECT_EQ(frame.size(), 8 + (c.compressed ? prefix.compressedLength : prefix.uncompressedLength)) << c.name;

        // A fresh reader for each case, so an error from one case cannot carry over into the next.
        FrameReader reader;
        reader.feed(frame);
        auto decoded = reader.next();
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_TRUE(std::ranges::equal(decoded->messageBytes(), message->messageBytes())) << c.name;
    }
}

TEST(FrameReader, ReassemblesMessagesSplitAnywhere)
{
    FrameEncoder encoder(384);
    std::vector<std::uint8_t> stream;
    // Sizes 0 and 3 stay under the 384 limit and go raw, 10 is random, and 5000 repeated bytes are
    // compressed, so the stream mixes both kinds of frame.
    for (std::uint32_t size : {0u, 10u, 5000u, 3u}) {
        auto message = filled(size, size == 10);
        const auto frame = encoder.encode(*message);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    FrameReader reader;
    std::vector<std::uint32_t> sizes;
    // Feeding one byte at a time makes every possible split point occur, including inside the
    // prefix. next() returns null until a whole frame is in, so each message must come out once
    // and in order.
    for (std::uint8_t byte : stream) {
        reader.feed({&byte, 1});
        while (auto message = reader.next())
            sizes.push_back(message->payloadLength());
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{0, 10, 5000, 3}));
}

// Builds a zeroed 33-byte header, plus extra payload bytes. Its only set field is the payload
// length, stored little-endian at offset 29.
std::vector<std::uint8_t> headerWithPayloadLength(std::uint32_t payloadLength, std::size_t extra = 0)
{
    std::vector<std::uint8_t> bytes(33 + extra);
    storeLE(bytes.data() + 29, payloadLength);
    return bytes;
}

TEST(FrameReader, RefusesBrokenFrames)
{
    std::vector<std::uint8_t> garbage(20, 0xff);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        FrameError error;
    };
    // 52428801 is one byte over the limit, tried for either length. A 32-byte message cannot hold
    // the 33-byte header. The two mismatch cases declare a 1-byte payload in frames of 33 and 35
    // bytes, where only 34 would agree. Twenty 0xff bytes do not form a block that decodes to 100.
    const Case cases[] = {
        {"message above the limit", rawFrame(0, 52428801, {}), FrameError::TooBig},
        {"block above the limit", rawFrame(52428801, 100, {}), FrameError::TooBig},
        {"shorter than a header", rawFrame(0, 32, std::vector<std::uint8_t>(32)), FrameError::TooShort},
        {"payload length beyond the frame", rawFrame(0, 33, headerWithPayloadLength(1)), FrameError::LengthMismatch},
        {"payload length short of the frame", rawFrame(0, 35, headerWithPayloadLength(1, 2)), FrameError::LengthMismatch},
        {"corrupt block", rawFrame(20, 100, garbage), FrameError::Corrupt},
    };
    for (const Case& c : cases) {
        FrameReader reader;
        reader.feed(c.frame);
        EXPECT_EQ(reader.next(), nullptr) << c.name;
        EXPECT_EQ(reader.error(), c.error) << c.name;
    }
}

TEST(FrameReader, ABlockThatDecodesShortIsCorrupt)
{
    // A valid LZ4 block of 40 bytes claiming to hold 60.
    const auto header = headerWithPayloadLength(27, 7);
    // Compressing the 40 bytes of header plus 7 gives a well-formed block. Its stated payload
    // length of 27 makes 33 + 27 = 60 agree with the claimed size. The only fault left for the
    // reader to find is that the block decodes to 40 bytes rather than 60.
    std::vector<std::uint8_t> block(LZ4_compressBound(40));
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(header.data()), reinterpret_cast<char*>(block.data()), 40,
                                          static_cast<int>(block.size()));
    block.resize(static_cast<std::size_t>(size));
    FrameReader reader;
    reader.feed(rawFrame(static_cast<std::uint32_t>(size), 60, block));
    EXPECT_EQ(reader.next(), nullptr);
    EXPECT_EQ(reader.error(), FrameError::Corrupt);
}

TEST(FrameReader, TheSmallestFrameCarriesAMessage)
{
    // A keep-alive in an 11-byte block: one literal (the type), a match of
    // 27 copies of it (length nibble 15 and a length byte of 8) and the five
    // literals that end every block, the last four the payload length 0.
    const std::vector<std::uint8_t> block = {0x1f, MSG_KEEPALIVE, 0x01, 0x00, 0x08, 0x50, 0x0f, 0, 0, 0, 0};
    // The uncompressed length is just the header size, so the decoded message must declare an
    // empty payload.
    const auto frame = rawFrame(static_cast<std::uint32_t>(block.size()), kMessageHeaderSize, block);
    // Confirms that the hand-built block really gives the minimum frame size the reader has to
    // accept.
    ASSERT_EQ(frame.size(), kSmallestFrame);
    FrameReader reader;
    reader.feed(frame);
    const auto message = reader.next();
    // On failure, prints the reader's error code.
    ASSERT_TRUE(message) << static_cast<int>(reader.error());
    EXPECT_EQ(message->type(), MSG_KEEPALIVE);
    EXPECT_EQ(message->payloadLength(), 0u);
}

TEST(Message, PayloadTextStopsAtNulLimitOrEnd)
{
    auto message = Message::create(MSG_ECHO, 8);
    std::memcpy(message->payload().data(), "abc\0defg", 8);
    // payloadText(offset, max) reads from offset until a NUL, max bytes or the payload's end,
    // whichever comes first. An offset past the end gives an empty string.
    EXPECT_EQ(message->payloadText(0, 63), "abc");
    EXPECT_EQ(message->payloadText(4, 63), "defg");  // no NUL before the end
    EXPECT_EQ(message->payloadText(4, 2), "de");
    EXPECT_EQ(message->payloadText(9, 63), "");
    // As the next check shows, the 3-byte field takes only "xy" and leaves byte 6 alone, so
    // reading on from offset 4 runs into the old "fg".
    message->putPayloadText(4, 3, "xyz");
    EXPECT_EQ(message->payloadText(4, 63), "xyfg");
}

} // namespace
