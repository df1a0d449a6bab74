// Binding through the real server on the simulated bus: bind results,
// unbind, kick, surprise removal, time-out and shutdown while bound, capture
// retries, hand-back to the system, and the hook commands that decide.
#include "foundation/byte_order.h"
#include "net/layout_devices.h"
#include "net/layout_hello.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/sim_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace {

// Location ids of the three simulated devices, matching the locationID fields of the JSON records
// below; kDrive is 338690048 in decimal, as the logs show it.
constexpr std::uint32_t kLoopback = 0x14100000;  // 336592896
constexpr std::uint32_t kHub = 0x14200000;
constexpr std::uint32_t kDrive = 0x14300000;

const std::string kLoopbackJson =
    R"({"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "manufacturer": "Tallisk Labs", "product": "Loopback Board", "serial": "LB-0001", "model": "loopback"})";
// A two-port hub; tests expect a bind of it to get no answer.
const std::string kHubJson =
    R"({"locationID": "0x14200000", "vendorId": "0x1209", "productId": "0x7001", "bcdDevice": "0x0100", "speed": "high", "product": "Hub", "model": "hub", "ports": 2})";
// The bsdName disk4 is what the capture is expected to unmount with diskutil.
const std::string kDriveJson =
    R"({"locationID": "0x14300000", "vendorId": "0x1209", "productId": "0x7005", "bcdDevice": "0x0100", "speed": "high", "product": "Pocket Drive", "serial": "PD-1", "model": "mass-storage", "bsdName": "disk4"})";

