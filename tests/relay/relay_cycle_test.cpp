// What a registered cycle's receive thread does with each datagram: only
// the relay host's own address may introduce, answer a keep-alive or send
// a notice; introduced endpoints that no datagram may go to are dropped.
#include "relay/relay_cycle.h"

#include "loopback_addresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using namespace layout::relay;

struct RecordingPairing : RelayPairing {
    std::vector<RelayIntroduction> introductions;
    std::vector<std::uint8_t> peerTypes;
    void introduced(RegisteredCycle&, const RelayIntroduction& introduction) override
    {
        introductions.push_back(introduction);
    }
    void peerDatagram(RegisteredCycle&, const RelayDatagram& plain, const sockaddr_in&) override
    {
        peerTypes.push_back(plain[0]);
    }
};

class Cycle : public testing::Test {
protected:
    void SetUp() override
    {
        cycle.relayAddress = relay;
        cycle.relayKey.fill(0x42);
        cycle.lastRelayActivity = 100;
    }
    void receive(const Datagram& plain, const sockaddr_in& from, std::size_t size = kDatagramSize)
    {
        const Datagram cipher = relayEncipher(cycle.relayKey, plain);
        handleCycleDatagram(cycle, pairing, std::span(cipher.data(), size), from, 200);
    }

    const sockaddr_in relay = address("127.0.0.1", 3478);
    const sockaddr_in stranger = address("127.0.0.9", 3478);
    RegisteredCycle cycle;
    RecordingPairing pairing;
};

TEST_F(Cycle, KeepAliveReplyCountsOnlyFromTheRelayAndWhole)
{
    receive(KeepAliveReply{}.encode(), stranger);
    EXPECT_EQ(cycle.lastRelayActivity, 100);
    receive(KeepAliveReply{}.encode(), address("127.0.0.1", 3479));  // another port
    EXPECT_EQ(cycle.lastRelayActivity, 100);
    receive(KeepAliveReply{}.encode(), relay, 89);
    EXPECT_EQ(cycle.lastRelayActivity, 100);
    receive(KeepAliveReply{}.encode(), relay);
    EXPECT_EQ(cycle.lastRelayActivity, 200);
}

TEST_F(Cycle, IntroductionGoesToThePairingSecondEndpointFirst)
{
    Introduce introduce;
    introduce.peerKey.fill(7);
    introduce.first = {0x0a000001, 4000};
    introduce.second = {0x0a000002, 5000};
    receive(introduce.encode(), stranger);
    EXPECT_TRUE(pairing.introductions.empty());

    receive(introduce.encode(), relay);
    ASSERT_EQ(pairing.introductions.size(), 1u);
    const RelayIntroduction& got = pairing.introductions[0];
    EXPECT_EQ(got.peerKey, introduce.peerKey);
    ASSERT_EQ(got.endpoints.size(), 2u);
    EXPECT_EQ(ntohl(got.endpoints[0].sin_addr.s_addr), 0x0a000002u);
    EXPECT_EQ(ntohs(got.endpoints[0].sin_port), 5000);
    EXPECT_EQ(ntohl(got.endpoints[1].sin_addr.s_addr), 0x0a000001u);
}

TEST_F(Cycle, EndpointsNoDatagramMayGoToAreLeftOut)
{
    const struct {
        Endpoint endpoint;
        bool kept;
    } cases[] = {
        {{0, 4000}, false},           // zero address
        {{0xffffffff, 4000}, false},  // broadcast
        {{0xe0000001, 4000}, false},  // multicast
        {{0xefffffff, 4000}, false},  // multicast
        {{0x0a000001, 0}, false},     // port 0
        {{0x0a000001, 1}, true},
        {{0xdfffffff, 65535}, true},
    };
    for (const auto& c : cases) {
        pairing.introductions.clear();
        Introduce introduce;
        introduce.first = c.endpoint;
        introduce.second = {0x0a000009, 9};
        receive(introduce.encode(), relay);
        ASSERT_EQ(pairing.introductions.size(), 1u);
        EXPECT_EQ(pairing.introductions[0].endpoints.size(), c.kept ? 2u : 1u) << std::hex << c.endpoint.address;
    }
}

TEST_F(Cycle, PeerDatagramsGoToThePairingOthersAreIgnored)
{
    receive(Punch{}.encode(), stranger);
    receive(PunchReply{}.encode(), stranger);
    receive(PunchAck{}.encode(), relay);
    Datagram unused{};
    unused[0] = 6;
    receive(unused, relay);
    receive(Notice{"a", "b"}.encode(), relay);
    receive(RegisterReply{1}.encode(), relay);
    EXPECT_EQ(pairing.peerTypes, (std::vector<std::uint8_t>{kPunch, kPunchReply, kPunchAck}));
    EXPECT_TRUE(pairing.introductions.empty());
    EXPECT_EQ(cycle.lastRelayActivity, 100);
    EXPECT_FALSE(cycle.ended());
}

} // namespace
