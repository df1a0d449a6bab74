// Only the client that holds a device's binding drives the device: another
// client's transfers and device operations are answered as for a device
// that is not managed, and leave the holder's data and transfers alone.
#include "net/layout.h"
#include "net/layout_devices.h"
#include "net/layout_transfers.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The server writes this location in decimal in its log. SetUp waits for that form, and the
// refusal line checked at the end names it.
constexpr std::uint32_t kLoopback = 0x14100000;  // 336592896

// This is the only device on the simulated bus. Its ids 1209:7002 reappear in the server's refusal
// log line.
const std::string kLoopbackJson =
    R"({"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "serial": "LB-0001", "model": "loopback"})";

// An empty out string serves IN requests, which send no data and only ask for length bytes.
std::unique_ptr<Message> bulkRequest(std::uint8_t endpoint, std::uint32_t length, const std::string& out = "")
{
    return layout::BulkTransferRequest{endpoint, length, layout::asBytes(out)}.encode(MSG_BULK_TRANSFER, kLoopback);
}

// Bulk and control replies keep their status inside their own reply structure, so each is decoded
// by type; any other reply is read as a plain status reply. A bulk or control reply that fails to
// decode fails the test and yields 0, while a status reply that fails to decode yields 0 silently.
std::int32_t replyStatus(const Message& reply)
{
    switch (reply.type()) {
    case MSG_BULK_TRANSFER_REPLY: {
        const auto decoded = layout::BulkTransferReply::decode(reply.payload());
        EXPECT_TRUE(decoded);
        return decoded ? decoded->status : 0;
    }
    case MSG_CONTROL_TRANSFER_REPLY: {
        const auto decoded = layout::ControlTransferReply::decode(reply.payload());
        EXPECT_TRUE(decoded);
        return decoded ? decoded->status : 0;
    }
    default:
        return layout::StatusReply::decode(reply.payload()).value_or(0);
    }
}

std::string bulkData(const Message& reply)
{
    const auto decoded = layout::BulkTransferReply::decode(reply.payload());
    EXPECT_TRUE(decoded);
    return decoded ? std::string(decoded->data.begin(), decoded->data.end()) : std::string();
}

// The holder connects first and binds; the stranger connects second, which is why the server's
// refusal line names connection 2.
class DeviceAccess : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
        writeFile(dir / "bus.json", "{\"devices\": [" + kLoopbackJson + "]}");
        server = std::make_unique<ServerProcess>(ServerOptions{
            // A released device stays on the bus, so the next client can bind it at once.
            .settings = {{"PingTimeout", "60"}, {"AutoAttachToKernel", "0"}}, .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
        ASSERT_NE(server->port(), 0) << server->log();
        // The holder binds only after the server has logged the device at its address, so the bind
        // is not sent before the device is managed.
        ASSERT_TRUE(server->waitForLog("at address 336592896")) << server->log();
        holder = client("holder");
        stranger = client("stranger");
        ASSERT_TRUE(holder->bindAndConfigure(kLoopback)) << server->log();
    }

    // Each client opens with a hello naming id and id-host and waits for its reply. A missing
    // reply fails the test without stopping it, and the client is returned anyway.
    std::unique_ptr<ProtocolClient> client(const std::string& id)
    {
        auto c = std::make_unique<ProtocolClient>("127.0.0.1", server->port());
        c->send(*ProtocolClient::hello(id, id + "-host"));
        EXPECT_TRUE(c->receiveType(MSG_HELLO_REPLY));
        return c;
    }

    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<ProtocolClient> holder;
    std::unique_ptr<ProtocolClient> stranger;
};

