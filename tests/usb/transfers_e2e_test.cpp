// USB requests on a bound device through the real server on the simulated
// bus: control and bulk transfers, their failures (stall, abort, time-out,
// unplug), device operations, requests for a device nobody has, and requests
// that do not fit their payload.
#include "foundation/byte_order.h"
#include "net/layout_devices.h"
#include "net/layout_transfers.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/sim_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace {

// Each address equals the locationID in its device's JSON; kNoDevice matches none of the three.
constexpr std::uint32_t kLoopback = 0x14100000;
constexpr std::uint32_t kInterrupt = 0x14200000;
constexpr std::uint32_t kIsochronous = 0x14300000;
constexpr std::uint32_t kNoDevice = 0x12345678;

// The "model" field picks the simulated behaviour: loopback stores what bulk OUT and vendor
// control OUT send and hands it back on reads, while the other two models serve interrupt reports
// and isochronous frames.
const std::string kLoopbackJson =
    R"({"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "serial": "LB-0001", "model": "loopback"})";
const std::string kInterruptJson =
    R"({"locationID": "0x14200000", "vendorId": "0x1209", "productId": "0x7003", "bcdDevice": "0x0100", "speed": "full", "product": "Keypad", "model": "interrupt"})";

const std::string kIsochronousJson =
    R"({"locationID": "0x14300000", "vendorId": "0x1209", "productId": "0x7004", "bcdDevice": "0x0100", "speed": "full", "product": "Microphone", "model": "isochronous"})";

