// Devices on the simulated bus, seen through the real server by a protocol
// client: listing, arrival, removal and re-plug.
#include "foundation/byte_order.h"
#include "net/layout_devices.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/sim_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

// The hub sits on root port 1, and the loopback board and the button hang from its ports 1 and 2,
// as their location digits show.
constexpr std::uint32_t kHub = 0x14100000;
constexpr std::uint32_t kLoopback = 0x14110000;
constexpr std::uint32_t kButtonBelowHub = 0x14120000;

const std::string kHubJson =
    R"({"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7001", "bcdDevice": "0x0100", "speed": "high", "manufacturer": "Tallisk Labs", "product": "Four-Port Hub", "model": "hub", "ports": 4})";
const std::string kLoopbackJson =
    R"({"locationID": "0x14110000", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "manufacturer": "Tallisk Labs", "product": "Loopback Board", "serial": "LB-0001", "model": "loopback"})";
// This device has no manufacturer and no serial, which the list test checks for.
const std::string kButtonBelowHubJson =
    R"({"locationID": "0x14120000", "vendorId": "0x1209", "productId": "0x7003", "bcdDevice": "0x0110", "speed": "full", "product": "Report Button", "model": "interrupt"})";
// The same device on a root port of its own.
constexpr std::uint32_t kButton = 0x14200000;
const std::string kButtonJson =
    R"({"locationID": "0x14200000", "vendorId": "0x1209", "productId": "0x7003", "bcdDevice": "0x0110", "speed": "full", "product": "Report Button", "model": "interrupt"})";

class Devices : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
    }

    // Writes the given device objects as the bus file and starts a server with the bus file and
    // control socket in its environment. The server logs one Found line per device, and start
    // waits until the count matches; an empty bus satisfies that at once.
    void start(const std::vector<std::string>& devices)
    {
        std::string json = "{\"devices\": [";
        for (std::size_t i = 0; i < devices.size(); ++i)
            json += (i ? "," : "") + devices[i];
        writeFile(dir / "bus.json", json + "]}");
        server = std::make_unique<ServerProcess>(ServerOptions{
            .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}, {"TLUSBD_SIM_CONTROL", control()}}});
        ASSERT_NE(server->port(), 0) << server->log();
        // Every device present at start is found before a client comes.
        ASSERT_TRUE(waitUntil([&] {
            const std::string log = server->log();
            std::size_t found = 0;
            for (std::size_t at = log.find("Found "); at != std::string::npos; at = log.find("Found ", at + 1))
                ++found;
            return found == devices.size();
        })) << server->log();
    }

    // simCommand plugs and unplugs devices through this socket while the server runs.
    std::string control() const { return dir / "bus.sock"; }

    // The client version goes into the hello, because whether hubs are listed depends on it.
    std::unique_ptr<ProtocolClient> connect(std::uint8_t major, std::uint8_t minor, std::uint8_t patch)
    {
        auto client = std::make_unique<ProtocolClient>("127.0.0.1", server->port());
        auto hello = ProtocolClient::hello("lister", "list-host", major, minor, patch);
        client->send(*hello);
        EXPECT_TRUE(client->receiveType(MSG_HELLO_REPLY));
        return client;
    }

    // The device information messages answering one list request (they
    // carry its tags, announcements do not), ended by the echo sent behind it.
    std::vector<std::unique_ptr<Message>> list(ProtocolClient& client)
    {
        // Distinctive tags and a device address on the request let the replies be checked for
        // echoing them.
        auto request = Message::create(MSG_LIST_DEVICES, 0);
        request->setTags(11, 22, 33);
        request->setDeviceAddress(44);
        client.send(*request);
        auto echo = Message::create(MSG_ECHO, 0);
        client.send(*echo);
        std::vector<std::unique_ptr<Message>> infos;
        // A receive that returns nothing also ends the loop, with whatever was gathered so far.
        while (auto message = client.receive()) {
            if (message->type() == MSG_ECHO_REPLY)
                break;
            // Only messages with the request's first tag are kept; announcements carry tag 0, as
            // the plug test shows.
            if (message->type() == MSG_DEVICE_INFO && message->tag1() == 11)
                infos.push_back(std::move(message));
        }
        return infos;
    }

    // A device's "Found" line comes just before it is listed: the list is
    // read until it holds all of them.
    std::vector<std::unique_ptr<Message>> listWhenAllListed(ProtocolClient& client, std::size_t count)
    {
        std::vector<std::unique_ptr<Message>> infos;
        // Lists again until at least count devices appear. On time-out the last list is returned
        // and the failure recorded.
        EXPECT_TRUE(waitUntil([&] {
            infos = list(client);
            return infos.size() >= count;
        })) << server->log();
        return infos;
    }

    TempDir dir;
    std::unique_ptr<ServerProcess> server;
};

layout::DeviceInfo infoOf(const Message& info)
{
    const auto decoded = layout::DeviceInfo::decode(info.payload());
    EXPECT_TRUE(decoded);
    // A payload that does not decode fails the test and gives a default DeviceInfo.
    return decoded.value_or(layout::DeviceInfo{});
}

