// The real server over loopback TCP, spoken to with the protocol client.
#include "foundation/base58.h"
#include "foundation/byte_order.h"
#include "net/layout_admin.h"
#include "net/layout_hello.h"
#include "support/protocol_client.h"
#include "support/regex.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <fstream>
#include <unistd.h>

namespace {

// Fixture that skips every test here unless run as root, since ServerProcess needs the server
// headless.
class Network : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
    }
};

std::string hostName()
{
    // gethostname gets one byte less than the zeroed buffer, so the result stays NUL-terminated
    // even if the name is cut.
    char buffer[256] = {};
    gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

// The hello reply as it must be, byte for byte, built here independently.
std::vector<std::uint8_t> expectedHelloReply(const std::string& name, const std::string& host,
                                             const std::array<std::uint8_t, 16>& uuid, bool remoteAdmin,
                                             std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> relay,
                                             bool relayOn, bool relayDisabled)
{
    // Field offsets: 0 holds a fixed 8, 1 the name up to 127 bytes, 129 the test serial, 168 the
    // connection uuid, and 184 to 186 fixed bytes. 187 holds the remote admin flag, 188 the host
    // up to 255 bytes, and the relay block starts at 700.
    std::vector<std::uint8_t> p(724, 0);
    p[0] = 8;
    std::memcpy(&p[1], name.data(), std::min<std::size_t>(name.size(), 127));
    std::memcpy(&p[129], kTestSerial, std::strlen(kTestSerial));
    std::copy(uuid.begin(), uuid.end(), p.begin() + 168);
    p[184] = 4;
    p[185] = 7;
    p[186] = 7;
    p[187] = remoteAdmin;
    std::memcpy(&p[188], host.data(), std::min<std::size_t>(host.size(), 255));
    // In the relay block, 700 marks it present, 701 holds its on flag, 702 the 16 id bytes and 718
    // the 4 pin bytes. With no values it stays zero past 701, and when the relay is disabled it is
    // all zero.
    if (!relayDisabled) {
        p[700] = 1;
        p[701] = relayOn;
        if (relay) {
            std::copy(relay->first.begin(), relay->first.end(), p.begin() + 702);
            std::copy(relay->second.begin(), relay->second.end(), p.begin() + 718);
        }
    }
    return p;
}

// A decoding failure fails the test but returns an all-zero uuid, so the caller can go on.
std::array<std::uint8_t, 16> uuidOf(const Message& reply)
{
    const auto decoded = layout::HelloReply::decode(reply.payload());
    EXPECT_TRUE(decoded);
    return decoded ? decoded->connectionUuid : Uuid{};
}

TEST_F(Network, ListensLogsConnectionsAndStopsOnTerm)
{
    ServerProcess server;
    ASSERT_NE(server.port(), 0) << server.log();
    ProtocolClient client("127.0.0.1", server.port());
    // Each accepted connection is logged with its number, counting from 1 in accept order.
    EXPECT_TRUE(server.waitForLog("127.0.0.1 connected as connection 1 (Standard TCP)"));
    ProtocolClient second("127.0.0.1", server.port());
    EXPECT_TRUE(server.waitForLog("127.0.0.1 connected as connection 2 (Standard TCP)"));
    // A 0 exit code means a clean shutdown, which must also have removed both connections with the
    // shutdown reason.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.log().find("Connection 1 successfully removed (reason:server shutdown)"), std::string::npos);
    EXPECT_NE(server.log().find("Connection 2 successfully removed (reason:server shutdown)"), std::string::npos);
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(Network, ABusyPortFailsTheStartWith5)
{
    ServerProcess first;
    // waitForListening false lets the constructor return even though this server never reaches
    // listening.
    ServerProcess second({.settings = {{"TCPPort", std::to_string(first.port())}}, .waitForListening = false});
    ASSERT_TRUE(second.process().wait());
    // Exit code 5 marks a failed start; 98 is the Linux errno for an address already in use.
    EXPECT_EQ(second.process().exitCode(), 5);
    EXPECT_NE(second.log().find("Error 98 binding socket, Address already in use"), std::string::npos);
    EXPECT_NE(second.log().find("LOG_ERR     Error starting server"), std::string::npos);
    // The message on stderr names the log file in the second server's own home.
    EXPECT_NE(second.process().err().find("Error starting the Tallisk USB Server. Please see:\n\n" +
                                          second.home().path() + "/tlusbd_log.txt\n\nfor more infomation."),
              std::string::npos);
    EXPECT_NE(second.log().find(">>> Shutdown <<<"), std::string::npos);
}

TEST_F(Network, ABadBusFileKeepsTheServerFromStarting)
{
    TempDir dir;
    writeFile(dir / "bus.json", R"({"devices": [{"locationID": 1, "model": "toaster"}]})");
    // TLUSBD_SIM_BUS points the server at this bus file, which makes opening the USB host fail
    // with exit code 9 before anything listens.
    ServerProcess server({.env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}, .waitForListening = false});
    ASSERT_TRUE(server.process().wait());
    EXPECT_EQ(server.process().exitCode(), 9);
    EXPECT_NE(server.process().err().find("Failed to open the USB host: " + dir / "bus.json"), std::string::npos)
        << server.process().err();
    EXPECT_TRUE(server.process().err().ends_with("\n"));  // the shell's prompt starts on a line of its own
    EXPECT_EQ(server.log().find("Listening on"), std::string::npos);
}

TEST_F(Network, APortWithoutAnInterfaceCannotBeResolved)
{
    // Without -i, an empty interface leaves getaddrinfo with no host and no service, so the start
    // fails with 5.
    ServerProcess server({.settings = {{"NetworkInterface", ""}}, .waitForListening = false});
    ASSERT_TRUE(server.process().wait());
    EXPECT_EQ(server.process().exitCode(), 5);
    EXPECT_NE(server.log().find("calling getaddrinfo for (null):(null)"), std::string::npos);
}

std::uint16_t freePort()
{
    // Binding an IPv6 socket to port 0 makes the kernel pick a free port. The port is read back
    // with getsockname before the socket is closed and then handed to the server.
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin6_port);
}