std::string bytesOf(std::initializer_list<std::uint8_t> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A 32-bit little-endian word, the form endpoint and length fields take in payloads; le32(0x81)
// gives the bytes 81 00 00 00.
std::string le32(std::uint32_t value)
{
    std::string text(4, '\0');
    storeLE<std::uint32_t>(reinterpret_cast<std::uint8_t*>(text.data()), value);
    return text;
}

// Deterministic pseudo-random bytes: the same size and seed always give the same string, so a test
// can rebuild expected data later instead of keeping it; each byte is the low 8 bits of a Mersenne
// Twister draw.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string data(size, '\0');
    std::mt19937 random(seed);
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

// Reads a signed little-endian word at offset with no bounds check, so the caller must know the
// payload holds offset + 4 bytes.
std::int32_t word(const Message& m, std::size_t offset)
{
    return static_cast<std::int32_t>(loadLE<std::uint32_t>(m.payload().data() + offset));
}

std::string text(layout::Bytes bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string payloadOf(const std::unique_ptr<Message>& message)
{
    return text(message->payload());
}

// A control request payload with no OUT data; callers append any OUT bytes themselves, and the
// 8-byte setup packet starts at offset 8 of this payload, as the descriptor test's comparison
// shows.
std::string setup(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                  std::uint16_t wLength)
{
    return payloadOf(layout::ControlTransferRequest{.setup = {bmRequestType, bRequest, wValue, wIndex, wLength}, .outData = {}}.encode(0));
}

// An isochronous request: endpoint, total, packet lengths, OUT data.
std::string isoPayload(std::uint8_t endpoint, const std::vector<std::uint32_t>& lengths, const std::string& out = "")
{
    // The payload is encoded with MSG_ISO_TRANSFER and sent unchanged as the packed type too; only
    // the message type tells the two apart.
    return payloadOf(layout::IsoTransferRequest::encode(MSG_ISO_TRANSFER, 0, endpoint, lengths, layout::asBytes(out)));
}

// The bytes the isochronous model sends in a frame.
std::string isoFrame(std::uint64_t frame)
{
    // Frames cycle through four lengths, 192, 176, 160 and 144 bytes, and byte i holds (frame + i)
    // & 0xff; frame 5, for example, is 176 bytes starting 05 06 07.
    std::string bytes(192 - 16 * (frame % 4), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((frame + i) & 0xff);
    return bytes;
}

std::string bulkPayload(std::uint8_t endpoint, std::uint32_t length, const std::string& out = "")
{
    // For an IN endpoint such as 0x81 the OUT data stays empty and length is how many bytes to
    // read; for an OUT endpoint length should match the data, which the refusal test breaks on
    // purpose.
    return payloadOf(layout::BulkTransferRequest{endpoint, length, layout::asBytes(out)}.encode(MSG_BULK_TRANSFER, 0));
}

// A payload that does not decode fails the test and yields an empty reply, so callers keep going
// instead of crashing.
layout::ControlTransferReply controlReply(const Message& m)
{
    const auto reply = layout::ControlTransferReply::decode(m.payload());
    EXPECT_TRUE(reply);
    return reply.value_or(layout::ControlTransferReply{});
}

layout::IsoTransferReply isoReply(const Message& m, std::size_t packets)
{
    // The packet count is not read from the payload here, so the caller must pass it; status()
    // passes 0 to read only the header fields.
    auto reply = layout::IsoTransferReply::decode(m.payload(), packets);
    EXPECT_TRUE(reply);
    return reply.value_or(layout::IsoTransferReply{});
}

// The status (or bytes transferred) of a reply, whatever its type.
std::int32_t status(const Message& m)
{
    // Control and isochronous replies have their status at a different place than the plain status
    // word, so each type is decoded with its own layout; for successful bulk and isochronous
    // transfers the status is the byte count.
    switch (m.type()) {
    case MSG_CONTROL_TRANSFER_REPLY:
        return controlReply(m).status;
    case MSG_BULK_TRANSFER_REPLY: {
        const auto reply = layout::BulkTransferReply::decode(m.payload());
        EXPECT_TRUE(reply);
        return reply ? reply->status : 0;
    }
    case MSG_ISO_TRANSFER_REPLY:
    case MSG_ISO_TRANSFER_PACKED_REPLY:
        return isoReply(m, 0).status;
    default: {
        const auto reply = layout::StatusReply::decode(m.payload());
        EXPECT_TRUE(reply);
        return reply.value_or(0);
    }
    }
}

// The IN data of a bulk reply.
std::string bulkData(const Message& m)
{
    const auto reply = layout::BulkTransferReply::decode(m.payload());
    EXPECT_TRUE(reply);
    return reply ? text(reply->data) : std::string();
}

// A request and the one reply it gets.
struct ReplyCase {
    const char* what;
    std::uint8_t type;
    std::uint8_t reply;
    std::string payload;
    // The whole reply payload, data area included even on failure: a control IN of 18 bytes for a
    // missing device still answers 16 + 18 = 34 bytes.
    std::uint32_t payloadLength;
    // 8 for control replies, whose status follows the echoed setup packet, and 0 for every other
    // reply type here.
    std::size_t statusOffset;
    std::int32_t status;
};

// Each test gets its own server on a simulated bus holding the loopback, interrupt and isochronous
// devices, plus a client that has already completed the hello; tests bind, and where needed
// configure, the devices they use.
class Transfers : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
        writeFile(dir / "bus.json", "{\"devices\": [" + kLoopbackJson + "," + kInterruptJson + "," + kIsochronousJson + "]}");
        // settings is empty unless a subclass fills it before calling this SetUp, as the zero-copy
        // and hook fixtures do.
        server = std::make_unique<ServerProcess>(ServerOptions{
            .settings = settings,
            .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}, {"TLUSBD_SIM_CONTROL", dir / "bus.sock"}}});
        ASSERT_NE(server->port(), 0) << server->log();
        // 338690048 is 0x14300000, the isochronous device listed last in bus.json; no test binds
        // until the log names it.
        ASSERT_TRUE(server->waitForLog("at address 338690048")) << server->log();
        client = std::make_unique<ProtocolClient>("127.0.0.1", server->port());
        client->send(*ProtocolClient::hello("user", "user-host"));
        ASSERT_TRUE(client->receiveType(MSG_HELLO_REPLY));
    }

    // The tag goes into tag1 of the request and comes back in tag1 of its reply, which is how
    // tests match replies sent out of order or concurrently.
    void send(std::uint8_t type, std::uint32_t address, const std::string& payload, std::uint64_t tag = 0,
              bool compress = false)
    {
        auto message = Message::create(type, static_cast<std::uint32_t>(payload.size()));
        message->setDeviceAddress(address);
        message->setTags(tag, 0, 0);
        std::memcpy(message->payload().data(), payload.data(), payload.size());
        client->send(*message, compress);
    }

    // Sends with tag 0 and waits up to 20 seconds for a message of replyType; on a time-out the
    // result is null, which callers check before use.
    std::unique_ptr<Message> request(std::uint8_t type, std::uint8_t replyType, std::uint32_t address,
                                     const std::string& payload, bool compress = false)
    {
        send(type, address, payload, 0, compress);
        return client->receiveType(replyType, std::chrono::seconds(20));
    }

    // A bind result of 1 means success; the first 18 bytes of the descriptors returned are kept,
    // the length of a USB device descriptor, for the descriptor test to compare against.
    void bind(std::uint32_t address)
    {
        client->send(*layout::encodeBindDevice(address));
        auto message = client->receiveType(MSG_BIND_RESULT, std::chrono::seconds(10));
        ASSERT_TRUE(message) << server->log();
        const auto result = layout::BindResult::decode(message->payload());
        ASSERT_TRUE(result);
        ASSERT_EQ(result->result, 1);
        descriptors = std::string(result->descriptors.begin(), result->descriptors.begin() + 18);
    }

    std::unique_ptr<Message> control(std::uint32_t address, std::uint8_t bmRequestType, std::uint8_t bRequest,
                                     std::uint16_t wValue, std::uint16_t wIndex, std::uint16_t wLength,
                                     const std::string& out = "")
    {
        return request(MSG_CONTROL_TRANSFER, MSG_CONTROL_TRANSFER_REPLY, address,
                       setup(bmRequestType, bRequest, wValue, wIndex, wLength) + out);
    }

    // A standard SET_CONFIGURATION (request type 0x00, request 9) with configuration 1; until it
    // runs, no interface is open and bulk endpoints are not found (status -1).
    void configure(std::uint32_t address)
    {
        auto reply = control(address, 0x00, 9, 1, 0, 0);
        ASSERT_TRUE(reply);
        ASSERT_EQ(status(*reply), 0) << server->log();
    }

    // Always addresses the loopback device; endpoint 0x01 writes, 0x81 reads.
    std::unique_ptr<Message> bulk(std::uint8_t endpoint, std::uint32_t length, const std::string& out = "",
                                  bool compress = false)
    {
        return request(MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_REPLY, kLoopback, bulkPayload(endpoint, length, out),
                       compress);
    }

    // The next message that is not a device announcement.
    std::unique_ptr<Message> nextReply()
    {
        // Device announcements can arrive between replies at any time, so they are skipped rather
        // than taken as the reply.
        auto reply = client->receive(std::chrono::seconds(10));
        while (reply && reply->type() == MSG_DEVICE_INFO)
            reply = client->receive(std::chrono::seconds(10));
        return reply;
    }

    // Sends each request in turn and checks the one reply it gets.
    template <std::size_t N>
    void expectReplies(std::uint32_t address, const ReplyCase (&cases)[N])
    {
        // Tags start at 101 and each case gets its own, so a matching tag1 proves the reply
        // answers that very request.
        std::uint64_t tag = 100;
        for (const ReplyCase& c : cases) {
            SCOPED_TRACE(c.what);
            send(c.type, address, c.payload, ++tag);
            auto reply = nextReply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->type(), c.reply);
            EXPECT_EQ(reply->tag1(), tag);
            EXPECT_EQ(reply->deviceAddress(), address);
            EXPECT_EQ(reply->payloadLength(), c.payloadLength);
            EXPECT_EQ(word(*reply, c.statusOffset), c.status);
        }
    }

    // Sends a text command to the simulator's control socket; tests expect "ok" when it is carried
    // out.
    std::string sim(const std::string& command) { return simCommand(dir / "bus.sock", command); }

    // Reads, writes and a refused request on the isochronous device.
    void checkIsochronousTransfers();

    std::map<std::string, std::string> settings;
    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<ProtocolClient> client;
    std::string descriptors;
};