std::uint32_t addressOf(const Message& info)
{
    return infoOf(info).address;
}

std::vector<std::uint8_t> bytesAt(const Message& info, std::size_t offset, std::size_t size)
{
    // Copies size bytes from offset; the caller keeps offset plus size within the payload.
    return {info.payload().begin() + static_cast<std::ptrdiff_t>(offset),
            info.payload().begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

TEST_F(Devices, AListAnswersOneMessagePerDeviceByteForByte)
{
    start({kHubJson, kLoopbackJson, kButtonBelowHubJson});
    auto client = connect(5, 5, 8);
    // A device is listed only after its Found line, so the test waits until all three are there.
    const auto infos = listWhenAllListed(*client, 3);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(addressOf(*infos[0]), kHub);
    EXPECT_EQ(addressOf(*infos[1]), kLoopback);
    EXPECT_EQ(addressOf(*infos[2]), kButtonBelowHub);
    for (const auto& info : infos) {
        // Every record is 539 bytes long, whatever the device.
        EXPECT_EQ(info->payloadLength(), 539u);
        EXPECT_EQ(info->tag1(), 11u);
        EXPECT_EQ(info->tag2(), 22u);
        EXPECT_EQ(info->tag3(), 33u);
        // The request's device address, 44, is echoed rather than replaced by the device's own.
        EXPECT_EQ(info->deviceAddress(), 44u);  // the request's own field
    }

    // The hub: its ports and its own Container ID (a USB 2.1 hub has one).
    const Message& hub = *infos[0];
    EXPECT_EQ(infoOf(hub).portCount, 4);
    const auto hubContainer = infoOf(hub).ownContainerId;
    // kHubJson gives no containerId, yet the listed hub carries a non-zero one.
    EXPECT_NE(hubContainer, (std::array<std::uint8_t, 16>{}));

    // The loopback board below it, every byte.
    std::vector<std::uint8_t> expected(539, 0);
    storeLE<std::uint16_t>(&expected[0], 0x1209);
    storeLE<std::uint16_t>(&expected[2], 0x7002);
    std::memcpy(&expected[4], "Tallisk Labs", 12);
    std::memcpy(&expected[68], "Loopback Board", 14);
    storeLE<std::uint32_t>(&expected[132], kLoopback);
    expected[136] = 1;                        // available
    expected[221] = 1;                        // one configuration
    expected[222] = 1;                        // one interface
    expected[223] = 0xff;                     // vendor-specific class
    std::memcpy(&expected[306], "LB-0001", 7);
    // The last fields describe the parent: the port on it, its location and, from 504, its
    // container ID.
    expected[499] = 1;                        // port 1 of the hub
    storeLE<std::uint32_t>(&expected[500], kHub);
    std::copy(hubContainer.begin(), hubContainer.end(), expected.begin() + 504);
    const Message& loopback = *infos[1];
    // Its own Container ID (bytes 521..536) is a hub's field only.
    EXPECT_EQ(bytesAt(loopback, 0, 539), expected);

    // A device without a manufacturer string is named by its vendor id.
    EXPECT_EQ(infoOf(*infos[2]).vendorName, "0x1209");
    EXPECT_EQ(infoOf(*infos[2]).serial, "");
}

TEST_F(Devices, HubsAreListedOnlyForClientsFrom558)
{
    start({kHubJson, kLoopbackJson});
    // Waiting once until both devices are listed lets each later list be compared at once.
    listWhenAllListed(*connect(5, 5, 8), 2);
    struct Case {
        std::uint8_t major, minor, patch;
        std::size_t listed;
    };
    // 5.5.8 and 6.0.0 see the hub and the board; 5.5.7, 5.4.9 and 0.0.0 see the board only.
    for (const Case& c : {Case{5, 5, 8, 2}, Case{6, 0, 0, 2}, Case{5, 5, 7, 1}, Case{5, 4, 9, 1}, Case{0, 0, 0, 1}}) {
        auto client = connect(c.major, c.minor, c.patch);
        const auto infos = list(*client);
        EXPECT_EQ(infos.size(), c.listed) << int(c.major) << "." << int(c.minor) << "." << int(c.patch);
    }
}

TEST_F(Devices, AnEmptyBusListsNothing)
{
    start({});
    auto client = connect(5, 5, 8);
    // start returns at once for an empty bus, and the list holds nothing.
    EXPECT_TRUE(list(*client).empty());
}

TEST_F(Devices, PlugUnplugAndReplugAreAnnounced)
{
    start({});
    auto client = connect(5, 5, 8);
    // The plug is announced unasked, as a device info message with tag 0 and state 1.
    ASSERT_EQ(simCommand(control(), "plug " + kButtonJson), "ok");
    auto arrived = client->receiveType(MSG_DEVICE_INFO);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(addressOf(*arrived), kButton);
    EXPECT_EQ(infoOf(*arrived).state, 1);
    EXPECT_EQ(arrived->tag1(), 0u);
    // The log line gives the speed, the ids, the vendor id in place of a manufacturer, and the
    // location in decimal.
    EXPECT_TRUE(server->waitForLog("Found Full speed device [1209:7003] \"0x1209, Report Button\" at address 337641472"));

    ASSERT_EQ(simCommand(control(), "unplug 0x14200000"), "ok");
    auto gone = client->receiveType(MSG_DEVICE_INFO);
    ASSERT_TRUE(gone);
    EXPECT_EQ(addressOf(*gone), kButton);
    // Removal is announced in state 0, and the device leaves the list.
    EXPECT_EQ(infoOf(*gone).state, 0);
    EXPECT_TRUE(server->waitForLog("Unmanaging device 337641472 [1209:7003]"));
    EXPECT_TRUE(list(*client).empty());

    // Replugging the same location is announced and listed like a first plug.
    ASSERT_EQ(simCommand(control(), "plug " + kButtonJson), "ok");
    auto back = client->receiveType(MSG_DEVICE_INFO);
    ASSERT_TRUE(back);
    EXPECT_EQ(infoOf(*back).state, 1);
    EXPECT_EQ(list(*client).size(), 1u);
}

TEST_F(Devices, UnpluggingAHubTakesItsChildren)
{
    start({kHubJson, kLoopbackJson});
    auto client = connect(5, 5, 8);
    // Only the hub is unplugged; the board below it goes too.
    ASSERT_EQ(simCommand(control(), "unplug 0x14100000"), "ok");
    // Each removal ends with the device's announcement in state 0.
    std::set<std::uint32_t> gone;
    while (gone.size() < 2) {
        auto info = client->receiveType(MSG_DEVICE_INFO);
        ASSERT_TRUE(info);
        // Announcements in any other state are skipped, and the loop ends once two distinct
        // addresses were seen in state 0.
        if (infoOf(*info).state == 0)
            gone.insert(addressOf(*info));
    }
    EXPECT_EQ(gone, (std::set<std::uint32_t>{kHub, kLoopback}));
    // 336658432 is kLoopback in decimal, the form the log lines use.
    EXPECT_TRUE(server->log().find("Unmanaging device 336658432 [1209:7002]") != std::string::npos);
    EXPECT_TRUE(list(*client).empty());
}

TEST_F(Devices, SimulatorsAndHostControllersAreNotManaged)
{
    start({});
    // Each product name is plugged and unplugged at the button's location before the next one.
    for (const char* product : {"Simulation Board", "My Simulation", "Tallisk USB Enhanced Host Controller"}) {
        std::string json = kButtonJson;
        json.replace(json.find("Report Button"), std::strlen("Report Button"), product);
        ASSERT_EQ(simCommand(control(), "plug " + json), "ok");
        ASSERT_EQ(simCommand(control(), "unplug 0x14200000"), "ok");
    }
    // The log line of a plug made after the three is awaited before the log is searched for them.
    ASSERT_EQ(simCommand(control(), "plug " + kButtonJson), "ok");
    EXPECT_TRUE(server->waitForLog("Report Button"));
    const std::string log = server->log();
    EXPECT_EQ(log.find("Simulation"), std::string::npos);
    EXPECT_EQ(log.find("Host Controller"), std::string::npos);
}

TEST_F(Devices, DeviceStringsCannotForgeLogLines)
{
    start({});
    std::string json = kButtonJson;
    // The raw string keeps the backslash, so the JSON value holds a real newline followed by text
    // shaped like a log line.
    json.replace(json.find("Report Button"), std::strlen("Report Button"), R"(Pad\nSun Dec 13 08:00:00 2026 LOG_ERR     forged)");
    ASSERT_EQ(simCommand(control(), "plug " + json), "ok");
    // The server logs the newline as \x0a, which keeps the forged text inside the device's own
    // line.
    EXPECT_TRUE(server->waitForLog("Pad\\x0aSun Dec 13 08:00:00 2026 LOG_ERR     forged\" at address"));
    // No log line begins with the forged timestamp.
    EXPECT_EQ(server->log().find("\nSun Dec 13 08:00:00 2026 LOG_ERR"), std::string::npos);
}

TEST_F(Devices, ShutdownUnmanagesEveryDevice)
{
    start({kHubJson, kLoopbackJson, kButtonBelowHubJson});
    // With no client connected, the stop still unmanages all three devices, each named by its
    // decimal location and ids.
    EXPECT_EQ(server->stop(), 0);
    const std::string log = server->log();
    for (const char* line : {"Unmanaging device 336592896 [1209:7001]", "Unmanaging device 336658432 [1209:7002]",
                             "Unmanaging device 336723968 [1209:7003]"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The first unmanage line comes before the shutdown marker.
    EXPECT_LT(log.find("Unmanaging device"), log.find(">>> Shutdown <<<"));
}

} // namespace
