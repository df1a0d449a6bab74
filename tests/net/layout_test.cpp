// The payload layouts: every decoder refuses payloads that do not hold
// what they announce, and what the test client encodes the server decodes
// as meant (both sides share these records).
#include "foundation/byte_order.h"
#include "net/layout_devices.h"
#include "net/layout_hello.h"
#include "net/layout_transfers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace layout;

// Returns four bytes holding value little-endian, for assembling payloads field by field.
std::vector<std::uint8_t> le32(std::uint32_t value)
{
    std::vector<std::uint8_t> bytes(4);
    storeLE(bytes.data(), value);
    return bytes;
}

// Takes the left side by value, so a chain of + builds each payload without touching its parts.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint8_t> zeros(std::size_t n)
{
    return std::vector<std::uint8_t>(n, 0);
}

// One refusal case: a label, a decoder reduced to whether it decoded, and the payload it must
// refuse.
struct InvalidCase {
    const char* what;
    std::function<bool(Bytes)> decodes;
    std::vector<std::uint8_t> payload;
};

template <typename Record>
std::function<bool(Bytes)> decoder()
{
    // Adapts any record whose static decode returns an optional into the bool form the cases use.
    return [](Bytes p) { return Record::decode(p).has_value(); };
}

TEST(Layout, DecodersRefuseShortOrInconsistentPayloads)
{
    // Five-byte isochronous headers: endpoint 0x82 has the IN bit set and 0x02 does not. After
    // them come the total, another 32-bit field and the packet count.
    const auto isoHeader = std::vector<std::uint8_t>{0x82, 0, 0, 0, 0};
    const auto isoOutHeader = std::vector<std::uint8_t>{0x02, 0, 0, 0, 0};
    // A 16-byte control request whose setup starts at offset 8, so byte 14 is the low byte of
    // wLength. With bmRequestType 0 the transfer is OUT, and 4 data bytes must follow.
    std::vector<std::uint8_t> controlOut = zeros(16);
    controlOut[14] = 4;  // wLength 4, OUT
    // Each case is one byte or one field short of what its record needs, or beyond it. For
    // example, the OUT control case gives 3 of 4 data bytes and the OUT bulk case announces 5 but
    // carries 4. A packet descriptor is a 32-bit length plus 8 bytes. The "beyond the total" case
    // declares 10 bytes but two packets of 8.
    const InvalidCase cases[] = {
        {"control: no setup", decoder<ControlTransferRequest>(), zeros(15)},
        {"control: OUT data missing", decoder<ControlTransferRequest>(), controlOut + zeros(3)},
        {"control reply: cut", decoder<ControlTransferReply>(), zeros(15)},
        {"bulk: header cut", decoder<BulkTransferRequest>(), zeros(12)},
        {"bulk: OUT data missing", decoder<BulkTransferRequest>(), std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0} + le32(5) + zeros(4)},
        {"bulk: IN beyond a message", decoder<BulkTransferRequest>(),
         std::vector<std::uint8_t>{0x81, 0, 0, 0, 0, 0, 0, 0, 0} + le32(static_cast<std::uint32_t>(kMaxReplyPayload - 3))},
        {"bulk reply: no status", decoder<BulkTransferReply>(), zeros(3)},
        {"iso: header cut", decoder<IsoTransferRequest>(), zeros(16)},
        {"iso: count above 16 bits", decoder<IsoTransferRequest>(), isoHeader + le32(0) + le32(0) + le32(0x10000)},
        {"iso: packets missing", decoder<IsoTransferRequest>(), isoHeader + le32(10) + le32(0) + le32(2) + le32(5) + zeros(8)},
        {"iso: packet above 16 bits", decoder<IsoTransferRequest>(),
         isoHeader + le32(0x10000) + le32(0) + le32(1) + le32(0x10000) + zeros(8)},
        {"iso: packets beyond the total", decoder<IsoTransferRequest>(),
         isoHeader + le32(10) + le32(0) + le32(2) + le32(8) + zeros(8) + le32(8) + zeros(8)},
        {"iso: OUT data missing", decoder<IsoTransferRequest>(),
         isoOutHeader + le32(10) + le32(0) + le32(1) + le32(10) + zeros(8) + zeros(9)},
        {"iso: IN beyond a message", decoder<IsoTransferRequest>(),
         isoHeader + le32(static_cast<std::uint32_t>(kMaxReplyPayload)) + le32(0) + le32(0)},
        {"endpoint: word cut", decoder<EndpointRequest>(), zeros(3)},
        {"reset configure: cut", decoder<ResetConfigureRequest>(), zeros(17)},
        {"data op: header cut", decoder<DataOpRequest>(), zeros(7)},
        {"data op: data missing", decoder<DataOpRequest>(), le32(0) + le32(3) + zeros(2)},
        {"status reply: cut", [](Bytes p) { return StatusReply::decode(p).has_value(); }, zeros(3)},
        {"device info: cut", decoder<DeviceInfo>(), zeros(DeviceInfo::kSize - 1)},
        {"bind result: cut", decoder<BindResult>(), zeros(BindResult::kSize - 1)},
        {"device unbound: cut", decoder<DeviceUnbound>(), zeros(3)},
        {"password: past its field", decoder<DevicePassword>(), zeros(128)},
        {"hello reply: cut", decoder<HelloReply>(), zeros(HelloReply::kSize - 1)},
        {"server info: cut", decoder<ServerInfo>(), zeros(ServerInfo::kSize - 1)},
        {"notice: empty", decoder<Notice>(), zeros(0)},
        {"notice: no NUL", decoder<Notice>(), std::vector<std::uint8_t>{'a', 'b'}},
        {"forward: no target", decoder<Forward>(), zeros(15)},
    };
    for (const InvalidCase& c : cases)
        EXPECT_FALSE(c.decodes(c.payload)) << c.what;
    // Replies are decoded against the packet count of their request, and 23 bytes are too few for
    // one packet.
    EXPECT_FALSE(IsoTransferReply::decode(zeros(23), 1));
}

