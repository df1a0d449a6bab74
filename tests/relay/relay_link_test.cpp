// Two links on loopback sockets, one opening and one waiting, as after a
// pairing: how packets come out of the reader, large packets, a reader
// that falls behind (also with a flood of small packets), a packet too
// short for the stream, frames and TLS records sent as their header and
// then their body, the end of the peer, TLS on top, and a connect that
// never comes.
#include "loopback_addresses.h"
#include "relay/relay_link.h"
#include "relay/relay_link_transport.h"
#include "relayed_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <numeric>
#include <thread>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

PairedPeer peerAt(int otherSocket, PairedPeer::Role role)
{
    PairedPeer peer;
    peer.address = localAddressOf(otherSocket);
    peer.role = role;
    return peer;
}

class Link : public testing::Test {
protected:
    void SetUp() override { open(); }
    // A new pair; the waiter takes packets of `smallestPacket` bytes or more.
    void open(std::size_t smallestPacket = 1)
    {
        const int a = boundLoopbackSocket(), b = boundLoopbackSocket();
        const PairedPeer toB = peerAt(b, PairedPeer::kOpens), toA = peerAt(a, PairedPeer::kWaits);
        auto waiting = std::async(std::launch::async, [&] { return RelayLink::open(b, toA, 10s, smallestPacket); });
        opener = RelayLink::open(a, toB, 10s);
        waiter = waiting.get();
        ASSERT_TRUE(opener);
        ASSERT_TRUE(waiter);
    }
    long read(std::size_t length, std::vector<std::uint8_t>& into)
    {
        into.assign(length, 0);
        const long n = waiter->receive(into.data(), length, std::chrono::steady_clock::now() + 10s);
        if (n >= 0)
            into.resize(static_cast<std::size_t>(n));
        return n;
    }

    std::unique_ptr<RelayLink> opener, waiter;
};

std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t from)
{
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), from);
    return bytes;
}

TEST_F(Link, ReadsTakeThePacketsInPartsButNeverRunIntoTheNext)
{
    const auto first = counting(100, 0), second = counting(100, 100);
    ASSERT_EQ(opener->send(first.data(), first.size()), 100);
    ASSERT_EQ(opener->send(second.data(), second.size()), 100);
    ASSERT_EQ(opener->send(first.data(), first.size()), 100);
    std::vector<std::uint8_t> got;
    // 8 then the rest; 8 then part of the rest then the remainder; one
    // read larger than the packet gives that packet only.
    EXPECT_EQ(read(8, got), 8);
    EXPECT_EQ(got, std::vector<std::uint8_t>(first.begin(), first.begin() + 8));
    EXPECT_EQ(read(92, got), 92);
    EXPECT_EQ(got, std::vector<std::uint8_t>(first.begin() + 8, first.end()));
    EXPECT_EQ(read(8, got), 8);
    EXPECT_EQ(read(50, got), 50);
    EXPECT_EQ(read(1000, got), 42);
    EXPECT_EQ(got, std::vector<std::uint8_t>(second.begin() + 58, second.end()));
    EXPECT_EQ(read(200, got), 100);
    EXPECT_EQ(got, first);
    // Nothing more: the deadline ends the read.
    std::uint8_t byte = 0;
    EXPECT_EQ(waiter->receive(&byte, 1, std::chrono::steady_clock::now() + 100ms), RelayLink::kTimedOut);
}

TEST_F(Link, LargePacketsArriveWholeBothWays)
{
    const auto big = counting(3u << 20, 7);
    ASSERT_EQ(opener->send(big.data(), big.size()), static_cast<long>(big.size()));
    ASSERT_EQ(waiter->send(big.data(), 1000), 1000);
    std::vector<std::uint8_t> got, all;
    while (all.size() < big.size() && read(big.size(), got) > 0)
        all.insert(all.end(), got.begin(), got.end());
    EXPECT_EQ(all, big);
    std::vector<std::uint8_t> back(2000);
    EXPECT_EQ(opener->receive(back.data(), back.size(), std::chrono::steady_clock::now() + 10s), 1000);
    // Beyond the library's packet limit nothing is sent.
    EXPECT_EQ(opener->send(big.data(), RelayLink::kMaxPacket + 1), -1);
}

