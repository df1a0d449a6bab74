// Relayed clients against the real server: the stand-in relay introduces
// them, they punch and pair in each order the pairing allows, and speak the
// whole protocol over the link, plain and inside TLS, whole frames and
// records or each header apart from its body, beside TCP clients; hostile
// ones flood it, or take the place of a peer that has gone.
#include "loopback_addresses.h"
#include "net/connection_budget.h"
#include "net/layout_devices.h"
#include "net/layout_hello.h"
#include "net/layout_transfers.h"
#include "relayed_client.h"
#include "stand_in_relay.h"
#include "support/protocol_client.h"
#include "support/regex.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <enet/enet.h>
#include <functional>
#include <map>

using namespace std::chrono_literals;
using namespace layout::relay;

namespace {

constexpr std::uint32_t kLoopback = 0x14100000;
const std::string kLoopbackJson =
    R"({"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "serial": "LB-0001", "model": "loopback"})";

std::unique_ptr<Message> bulk(std::uint8_t endpoint, std::uint32_t length, const std::vector<std::uint8_t>& out)
{
    auto message = layout::BulkTransferRequest{endpoint, length, out}.encode(MSG_BULK_TRANSFER, 0);
    message->setDeviceAddress(kLoopback);
    return message;
}

class RelayLinkE2e : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
        ASSERT_TRUE(addLoopbackAddress("127.0.0.2", 1));
        writeFile(dir / "bus.json", "{\"devices\": [" + kLoopbackJson + "]}");
    }
    std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> more = {})
    {
        std::map<std::string, std::string> settings = {
            {"Rendalo", "1"}, {"RendaloHostname", "127.0.0.1"}, {"RendaloPort", std::to_string(relay.port())}};
        for (auto& [key, value] : more)
            settings[key] = value;
        // An earlier server's registrations count for nothing.
        const std::size_t before = relay.count(kRegister);
        auto server = std::make_unique<ServerProcess>(
            ServerOptions{.settings = settings, .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
        registrations = before;
        return server;
    }
    // Waits for a registration beyond those counted so far.
    bool registeredAgain()
    {
        const bool again = relay.waitForCount(kRegister, registrations + 1, 30s);
        registrations = relay.count(kRegister);
        return again && relay.registeredServer().has_value();
    }

    void expectHeldWithinATcpClientsBound(
        RelayedPeer::Sequence sequence,
        const std::function<std::vector<std::uint8_t>(ProtocolClient&, const Message&)>& frameFor);

    StandInRelay relay;
    TempDir dir;
    std::size_t registrations = 0;
};

// Hello, list, bind, then bulk transfers both ways, small and large, plain
// and compressed.
void speakTheProtocol(ProtocolClient& client, ServerProcess& server)
{
    ASSERT_TRUE(client.sayHello()) << server.log();
    client.send(*Message::create(MSG_LIST_DEVICES, 0));
    EXPECT_TRUE(client.receiveType(MSG_DEVICE_INFO));
    // The device the last client gave back is found again first.
    ASSERT_TRUE(waitUntil([&] { return client.bindAndConfigure(kLoopback, 2s); }, 20s)) << server.log();
    for (const std::size_t size : {std::size_t{64}, std::size_t{70'000}, std::size_t{1u << 20}}) {
        for (const bool compress : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, compressed " << compress);
            const auto data = randomBytes(size, static_cast<unsigned>(size));
            client.send(*bulk(0x01, static_cast<std::uint32_t>(size), data), compress);
            ASSERT_TRUE(client.receiveType(MSG_BULK_TRANSFER_REPLY, 30s)) << server.log();
            client.send(*bulk(0x81, static_cast<std::uint32_t>(size), {}), compress);
            const auto read = client.receiveType(MSG_BULK_TRANSFER_REPLY, 30s);
            ASSERT_TRUE(read) << server.log();
            const auto reply = layout::BulkTransferReply::decode(read->payload());
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->status, static_cast<std::int32_t>(size));
            EXPECT_TRUE(std::equal(data.begin(), data.end(), reply->data.begin()));
        }
    }
    // Large messages that compress well, both ways: the server compresses
    // its reply as well.
    const std::vector<std::uint8_t> zeros(1u << 20, 0);
    client.send(*bulk(0x01, static_cast<std::uint32_t>(zeros.size()), zeros), true);
    EXPECT_TRUE(client.receiveType(MSG_BULK_TRANSFER_REPLY, 30s)) << server.log();
    client.send(*bulk(0x81, static_cast<std::uint32_t>(zeros.size()), {}));
    const auto read = client.receiveType(MSG_BULK_TRANSFER_REPLY, 30s);
    ASSERT_TRUE(read) << server.log();
    EXPECT_NE(client.lastPrefix().compressedLength, 0u);
    const auto reply = layout::BulkTransferReply::decode(read->payload());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), reply->data.begin(), reply->data.end()));
    // A link never says goodbye: the device goes back before the next client.
    client.send(*layout::encodeUnbindDevice(kLoopback));
    EXPECT_TRUE(client.receiveType(MSG_DEVICE_UNBOUND, 10s)) << server.log();
}

