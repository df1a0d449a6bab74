// Hub and port messages through the real server on the simulated bus: port
// status, port power (also through the companion half of a USB 3 hub and
// the "power_cycle_port" hook) and class requests forwarded to a hub.
#include "foundation/byte_order.h"
#include "net/layout_devices.h"
#include "net/layout_hub.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace layout;

constexpr std::uint32_t kHub = 0x14100000;        // high speed, 4 ports
constexpr std::uint32_t kCompanion = 0x15100000;  // its SuperSpeed half: the same Container ID
constexpr std::uint32_t kIlok = 0x14110000;       // vendor 0x088e, port 1
constexpr std::uint32_t kLoopback = 0x14120000;   // high speed, port 2
constexpr std::uint32_t kButton = 0x14130000;     // full speed, port 3
constexpr std::uint32_t kKeyboard = 0x14140000;   // low speed, port 4
constexpr std::uint32_t kBelowCompanion = 0x15120000;  // super speed, port 2 of the companion
constexpr std::uint32_t kOnRootPort = 0x14200000;
constexpr std::uint32_t kNobodysAddress = 0x0badbeef;

std::string device(std::uint32_t location, const char* vendor, const char* product, const char* speed,
                   const char* model, const std::string& extra = "")
{
    char text[300];
    std::snprintf(text, sizeof text,
                  R"({"locationID": "0x%08x", "vendorId": "%s", "productId": "%s", "bcdDevice": "0x0100", "speed": "%s", "model": "%s"%s})",
                  location, vendor, product, speed, model, extra.c_str());
    return text;
}

const std::string kContainerId = R"(, "ports": 4, "containerId": "5c0ff1ce000011112222333344445555")";

std::size_t countOf(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class HubPorts : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
    }

    void start(std::map<std::string, std::string> settings = {})
    {
        const std::vector<std::string> devices = {
            device(kHub, "0x1209", "0x7001", "high", "hub", kContainerId),
            device(kCompanion, "0x1209", "0x7001", "super", "hub", kContainerId),
            device(kIlok, "0x088e", "0x5036", "full", "loopback"),
            device(kLoopback, "0x1209", "0x7002", "high", "loopback"),
            device(kButton, "0x1209", "0x7003", "full", "interrupt"),
            device(kKeyboard, "0x1209", "0x7004", "low", "interrupt"),
            device(kBelowCompanion, "0x1209", "0x7002", "super", "loopback"),
            device(kOnRootPort, "0x1209", "0x7002", "high", "loopback"),
        };
        std::string json = "{\"devices\": [";
        for (std::size_t i = 0; i < devices.size(); ++i)
            json += (i ? "," : "") + devices[i];
        writeFile(dir / "bus.json", json + "]}");
        server = std::make_unique<ServerProcess>(
            ServerOptions{.settings = settings, .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
        ASSERT_NE(server->port(), 0) << server->log();
        ASSERT_TRUE(waitUntil([&] { return countOf(server->log(), "Found ") == devices.size(); })) << server->log();
        client = std::make_unique<ProtocolClient>("127.0.0.1", server->port());
        client->sayHello();
    }

    // Sends the request with tags of its own and returns the reply of the
    // type that carries them.
    std::unique_ptr<Message> ask(Message& request, std::uint8_t replyType)
    {
        request.setTags(++tag, 7, 8);
        client->send(request);
        for (;;) {
            auto reply = client->receiveType(replyType, 15s);
            if (!reply || reply->tag1() == tag)
                return reply;
        }
    }

    std::int32_t setPortPower(std::uint32_t address, std::uint8_t on)
    {
        auto reply = ask(*SetPortPowerRequest{on}.encode(address), MSG_SET_PORT_POWER_REPLY);
        return reply ? StatusReply::decode(reply->payload()).value_or(-100) : -200;
    }

    std::unique_ptr<Message> hubRequest(std::uint32_t address, ControlSetup setup, std::vector<std::uint8_t> out = {})
    {
        return ask(*HubRequest{setup, out}.encode(address), MSG_HUB_REQUEST_REPLY);
    }

    static std::int32_t resultOf(const Message& reply)
    {
        return HubRequestReply::decode(reply.payload()).value_or(HubRequestReply{-100, {}}).result;
    }

    std::string found(std::uint32_t address) const { return "at address " + std::to_string(address) + "\n"; }
    std::string gone(std::uint32_t address) const { return "Unmanaging device " + std::to_string(address) + " "; }

    // Waits until the log holds the text `count` times.
    bool logged(const std::string& text, std::size_t count)
    {
        return waitUntil([&] { return countOf(server->log(), text) >= count; }, 15s);
    }

    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<ProtocolClient> client;
    std::uint64_t tag = 100;
};

TEST_F(HubPorts, PortStatusTellsTheSpeedOfTheDeviceOnThePort)
{
    start();
    const std::map<std::uint32_t, std::uint16_t> expected = {
        {kLoopback, 0x0503}, {kButton, 0x0103}, {kKeyboard, 0x0303}, {kBelowCompanion, 0x0103},
        {kNobodysAddress, 0x0503},  // not managed: as a high-speed device
    };
    // Sent back to back; each answer carries its own request's tags.
    std::map<std::uint64_t, std::uint32_t> sent;
    for (const auto& [address, word] : expected) {
        auto request = Message::create(MSG_GET_PORT_STATUS, 0);
        request->setDeviceAddress(address);
        request->setTags(++tag, 5, 6);
        sent[tag] = address;
        client->send(*request);
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto reply = client->receiveType(MSG_GET_PORT_STATUS_REPLY, 15s);
        ASSERT_TRUE(reply);
        ASSERT_EQ(sent.count(reply->tag1()), 1u);
        const std::uint32_t address = sent[reply->tag1()];
        sent.erase(reply->tag1());
        EXPECT_EQ(reply->deviceAddress(), address);
        EXPECT_EQ(reply->tag2(), 5u);
        EXPECT_EQ(reply->tag3(), 6u);
        const auto decoded = PortStatusReply::decode(reply->payload());
        ASSERT_TRUE(decoded) << reply->payloadLength();
        EXPECT_EQ(decoded->status, 0);
        EXPECT_EQ(decoded->portStatus, expected.at(address)) << std::hex << address;
    }
    EXPECT_TRUE(server->waitForLog("LOG_WARNING getPortStatusImpl!"));

    // Many more than run at once: every one is answered.
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; ++i) {
        auto request = Message::create(MSG_GET_PORT_STATUS, 0);
        request->setDeviceAddress(kKeyboard);
        client->send(*request);
    }
    for (int i = 0; i < kBurst; ++i) {
        auto reply = client->receiveType(MSG_GET_PORT_STATUS_REPLY, 15s);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(PortStatusReply::decode(reply->payload()).value_or(PortStatusReply{}).portStatus, 0x0303);
    }
}