TEST_F(Network, PreferringIpv6ListensDualStackOnEveryInterface)
{
    // Every interface of the test's own network namespace: loopback only.
    const std::uint16_t port = freePort();
    // -i with an empty interface makes the server listen dual-stack on all interfaces, so an IPv4
    // client still reaches it.
    ServerProcess server({.settings = {{"NetworkInterface", ""}, {"TCPPort", std::to_string(port)}}, .arguments = {"-i"}});
    EXPECT_NE(server.log().find("Listening on all network interfaces at TCP port " + std::to_string(port) +
                                " (IPv6 dual-stack)"),
              std::string::npos)
        << server.log();
    ProtocolClient client("127.0.0.1", port);
    EXPECT_TRUE(server.waitForLog("127.0.0.1 connected as connection 1 (Standard TCP)"));
}

TEST_F(Network, HelloRepliesWithTheServerDescription)
{
    // id is the base58 form of idBytes, so a RendaloId setting of id must come back in the reply
    // as those 16 bytes.
    const std::string id = base58Encode(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const std::vector<std::uint8_t> idBytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::vector<std::uint8_t> pinBytes{0, 0, 0x30, 0x39};
    const std::string longName(200, 'n');
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        std::string expectedName;
        std::string expectedHost;
        bool remoteAdmin;
        bool relayOn;
        bool relayDisabled;
        bool relayValues;
    };
    // $HOSTNAME$ becomes the configured Hostname when set, otherwise the machine's name. In the
    // configured-host case $SERIAL$ stays as written. Names longer than 127 characters are cut.
    const Case cases[] = {
        {"defaults", {}, "ZUV Uvi", hostName(), false, false, false, false},
        {"host name placeholder", {{"ServerName", "USB on $HOSTNAME$"}}, "USB on " + hostName(), hostName(), false, false, false, false},
        {"configured host", {{"ServerName", "$HOSTNAME$:$SERIAL$"}, {"Hostname", "box"}}, "box:$SERIAL$", "box", false, false, false, false},
        {"serial placeholder", {{"ServerName", "S-$SERIAL$"}}, std::string("S-") + kTestSerial, hostName(), false, false, false, false},
        {"long name", {{"ServerName", longName}}, longName.substr(0, 127), hostName(), false, false, false, false},
        {"remote admin and relay", {{"RemoteAdmin", "1"}, {"Rendalo", "1"}, {"RendaloId", id}, {"RendaloPin", "4fr"}},
         "ZUV Uvi", hostName(), true, true, false, true},
        {"relay disabled", {{"DisableRendalo", "1"}, {"Rendalo", "1"}, {"RendaloId", id}}, "ZUV Uvi", hostName(), false, false, true, false},
        {"invalid relay values", {{"RendaloId", "0OIl"}, {"RendaloPin", "zzzzzzzzzz"}}, "ZUV Uvi", hostName(), false, false, false, false},
    };
#if defined(__aarch64__)
    GTEST_SKIP() << "the default name differs on arm64";
#endif
    for (const Case& c : cases) {
        // Each case starts its own server, so its settings and generated relay values stay apart.
        ServerProcess server({.settings = c.settings});
        ProtocolClient client("127.0.0.1", server.port());
        auto hello = ProtocolClient::hello("me", "my-host");
        // The tags and the device address get distinct values, so the reply must copy each one
        // back.
        hello->setTags(0x1122334455667788ull, 0x99aabbccu, 0x0102030405060708ull);
        hello->setDeviceAddress(0xdeadbeef);
        client.send(*hello);
        auto reply = client.receiveType(MSG_HELLO_REPLY);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->payloadLength(), 724u);
        EXPECT_EQ(reply->tag1(), 0x1122334455667788ull);
        EXPECT_EQ(reply->tag2(), 0x99aabbccu);
        EXPECT_EQ(reply->tag3(), 0x0102030405060708ull);
        EXPECT_EQ(reply->deviceAddress(), 0xdeadbeefu);
        std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> relay;
        if (c.relayValues) {
            relay = std::make_pair(idBytes, pinBytes);
        } else if (!c.relayDisabled) {
            // Made at the start where missing or undecodable, and kept.
            EXPECT_EQ(server.stop(), 0);
            // The server is stopped first so config.ini holds the id and pin it generated at
            // start. These are decoded to 16 and 4 bytes, giving an empty vector if decoding
            // fails.
            const std::string config = readFile(server.home() / "config.ini");
            std::smatch id, pin;
            ASSERT_TRUE(std::regex_search(config, id, std::regex("RendaloId=([^\n]*)\n"))) << config;
            ASSERT_TRUE(std::regex_search(config, pin, std::regex("RendaloPin=([^\n]*)\n"))) << config;
            relay = std::make_pair(base58Decode(id[1].str(), 16).value_or(std::vector<std::uint8_t>{}),
                                   base58Decode(pin[1].str(), 4).value_or(std::vector<std::uint8_t>{}));
        }
        // The uuid is taken from the reply itself because it differs per connection. The check
        // after the comparison makes sure it is not all zero.
        const auto expected =
            expectedHelloReply(c.expectedName, c.expectedHost, uuidOf(*reply), c.remoteAdmin, relay, c.relayOn, c.relayDisabled);
        const auto payload = reply->payload();
        EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()), expected) << c.name;
        EXPECT_NE(uuidOf(*reply), (std::array<std::uint8_t, 16>{})) << c.name;
    }
}