TEST_F(Link, AReaderThatFallsBehindHoldsTheSenderBackAndItsBudgetCountsWhatWaits)
{
    MemoryPool pool(1u << 30);
    auto budget = std::make_shared<ConnectionBudget>(kConnectionBudget, pool);
    waiter->chargeTo(budget);
    const auto packet = counting(1u << 20, 5);
    // Far more than the link and the library keep for a reader that does
    // not read: the sender is held back long before.
    constexpr std::size_t kTries = 200;
    std::size_t sent = 0;
    bool heldBack = false;
    while (sent < kTries && !heldBack) {
        const long result = opener->send(packet.data(), packet.size(), std::chrono::steady_clock::now() + 1s);
        ASSERT_TRUE(result == static_cast<long>(packet.size()) || result == RelayLink::kTimedOut) << result;
        if (result > 0)
            ++sent;
        else
            heldBack = budget->used() > RelayLink::kBacklog;
    }
    ASSERT_TRUE(heldBack) << sent << " packets sent";
    // What waits for the reader is the backlog and one packet at most, and
    // counted; every packet comes in order once the reader reads.
    EXPECT_LE(budget->used(), RelayLink::kBacklog + packet.size());
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < sent; ++i) {
        ASSERT_EQ(read(packet.size(), got), static_cast<long>(packet.size())) << "packet " << i;
        ASSERT_EQ(got, packet) << "packet " << i;
    }
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_EQ(opener->send(packet.data(), packet.size()), static_cast<long>(packet.size()));
}

TEST_F(Link, AFloodOfSmallPacketsIsChargedWhatItHoldsAndHeldBackByTheirNumber)
{
    MemoryPool pool(1u << 30);
    auto budget = std::make_shared<ConnectionBudget>(kConnectionBudget, pool);
    waiter->chargeTo(budget);
    // Three backlogs' worth of 1-byte packets, which a count of bytes
    // would never hold back.
    constexpr std::size_t kPackets = 3 * RelayLink::kBacklogPackets;
    for (std::size_t i = 0; i < kPackets; ++i) {
        const auto byte = static_cast<std::uint8_t>(i);
        ASSERT_EQ(opener->send(&byte, 1), 1) << "packet " << i;
    }
    // The waiter takes a backlog of them, each charged what it holds of
    // the heap, and no more while nobody reads.
    const std::size_t held = RelayLink::kBacklogPackets * RelayLink::heapCostOf(1);
    ASSERT_TRUE(waitUntil([&] { return budget->used() >= held; }, 10s)) << budget->used();
    std::this_thread::sleep_for(300ms);  // time for more to come in, if it could
    EXPECT_EQ(budget->used(), held);
    // Every one arrives, in order, as the reader reads. The sender's
    // library backs off its resends while it was held back, so the next
    // packet may take seconds to come; the library's own time-out (30 s)
    // bounds the wait.
    for (std::size_t i = 0; i < kPackets; ++i) {
        std::uint8_t byte = 0;
        ASSERT_EQ(waiter->receive(&byte, 1, std::chrono::steady_clock::now() + 30s), 1) << "packet " << i;
        ASSERT_EQ(byte, static_cast<std::uint8_t>(i)) << "packet " << i;
    }
    EXPECT_EQ(budget->used(), 0u);
}