// GET_DESCRIPTOR (0x80, 6) for wValue 0x0100, the device descriptor: the reply is 16 bytes of
// header plus a data area of wLength bytes, so with wLength 64 the actual length is still 18 and
// the 46 bytes after the descriptor are zeros.
TEST_F(Transfers, ControlTransfersReadDescriptorsAndCarryVendorData)
{
    bind(kLoopback);
    // The device descriptor, read exactly and with room to spare.
    for (std::uint16_t wLength : {18, 64}) {
        SCOPED_TRACE(wLength);
        auto reply = control(kLoopback, 0x80, 6, 0x0100, 0, wLength);
        ASSERT_TRUE(reply) << server->log();
        EXPECT_EQ(reply->payloadLength(), 16u + wLength);
        const auto decoded = controlReply(*reply);
        EXPECT_EQ(text(decoded.setup), setup(0x80, 6, 0x0100, 0, wLength).substr(8));
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.actual, 18u);
        EXPECT_EQ(text(decoded.data).substr(0, 18), descriptors);
        EXPECT_EQ(text(decoded.data).substr(18), std::string(wLength - 18u, '\0'));
    }
    // Before anything is stored the vendor read times out; afterwards it
    // gives back what was stored.
    auto early = control(kLoopback, 0xc0, 1, 0, 0, 16);
    // Vendor IN request 1 on a device that has stored nothing yet answers -110, the time-out
    // status.
    ASSERT_TRUE(early);
    EXPECT_EQ(status(*early), -110);
    const std::string stored = pattern(16, 1);
    auto out = control(kLoopback, 0x40, 1, 0, 0, 16, stored);
    ASSERT_TRUE(out);
    // A control OUT reply carries no data area, only its 16-byte header.
    EXPECT_EQ(out->payloadLength(), 16u);
    EXPECT_EQ(status(*out), 0);
    EXPECT_EQ(controlReply(*out).actual, 16u);
    auto in = control(kLoopback, 0xc0, 1, 0, 0, 16);
    ASSERT_TRUE(in);
    EXPECT_EQ(status(*in), 0);
    EXPECT_EQ(text(controlReply(*in).data), stored);
}

// Sizes cover empty, one byte, the 1 MiB edge and odd lengths, with and without compression; a
// write's reply is a 4-byte count, a read's is 4 bytes plus the requested length.
TEST_F(Transfers, BulkOutThenInReturnsTheSameBytes)
{
    bind(kLoopback);
    configure(kLoopback);
    struct Case {
        std::uint32_t size;
        bool compress;
    };
    const Case cases[] = {{0, false},      {1, false},       {512, false},      {4096, true},
                          {65536, false},  {65536, true},    {1 << 20, false},  {(1 << 20) - 3, true}};
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.compress ? " compressed" : ""));
        // Odd sizes (1 and 1 MiB - 3) get random bytes, even ones a run of 'z'; both compressible
        // and hardly compressible data thus pass through.
        const std::string data = c.size % 2 ? pattern(c.size, ++seed) : std::string(c.size, 'z');
        auto out = bulk(0x01, c.size, data, c.compress);
        ASSERT_TRUE(out) << server->log();
        EXPECT_EQ(out->payloadLength(), 4u);
        EXPECT_EQ(status(*out), static_cast<std::int32_t>(c.size));
        // Nothing was written for size 0, so there is nothing to read back.
        if (c.size == 0)
            continue;
        auto in = bulk(0x81, c.size, "", c.compress);
        ASSERT_TRUE(in) << server->log();
        EXPECT_EQ(in->payloadLength(), 4u + c.size);
        EXPECT_EQ(status(*in), static_cast<std::int32_t>(c.size));
        EXPECT_TRUE(bulkData(*in) == data);
    }
}

