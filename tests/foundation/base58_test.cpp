/*
 * Checks base58 encoding and decoding against fixed pairs, and checks that decoding pads to a
 * requested field width and refuses text that does not fit.
 */
#include "foundation/base58.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base58, KnownValuesBothWays)
{
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const Case cases[] = {
        {{0x00}, "1"},
        {{0x00, 0x00, 0x01}, "112"},
        {{0x39}, "z"},
        {{0x3a}, "21"},
        {{0xff, 0xff, 0xff, 0xff}, "7YXq9G"},
        {{'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'}, "2NEpo7TZRRrLZSi2U"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base58Encode(c.bytes), c.text);
        // Decoding each pair into a field as wide as its bytes must give back exactly those bytes.
        EXPECT_EQ(base58Decode(c.text, c.bytes.size()), c.bytes) << c.text;
    }
}

TEST(Base58, DecodesRightAlignedInItsField)
{
    // A short value lands in the last byte, and the field is padded with leading zeros.
    EXPECT_EQ(base58Decode("21", 4), (Bytes{0, 0, 0, 0x3a}));
    EXPECT_EQ(base58Decode("7YXq9G", 4), (Bytes{0xff, 0xff, 0xff, 0xff}));
}

TEST(Base58, RefusesWhatDoesNotFit)
{
    EXPECT_EQ(base58Decode("7YXq9H", 4), std::nullopt);  // 2^32
    // Each leading "1" stands for a zero byte, so five of them need five bytes.
    EXPECT_EQ(base58Decode("11111", 4), std::nullopt);   // five zero bytes
    EXPECT_EQ(base58Decode("0OIl", 4), std::nullopt);    // not in the alphabet
}

TEST(Base58, EmptyTextIsZero)
{
    // Empty text is the value zero, padded to the full field width.
    EXPECT_EQ(base58Decode("", 4), (Bytes{0, 0, 0, 0}));
}

} // namespace