TEST_F(Link, APacketTooShortForTheStreamBreaksItAfterThePacketsBeforeIt)
{
    struct Case {
        const char* name;
        std::size_t smallest;
        std::size_t tooShort;
    };
    const Case cases[] = {
        {"an empty packet under TLS", RelayTlsTransport::kSmallestPacket, 0},
        {"an empty packet on the plain link", RelayLinkTransport::kSmallestPacket, 0},
        {"less than a frame's prefix", RelayLinkTransport::kSmallestPacket, RelayLinkTransport::kSmallestPacket - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.smallest);
        const auto before = counting(c.smallest, 1), after = counting(100, 2);
        const std::vector<std::uint8_t> shortOne(c.tooShort, 0);
        ASSERT_EQ(opener->send(before.data(), before.size()), static_cast<long>(before.size()));
        ASSERT_EQ(opener->send(shortOne.data(), shortOne.size()), static_cast<long>(shortOne.size()));
        // Sent behind it, unless the cut-off has already reached the opener.
        const long sentAfter = opener->send(after.data(), after.size());
        EXPECT_TRUE(sentAfter == static_cast<long>(after.size()) || sentAfter == -1) << sentAfter;
        std::vector<std::uint8_t> got;
        EXPECT_EQ(read(200, got), static_cast<long>(before.size()));
        EXPECT_EQ(got, before);
        // The break is an error, never the quiet end of a peer gone, and
        // it stays.
        for (int i = 0; i < 2; ++i) {
            errno = 0;
            EXPECT_EQ(read(200, got), -1);
            EXPECT_EQ(errno, EPROTO);
        }
        // The peer is cut off at once, and nothing more goes out to it.
        std::uint8_t byte = 0;
        EXPECT_EQ(opener->receive(&byte, 1, std::chrono::steady_clock::now() + 5s), 0);
        EXPECT_EQ(waiter->send(after.data(), after.size()), -1);
    }
}

TEST_F(Link, AClientThatSendsEachHeaderApartFromItsBodyIsReadAsOneThatSendsThemWhole)
{
    // Each frame's prefix, or each TLS record's header, as one packet and
    // its body as the next (under TLS a ChangeCipherSpec's body is a single
    // byte): a link that takes the smallest packet its transport reads whole
    // carries them, and the transport reads the message as usual. The first
    // read of the plain link stops at the prefix's packet; the session gives
    // the whole record it gathered from its two packets.
    NetworkSettings settings;
    settings.sslCertPath = testCertificates().serverFile;
    const auto config = TlsServerConfig::load(settings);
    ASSERT_TRUE(config);
    auto echo = Message::create(MSG_ECHO, 3000);
    const auto payload = counting(echo->payloadSize(), 9);
    std::copy(payload.begin(), payload.end(), echo->payload().begin());
    const std::size_t frameSize = ProtocolClient::frame(*echo).size();
    struct Case {
        const char* what;
        bool tls;
        std::size_t firstRead;
    };
    const Case cases[] = {
        {"plain", false, kFramePrefixSize},
        {"TLS", true, frameSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.tls ? RelayTlsTransport::kSmallestPacket : RelayLinkTransport::kSmallestPacket);
        std::unique_ptr<Transport> server;
        std::unique_ptr<ClientStream> stream;
        if (c.tls) {
            server = std::make_unique<RelayTlsTransport>(std::move(waiter), config);
            auto handshake =
                std::async(std::launch::async, [&] { return server->prepare(std::chrono::steady_clock::now() + 10s); });
            ASSERT_NO_THROW(stream = tlsClientStream(linkCarrier(std::move(opener), Packets::HeaderApart)));
            ASSERT_EQ(handshake.get(), Transport::Readiness::Ready);
        } else {
            server = std::make_unique<RelayLinkTransport>(std::move(waiter));
            stream = linkStream(std::move(opener), Packets::HeaderApart);
        }
        ProtocolClient client(std::move(stream));
        client.send(*echo);
        FrameReader reader;
        std::vector<long> reads;
        std::unique_ptr<Message> received;
        std::vector<std::uint8_t> buffer(64 * 1024);
        while (!received) {
            const long n = server->receiveSome(buffer.data(), buffer.size());
            ASSERT_GT(n, 0) << "after " << reads.size() << " reads";
            reads.push_back(n);
            reader.feed({buffer.data(), static_cast<std::size_t>(n)});
            received = reader.next();
        }
        EXPECT_EQ(reads.front(), static_cast<long>(c.firstRead));
        EXPECT_EQ(received->type(), MSG_ECHO);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), received->payload().begin(), received->payload().end()));
        server->shutdown();
        server->close();
    }
}