TEST_F(Network, SmallRepliesCarryTheirTagsOrNone)
{
    ServerProcess server;
    ProtocolClient client("127.0.0.1", server.port());
    struct Case {
        std::uint8_t request;
        std::uint8_t reply;
        std::uint32_t payload;
        bool tags;
    };
    for (const Case& c : {Case{MSG_ECHO, MSG_ECHO_REPLY, 0, true}, Case{MSG_PROBE, MSG_PROBE_REPLY, 0, false},
                          Case{MSG_ZEROES_QUERY, MSG_ZEROES_QUERY_REPLY, 12, true}}) {
        // The 3 request payload bytes are ignored: the replies have 0 or 12 bytes, all zero.
        auto request = Message::create(c.request, 3);
        request->setTags(1, 2, 3);
        request->setDeviceAddress(4);
        client.send(*request);
        auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), c.reply);
        EXPECT_EQ(reply->payloadLength(), c.payload);
        for (std::uint8_t byte : reply->payload())
            EXPECT_EQ(byte, 0);
        // The probe reply carries no tags or device address, while the echo and zeroes-query
        // replies copy them.
        EXPECT_EQ(reply->tag1(), c.tags ? 1u : 0u);
        EXPECT_EQ(reply->tag2(), c.tags ? 2u : 0u);
        EXPECT_EQ(reply->tag3(), c.tags ? 3u : 0u);
        EXPECT_EQ(reply->deviceAddress(), c.tags ? 4u : 0u);
    }
}