TEST_F(DeviceAccess, AnotherClientsRequestsAreAnsweredAsNoDeviceAndChangeNothing)
{
    // A bulk status is the byte count, so 6 means the whole six-byte write went through.
    auto written = (holder->send(*bulkRequest(0x01, 6, "secret")), holder->receiveType(MSG_BULK_TRANSFER_REPLY));
    ASSERT_TRUE(written);
    ASSERT_EQ(replyStatus(*written), 6);
    // The holder's read waits on the device while the stranger tries everything.
    holder->send(*bulkRequest(0x81, 6));

    // Every transfer and device operation the stranger might use, each with the reply type it
    // waits for.
    const struct {
        const char* what;
        std::unique_ptr<Message> request;
        std::uint8_t replyType;
    } cases[] = {
        {"bulk IN", bulkRequest(0x81, 6), MSG_BULK_TRANSFER_REPLY},
        {"bulk OUT", bulkRequest(0x01, 5, "forge"), MSG_BULK_TRANSFER_REPLY},
        {"abort endpoint", layout::EndpointRequest{0x81}.encode(MSG_ABORT_ENDPOINT, kLoopback),
         MSG_ABORT_ENDPOINT_REPLY},
        {"clear halt", layout::EndpointRequest{0x81}.encode(MSG_CLEAR_HALT, kLoopback), MSG_CLEAR_HALT_REPLY},
        {"reset device", Message::create(MSG_RESET_DEVICE, 0), MSG_RESET_DEVICE_REPLY},
        {"SET_CONFIGURATION 0",
         layout::ControlTransferRequest{.setup = {.bRequest = 9, .wValue = 0}, .outData = {}}.encode(kLoopback),
         MSG_CONTROL_TRANSFER_REPLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The address is set here for every case, because the reset request is created without
        // one.
        c.request->setDeviceAddress(kLoopback);
        stranger->send(*c.request);
        auto reply = stranger->receiveType(c.replyType, std::chrono::seconds(10));
        ASSERT_TRUE(reply) << server->log();
        EXPECT_EQ(reply->deviceAddress(), kLoopback);
        // Each refusal gets the same status, -19, that the former holder receives in the second
        // test, and the reply still names the device.
        EXPECT_EQ(replyStatus(*reply), -19);
    }

    // The holder's read was neither aborted nor fed by the stranger; its
    // device is still configured and carries its data.
    auto read = holder->receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10));
    ASSERT_TRUE(read) << server->log();
    EXPECT_EQ(replyStatus(*read), 6);
    EXPECT_EQ(bulkData(*read), "secret");
    // Writing four more bytes and reading them back shows the board still echoes the holder's data
    // after the stranger's reset and SET_CONFIGURATION 0.
    holder->send(*bulkRequest(0x01, 4, "more"));
    ASSERT_TRUE(holder->receiveType(MSG_BULK_TRANSFER_REPLY));
    holder->send(*bulkRequest(0x81, 4));
    auto again = holder->receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10));
    ASSERT_TRUE(again);
    EXPECT_EQ(bulkData(*again), "more");

    const std::string line = "Refusing requests of connection 2 for device 336592896 [1209:7002], bound to another connection";
    const std::string log = server->log();
    // Six requests were refused, yet the line must appear exactly once; the second search starts
    // just past the first match.
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once per connection and device";
}

TEST_F(DeviceAccess, TheNextHolderDrivesTheDeviceOnceTheFirstLetsGo)
{
    // The unbound message is awaited before the stranger binds. AutoAttachToKernel 0 keeps the
    // board on the bus for it.
    holder->send(*layout::encodeUnbindDevice(kLoopback));
    ASSERT_TRUE(holder->receiveType(MSG_DEVICE_UNBOUND, std::chrono::seconds(10)));
    ASSERT_TRUE(stranger->bindAndConfigure(kLoopback)) << server->log();
    stranger->send(*bulkRequest(0x01, 2, "ok"));
    auto reply = stranger->receiveType(MSG_BULK_TRANSFER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(replyStatus(*reply), 2);
    // The former holder is now the outsider and is refused with the status the stranger got
    // before.
    holder->send(*bulkRequest(0x81, 2));
    auto refused = holder->receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10));
    ASSERT_TRUE(refused);
    EXPECT_EQ(replyStatus(*refused), -19);
}

} // namespace