TEST(Layout, TextFieldsAreCutEachToItsOwnLength)
{
    // 300 characters overflow every field, so each decoded size shows the most that its field
    // keeps.
    const std::string longText(300, 'x');
    BindResult bind;
    bind.productName = bind.deviceSerial = bind.serverSerial = longText;
    const auto result = BindResult::decode(bind.encode(1)->payload());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->productName.size(), 121u);
    EXPECT_EQ(result->deviceSerial.size(), 127u);
    EXPECT_EQ(result->serverSerial.size(), 63u);

    HelloReply hello;
    hello.serverName = hello.serial = hello.hostName = longText;
    const auto reply = HelloReply::decode(hello.encode(*Message::create(MSG_HELLO, 0))->payload());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->serverName.size(), 127u);
    EXPECT_EQ(reply->serial.size(), 36u);
    EXPECT_EQ(reply->hostName.size(), 255u);
    EXPECT_EQ(reply->connectionUuid, Uuid{});  // the serial's cut leaves what follows alone
}

TEST(Layout, WhatTheClientEncodesTheServerDecodes)
{
    const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
    // A decoded request is a view into its message, which must outlive it.
    const auto encoded = BulkTransferRequest{0x02, 5, data}.encode(MSG_BULK_TRANSFER, 7);
    // Endpoint 0x02 has the IN bit clear, so the request is OUT and carries its 5 data bytes.
    const auto bulk = BulkTransferRequest::decode(encoded->payload());
    ASSERT_TRUE(bulk);
    EXPECT_FALSE(bulk->in());
    EXPECT_EQ(bulk->length, 5u);
    EXPECT_TRUE(std::ranges::equal(bulk->outData, data));

    // Packet lengths 2 and 3 add up to the 5 data bytes, which decode back as count 2 and total 5.
    const auto iso = IsoTransferRequest::encode(MSG_ISO_TRANSFER, 7, 0x03, {2, 3}, data);
    const auto decodedIso = IsoTransferRequest::decode(iso->payload());
    ASSERT_TRUE(decodedIso);
    EXPECT_EQ(decodedIso->count, 2u);
    EXPECT_EQ(decodedIso->total, 5u);
    EXPECT_TRUE(std::ranges::equal(decodedIso->outData, data));

    // bmRequestType 0x40 has the IN bit clear and wLength 5 matches the data, so the OUT data
    // travels with the request.
    ControlTransferRequest control{.endpoint = 0, .setup = {0x40, 1, 0x1234, 0x5678, 5}, .outData = data};
    const auto encodedControl = control.encode(7);
    const auto decodedControl = ControlTransferRequest::decode(encodedControl->payload());
    ASSERT_TRUE(decodedControl);
    EXPECT_EQ(decodedControl->setup.wValue, 0x1234);
    EXPECT_EQ(decodedControl->setup.wIndex, 0x5678);
    EXPECT_TRUE(std::ranges::equal(decodedControl->outData, data));

    // HelloRequest::decode returns the record itself rather than an optional.
    const auto hello = HelloRequest::decode(HelloRequest{"id", "host", VersionBytes{5, 5, 8}}.encode()->payload());
    EXPECT_EQ(hello.clientId, "id");
    EXPECT_EQ(hello.hostName, "host");
    EXPECT_EQ(hello.version, (VersionBytes{5, 5, 8}));

    // alternateSettings keeps signed values, so -1 in slot 15 must survive encoding.
    ResetConfigureRequest reset{1, 2, {}};
    reset.alternateSettings[15] = -1;
    const auto decodedReset = ResetConfigureRequest::decode(reset.encode(7)->payload());
    ASSERT_TRUE(decodedReset);
    EXPECT_EQ(decodedReset->alternateSettings[15], -1);

    // 127 characters round-trip, while the 128-byte payload above is refused.
    const auto password = DevicePassword::decode(DevicePassword{std::string(127, 'p')}.encode(7)->payload());
    ASSERT_TRUE(password);
    EXPECT_EQ(password->password, std::string(127, 'p'));
}