TEST_F(Network, UnknownAndIgnoredTypesGetNoAnswer)
{
    ServerProcess server;
    ProtocolClient client("127.0.0.1", server.port());
    // Unknown types and the ignored no-op and keep-alive types each get 5 payload bytes. Replies
    // on one connection come in order, so the echo's reply arriving first shows that none of them
    // was answered.
    for (int type : {3, 38, 200, 255, int(MSG_NOP_68), int(MSG_NOP_83), int(MSG_NOP_84), int(MSG_KEEPALIVE)}) {
        auto message = Message::create(static_cast<std::uint8_t>(type), 5);
        client.send(*message);
    }
    auto echo = Message::create(MSG_ECHO, 0);
    echo->setTags(42, 0, 0);
    client.send(*echo);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), MSG_ECHO_REPLY);  // the first answer is the echo's
    EXPECT_EQ(reply->tag1(), 42u);
}

TEST_F(Network, LargeRepliesAreCompressedAndCompressedRequestsAccepted)
{
    ServerProcess server;
    ProtocolClient client("127.0.0.1", server.port());
    auto hello = ProtocolClient::hello("compressed", "host");
    // true sends the hello compressed. Under the default limit, the 33 + 724 = 757-byte reply must
    // come back compressed too.
    client.send(*hello, true);
    auto reply = client.receiveType(MSG_HELLO_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_GT(client.lastPrefix().compressedLength, 0u);
    EXPECT_LT(client.lastPrefix().compressedLength, 757u);
    EXPECT_EQ(client.lastPrefix().uncompressedLength, 757u);

    // CompressionLimit -1 turns compression off, so the reply's compressed length is 0.
    ServerProcess uncompressed({.settings = {{"CompressionLimit", "-1"}}});
    ProtocolClient other("127.0.0.1", uncompressed.port());
    ASSERT_TRUE(other.sayHello());
    EXPECT_EQ(other.lastPrefix().compressedLength, 0u);
}

TEST_F(Network, ForwardReachesTheConnectionNamedByItsIdentifier)
{
    ServerProcess server;
    ProtocolClient a("127.0.0.1", server.port());
    ProtocolClient b("127.0.0.1", server.port());
    const auto uuidA = uuidOf(*a.sayHello("a"));
    const auto uuidB = uuidOf(*b.sayHello("b"));

    // The forward's target is B's connection uuid, taken from its hello reply. B must receive
    // exactly the bytes A sent, tags included.
    auto forward = layout::Forward{uuidB}.encode(layout::asBytes("data"));
    forward->setTags(7, 8, 9);
    a.send(*forward);
    auto arrived = b.receiveType(MSG_FORWARD);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(std::ranges::equal(arrived->messageBytes(), forward->messageBytes()));

    // To itself, and to nobody.
    layout::putBytes(forward->payload(), layout::Forward::kTarget, uuidA);
    a.send(*forward);
    EXPECT_TRUE(a.receiveType(MSG_FORWARD));
    Uuid nobody;
    nobody.fill(0xee);
    // An all-0xee uuid matches no connection, and a 3-byte forward has no room for its 16-byte
    // target. Both are dropped without ending the server, as the clean stop shows.
    layout::putBytes(forward->payload(), layout::Forward::kTarget, nobody);
    a.send(*forward);
    auto shortForward = Message::create(MSG_FORWARD, 3);
    a.send(*shortForward);
    EXPECT_EQ(b.receiveType(MSG_FORWARD, 300ms), nullptr);
    EXPECT_EQ(a.receiveType(MSG_FORWARD, 300ms), nullptr);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Network, PingsKeepAlivesAndTheReceiveTimeOut)
{
    // PingInterval 1 and PingTimeout 3 shorten the cycle, so a silent client times out within the
    // 10 s wait.
    ServerProcess server({.settings = {{"PingInterval", "1"}, {"PingTimeout", "3"}}});
    ProtocolClient silent("127.0.0.1", server.port());
    ProtocolClient alive("127.0.0.1", server.port());
    ASSERT_TRUE(server.waitForLog("connected as connection 2"));

    // The silent client is removed once more than PingTimeout seconds pass
    // without a refresh; the other keeps itself alive meanwhile.
    auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    // Each poll also sends a keep-alive from the other client, which refreshes it while the silent
    // one ages out.
    const bool removed = waitUntil(
        [&] {
            alive.send(*keepAlive);
            return server.log().find("Connection 1 successfully removed (reason:timeout)") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(removed) << server.log();
    EXPECT_TRUE(silent.waitClosed());

    auto ping = alive.receiveType(MSG_PING);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->payloadLength(), 4u);
    EXPECT_EQ(ping->tag1(), 0u);
    // The ping's 4-byte payload is the server's time in seconds, little-endian, checked to be
    // within 5 s of the test's clock.
    const auto sent = loadLE<std::uint32_t>(ping->payload().data());
    EXPECT_LE(std::abs(static_cast<long>(sent) - static_cast<long>(time(nullptr))), 5);
    alive.send(*keepAlive);
    EXPECT_EQ(server.log().find("Connection 2 successfully removed"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.log().find("Connection 2 successfully removed (reason:server shutdown)"), std::string::npos);
}

// A request whose handler waits (here for an OnDeviceUnignore command three
// times as long as PingTimeout) must not stop the connection's reading: the
// client's keep-alives keep it, and what it asked meanwhile is answered, in
// order, once the command has ended.
TEST_F(Network, ARequestThatWaitsLetsTheConnectionReadOn)
{
    TempDir dir;
    const std::string ended = dir / "hook-ended";
    // The hook sleeps 9 s, three times PingTimeout, and then leaves a file behind. The file's
    // presence shows whether the echo was answered only after the hook ended.
    ServerProcess server({.settings = {{"PingInterval", "1"},
                                       {"PingTimeout", "3"},
                                       {"OnDeviceUnignore", "sleep 9; touch '" + ended + "'; exit 0"}}});
    ProtocolClient client("127.0.0.1", server.port());
    ASSERT_TRUE(client.sayHello());
    // The unignore request runs the hook, and the echo sent behind it must wait for it.
    client.send(*layout::TextRequest{"1209/7002"}.encode(MSG_UNIGNORE_DEVICE));
    auto echo = Message::create(MSG_ECHO, 4);
    echo->setTags(7, 7, 7);
    client.send(*echo);

    auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    std::unique_ptr<Message> reply;
    const auto removed = [&] { return server.log().find("successfully removed") != std::string::npos; };
    // Keep-alives go out every round so the connection is not timed out while the handler waits.
    // The loop ends on the echo reply or on a removal.
    waitUntil(
        [&] {
            client.send(*keepAlive);
            reply = client.receiveType(MSG_ECHO_REPLY, 300ms);
            return reply || removed();
        },
        60s);
    EXPECT_FALSE(removed()) << server.log();
    ASSERT_TRUE(reply) << server.log();
    EXPECT_TRUE(fileExists(ended));  // answered after the command, not beside it
    EXPECT_EQ(reply->tag1(), 7u);
    client.send(*echo);
    EXPECT_TRUE(client.receiveType(MSG_ECHO_REPLY));
}

TEST_F(Network, APingIntervalBelowOneSecondIsTakenAsOne)
{
    // An interval of 0 is raised to 1 s, so two pings need about 2 s, well over the 1.5 s checked.
    ServerProcess server({.settings = {{"PingInterval", "0"}, {"PingTimeout", "30"}}});
    ProtocolClient client("127.0.0.1", server.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.receiveType(MSG_PING));
    ASSERT_TRUE(client.receiveType(MSG_PING));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);  // not a flood
}

TEST_F(Network, AClientThatClosesIsReportedOnceAndRemovedByTheTimeOut)
{
    // The client closes at the end of this block; with PingTimeout 3, its removal then comes
    // through the timeout.
    ServerProcess server({.settings = {{"PingTimeout", "3"}}});
    {
        ProtocolClient client("127.0.0.1", server.port());
        ASSERT_TRUE(client.sayHello());
    }
    EXPECT_TRUE(server.waitForLog("Connection 1 successfully removed (reason:timeout)"));
    const std::string log = server.log();
    const std::regex disconnected("Connection 1 remotely disconnected gracefully");
    // Counting the matches checks that the graceful disconnect is logged exactly once while
    // removal waits for the timeout.
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), disconnected), std::sregex_iterator()), 1) << log;
}