TEST_F(Transfers, SeveralMebibytesComeBackWhole)
{
    bind(kLoopback);
    configure(kLoopback);
    // The write (tag 1) and a first read (tag 2) are queued together; each read returns only part
    // of the data, so another read is sent until all 5 MiB are back.
    constexpr std::uint32_t kSize = 5 << 20;  // more than the device holds at once
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        const std::string data = pattern(kSize, compress ? 7 : 8);
        send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x01, kSize, data), 1, compress);
        send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x81, kSize), 2, compress);
        // The device hands back what it holds with each read.
        std::string back;
        bool written = false;
        while (!written || back.size() < kSize) {
            auto reply = client->receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(30));
            ASSERT_TRUE(reply) << server->log();
            if (reply->tag1() == 1) {
                EXPECT_EQ(status(*reply), static_cast<std::int32_t>(kSize));
                written = true;
                continue;
            }
            const std::int32_t got = status(*reply);
            ASSERT_GT(got, 0);
            // The data area always has the requested length, whatever arrived, so only the first
            // got bytes are appended.
            EXPECT_EQ(reply->payloadLength(), 4u + kSize);
            back += bulkData(*reply).substr(0, static_cast<std::size_t>(got));
            if (back.size() < kSize)
                send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x81, kSize), 2, compress);
        }
        EXPECT_TRUE(back == data);
    }
}

// 50 write-read pairs go out before any reply is read; tags 0 to 99 must come back in order, and
// odd tag i reads back the pattern written with seed i / 2, for example tag 7 gets seed 3.
TEST_F(Transfers, RequestsOfOneDeviceAreAnsweredInOrder)
{
    bind(kLoopback);
    configure(kLoopback);
    constexpr int kRounds = 50;
    for (int i = 0; i < kRounds; ++i) {
        send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x01, 8, pattern(8, static_cast<unsigned>(i))), 2 * i);
        send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x81, 8), 2 * i + 1);
    }
    for (int i = 0; i < 2 * kRounds; ++i) {
        auto reply = client->receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(20));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->tag1(), static_cast<std::uint64_t>(i));
        EXPECT_EQ(status(*reply), 8);
        if (i % 2) {
            EXPECT_EQ(bulkData(*reply), pattern(8, static_cast<unsigned>(i / 2)));
        }
    }
}

// Each failure keeps the full reply layout: an unconfigured read of 8 bytes answers -1 in 4 + 8 =
// 12 bytes, a stalled read of 64 answers -32 in 68 bytes.
TEST_F(Transfers, FailuresReachTheClientAsStatuses)
{
    bind(kLoopback);
    // Unconfigured, no interface is open: the endpoint is not found.
    auto unopened = bulk(0x81, 8);
    ASSERT_TRUE(unopened);
    EXPECT_EQ(status(*unopened), -1);
    EXPECT_EQ(unopened->payloadLength(), 12u);
    configure(kLoopback);

    // A stalled endpoint, then the halt cleared.
    ASSERT_EQ(sim("stall 0x14100000 0x81"), "ok");
    auto stalled = bulk(0x81, 64);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(status(*stalled), -32);
    EXPECT_EQ(stalled->payloadLength(), 68u);
    // After the halt is cleared, a write and a read of the same three bytes show the endpoint
    // works again.
    auto cleared = request(MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, kLoopback, le32(0x81));
    ASSERT_TRUE(cleared);
    EXPECT_EQ(status(*cleared), 0);
    ASSERT_EQ(status(*bulk(0x01, 3, "abc")), 3);
    auto recovered = bulk(0x81, 3);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(status(*recovered), 3);
    EXPECT_EQ(bulkData(*recovered), "abc");

    // A read that waits is aborted by its endpoint.
    // The two answers may come in either order.
    send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x81, 16), 7);
    send(MSG_ABORT_ENDPOINT, kLoopback, le32(0x81));
    std::unique_ptr<Message> abort;
    std::unique_ptr<Message> aborted;
    // The abort reply and the aborted read arrive in either order, so each is filed by its type;
    // the read answers -2 and keeps its tag 7.
    while (!abort || !aborted) {
        auto reply = client->receive(std::chrono::seconds(10));
        ASSERT_TRUE(reply) << server->log();
        (reply->type() == MSG_ABORT_ENDPOINT_REPLY ? abort : aborted) = std::move(reply);
    }
    EXPECT_EQ(status(*abort), 0);
    EXPECT_EQ(aborted->type(), MSG_BULK_TRANSFER_REPLY);
    EXPECT_EQ(aborted->tag1(), 7u);
    EXPECT_EQ(status(*aborted), -2);

    // The data operations are not carried out.
    for (auto [type, reply] : {std::pair{MSG_DATA_OP6, MSG_DATA_OP6_REPLY}, {MSG_DATA_OP7, MSG_DATA_OP7_REPLY}}) {
        // Even on a configured device both data operations answer -5.
        auto answer = request(type, reply, kLoopback, le32(0) + le32(3) + "xyz");
        ASSERT_TRUE(answer);
        EXPECT_EQ(status(*answer), -5);
    }

    // Unplugged while a read waits.
    send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x81, 16), 9);
    // The echo round trip makes sure the server has the read before the device is unplugged, so
    // the read answers -19 rather than never being sent.
    send(MSG_ECHO, 0, "");
    ASSERT_TRUE(client->receiveType(MSG_ECHO_REPLY));
    ASSERT_EQ(sim("unplug 0x14100000"), "ok");
    auto gone = client->receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10));
    ASSERT_TRUE(gone) << server->log();
    EXPECT_EQ(gone->tag1(), 9u);
    EXPECT_EQ(status(*gone), -19);
}