// A packed isochronous IN reply: each packet's data moved behind the
// previous packet's actual bytes, the reply cut; results that do not fit
// leave it a plain reply.
TEST(Layout, PackedIsochronousRepliesAreCutToWhatArrived)
{
    // Two IN packets of 4 bytes each on endpoint 0x82, in the packed variant.
    const auto request = IsoTransferRequest::encode(MSG_ISO_TRANSFER_PACKED, 7, 0x82, {4, 4});
    const auto decoded = IsoTransferRequest::decode(request->payload());
    ASSERT_TRUE(decoded);
    for (const bool consistent : {true, false}) {
        // A fresh reply for each pass. The first pass marks each packet as 4 long with 2 actual
        // bytes. The second reports 5 actual bytes in a 4-byte packet, which cannot be packed.
        auto reply = IsoTransferReply::create(*request, *decoded, MSG_ISO_TRANSFER_PACKED_REPLY, true);
        std::uint8_t* results = IsoTransferReply::packetResults(*reply);
        for (std::uint32_t i = 0; i < 2; ++i) {
            storeLE<std::uint32_t>(results + IsoPacket::kSize * i + IsoPacket::kLength, 4);
            storeLE<std::uint32_t>(results + IsoPacket::kSize * i + IsoPacket::kActual, consistent ? 2 : 5);
        }
        // IN data sits after the two packet results, each packet in its full 4-byte slot: "ab.."
        // then "cd..".
        std::uint8_t* in = IsoTransferReply::inData(*reply, 2);
        std::copy_n("ab..cd..", 8, in);
        // A total actual of 4 matches the packets' 2 + 2; in the other pass, 10 matches 5 + 5.
        IsoTransferReply::complete(*reply, 2, true, true, 0, consistent ? 4 : 10, 0xffff, 9);
        const auto back = IsoTransferReply::decode(reply->payload(), 2);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->value, -1);
        EXPECT_EQ(back->startFrame, 9u);
        // Packed, each packet's 2 real bytes are joined into "abcd". Otherwise the type falls back
        // to the plain reply and all 8 bytes stay.
        if (consistent) {
            EXPECT_EQ(reply->type(), MSG_ISO_TRANSFER_PACKED_REPLY);
            EXPECT_EQ(std::string(back->data.begin(), back->data.end()), "abcd");
        } else {
            EXPECT_EQ(reply->type(), MSG_ISO_TRANSFER_REPLY);
            EXPECT_EQ(back->data.size(), 8u);
        }
    }
}

TEST(Layout, ControlRefusalsRepeatWhatTheRequestHoldsOfItsSetup)
{
    // An 11-byte payload holds only the first 3 setup bytes, at offsets 8 to 10, with values 9, 10
    // and 11.
    auto cut = Message::create(MSG_CONTROL_TRANSFER, 11);
    for (std::size_t i = 0; i < 11; ++i)
        cut->payload()[i] = static_cast<std::uint8_t>(i + 1);
    // The refusal copies whatever setup is present and zero-fills the rest, with status -1 and
    // nothing transferred.
    const auto reply = ControlTransferReply::decode(ControlTransferReply::refusal(*cut)->payload());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->setup, (std::array<std::uint8_t, 8>{9, 10, 11, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reply->status, -1);
    EXPECT_EQ(reply->actual, 0u);
}

} // namespace