TEST_F(Network, ABrokenFrameEndsOnlyItsOwnConnection)
{
    std::vector<std::uint8_t> mismatch(33);
    storeLE<std::uint32_t>(mismatch.data() + 29, 1000);  // claims a payload the frame does not carry
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        const char* logLine;
    };
    const Case cases[] = {
        {"too big", rawFrame(0, 52428801, {}), "Error received message is too big (comp=0, uncomp=52428801)"},
        {"too short", rawFrame(0, 20, std::vector<std::uint8_t>(20)), "Error received message is too short"},
        {"length mismatch", rawFrame(0, 33, mismatch), "does not match its header"},
        {"corrupt block", rawFrame(10, 100, std::vector<std::uint8_t>(10, 0xff)), "Error decompressing message"},
    };
    // PingTimeout 30 keeps the timeout from removing anyone during the test.
    ServerProcess server({.settings = {{"PingTimeout", "30"}}});
    ProtocolClient bystander("127.0.0.1", server.port());
    // Each broken frame goes out on its own connection. That connection must close with its log
    // line while the bystander keeps getting echo replies.
    for (const Case& c : cases) {
        ProtocolClient bad("127.0.0.1", server.port());
        bad.sendRaw(c.frame);
        EXPECT_TRUE(bad.waitClosed()) << c.name;
        EXPECT_TRUE(server.waitForLog(c.logLine)) << c.name;
        auto echo = Message::create(MSG_ECHO, 0);
        bystander.send(*echo);
        EXPECT_TRUE(bystander.receiveType(MSG_ECHO_REPLY)) << c.name;
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Network, APrefixAloneDoesNotMakeTheServerSetMemoryAside)
{
    ServerProcess server({.settings = {{"PingTimeout", "30"}}});
    ProtocolClient probe("127.0.0.1", server.port());
    auto echo = Message::create(MSG_ECHO, 0);
    probe.send(*echo);
    ASSERT_TRUE(probe.receiveType(MSG_ECHO_REPLY));
    // Resident memory is measured after the probe has been served, so the probe's own connection
    // is part of the baseline.
    const long before = server.process().residentKiB();

    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<ProtocolClient>("127.0.0.1", server.port()));
        // Each client sends only a prefix claiming 52428800 bytes, exactly 50 MiB and so not too
        // big, and never sends the body.
        clients.back()->sendRaw(rawFrame(0, 52428800, {}));
    }
    // Twenty connections' threads start slowly in a sanitizer build on a busy machine.
    ASSERT_TRUE(server.waitForLog("connected as connection 21", 60s));
    // The probe's echo shows the server still serves while twenty frames hang half-read.
    probe.send(*echo);
    ASSERT_TRUE(probe.receiveType(MSG_ECHO_REPLY, 30s));
    // 20 x 50 MiB would be 1 GiB; the threads of 20 connections cost far less,
    // also under a sanitizer.
    EXPECT_LT(server.process().residentKiB() - before, 500 * 1024);

    // A compressed block that could never decode to its claimed size.
    ProtocolClient bad("127.0.0.1", server.port());
    // Ten zero bytes claiming 50 MiB must be refused and the connection closed.
    bad.sendRaw(rawFrame(10, 52428800, std::vector<std::uint8_t>(10)));
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Network, DnsSdWithoutADaemonIsLoggedAndTheServerRunsOn)
{
    // UseAVAHI asks for DNS-SD registration. With no daemon the error is logged and the server
    // goes on answering.
    ServerProcess server({.settings = {{"UseAVAHI", "1"}}});
    EXPECT_TRUE(server.waitForLog("LOG_ERR     Registration returned an error"));
    ProtocolClient client("127.0.0.1", server.port());
    EXPECT_TRUE(client.sayHello());
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Network, TraceLinesFollowEachMessage)
{
    ServerProcess server({.settings = {{"TraceMsgs", "1"}}});
    ProtocolClient client("127.0.0.1", server.port());
    auto echo = Message::create(MSG_ECHO, 2);
    echo->setDeviceAddress(9);
    client.send(*echo);
    ASSERT_TRUE(client.receiveType(MSG_ECHO_REPLY));
    // The trace lines for the request and its reply both show the device address 9 set on the
    // request, along with the payload sizes 2 and 0.
    EXPECT_TRUE(server.waitForLog("LOG_DEBUG   rx:t=2,a=9,s=2"));
    EXPECT_TRUE(server.waitForLog("LOG_DEBUG   tx:t=17,a=9,s=0"));
}

} // namespace