// Request 11 addressed to an interface sets alternate setting wValue on interface wIndex, as the
// log line for interface 5 shows; request 1 to an endpoint clears its halt; a configuration the
// device lacks answers -1 and setting configuration 1 again still succeeds.
TEST_F(Transfers, StandardRequestsAreCarriedOutByTheServer)
{
    bind(kLoopback);
    struct Case {
        const char* what;
        std::uint8_t bmRequestType, bRequest;
        std::uint16_t wValue, wIndex;
        std::int32_t status;
    };
    const Case cases[] = {
        {"set configuration 1", 0x00, 9, 1, 0, 0},
        {"the same again", 0x00, 9, 1, 0, 0},
        {"unknown configuration", 0x00, 9, 7, 0, -1},
        {"set configuration 1 once more", 0x00, 9, 1, 0, 0},
        {"current alternate setting", 0x01, 11, 0, 0, 0},
        {"interface nobody has", 0x01, 11, 0, 5, -19},
        {"clear halt of an open endpoint", 0x02, 1, 0, 0x81, 0},
        {"clear halt of an endpoint nobody has", 0x02, 1, 0, 0x85, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = control(kLoopback, c.bmRequestType, c.bRequest, c.wValue, c.wIndex, 0);
        ASSERT_TRUE(reply);
        EXPECT_EQ(status(*reply), c.status);
        EXPECT_EQ(controlReply(*reply).actual, 0u);
    }
    EXPECT_TRUE(server->waitForLog("Failed to find interface 5 (to set alt 0)"));
}

TEST_F(Transfers, InterruptInDeliversReports)
{
    bind(kInterrupt);
    configure(kInterrupt);
    for (int i = 0; i < 3; ++i) {
        auto reply = request(MSG_INTERRUPT_TRANSFER, MSG_BULK_TRANSFER_REPLY, kInterrupt, bulkPayload(0x83, 8));
        ASSERT_TRUE(reply) << server->log();
        EXPECT_GT(status(*reply), 0);
        EXPECT_EQ(reply->payloadLength(), 12u);
    }
}

TEST_F(Transfers, DeviceOperationsAnswerTheirStatus)
{
    bind(kLoopback);
    configure(kLoopback);
    // 18 bytes: the first two 1 then 16 zeros; "reset only" sends two zeros instead, and after the
    // final reset-and-configure the loopback works without configure being called again.
    const std::string resetConfigure = bytesOf({1, 1}) + std::string(16, '\0');
    // For an endpoint nobody has, reset answers -1, abort -19 and abort-reset 0.
    const ReplyCase cases[] = {
        {"clear halt", MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, le32(0x01), 4, 0, 0},
        {"reset endpoint", MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY, le32(0x81), 4, 0, 0},
        {"reset endpoint nobody has", MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY, le32(0x86), 4, 0, -1},
        {"abort endpoint", MSG_ABORT_ENDPOINT, MSG_ABORT_ENDPOINT_REPLY, le32(0x01), 4, 0, 0},
        {"abort default pipe", MSG_ABORT_ENDPOINT, MSG_ABORT_ENDPOINT_REPLY, le32(0x80), 4, 0, 0},
        {"abort endpoint nobody has", MSG_ABORT_ENDPOINT, MSG_ABORT_ENDPOINT_REPLY, le32(0x86), 4, 0, -19},
        {"abort-reset endpoint nobody has", MSG_ABORT_RESET_ENDPOINT, MSG_ABORT_RESET_ENDPOINT_REPLY, le32(0x86), 4,
         0, 0},
        {"reset device", MSG_RESET_DEVICE, MSG_RESET_DEVICE_REPLY, "", 4, 0, 0},
        {"reset only", MSG_RESET_CONFIGURE, MSG_RESET_DEVICE_REPLY, bytesOf({0, 0}) + std::string(16, '\0'), 4, 0,
         0},
        {"reset and configure", MSG_RESET_CONFIGURE, MSG_RESET_DEVICE_REPLY, resetConfigure, 4, 0, 0},
    };
    expectReplies(kLoopback, cases);
    // Configured again by the reset-configure: the loopback works.
    ASSERT_EQ(status(*bulk(0x01, 2, "ok")), 2);
    EXPECT_EQ(bulkData(*bulk(0x81, 2)), "ok");
}


// Every request to an address no device has answers -19, except abort-reset, which answers 0; each
// reply keeps its type's layout, so the isochronous reply for one packet of 10 bytes is 12 + 12 +
// 10 = 34 bytes.
TEST_F(Transfers, EveryRequestForAMissingDeviceGetsItsReplyType)
{
    const std::string iso = bytesOf({0x82, 0, 0, 0, 0}) + le32(10) + le32(0) + le32(1) + le32(10) + le32(0) + le32(0);
    const ReplyCase cases[] = {
        {"control in", MSG_CONTROL_TRANSFER, MSG_CONTROL_TRANSFER_REPLY, setup(0x80, 6, 0x100, 0, 18), 34, 8, -19},
        {"control out", MSG_CONTROL_TRANSFER, MSG_CONTROL_TRANSFER_REPLY, setup(0x40, 1, 0, 0, 2) + "ab", 16, 8,
         -19},
        {"bulk in", MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_REPLY, bulkPayload(0x81, 10), 14, 0, -19},
        {"bulk out", MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_REPLY, bulkPayload(0x01, 1, "x"), 4, 0, -19},
        {"interrupt", MSG_INTERRUPT_TRANSFER, MSG_BULK_TRANSFER_REPLY, bulkPayload(0x83, 8), 12, 0, -19},
        {"iso", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_REPLY, iso, 34, 0, -19},
        {"iso packed", MSG_ISO_TRANSFER_PACKED, MSG_ISO_TRANSFER_REPLY, iso, 34, 0, -19},
        {"clear halt", MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, le32(1), 4, 0, -19},
        {"reset endpoint", MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY, le32(1), 4, 0, -19},
        {"abort endpoint", MSG_ABORT_ENDPOINT, MSG_ABORT_ENDPOINT_REPLY, le32(1), 4, 0, -19},
        {"abort-reset endpoint", MSG_ABORT_RESET_ENDPOINT, MSG_ABORT_RESET_ENDPOINT_REPLY, le32(1), 4, 0, 0},
        {"reset device", MSG_RESET_DEVICE, MSG_RESET_DEVICE_REPLY, "", 4, 0, -19},
        {"reset configure", MSG_RESET_CONFIGURE, MSG_RESET_DEVICE_REPLY, std::string(18, '\1'), 4, 0, -19},
        {"data op 6", MSG_DATA_OP6, MSG_DATA_OP6_REPLY, le32(0) + le32(1) + "d", 4, 0, -19},
        {"data op 7", MSG_DATA_OP7, MSG_DATA_OP7_REPLY, le32(0) + le32(0), 4, 0, -19},
    };
    expectReplies(kNoDevice, cases);
}

// Each malformed request answers -1 in its reply type's bare header: 16 bytes for control, 4 for
// bulk and interrupt, 12 for isochronous; for example, one packet of 1000000 is claimed with one
// packet given, 65536 packets exceed 16 bits, two 8-byte packets exceed a total of 10, and 17
// bytes are one short of the 18 a reset-configure needs.
TEST_F(Transfers, RequestsThatDoNotFitTheirPayloadAreRefused)
{
    bind(kLoopback);
    configure(kLoopback);
    const std::string isoHeader = bytesOf({0x82, 0, 0, 0, 0});
    const ReplyCase cases[] = {
        {"control shorter than its setup", MSG_CONTROL_TRANSFER, MSG_CONTROL_TRANSFER_REPLY, std::string(12, '\0'),
         16, 8, -1},
        {"control out without its data", MSG_CONTROL_TRANSFER, MSG_CONTROL_TRANSFER_REPLY,
         setup(0x40, 1, 0, 0, 100) + "short", 16, 8, -1},
        {"bulk header cut", MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_REPLY, std::string(12, '\0'), 4, 0, -1},
        {"bulk out without its data", MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_REPLY, bulkPayload(0x01, 1000, "x"), 4,
         0, -1},
        {"bulk in beyond any message", MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_REPLY, bulkPayload(0x81, 0xfffffff0u),
         4, 0, -1},
        {"interrupt header cut", MSG_INTERRUPT_TRANSFER, MSG_BULK_TRANSFER_REPLY, std::string(5, '\0'), 4, 0, -1},
        {"iso header cut", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_REPLY, std::string(16, '\0'), 12, 0, -1},
        {"iso packets missing", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_REPLY,
         isoHeader + le32(10) + le32(0) + le32(1000000) + le32(10), 12, 0, -1},
        {"iso count above 16 bits", MSG_ISO_TRANSFER_PACKED, MSG_ISO_TRANSFER_REPLY,
         isoHeader + le32(0) + le32(0) + le32(0x10000), 12, 0, -1},
        {"iso packets longer than the total", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_REPLY,
         isoHeader + le32(10) + le32(0) + le32(2) + le32(8) + le32(0) + le32(0) + le32(8) + le32(0) + le32(0), 12,
         0, -1},
        {"iso out without its data", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_REPLY,
         bytesOf({0x02, 0, 0, 0, 0}) + le32(10) + le32(0) + le32(1) + le32(10) + le32(0) + le32(0) + "abc", 12, 0, -1},
        {"endpoint word cut", MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, "\x81", 4, 0, -1},
        {"abort word cut", MSG_ABORT_ENDPOINT, MSG_ABORT_ENDPOINT_REPLY, "", 4, 0, -1},
        {"reset configure cut", MSG_RESET_CONFIGURE, MSG_RESET_DEVICE_REPLY, std::string(17, '\0'), 4, 0, -1},
        {"data op without its data", MSG_DATA_OP6, MSG_DATA_OP6_REPLY, le32(0) + le32(100) + "d", 4, 0, -1},
    };
    expectReplies(kLoopback, cases);
    // The connection goes on.
    ASSERT_EQ(status(*bulk(0x01, 2, "go")), 2);
    EXPECT_EQ(bulkData(*bulk(0x81, 2)), "go");
}

TEST_F(Transfers, IsochronousTransfersCarryPacketsAndFrames)
{
    checkIsochronousTransfers();
}

// With the zero-copy settings a reply's data area is not zeroed before the
// transfer; whatever the transfer did not write must still go out as zeros,
// never as what the memory held before.
class ZeroCopyTransfers : public Transfers {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which hands them to the server at start-up.
        settings = {{"EnableBulkIntZeroCopy", "1"}, {"EnableIsoZeroCopy", "1"}};
        Transfers::SetUp();
    }
};