TEST_F(Link, AFrameHandedOverInPiecesLeavesAsOnePacketAndTheClientIsChargedWhatIsGathered)
{
    RelayLinkTransport server(std::move(waiter));
    MemoryPool pool(1u << 30);
    auto budget = std::make_shared<ConnectionBudget>(kConnectionBudget, pool);
    server.chargeTo(budget);
    // As the transmit thread sends a large frame: in pieces of 256 KiB.
    // Until the last, the pieces so far wait in a copy of the frame.
    const auto frame = ProtocolClient::frame(*Message::create(MSG_ECHO, 600 * 1024));
    constexpr std::size_t kPiece = 256 * 1024;
    for (std::size_t at = 0; at < frame.size(); at += kPiece) {
        const std::size_t piece = std::min(kPiece, frame.size() - at);
        ASSERT_EQ(server.send(frame.data() + at, piece, true), static_cast<long>(piece));
        if (at + piece < frame.size()) {
            EXPECT_GE(budget->used(), frame.size()) << "after " << at + piece << " bytes";
        }
    }
    EXPECT_EQ(budget->used(), 0u);
    // A whole frame after it, as a send that does not wait hands it over.
    const auto small = ProtocolClient::frame(*Message::create(MSG_KEEPALIVE, 0));
    ASSERT_EQ(server.sendNow(small.data(), small.size()), static_cast<long>(small.size()));
    std::vector<std::uint8_t> got(frame.size() + 100);
    ASSERT_EQ(opener->receive(got.data(), got.size(), std::chrono::steady_clock::now() + 10s),
              static_cast<long>(frame.size()));
    got.resize(frame.size());
    EXPECT_EQ(got, frame);
    got.assign(100, 0);
    EXPECT_EQ(opener->receive(got.data(), got.size(), std::chrono::steady_clock::now() + 10s),
              static_cast<long>(small.size()));
    server.shutdown();
    server.close();
}

TEST_F(Link, ShuttingDownARelayedTlsConnectionSaysNoGoodbye)
{
    NetworkSettings settings;
    settings.sslCertPath = testCertificates().serverFile;
    auto config = TlsServerConfig::load(settings);
    ASSERT_TRUE(config);
    RelayTlsTransport server(std::move(waiter), config);
    auto handshake = std::async(std::launch::async, [&] { return server.prepare(std::chrono::steady_clock::now() + 10s); });
    auto client = tlsClientStream(linkCarrier(std::move(opener)));
    ASSERT_EQ(handshake.get(), Transport::Readiness::Ready);
    const std::uint8_t word[] = {'w', 'o', 'r', 'd'};
    ASSERT_EQ(server.send(word, sizeof word, false), static_cast<long>(sizeof word));
    std::uint8_t buffer[16];
    ASSERT_EQ(client->receive(buffer, sizeof buffer, std::chrono::steady_clock::now() + 10s), 4);
    server.shutdown();
    // A close-notify would have left before shutdown returned; the client
    // reads nothing (its link notices the end by its own time-out, later).
    EXPECT_EQ(client->receive(buffer, sizeof buffer, std::chrono::steady_clock::now() + 2s), -1);
    server.close();
}

TEST_F(Link, AfterShutdownReadsEndAndSendsFail)
{
    const auto bytes = counting(10, 0);
    ASSERT_EQ(opener->send(bytes.data(), bytes.size()), 10);
    std::vector<std::uint8_t> got;
    ASSERT_EQ(read(10, got), 10);
    auto blocked = std::async(std::launch::async, [&] {
        std::uint8_t byte;
        return waiter->receive(&byte, 1);
    });
    waiter->shutdown();
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_EQ(waiter->send(bytes.data(), bytes.size()), -1);
    waiter->shutdown();  // again: nothing happens
}

TEST(LinkSetUp, AConnectThatNeverComesFailsTheLink)
{
    const int a = boundLoopbackSocket(), silent = boundLoopbackSocket();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RelayLink::open(a, peerAt(silent, PairedPeer::kWaits), 300ms));
    EXPECT_FALSE(RelayLink::open(boundLoopbackSocket(), peerAt(silent, PairedPeer::kOpens), 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The links closed their sockets: only the silent one is left.
    EXPECT_EQ(fcntl(a, F_GETFD), -1);
    close(silent);
}

} // namespace