class Binding : public testing::Test {
protected:
    // Skips unless root; otherwise each of the three tools in bin becomes a script that appends
    // its own name and arguments as one line to tools.txt, and start puts bin first on the
    // server's PATH so these scripts run in place of the system's.
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
        std::filesystem::create_directories(bin.path());
        // Recording stand-ins for the system tools the device layer runs.
        for (const char* tool : {"diskutil", "launchctl", "ps"}) {
            writeFile(bin / tool, std::string("#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '") + (bin / "tools.txt") + "'\n");
            chmod((bin / tool).c_str(), 0755);
        }
    }

    // Each call writes the same three-device bus file and starts a new server with the given
    // settings, the bus file and a control socket in dir; it returns once the drive, listed last,
    // is logged, so all three devices are known.
    void start(std::map<std::string, std::string> settings = {})
    {
        writeFile(dir / "bus.json", "{\"devices\": [" + kLoopbackJson + "," + kHubJson + "," + kDriveJson + "]}");
        server = std::make_unique<ServerProcess>(ServerOptions{
            .settings = settings,
            .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"},
                    {"TLUSBD_SIM_CONTROL", dir / "bus.sock"},
                    {"PATH", bin.path() + ":/usr/bin:/bin"}}});
        // A port of 0 means the server did not come up; the failure shows its log.
        ASSERT_NE(server->port(), 0) << server->log();
        ASSERT_TRUE(server->waitForLog("at address 338690048")) << server->log();  // the drive, last
    }

    // Connects and says hello as id from host id-host; the host name is what a watcher later sees
    // for the holder of a device.
    std::unique_ptr<ProtocolClient> client(const std::string& id)
    {
        auto c = std::make_unique<ProtocolClient>("127.0.0.1", server->port());
        auto hello = ProtocolClient::hello(id, id + "-host");
        c->send(*hello);
        EXPECT_TRUE(c->receiveType(MSG_HELLO_REPLY));
        return c;
    }

    // A message of the type carrying the device address and the payload bytes; requests about no
    // device pass address 0.
    static void send(ProtocolClient& c, std::uint8_t type, std::uint32_t address, const std::string& payload = "")
    {
        auto message = Message::create(type, static_cast<std::uint32_t>(payload.size()));
        message->setDeviceAddress(address);
        std::memcpy(message->payload().data(), payload.data(), payload.size());
        c.send(*message);
    }

    // The next message (of the type, when given); meanwhile the client keeps
    // itself alive, as a real client does: binds run one at a time, and on a
    // slow run one can take longer than a test's short PingTimeout.
    static std::unique_ptr<Message> receiveAlive(ProtocolClient& c, std::chrono::milliseconds limit,
                                                 std::optional<std::uint8_t> type = {})
    {
        // Waits in turns of 500 ms: a message of another type is dropped without a keep-alive, and
        // only a silent turn sends one. Returns null once the limit passes.
        auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
        for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            auto message = c.receive(std::chrono::milliseconds(500));
            if (message && (!type || message->type() == *type))
                return message;
            if (!message)
                c.send(*keepAlive);
        }
        return nullptr;
    }

    // The bind result of a bind request, or null when none comes. The bind
    // is answered from the DeviceManager thread, usually after the echo sent
    // behind it; after the echo it is waited for up to the limit, which a
    // test of a bind that gets no answer shortens to a moment.
    static std::unique_ptr<Message> bind(ProtocolClient& c, std::uint32_t address,
                                         std::chrono::milliseconds afterEcho = std::chrono::seconds(30))
    {
        // The echo sent behind the bind marks how far the server has read; messages other than the
        // bind result and the echo reply are dropped on the way.
        c.send(*layout::encodeBindDevice(address));
        send(c, MSG_ECHO, 0);
        std::unique_ptr<Message> result;
        while (auto message = receiveAlive(c, std::chrono::seconds(10))) {
            if (message->type() == MSG_BIND_RESULT)
                result = std::move(message);
            else if (message->type() == MSG_ECHO_REPLY)
                break;
        }
        // Reached when the echo reply came first or 10 s passed in silence; the result is then
        // awaited for afterEcho.
        if (!result)
            result = receiveAlive(c, afterEcho, MSG_BIND_RESULT);
        return result;
    }

    // The result code of a bind result; 0, which no bind answers, with a
    // failure when no result came.
    static std::int32_t resultOf(const std::unique_ptr<Message>& result)
    {
        if (!result) {
            ADD_FAILURE() << "no bind result";
            return 0;
        }
        const auto decoded = layout::BindResult::decode(result->payload());
        EXPECT_TRUE(decoded);
        return decoded ? decoded->result : 0;
    }

    // The reason of the next unbound message, or 0 when none comes in 10 s, it cannot be decoded
    // or it is about another device; the tests expect 1 for an owner's unbind or an unplug and 2
    // for a kick.
    static std::uint32_t unboundReason(ProtocolClient& c, std::uint32_t address)
    {
        auto unbound = c.receiveType(MSG_DEVICE_UNBOUND, std::chrono::seconds(10));
        const auto decoded = unbound ? layout::DeviceUnbound::decode(unbound->payload()) : std::nullopt;
        if (!decoded || unbound->deviceAddress() != address)
            return 0;
        return decoded->reason;
    }

    // The device information, or an empty record when the message is not one.
    static layout::DeviceInfo infoOf(const Message& info)
    {
        const auto decoded = layout::DeviceInfo::decode(info.payload());
        EXPECT_TRUE(decoded);
        return decoded.value_or(layout::DeviceInfo{});
    }

    // The hook commands of the tests append their output to hooks.txt in dir.
    std::string hookLog() { return readFile(dir / "hooks.txt"); }

    // Waits until a handed-back device has left the bus and is back in
    // service, as the client sees it: announced gone, then available.
    static bool waitForReturn(ProtocolClient& c, std::uint32_t address)
    {
        // First waits for state 0, then for state 1; reports about the device in other states are
        // passed over, and 10 s without news about it gives false.
        for (std::uint8_t wanted : {0, 1}) {
            for (;;) {
                const auto info = nextInfoAbout(c, address);
                if (!info)
                    return false;
                if (info->state == wanted)
                    break;
            }
        }
        return true;
    }

    // The next device information about the device; announcements of the
    // others, such as the last arrivals of the start, are passed over.
    static std::optional<layout::DeviceInfo> nextInfoAbout(ProtocolClient& c, std::uint32_t address)
    {
        while (auto info = c.receiveType(MSG_DEVICE_INFO, std::chrono::seconds(10))) {
            const auto decoded = infoOf(*info);
            if (decoded.address == address)
                return decoded;
        }
        return std::nullopt;
    }

    TempDir dir;
    TempDir bin;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Binding, ABindIsAnsweredWithTheDeviceAndServerDetails)
{
    start();
    auto owner = client("owner");
    auto result = bind(*owner, kLoopback);
    ASSERT_TRUE(result) << server->log();
    // The bind answer's fields: result 1 for success, the device descriptor block led by its
    // length byte with vendor 0x1209 and product 0x7002 at offsets 8 and 10, and the names and
    // serials from the bus record and the server.
    EXPECT_EQ(result->payloadLength(), 65878u);
    EXPECT_EQ(result->deviceAddress(), kLoopback);
    EXPECT_EQ(result->tag1(), 0u);
    const auto decoded = layout::BindResult::decode(result->payload());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->result, 1);
    EXPECT_EQ(decoded->speed, 2);  // high speed
    const auto& descriptors = decoded->descriptors;
    EXPECT_EQ(descriptors[0], 18);  // the device descriptor leads the block
    EXPECT_EQ(loadLE<std::uint16_t>(descriptors.data() + 8), 0x1209);
    EXPECT_EQ(loadLE<std::uint16_t>(descriptors.data() + 10), 0x7002);
    EXPECT_EQ(decoded->productName, "Loopback Board");
    EXPECT_EQ(decoded->deviceSerial, "LB-0001");
    EXPECT_EQ(decoded->serverSerial, kTestSerial);
    EXPECT_TRUE(server->waitForLog("Device 336592896 [1209:7002] BOUND to connection 1"));

    // A second bind of the bound device, an unknown address and a hub get
    // no answer at all.
    auto other = client("other");
    // Those binds get no answer, so waiting the full 30 s after the echo would only slow the test.
    constexpr auto kMoment = std::chrono::milliseconds(1500);
    EXPECT_EQ(bind(*other, kLoopback, kMoment), nullptr);
    EXPECT_EQ(bind(*other, 0x12345678, kMoment), nullptr);
    EXPECT_EQ(bind(*other, kHub, kMoment), nullptr);
}