TEST_F(ZeroCopyTransfers, WhatTheTransferDidNotWriteGoesOutAsZeros)
{
    bind(kLoopback);
    configure(kLoopback);
    // Replies full of data first, so that freed memory is not zero.
    for (unsigned round = 0; round < 4; ++round) {
        const std::string data = pattern(4096, round);
        ASSERT_EQ(status(*bulk(0x01, 4096, data)), 4096);
        auto in = bulk(0x81, 4096);
        ASSERT_TRUE(in);
        EXPECT_TRUE(bulkData(*in) == data);
    }
    ASSERT_EQ(status(*bulk(0x01, 3, "abc")), 3);
    auto shortRead = bulk(0x81, 4096);
    ASSERT_TRUE(shortRead);
    EXPECT_EQ(status(*shortRead), 3);
    // A read of 4096 that gets 3 bytes carries "abc" and then 4093 zeros.
    EXPECT_TRUE(bulkData(*shortRead) == "abc" + std::string(4093, '\0'));

    ASSERT_EQ(sim("stall 0x14100000 0x81"), "ok");
    auto stalled = bulk(0x81, 4096);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(status(*stalled), -32);
    // A stalled read writes nothing, so its whole 4096-byte data area must be zeros.
    EXPECT_TRUE(bulkData(*stalled) == std::string(4096, '\0'));

    checkIsochronousTransfers();
}

