// The key agreement and the datagram cipher against published test
// vectors, and the datagram layouts' bytes.
#include "relay/relay_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace layout::relay;

std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A 32-byte value written as the usual (little-endian) X25519 text, turned
// into the big-endian order the relay uses.
RelayKey reversed(const std::string& hex)
{
    const auto bytes = fromHex(hex);
    RelayKey key{};
    std::reverse_copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

RelayKey clampedScalar(const std::string& hex)
{
    auto bytes = fromHex(hex);
    bytes[0] &= 248;
    bytes[31] &= 127;
    bytes[31] |= 64;
    RelayKey key{};
    std::reverse_copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// RFC 7748, section 6.1.
const std::string kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const std::string kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const std::string kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(RelayKeyAgreement, KnownAnswersInBigEndianOrder)
{
    const auto alice = RelayKeyPair::fromScalar(clampedScalar(kAlicePrivate));
    const auto bob = RelayKeyPair::fromScalar(clampedScalar(kBobPrivate));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(alice->publicValue(), reversed(kAlicePublic));
    EXPECT_EQ(bob->publicValue(), reversed(kBobPublic));
    EXPECT_EQ(alice->sharedKey(reversed(kBobPublic)), reversed(kShared));
    EXPECT_EQ(bob->sharedKey(reversed(kAlicePublic)), reversed(kShared));
}

TEST(RelayKeyAgreement, GeneratedPairsAgreeAndRefuseAZeroSecret)
{
    RelayRandom random;
    ASSERT_EQ(random.seed(), 0);
    std::string failure;
    const auto a = RelayKeyPair::generate(random, failure);
    const auto b = RelayKeyPair::generate(random, failure);
    ASSERT_TRUE(a && b) << failure;
    EXPECT_NE(a->publicValue(), b->publicValue());
    const auto shared = a->sharedKey(b->publicValue());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared, b->sharedKey(a->publicValue()));
    EXPECT_EQ(a->sharedKey(RelayKey{}), std::nullopt);  // a point of small order
}

// Eric Young's Blowfish test set: the CFB64 vector.
TEST(RelayCipher, BlowfishCfb64KnownAnswer)
{
    const auto key = fromHex("0123456789ABCDEFF0E1D2C3B4A59687");
    const auto ivBytes = fromHex("FEDCBA9876543210");
    std::array<std::uint8_t, 8> iv{};
    std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
    const std::string text = "7654321 Now is the time for ";
    std::vector<std::uint8_t> plain(text.begin(), text.end());
    plain.push_back(0);
    const auto expected = fromHex("E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200519D57A6C3");

    std::vector<std::uint8_t> cipher(plain.size());
    ASSERT_TRUE(blowfishCfb64(key, iv, true, plain, cipher));
    EXPECT_EQ(cipher, expected);
    std::vector<std::uint8_t> back(plain.size());
    ASSERT_TRUE(blowfishCfb64(key, iv, false, cipher, back));
    EXPECT_EQ(back, plain);
}

TEST(RelayCipher, DatagramsAreDeterministicAndComeBackWhole)
{
    RelayKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    RelayDatagram plain{};
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(255 - i);

    const RelayDatagram once = relayEncipher(key, plain);
    EXPECT_EQ(once, relayEncipher(key, plain));  // the same IV, a fresh context each time
    EXPECT_NE(once, plain);
    const RelayDatagram back = relayDecipher(key, once);
    EXPECT_EQ(back, plain);  // bytes 88 and 89 form the last, partial block
    RelayKey other = key;
    other[0] ^= 1;
    EXPECT_NE(relayDecipher(other, once), plain);
}

TEST(RelayDatagrams, HelloIsTypeThenZeroTokenThenValue)
{
    RelayKey value{};
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<std::uint8_t>(0xa0 + i);
    const Datagram d = Hello{value}.encode();
    EXPECT_EQ(d[0], 1);
    EXPECT_TRUE(std::all_of(d.begin() + 1, d.begin() + 5, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(value.begin(), value.end(), d.begin() + 5));
    EXPECT_TRUE(std::all_of(d.begin() + 37, d.end(), [](auto b) { return b == 0; }));
}

TEST(RelayDatagrams, RegisterFieldsStandAtTheirOffsets)
{
    Register r;
    r.token = 0x01020304;
    r.id.fill(0x11);
    r.pin = {0x21, 0x22, 0x23, 0x24};
    r.role = 1;
    r.local = {0x7f000002, 0x1234};
    const Datagram d = r.encode();
    const std::vector<std::uint8_t> head(d.begin(), d.begin() + 36);
    std::vector<std::uint8_t> expected = {3, 1, 2, 3, 4};
    expected.insert(expected.end(), 16, 0x11);
    expected.insert(expected.end(), {0x21, 0x22, 0x23, 0x24, 0, 0, 0, 0, 1, 0x12, 0x34, 0x7f, 0, 0, 2});
    EXPECT_EQ(head, expected);
    EXPECT_TRUE(std::all_of(d.begin() + 36, d.end(), [](auto b) { return b == 0; }));
    const auto back = Register::decode(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, r.token);
    EXPECT_EQ(back->local, r.local);
}

TEST(RelayDatagrams, SerialFillsItsFieldWithTheNulLast)
{
    Punch punch;
    punch.serial = std::string(36, 'S');
    Datagram d = punch.encode();
    EXPECT_TRUE(std::all_of(d.begin() + 53, d.begin() + 89, [](auto b) { return b == 'S'; }));
    EXPECT_EQ(d[89], 0);
    punch.serial = std::string(40, 'T');  // cut to the field
    d = punch.encode();
    EXPECT_EQ(d[89], 0);
    EXPECT_EQ(Punch::decode(d)->serial, std::string(36, 'T'));

    PunchReply reply;
    reply.serial = std::string(36, 'R');
    reply.key.fill(0xee);
    d = reply.encode();
    EXPECT_EQ(d[57], 0);
    EXPECT_EQ(d[58], 0xee);
    EXPECT_EQ(PunchReply::decode(d)->serial, reply.serial);
}

TEST(RelayDatagrams, DecodersWantTheirTypeAndNinetyBytes)
{
    const Datagram refused = RegisterReply{0}.encode();
    ASSERT_TRUE(RegisterReply::decode(refused));
    EXPECT_EQ(RegisterReply::decode(refused)->status, 0);  // decodes, and is a refusal
    EXPECT_EQ(HelloReply::decode(refused), std::nullopt);
    const std::vector<std::uint8_t> shortReply(refused.begin(), refused.end() - 1);
    EXPECT_EQ(RegisterReply::decode(shortReply), std::nullopt);
    EXPECT_EQ(typeOf(shortReply), std::nullopt);

    Introduce introduce;
    introduce.peerKey.fill(5);
    introduce.first = {0x0a000001, 4000};
    introduce.second = {0xc0a80001, 5000};
    const auto back = Introduce::decode(introduce.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, introduce.first);
    EXPECT_EQ(back->second, introduce.second);
    EXPECT_EQ(back->peerKey, introduce.peerKey);
}

} // namespace