TEST_F(HubPorts, PortPowerSwitchesTheHubAndItsCompanionOffAndOnAgain)
{
    start();
    EXPECT_EQ(setPortPower(kLoopback, 0), 0);
    // Port 2 of both halves: the device on each goes.
    EXPECT_TRUE(logged(gone(kLoopback), 1)) << server->log();
    EXPECT_TRUE(logged(gone(kBelowCompanion), 1)) << server->log();
    EXPECT_EQ(countOf(server->log(), "Unmanaging device"), 2u) << server->log();

    // No longer listed: its hub and port were remembered.
    EXPECT_EQ(setPortPower(kLoopback, 1), 0);
    EXPECT_TRUE(logged(found(kLoopback), 2)) << server->log();
    EXPECT_TRUE(logged(found(kBelowCompanion), 2)) << server->log();

    // Any non-zero byte switches on: the port is on already, the request is
    // answered 0 and nothing leaves.
    EXPECT_EQ(setPortPower(kLoopback, 0x80), 0);
    EXPECT_EQ(countOf(server->log(), "Unmanaging device"), 2u);
}

TEST_F(HubPorts, PortPowerNeedsAHubAboveTheDevice)
{
    start();
    EXPECT_EQ(setPortPower(kOnRootPort, 0), -19);
    EXPECT_EQ(setPortPower(kNobodysAddress, 1), -19);  // never switched while listed
    EXPECT_EQ(setPortPower(0, 1), -19);
    // A cut request is refused and the client is served on.
    auto empty = Message::create(MSG_SET_PORT_POWER, 0);
    empty->setDeviceAddress(kLoopback);
    auto refused = ask(*empty, MSG_SET_PORT_POWER_REPLY);
    ASSERT_TRUE(refused);
    EXPECT_EQ(StatusReply::decode(refused->payload()), -1);
    EXPECT_EQ(setPortPower(kOnRootPort, 1), -19);
    EXPECT_EQ(countOf(server->log(), "Unmanaging device"), 0u);
}