// Binds and configures the isochronous device, selects alternate setting 1 on interface 0, then
// checks reads, writes and a refusal; both the plain and the zero-copy fixtures run it.
void Transfers::checkIsochronousTransfers()
{
    bind(kIsochronous);
    configure(kIsochronous);
    auto alternate = control(kIsochronous, 0x01, 11, 1, 0, 0);
    ASSERT_TRUE(alternate);
    ASSERT_EQ(status(*alternate), 0) << server->log();

    const std::vector<std::uint32_t> lengths = {192, 192, 192};
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "unpacked");
        // Two reads queued back to back start at consecutive frames, or
        // later when the first has already passed (a slow run).
        send(packed ? MSG_ISO_TRANSFER_PACKED : MSG_ISO_TRANSFER, kIsochronous, isoPayload(0x82, lengths), 1);
        send(packed ? MSG_ISO_TRANSFER_PACKED : MSG_ISO_TRANSFER, kIsochronous, isoPayload(0x82, lengths), 2);
        std::uint32_t previousStart = 0;
        for (std::uint64_t tag : {1u, 2u}) {
            auto reply = nextReply();
            ASSERT_TRUE(reply) << server->log();
            ASSERT_EQ(reply->tag1(), tag);
            EXPECT_EQ(reply->type(), packed ? MSG_ISO_TRANSFER_PACKED_REPLY : MSG_ISO_TRANSFER_REPLY);
            const auto decoded = isoReply(*reply, lengths.size());
            const std::uint32_t start = decoded.startFrame;
            if (tag == 2) {
                // Each read spans three frames, so the second starts at least three frames after
                // the first.
                EXPECT_GE(start, previousStart + 3);
            }
            previousStart = start;
            EXPECT_EQ(decoded.value, 0);
            std::string expected;
            std::int32_t total = 0;
            for (std::size_t i = 0; i < lengths.size(); ++i) {
                const std::string frame = isoFrame(start + i);
                EXPECT_EQ(decoded.packets[i].length, 192u);
                EXPECT_EQ(decoded.packets[i].actual, frame.size());
                EXPECT_EQ(decoded.packets[i].status, 0);
                total += static_cast<std::int32_t>(frame.size());
                // Unpacked replies keep every packet in a 192-byte slot padded with zeros, packed
                // replies join the actual bytes; starting at frame 4, the packets are 192, 176 and
                // 160 bytes, the status 528, and the payload 48 + 576 = 624 bytes unpacked or 48 +
                // 528 = 576 packed.
                expected += packed ? frame : frame + std::string(192 - frame.size(), '\0');
            }
            EXPECT_EQ(decoded.status, total);
            EXPECT_EQ(reply->payloadLength(), 48u + expected.size());
            EXPECT_TRUE(text(decoded.data) == expected);
        }
    }

    // Writes: every packet goes out whole.
    for (const auto& [type, replyType] : {std::pair{MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_REPLY},
                                         {MSG_ISO_TRANSFER_PACKED, MSG_ISO_TRANSFER_PACKED_REPLY}}) {
        // Packets of 100 and 50 bytes carry 150 pattern bytes; the reply has no data area, 12 + 2
        // × 12 = 36 bytes.
        auto reply = request(type, replyType, kIsochronous, isoPayload(0x02, {100, 50}, pattern(150, 3)));
        ASSERT_TRUE(reply);
        const auto decoded = isoReply(*reply, 2);
        EXPECT_EQ(decoded.status, 150);
        EXPECT_EQ(reply->payloadLength(), 36u);
        EXPECT_EQ(decoded.packets[0].actual, 100u);
        EXPECT_EQ(decoded.packets[1].actual, 50u);
    }

    // A packet larger than the endpoint's is refused by the bus: the
    // failure is reported, not success.
    auto refused = request(MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_REPLY, kIsochronous, isoPayload(0x82, {1000}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(status(*refused), -1);
}

// Three reads and a vendor control read are pending when the device is released; each tag must get
// exactly one reply with a negative status, while unbind notices and announcements are skipped
// without counting.
TEST_F(Transfers, AReleasedDeviceAnswersWhatWasInFlight)
{
    bind(kLoopback);
    configure(kLoopback);
    for (std::uint64_t tag : {1, 2, 3})
        send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x81, 64), tag);
    send(MSG_CONTROL_TRANSFER, kLoopback, setup(0xc0, 1, 0, 0, 8), 4);
    client->send(*layout::encodeUnbindDevice(kLoopback));
    std::set<std::uint64_t> answered;
    for (int i = 0; i < 4; ++i) {
        auto reply = client->receive(std::chrono::seconds(10));
        ASSERT_TRUE(reply) << server->log();
        if (reply->type() == MSG_DEVICE_UNBOUND || reply->type() == MSG_DEVICE_INFO) {
            --i;
            continue;
        }
        EXPECT_TRUE(answered.insert(reply->tag1()).second);
        EXPECT_LT(status(*reply), 0);
    }
    EXPECT_EQ(answered, (std::set<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(Transfers, AServerStoppingAnswersWhatWasInFlight)
{
    bind(kLoopback);
    configure(kLoopback);
    // The echo round trip makes sure the read is queued before the server stops; the stop still
    // returns 0 and the read gets a negative status under its tag 3.
    send(MSG_BULK_TRANSFER, kLoopback, bulkPayload(0x81, 64), 3);
    send(MSG_ECHO, 0, "");
    ASSERT_TRUE(client->receiveType(MSG_ECHO_REPLY));
    EXPECT_EQ(server->stop(), 0);
    auto reply = client->receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10));
    ASSERT_TRUE(reply) << server->log();
    EXPECT_EQ(reply->tag1(), 3u);
    EXPECT_LT(status(*reply), 0);
}