TEST_F(Binding, TheOwnersUnbindHandsTheDeviceBackToTheSystem)
{
    start();
    auto owner = client("owner");
    // An owner's unbind is answered with reason 1 and logged as UNBOUND.
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    owner->send(*layout::encodeUnbindDevice(kLoopback));
    EXPECT_EQ(unboundReason(*owner, kLoopback), 1u);
    EXPECT_TRUE(server->waitForLog("Device 336592896 [1209:7002] UNBOUND from connection 1"));
    // Handed back: it leaves the bus and comes back.
    // It leaves the bus, comes back, and can be bound again.
    ASSERT_TRUE(waitForReturn(*owner, kLoopback));
    EXPECT_TRUE(server->waitForLog("Unmanaging device 336592896 [1209:7002]"));
    auto again = bind(*owner, kLoopback);
    ASSERT_TRUE(again);
    EXPECT_EQ(resultOf(again), 1);
}

// With AutoAttachToKernel 0 the device is released to the owner's unbind but is never unmanaged,
// so it does not go back to the system.
TEST_F(Binding, WithoutAutoAttachTheDeviceStaysOffTheSystem)
{
    start({{"AutoAttachToKernel", "0"}});
    auto owner = client("owner");
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    owner->send(*layout::encodeUnbindDevice(kLoopback));
    EXPECT_EQ(unboundReason(*owner, kLoopback), 1u);
    // The echo reply shows that the server has read the unbind before the log is searched for the
    // absent line.
    send(*owner, MSG_ECHO, 0);
    ASSERT_TRUE(owner->receiveType(MSG_ECHO_REPLY));
    EXPECT_EQ(server->log().find("Unmanaging device 336592896"), std::string::npos);
}