// How many relayed connections the log shows.
std::size_t relayedConnections(const ServerProcess& server)
{
    const std::string log = server.log();
    const std::regex line("127\\.0\\.0\\.1 connected as connection [0-9]+ \\(Rendalo\\)");
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

TEST_F(RelayLinkE2e, RelayedClientsPairInEachOrderAndSpeakTheWholeProtocol)
{
    auto server = start();
    ASSERT_TRUE(registeredAgain()) << server->log();
    struct Case {
        RelayedPeer::Sequence sequence;
        PairedPeer::Role clientRole;
        const char* serverMode;
    };
    const Case cases[] = {
        {RelayedPeer::Sequence::PunchFirst, PairedPeer::kOpens, "(Client Mode)"},
        {RelayedPeer::Sequence::ReplyOnly, PairedPeer::kWaits, "(Server Mode)"},
        {RelayedPeer::Sequence::Crossed, PairedPeer::kWaits, "(Server Mode)"},
    };
    unsigned connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sequence " << static_cast<int>(c.sequence));
        RelayedPeer peer;
        const auto paired = peer.pair(relay, c.sequence);
        ASSERT_TRUE(paired) << server->log();
        EXPECT_EQ(paired->role, c.clientRole);
        EXPECT_EQ(paired->serial.empty(), false);
        auto link = peer.openLink(*paired);
        ASSERT_TRUE(link) << server->log();
        ProtocolClient client(linkStream(std::move(link)));
        ++connection;
        EXPECT_TRUE(waitUntil([&] { return relayedConnections(*server) == connection; }, 10s)) << server->log();
        speakTheProtocol(client, *server);
        // The server registers afresh once the link is handed over.
        ASSERT_TRUE(registeredAgain()) << server->log();
    }
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(RelayLinkE2e, NoConnectWithinTheWaitIsLoggedAndRegistrationGoesOn)
{
    auto server = start();
    ASSERT_TRUE(registeredAgain()) << server->log();
    for (const auto sequence : {RelayedPeer::Sequence::PunchFirst, RelayedPeer::Sequence::ReplyOnly}) {
        RelayedPeer peer;
        ASSERT_TRUE(peer.pair(relay, sequence)) << server->log();
        // The paired socket stays silent: no link.
        ASSERT_TRUE(registeredAgain()) << server->log();
    }
    EXPECT_TRUE(server->waitForLog("(Client Mode) Connection to Rendalo peer ", 20s)) << server->log();
    EXPECT_TRUE(server->waitForLog("(Server Mode) Connection to Rendalo peer ", 20s)) << server->log();
    EXPECT_EQ(server->log().find(" (Rendalo)"), std::string::npos) << server->log();
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(RelayLinkE2e, WithACertificateTheLinkCarriesTlsAndAMissingRequiredCertificateFailsThatLinkOnly)
{
    const TestCertificates& certs = testCertificates();
    const TestCertificates::Client none;
    struct Case {
        const char* what;
        const TestCertificates::Client* client;
        bool accepted;
        std::string described;
    };
    const std::map<std::string, std::vector<Case>> byMode = {
        {"0",
         {{"optional, none", &none, true, "(Rendalo SSL with no Client Certificate)"},
          {"optional, good", &certs.goodClient, true, "(Rendalo SSL with Client Certificate:"},
          {"optional, stranger", &certs.strangerClient, false, ""}}},
        {"1",
         {{"required, none", &none, false, ""},
          {"required, good", &certs.goodClient, true, "(Rendalo SSL with Client Certificate:"}}},
    };
    for (const auto& [mode, cases] : byMode) {
        auto server = start({{"SSLCert", certs.serverFile},
                             {"SSLPort", "0"},
                             {"SSLCAFile", certs.caFile},
                             {"SSLCRLFile", certs.crlFile},
                             {"SSLUseClientCerts", mode}});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(registeredAgain()) << server->log();
            const std::size_t logged = server->log().size();
            bool served = false;
            try {
                auto client = connectRelayed(relay, RelayedPeer::Sequence::PunchFirst, "127.0.0.1",
                                             TlsClientOptions{c.client->certificate, c.client->key});
                served = client->sayHello() != nullptr;
                if (served && c.client == &certs.goodClient)
                    speakTheProtocol(*client, *server);
            } catch (const std::exception&) {
            }
            EXPECT_EQ(served, c.accepted) << server->log();
            if (c.accepted) {
                const std::string line = server->log().substr(logged);
                EXPECT_NE(line.find("127.0.0.1 connected as connection"), std::string::npos) << line;
                EXPECT_NE(line.find(c.described), std::string::npos) << line;
            } else {
                EXPECT_TRUE(server->waitForLog("during SSL handshake")) << server->log();
            }
        }
        EXPECT_EQ(server->stop(), 0);
    }
}

TEST_F(RelayLinkE2e, ALinkThatNeverStartsItsHandshakeIsRefusedInTimeAndHoldsUpNoStop)
{
    const TestCertificates& certs = testCertificates();
    for (const bool waitItOut : {true, false}) {
        SCOPED_TRACE(waitItOut ? "the deadline" : "a stop");
        auto server = start({{"SSLCert", certs.serverFile}, {"SSLPort", "0"}});
        ASSERT_TRUE(registeredAgain()) << server->log();
        RelayedPeer peer;
        const auto paired = peer.pair(relay, RelayedPeer::Sequence::PunchFirst);
        ASSERT_TRUE(paired) << server->log();
        auto silent = peer.openLink(*paired);  // linked, and never a byte of TLS
        ASSERT_TRUE(silent) << server->log();
        if (waitItOut) {
            EXPECT_TRUE(server->waitForLog("Refusing 127.0.0.1: it did not set up its connection within 10 seconds", 30s))
                << server->log();
            EXPECT_TRUE(registeredAgain()) << server->log();
        }
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(server->stop(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
        EXPECT_EQ(server->log().find("connected as connection"), std::string::npos) << server->log();
    }
}

// ASan keeps freed memory in quarantine: its build gets that much more room.
// TSan shadows every byte several times over, so its build does not
// measure memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerSlackKiB = 512 * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr long kSanitizerSlackKiB = 1L << 40;
#else
constexpr long kSanitizerSlackKiB = 0;
#endif

// A relayed client that sends `frame` over and over and reads nothing, next
// to a TCP bystander; the peak of the server's resident memory beyond what
// it had before. It stops once its link gives up (held back beyond its
// library's time-out), or once it has sent four budgets' worth.
long floodWithoutReading(ServerProcess& server, RelayLink& link, ProtocolClient& bystander,
                         const std::vector<std::uint8_t>& frame)
{
    const long before = server.process().residentKiB();
    long peak = before;
    std::size_t sent = 0;
    const auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end && sent < 4 * kConnectionBudget;) {
        const long n = link.send(frame.data(), frame.size(), std::chrono::steady_clock::now() + 100ms);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n != RelayLink::kTimedOut)
            break;
        bystander.send(*keepAlive);
        peak = std::max(peak, server.process().residentKiB());
    }
    return peak - before;
}

// What a TCP client that does the same may make the server hold (see the
// budget tests): its budget, the device's copies of it and one message.
constexpr long kTcpClientBoundKiB = 3 * static_cast<long>(kConnectionBudget / 1024) + kSanitizerSlackKiB;

void expectEchoed(ProtocolClient& client, const ServerProcess& server)
{
    auto request = Message::create(MSG_ECHO, 16);
    request->setTags(4242, 0, 0);
    client.send(*request);
    const auto reply = client.receiveType(MSG_ECHO_REPLY, 10s);
    ASSERT_TRUE(reply) << server.log();
    EXPECT_EQ(reply->tag1(), 4242u);
}

// A server, a TCP bystander and a relayed client that says hello and then
// floods the server with the frame `frameFor` makes of its hello reply,
// reading nothing: the server's memory stays within a TCP client's bound,
// and the bystander is served.
void RelayLinkE2e::expectHeldWithinATcpClientsBound(
    RelayedPeer::Sequence sequence, const std::function<std::vector<std::uint8_t>(ProtocolClient&, const Message&)>& frameFor)
{
    auto server = start();
    ASSERT_TRUE(registeredAgain()) << server->log();
    ProtocolClient bystander("127.0.0.1", server->port());
    ASSERT_TRUE(bystander.sayHello("bystander")) << server->log();
    RelayedPeer peer;
    const auto paired = peer.pair(relay, sequence);
    ASSERT_TRUE(paired) << server->log();
    auto owned = peer.openLink(*paired);
    ASSERT_TRUE(owned) << server->log();
    RelayLink& link = *owned;
    ProtocolClient client(linkStream(std::move(owned)));
    const auto hello = client.sayHello("flooder");
    ASSERT_TRUE(hello) << server->log();
    const auto frame = frameFor(client, *hello);
    ASSERT_FALSE(frame.empty()) << server->log();
    const long grown = floodWithoutReading(*server, link, bystander, frame);
    EXPECT_LT(grown, kTcpClientBoundKiB) << server->log();
    expectEchoed(bystander, *server);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(RelayLinkE2e, ARelayedClientWhoseRequestsWaitOnTheDeviceIsHeldWithinATcpClientsBound)
{
    // 4 MiB bulk OUTs that nobody reads back from the loopback device: each
    // waits there with its data, until the budget is full and the server
    // reads no more of this client.
    expectHeldWithinATcpClientsBound(RelayedPeer::Sequence::PunchFirst, [](ProtocolClient& client, const Message&) {
        if (!waitUntil([&] { return client.bindAndConfigure(kLoopback, 2s); }, 20s))
            return std::vector<std::uint8_t>{};
        return ProtocolClient::frame(*bulk(0x01, 4u << 20, randomBytes(4u << 20, 4)));
    });
}

TEST_F(RelayLinkE2e, ARelayedClientThatNeverReadsItsRepliesIsHeldWithinATcpClientsBound)
{
    // 1 MiB forwards to itself that the server cannot compress: every one
    // comes back, and none is read.
    expectHeldWithinATcpClientsBound(RelayedPeer::Sequence::ReplyOnly, [](ProtocolClient&, const Message& hello) {
        const auto self = layout::HelloReply::decode(hello.payload());
        if (!self)
            return std::vector<std::uint8_t>{};
        const auto data = randomBytes((1u << 20) - layout::Forward::kData, 7);
        return ProtocolClient::frame(*layout::Forward{self->connectionUuid}.encode(data));
    });
}

TEST_F(RelayLinkE2e, AClientThatSendsEachHeaderApartFromItsBodyIsServedAndStaysConnected)
{
    // Each frame's prefix, or each TLS record's header, travels as one
    // packet and its body as the next; under TLS a ChangeCipherSpec's body
    // is a packet of one byte. The server reads them as it reads whole ones.
    struct Case {
        const char* what;
        bool tls;
        const char* described;
    };
    const Case cases[] = {
        {"plain", false, " (Rendalo)"},
        {"TLS", true, " (Rendalo SSL with no Client Certificate)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> settings;
        if (c.tls) {
            settings["SSLCert"] = testCertificates().serverFile;
            settings["SSLPort"] = "0";
        }
        auto server = start(settings);
        ASSERT_TRUE(registeredAgain()) << server->log();
        std::unique_ptr<ProtocolClient> client;
        ASSERT_NO_THROW(client = connectRelayed(relay, RelayedPeer::Sequence::PunchFirst, "127.0.0.1",
                                                c.tls ? std::optional(TlsClientOptions{}) : std::nullopt,
                                                Packets::HeaderApart))
            << server->log();
        ASSERT_NO_FATAL_FAILURE(speakTheProtocol(*client, *server));
        // Still served after the bulk data, and never cut off or removed.
        expectEchoed(*client, *server);
        const std::string log = server->log();
        EXPECT_NE(log.find("127.0.0.1 connected as connection "), std::string::npos) << log;
        EXPECT_NE(log.find(c.described), std::string::npos) << log;
        EXPECT_EQ(log.find("Error received Rendalo packet"), std::string::npos) << log;
        EXPECT_EQ(log.find("successfully removed"), std::string::npos) << log;
        EXPECT_EQ(server->stop(), 0);
    }
}

TEST_F(RelayLinkE2e, RelayedAndTcpClientsAreServedTogetherAndAVanishedPeerIsRemoved)
{
    auto server = start({{"PingTimeout", "5"}});
    ASSERT_TRUE(registeredAgain()) << server->log();
    auto first = connectRelayed(relay, RelayedPeer::Sequence::PunchFirst);
    ASSERT_TRUE(registeredAgain()) << server->log();
    // The one that vanishes, and the server's end of its link.
    RelayedPeer vanishing;
    const auto paired = vanishing.pair(relay, RelayedPeer::Sequence::ReplyOnly);
    ASSERT_TRUE(paired) << server->log();
    auto second = std::make_unique<ProtocolClient>(linkStream(vanishing.openLink(*paired)));
    ProtocolClient tcp("127.0.0.1", server->port());
    for (ProtocolClient* client : {first.get(), second.get(), &tcp})
        ASSERT_TRUE(client->sayHello()) << server->log();
    // All at once: each asks while the others' answers are on their way.
    for (int round = 0; round < 20; ++round) {
        for (ProtocolClient* client : {first.get(), second.get(), &tcp})
            client->send(*Message::create(MSG_LIST_DEVICES, 0));
        for (ProtocolClient* client : {first.get(), second.get(), &tcp})
            ASSERT_TRUE(client->receiveType(MSG_DEVICE_INFO)) << server->log();
    }
    ASSERT_TRUE(udpBound(paired->address));
    const std::size_t logged = server->log().size();
    second.reset();  // gone without a word, as a peer whose network went away
    const auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    const bool removed = waitUntil(
        [&] {
            first->send(*keepAlive);
            tcp.send(*keepAlive);
            return server->log().find("successfully removed (reason:timeout)", logged) != std::string::npos;
        },
        40s);
    EXPECT_TRUE(removed) << server->log();
    // Its link's host is gone with its socket; the others are served on.
    EXPECT_TRUE(waitUntil([&] { return !udpBound(paired->address); }, 10s));
    EXPECT_TRUE(first->sayHello()) << server->log();
    EXPECT_TRUE(tcp.sayHello()) << server->log();
    EXPECT_EQ(server->stop(), 0);
}

// What a relayed client held back by its budget may make the server hold
// beyond its budget's charges with a flood of small packets: its link's
// backlog (4 MiB at their heap cost, 8192 packets) and what the library
// took in before it was told to take no more.
constexpr long kHeldLinkBoundKiB = 64 * 1024 + kSanitizerSlackKiB;

TEST_F(RelayLinkE2e, ARelayedClientHeldBackByItsBudgetThatFloodsSmallPacketsStaysBoundedAndATinyOneIsCutOffSayingWhy)
{
    // Six bulk INs of the largest size on a device with nothing to read:
    // each waits with its reply room (left unfilled until the transfer
    // writes it, so the server need not clear 250 MiB first), and the sixth
    // is beyond the budget, so the server reads nothing more of this client.
    // Behind it comes a flood of small packets: shorter than a frame's
    // prefix on the plain link, or empty under TLS, which ends the link at
    // once; or just long enough for a read of the stream to take whole,
    // which holds the client back.
    const auto in = bulk(0x81, kMaxMessageSize - kMessageHeaderSize - layout::BulkTransferReply::kData, {});
    struct Case {
        std::size_t size;
        bool tls;
        bool cutOff;
    };
    const Case cases[] = {
        {0, false, true}, {1, false, true}, {kFramePrefixSize - 1, false, true}, {kFramePrefixSize, false, false},
        {0, true, true},  {1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "-byte packets" << (c.tls ? " under TLS" : ""));
        std::map<std::string, std::string> settings = {{"EnableBulkIntZeroCopy", "1"}};
        if (c.tls) {
            settings["SSLCert"] = testCertificates().serverFile;
            settings["SSLPort"] = "0";
        }
        auto server = start(settings);
        ASSERT_TRUE(registeredAgain()) << server->log();
        // With a certificate the server's TCP port speaks TLS too.
        auto bystander = c.tls ? std::make_unique<ProtocolClient>(tlsClientStream(connectTcp("127.0.0.1", server->port())))
                               : std::make_unique<ProtocolClient>("127.0.0.1", server->port());
        ASSERT_TRUE(bystander->sayHello("bystander")) << server->log();
        RelayedPeer peer;
        const auto paired = peer.pair(relay, RelayedPeer::Sequence::PunchFirst);
        ASSERT_TRUE(paired) << server->log();
        auto owned = peer.openLink(*paired);
        ASSERT_TRUE(owned) << server->log();
        RelayLink& link = *owned;
        ProtocolClient client(c.tls ? tlsClientStream(linkCarrier(std::move(owned)), TlsClientOptions{})
                                    : linkStream(std::move(owned)));
        ASSERT_TRUE(client.sayHello("flooder")) << server->log();
        ASSERT_TRUE(waitUntil([&] { return client.bindAndConfigure(kLoopback, 2s); }, 20s)) << server->log();
        for (int i = 0; i < 5; ++i)
            client.send(*in);
        expectEchoed(client, *server);  // the five are under way
        client.send(*in);
        const long before = server->process().residentKiB();

        // Until the link ends (cut off, or given up by the client's library
        // while it is held back).
        long peak = before;
        bool ended = false;
        const std::vector<std::uint8_t> packet(c.size, 0);
        for (const auto end = std::chrono::steady_clock::now() + 30s; !ended && std::chrono::steady_clock::now() < end;) {
            for (int i = 0; i < 1000; ++i) {
                const long n = link.send(packet.data(), packet.size(), std::chrono::steady_clock::now() + 100ms);
                ended = n < 0 && n != RelayLink::kTimedOut;
                if (n < 0)
                    break;
            }
            peak = std::max(peak, server->process().residentKiB());
            expectEchoed(*bystander, *server);
        }
        const std::string cutOff = "Error received Rendalo packet is too short (" + std::to_string(c.size) + " bytes, at least " +
                                   std::to_string(c.tls ? 1 : kFramePrefixSize) + "), ending the link to peer ";
        if (c.cutOff) {
            EXPECT_TRUE(ended);
            EXPECT_TRUE(server->waitForLog(cutOff)) << server->log();
        } else {
            EXPECT_EQ(server->log().find("Error received Rendalo packet"), std::string::npos) << server->log();
        }
        EXPECT_LT(peak - before, kHeldLinkBoundKiB) << server->log();
        expectEchoed(*bystander, *server);
        EXPECT_EQ(server->stop(), 0);
    }
}

// What became of a stranger that tried to take a link's port.
enum class Stranger { NeverConnected, Refused, ReceivedData, Kept };

// A host of the library that tries to connect to the port over and over
// (a fresh connect every 50 ms, so that it is in as soon as the port takes
// anyone), and once connected watches for `watch`: a disconnect within less
// than the library's shortest time-out (5 s) is the other side's doing.
Stranger tryToTakeOver(const sockaddr_in& port, std::chrono::seconds limit, std::chrono::seconds watch)
{
    enet_initialize();
    ENetAddress own{};
    own.host = htonl(INADDR_LOOPBACK);
    ENetHost* host = enet_host_create(&own, 1, 1, 0, 0);
    if (!host)
        return Stranger::NeverConnected;
    const ENetAddress to{port.sin_addr.s_addr, ntohs(port.sin_port)};
    Stranger result = Stranger::NeverConnected;
    ENetEvent event{};
    for (const auto end = std::chrono::steady_clock::now() + limit;
         result == Stranger::NeverConnected && std::chrono::steady_clock::now() < end;) {
        ENetPeer* peer = enet_host_connect(host, &to, 1, 0);
        if (enet_host_service(host, &event, 50) <= 0 || event.type != ENET_EVENT_TYPE_CONNECT) {
            enet_peer_reset(peer);
            continue;
        }
        result = Stranger::Kept;
        for (const auto stop = std::chrono::steady_clock::now() + watch;
             result == Stranger::Kept && std::chrono::steady_clock::now() < stop;) {
            if (enet_host_service(host, &event, 50) <= 0)
                continue;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
                result = Stranger::ReceivedData;
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                result = Stranger::Refused;
            }
        }
    }
    enet_host_destroy(host);
    return result;
}

TEST_F(RelayLinkE2e, ALinkWhosePeerHasGoneIsTakenOverByNoOtherHost)
{
    // Pings every second: the server always has something to send to the
    // client, which stays listed long after its link is gone.
    auto server = start({{"PingInterval", "1"}, {"PingTimeout", "60"}});
    ASSERT_TRUE(registeredAgain()) << server->log();
    RelayedPeer vanishing;
    const auto paired = vanishing.pair(relay, RelayedPeer::Sequence::PunchFirst);
    ASSERT_TRUE(paired) << server->log();
    auto client = std::make_unique<ProtocolClient>(linkStream(vanishing.openLink(*paired)));
    ASSERT_TRUE(client->sayHello()) << server->log();
    ASSERT_TRUE(client->receiveType(MSG_PING, 10s)) << server->log();
    client.reset();  // gone without a word

    // Another host tries the link's port until the server's link has given
    // the client up and its one slot is free: it gets in, hears nothing and
    // is sent away at once.
    EXPECT_EQ(tryToTakeOver(paired->address, 45s, 3s), Stranger::Refused) << server->log();
    EXPECT_EQ(relayedConnections(*server), 1u) << server->log();
    EXPECT_EQ(server->stop(), 0);
}

} // namespace