TEST_F(HubPorts, HubRequestsAreForwardedToTheHubAndAnswered)
{
    start();
    // GET_STATUS of port 2: the bytes the hub answered.
    auto status = hubRequest(kHub, {0xa3, 0, 0, 2, 4});
    ASSERT_TRUE(status);
    EXPECT_EQ(resultOf(*status), 4);
    EXPECT_EQ(status->payloadLength(), 8u);
    EXPECT_EQ(loadLE<std::uint32_t>(status->payload().data() + 4), 0x0503u);

    auto descriptor = hubRequest(kHub, {0xa0, 6, 0x2900, 0, 71});
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(resultOf(*descriptor), 9);
    EXPECT_EQ(descriptor->payloadLength(), 4u + 71);
    EXPECT_EQ(descriptor->payload()[4 + 1], 0x29);
    EXPECT_EQ(descriptor->payload()[4 + 2], 4);  // ports

    auto stalled = hubRequest(kHub, {0x20, 3, 0, 0, 0});  // SET_FEATURE of the hub: stalls
    ASSERT_TRUE(stalled);
    EXPECT_EQ(resultOf(*stalled), -5);
    EXPECT_EQ(stalled->payloadLength(), 4u);
    EXPECT_TRUE(server->waitForLog("request failed (0x20, 0x03, 0x0000, 0x0000, 0x0000), error 0xe000404f"))
        << server->log();

    // PORT_POWER of port 3 (wIndex's low byte), to both halves.
    auto off = hubRequest(kHub, {0x23, 1, 8, 0x0103, 0});
    ASSERT_TRUE(off);
    EXPECT_EQ(resultOf(*off), 0);
    EXPECT_TRUE(logged(gone(kButton), 1)) << server->log();
    auto on = hubRequest(kCompanion, {0x23, 3, 8, 0x0103, 0});
    ASSERT_TRUE(on);
    EXPECT_EQ(resultOf(*on), 0);
    EXPECT_TRUE(logged(found(kButton), 2)) << server->log();

    // Only listed hubs take them.
    for (const std::uint32_t address : {kNobodysAddress, kLoopback}) {
        auto refused = hubRequest(address, {0x80, 6, 0x0100, 0, 18});
        ASSERT_TRUE(refused);
        EXPECT_EQ(resultOf(*refused), -19);
    }
}

TEST_F(HubPorts, AHubRequestThatDoesNotFitItsPayloadIsRefusedAndTheClientServedOn)
{
    start();
    const std::vector<std::vector<std::uint8_t>> payloads = {
        {},
        {0xa3, 0, 0, 0, 2},                     // a cut setup
        {0x23, 9, 0, 0, 0, 0, 10, 0, 1, 2},     // OUT: 10 bytes announced, 2 there
        {0x23, 9, 0, 0, 0, 0, 0xff, 0xff, 1},   // OUT: 65535 announced
    };
    for (const auto& payload : payloads) {
        auto request = Message::create(MSG_HUB_REQUEST, static_cast<std::uint32_t>(payload.size()));
        request->setDeviceAddress(kHub);
        std::copy(payload.begin(), payload.end(), request->payload().begin());
        auto reply = ask(*request, MSG_HUB_REQUEST_REPLY);
        ASSERT_TRUE(reply) << payload.size();
        EXPECT_EQ(reply->payloadLength(), 4u);
        EXPECT_EQ(resultOf(*reply), -1);
    }
    auto status = hubRequest(kHub, {0xa3, 0, 0, 4, 4});
    ASSERT_TRUE(status);
    EXPECT_EQ(resultOf(*status), 4);
}

TEST_F(HubPorts, PowerCyclePortSwitchesThePortOffForThreeSeconds)
{
    // Configured for the loopback board; built in for vendor 0x088e.
    // Without the hand-back, which takes a released device off the bus too.
    start({{"onUnbind.1209.7002", "power_cycle_port"}, {"AutoAttachToKernel", "0"}});
    for (const std::uint32_t address : {kLoopback, kIlok}) {
        SCOPED_TRACE(address);
        ASSERT_TRUE(client->bindAndConfigure(address)) << server->log();
        const auto unbound = std::chrono::steady_clock::now();
        client->send(*encodeUnbindDevice(address));
        EXPECT_TRUE(logged(gone(address), 1)) << server->log();
        EXPECT_TRUE(logged(found(address), 2)) << server->log();
        EXPECT_GE(std::chrono::steady_clock::now() - unbound, 2900ms);
    }
}

TEST_F(HubPorts, AStopWhileAPowerCycleWaitsEndsInOrder)
{
    start({{"onUnbind", "power_cycle_port"}, {"AutoAttachToKernel", "0"}});
    ASSERT_TRUE(client->bindAndConfigure(kLoopback)) << server->log();
    client->send(*encodeUnbindDevice(kLoopback));
    // The device stays listed until the power cycle is over; the hub tells
    // when its port is off.
    ASSERT_TRUE(waitUntil([&] {
        auto status = hubRequest(kHub, {0xa3, 0, 0, 2, 4});
        return status && resultOf(*status) == 4 && !(status->payload()[5] & 0x01);
    })) << server->log();
    client->send(*SetPortPowerRequest{1}.encode(kButton));
    EXPECT_EQ(server->stop(), 0);
    EXPECT_NE(server->log().find(">>> Shutdown <<<"), std::string::npos);
}

} // namespace