// Hook commands that take the place of a reset, an endpoint reset or a
// clear-halt, or run before it with "#continue".
class TransferHooks : public Transfers {
protected:
    void SetUp() override
    {
        // A hook without "#continue" replaces its operation, which then answers 1 whether its
        // command exits 0 or 3; with "#continue" the command runs first and the clear-halt itself
        // follows.
        settings = {{"onReset", "true"}, {"onResetEp", "exit 3"}, {"onClearHalt", "true #continue"}};
        Transfers::SetUp();
    }
};

TEST_F(TransferHooks, HookCommandsReplaceOrPrecedeTheOperations)
{
    bind(kLoopback);
    const ReplyCase before[] = {
        {"reset replaced", MSG_RESET_DEVICE, MSG_RESET_DEVICE_REPLY, "", 4, 0, 1},
        {"reset-configure stops at the replaced reset", MSG_RESET_CONFIGURE, MSG_RESET_DEVICE_REPLY,
         bytesOf({1, 1}) + std::string(16, '\0'), 4, 0, 1},
    };
    // The replaced reset ends the reset-configure, so no configuration is set and the read that
    // follows answers -1.
    expectReplies(kLoopback, before);
    // The configuration was not set: no interface is open.
    EXPECT_EQ(status(*bulk(0x81, 4)), -1);

    configure(kLoopback);
    const ReplyCase after[] = {
        {"endpoint reset replaced", MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY, le32(0x81), 4, 0, 1},
        {"clear-halt runs after its command", MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, le32(0x81), 4, 0, 0},
        {"clear-halt of an endpoint nobody has", MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, le32(0x87), 4, 0, -1},
    };
    // Clear-halt with its command still behaves as it would without one: 0 for the open endpoint,
    // -1 for an endpoint nobody has.
    expectReplies(kLoopback, after);
}

} // namespace