// An unbind from a client other than the owner takes the device away: the owner gets reason 2 and
// the kicker gets no unbound message in 500 ms.
TEST_F(Binding, AnotherClientsUnbindIsAKick)
{
    start();
    auto owner = client("owner");
    auto kicker = client("kicker");
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    kicker->send(*layout::encodeUnbindDevice(kLoopback));
    EXPECT_EQ(unboundReason(*owner, kLoopback), 2u);
    EXPECT_EQ(kicker->receiveType(MSG_DEVICE_UNBOUND, std::chrono::milliseconds(500)), nullptr);
}

TEST_F(Binding, AKickRefusedWithExitCode2SendsANotice)
{
    // The OnDeviceKick command exits with 2, which refuses the kick: the kicker gets the notice
    // and the owner keeps the device.
    start({{"OnDeviceKick", "exit 2"}});
    auto owner = client("owner");
    auto kicker = client("kicker");
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    kicker->send(*layout::encodeUnbindDevice(kLoopback));
    auto notice = kicker->receiveType(MSG_NOTICE);
    ASSERT_TRUE(notice);
    const auto decoded = layout::Notice::decode(notice->payload());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code, "INSUFFICIENT_PERMISSIONS_MSG");
    EXPECT_EQ(owner->receiveType(MSG_DEVICE_UNBOUND, std::chrono::milliseconds(500)), nullptr);
}

TEST_F(Binding, UnpluggingABoundDeviceIsASurpriseUnbind)
{
    start();
    auto owner = client("owner");
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    // Unplugging over the control socket gives the owner reason 1, as an unbind does, but the log
    // calls it a surprise unbind.
    ASSERT_EQ(simCommand(dir / "bus.sock", "unplug 0x14100000"), "ok");
    EXPECT_EQ(unboundReason(*owner, kLoopback), 1u);
    EXPECT_TRUE(server->waitForLog("Device 336592896 [1209:7002] SURPRISE UNBOUND from connection 1"));
    EXPECT_TRUE(server->waitForLog("Unmanaging device 336592896 [1209:7002]"));
}

TEST_F(Binding, TimeOutAndShutdownUnbindFirst)
{
    // With PingTimeout 2, the client that is destroyed while bound is removed for timeout about 2
    // s later.
    start({{"PingTimeout", "2"}});
    {
        auto silent = client("silent");
        ASSERT_EQ(resultOf(bind(*silent, kLoopback)), 1);
    }
    EXPECT_TRUE(server->waitForLog("Connection 1 successfully removed (reason:timeout)"));
    std::string log = server->log();
    // find gives npos when a line is missing, and npos is never less than a position, so this
    // fails unless the unbind is logged before the removal.
    EXPECT_LT(log.find("UNBOUND from connection 1"), log.find("Connection 1 successfully removed"));

    // The silent client's device was handed back: it leaves the bus and comes
    // back. Its old record, still listed as available until the server hears
    // of the departure, takes no bind; so once the old record is being
    // removed, bind the device when it is listed as available again.
    ASSERT_TRUE(server->waitForLog("Unmanaging device 336592896 [1209:7002]")) << server->log();
    auto owner = client("owner");
    // True when a device list, closed by an echo reply, shows the loopback board with state 1;
    // waitUntil asks again until it does.
    auto available = [&] {
        send(*owner, MSG_LIST_DEVICES, 0);
        send(*owner, MSG_ECHO, 0);
        bool listed = false;
        while (auto message = owner->receive()) {
            if (message->type() == MSG_ECHO_REPLY)
                break;
            if (message->type() == MSG_DEVICE_INFO && infoOf(*message).state == 1 &&
                infoOf(*message).address == kLoopback)
                listed = true;
        }
        return listed;
    };
    ASSERT_TRUE(waitUntil(available));
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    // A clean stop exits with 0, and the last unbind must come before the shutdown removes the
    // connection.
    EXPECT_EQ(server->stop(), 0);
    log = server->log();
    EXPECT_LT(log.rfind("UNBOUND from connection"), log.find("successfully removed (reason:server shutdown)"));
}

TEST_F(Binding, ABusyDeviceIsTriedOnceMoreAfterASecond)
{
    start();
    auto owner = client("owner");
    // A short busy spell on the loopback board clears by the one retry, and the bind succeeds.
    ASSERT_EQ(simCommand(dir / "bus.sock", "busy 0x14100000 300"), "ok");
    auto result = bind(*owner, kLoopback);
    ASSERT_TRUE(result);
    EXPECT_EQ(resultOf(result), 1);
    EXPECT_TRUE(server->waitForLog("Device busy cannot be seized, trying again in 1 sec"));

    auto second = client("second");
    // The drive stays busy through the retry, so the bind fails with -1 and the log shows the open
    // error and BIND_ERROR.
    ASSERT_EQ(simCommand(dir / "bus.sock", "busy 0x14300000 5000"), "ok");
    result = bind(*second, kDrive);
    ASSERT_TRUE(result);
    EXPECT_EQ(resultOf(result), -1);
    EXPECT_TRUE(server->waitForLog("captureDeviceNow: USBDeviceOpenSeize"));
    EXPECT_TRUE(server->waitForLog("Error binding device 338690048 [1209:7005] to connection "));
    EXPECT_TRUE(server->waitForLog(", BIND_ERROR"));
}

TEST_F(Binding, AMassStorageDiskIsUnmountedBeforeTheCapture)
{
    start();
    auto owner = client("owner");
    ASSERT_EQ(resultOf(bind(*owner, kDrive)), 1);
    // The drive's bsdName disk4 gives the unmount of /dev/disk4 before the capture.
    EXPECT_NE(readFile(bin / "tools.txt").find("diskutil unmountDisk /dev/disk4\n"), std::string::npos);
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    // Once, not for the loopback board (the start's "ps aux" is there too).
    const std::string tools = readFile(bin / "tools.txt");
    // The line was found above, so equal first and last positions mean diskutil ran exactly once.
    EXPECT_EQ(tools.find("diskutil"), tools.rfind("diskutil")) << tools;
}

TEST_F(Binding, ClientAuthorizationDecidesByItsExitCode)
{
    struct Case {
        int exitCode;
        std::int32_t result;
        const char* logText;
    };
    // Each exit code of the ClientAuthorization command with the bind result and the log text it
    // must give; exit 1 lets the bind through, and an unknown code such as 5 fails with -1.
    const Case cases[] = {
        {1, 1, "BOUND to connection"},
        {0, -4, "BIND_UNAUTHORIZED"},
        {2, -7, "BIND_PASSWORD_REQUIRED"},
        {3, -8, "BIND UNKNOWN ERROR"},
        {5, -1, "Unknown return value 5 from clientAuthorization"},
    };
    for (const Case& c : cases) {
        start({{"ClientAuthorization", "exit " + std::to_string(c.exitCode)}});
        auto owner = client("owner");
        auto result = bind(*owner, kLoopback);
        ASSERT_TRUE(result) << c.exitCode;
        EXPECT_EQ(resultOf(result), c.result) << c.exitCode;
        EXPECT_TRUE(server->waitForLog(c.logText)) << c.exitCode << server->log();
        // Ends this server before the next case starts one with its own setting.
        server.reset();
    }
}

TEST_F(Binding, APasswordOver32CharactersCarriesTheClientId)
{
    start({{"ClientAuthorization", "printf '%s|%s\\n' $PASSWORD$ $CLIENT_ID$ >> '" + dir / "hooks.txt" + "'; exit 1"}});
    auto owner = client("owner");
    // A 40-character password: the hook must see the first 32 characters as $PASSWORD$ and the
    // remaining "lab-1234" as $CLIENT_ID$, not the hello's "owner".
    const std::string password = std::string(32, 'p') + "lab-1234";
    owner->send(*layout::DevicePassword{password}.encode(kLoopback));
    auto reply = owner->receiveType(MSG_SET_DEVICE_PASSWORD_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->deviceAddress(), kLoopback);
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    EXPECT_EQ(hookLog(), std::string(32, 'p') + "|lab-1234\n");
    EXPECT_EQ(server->log().find(std::string(32, 'p')), std::string::npos);  // never logged
}

TEST_F(Binding, ClientValuesNeverChangeWhatAHookDoes)
{
    start({{"onBind", "printf '%s\\n' $CLIENT_ID$ >> '" + dir / "hooks.txt" + "'"}});
    // Client ids made of shell syntax; the hook must print each one as it stands and no file named
    // pwned may appear in the server's home or the test's working directory.
    const std::vector<std::string> ids = {"$(touch pwned)", ";touch pwned", "`touch pwned`"};
    for (const std::string& id : ids) {
        auto c = client(id);
        auto result = bind(*c, kLoopback);
        ASSERT_TRUE(result) << id;
        // Each round unbinds and waits for the device to return, so the next client can bind it.
        c->send(*layout::encodeUnbindDevice(kLoopback));
        ASSERT_NE(unboundReason(*c, kLoopback), 0u);
        ASSERT_TRUE(waitForReturn(*c, kLoopback));
    }
    EXPECT_EQ(hookLog(), "$(touch pwned)\n;touch pwned\n`touch pwned`\n");
    EXPECT_FALSE(fileExists(server->home() / "pwned"));
    EXPECT_FALSE(fileExists("pwned"));
}

TEST_F(Binding, OnPassToKernelDecidesTheHandBack)
{
    // With an onPassToKernel command of "true" the device is not unmanaged after the unbind.
    start({{"onPassToKernel", "true"}});
    auto owner = client("owner");
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    owner->send(*layout::encodeUnbindDevice(kLoopback));
    ASSERT_EQ(unboundReason(*owner, kLoopback), 1u);
    EXPECT_EQ(server->log().find("Unmanaging device 336592896"), std::string::npos);
    server.reset();

    // The only difference is the trailing "#continue", which a shell ignores as a comment; with it
    // the device is unmanaged after the unbind.
    start({{"onPassToKernel", "true #continue"}});
    owner = client("owner");
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    owner->send(*layout::encodeUnbindDevice(kLoopback));
    ASSERT_EQ(unboundReason(*owner, kLoopback), 1u);
    EXPECT_TRUE(server->waitForLog("Unmanaging device 336592896"));
}

TEST_F(Binding, EveryClientIsToldWhoHoldsTheDevice)
{
    start();
    auto owner = client("owner");
    auto watcher = client("watcher");
    // The watcher is told of the bind with state 3 and the owner's id, host name, loopback address
    // and a non-zero UUID; after the unbind it sees state 1 and no client id.
    ASSERT_EQ(resultOf(bind(*owner, kLoopback)), 1);
    const auto held = nextInfoAbout(*watcher, kLoopback);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, 3);
    EXPECT_EQ(held->clientId, "owner");
    EXPECT_EQ(held->clientHostName, "owner-host");
    EXPECT_EQ(held->clientIPv4, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_NE(held->clientUuid, Uuid{});

    owner->send(*layout::encodeUnbindDevice(kLoopback));
    const auto free = nextInfoAbout(*watcher, kLoopback);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->state, 1);
    EXPECT_EQ(free->clientId, "");
}

TEST_F(Binding, ClientConnectAndDisconnectHooksRun)
{
    // The disconnect is expected as timeout for connection 1, with the id the client said hello
    // with.
    start({{"PingTimeout", "2"},
           {"onClientConnect", "echo connect $CONNECTION_ID$ $CLIENT_IP$ >> '" + dir / "hooks.txt" + "'"},
           {"onClientDisconnect", "echo disconnect $CONNECTION_ID$ $REASON$ $CLIENT_ID$ >> '" + dir / "hooks.txt" + "'"}});
    {
        auto c = client("leaver");
    }
    EXPECT_TRUE(waitUntil([&] { return hookLog().find("disconnect") != std::string::npos; }));
    EXPECT_EQ(hookLog(), "connect 1 127.0.0.1\ndisconnect 1 timeout leaver\n");
}

} // namespace
