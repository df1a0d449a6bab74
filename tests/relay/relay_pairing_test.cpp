// Pairing with a punching peer: who is recorded, what goes back, and which
// side opens the link, in each order the datagrams may meet. The send
// thread is played by the test: it takes what was queued and says whether
// it went out.
#include "relay/relay_pairing.h"

#include "loopback_addresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using namespace layout::relay;

// Builds a key with every byte set to `value`, so the relay key and the peer's key differ and the
// tests can tell which one a datagram carries.
Key filled(std::uint8_t value)
{
    Key k{};
    k.fill(value);
    return k;
}

// The fixture holds one registered cycle and a pairing with role byte 1 whose hand-over callback
// does nothing; the parameter is read only by the crossed-replies test, which builds its own
// pairing.
class Pairing : public testing::TestWithParam<std::uint8_t> {
protected:
    // Gives the cycle its own token, id and relay key, so the tests can check that punches and
    // replies carry this side's values and not the peer's.
    void SetUp() override
    {
        cycle.relayKey = filled(0x11);
        cycle.token = 0x01020304;
        cycle.id.fill(0x22);
    }
    // What the send thread would take now; nulls are counted apart.
    std::vector<QueuedDatagram> sent(bool confirm = true)
    {
        std::vector<QueuedDatagram> out;
        // Swaps the whole queue out under its lock, so each call returns only what was queued
        // since the previous call and a test can check each step's output on its own.
        auto items = cycle.sendQueue.withLock([](auto& queued) { return std::exchange(queued, {}); });
        for (auto& item : items) {
            // A null entry is a stop marker for the send thread; it is counted instead of
            // returned, and the tests expect exactly one once the pair is settled.
            if (!item) {
                ++stopMarkers;
                continue;
            }
            // Plays a send thread that got a reply or ack out by raising weConfirmed on the cycle;
            // with `confirm` false the datagrams are taken but this side stays unconfirmed.
            if (confirm && (item->plain[0] == kPunchReply || item->plain[0] == kPunchAck))
                cycle.raise(cycle.weConfirmed);
            out.push_back(*item);
        }
        return out;
    }
    Datagram punchFrom(std::uint8_t idByte, const std::string& serial = "peer-serial")
    {
        ServerId id{};
        id.fill(idByte);
        return Punch{7, id, peerKey, serial}.encode();
    }
    Datagram replyFrom(std::uint8_t idByte)
    {
        ServerId id{};
        id.fill(idByte);
        return PunchReply{7, id, "reply-serial", peerKey}.encode();
    }

    const Key peerKey = filled(0x33);
    // The two endpoints have different ports, which is what the tests compare to tell where a
    // datagram went.
    const sockaddr_in peerAt = address("127.0.0.5", 4000);
    const sockaddr_in otherAt = address("127.0.0.6", 4001);
    RegisteredCycle cycle;
    PunchPairing pairing{1, "server-serial", [](int, const PairedPeer&) {}};
    int stopMarkers = 0;
};

TEST_F(Pairing, AnIntroductionPunchesTheSecondEndpointFirstWithThePeersKey)
{
    const RelayIntroduction introduction{peerKey, {otherAt, peerAt}};
    pairing.introduced(cycle, introduction);
    pairing.introduced(cycle, introduction);  // again: punched again
    // Two introductions with two endpoints each give four punches; the first two go to the
    // endpoints in the order they are listed.
    const auto out = sent();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].destination.sin_port, otherAt.sin_port);
    EXPECT_EQ(out[1].destination.sin_port, peerAt.sin_port);
    const auto punch = Punch::decode(out[0].plain);
    ASSERT_TRUE(punch);
    // The punch is keyed to the introduced peer's key, while its body carries this side's relay
    // key.
    EXPECT_EQ(out[0].key, peerKey);
    EXPECT_EQ(punch->token, cycle.token);
    EXPECT_EQ(punch->id, cycle.id);
    EXPECT_EQ(punch->key, cycle.relayKey);
    EXPECT_EQ(punch->serial, "server-serial");
    EXPECT_FALSE(pairing.recorded());
}

TEST_F(Pairing, TheFirstPunchIsRecordedAndAnsweredThenAnAckMakesThisSideWait)
{
    pairing.peerDatagram(cycle, punchFrom(0x44), peerAt);
    pairing.peerDatagram(cycle, punchFrom(0x55), otherAt);  // too late: no reply
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    const auto reply = PunchReply::decode(out[0].plain);
    ASSERT_TRUE(reply);
    EXPECT_EQ(out[0].destination.sin_port, peerAt.sin_port);
    EXPECT_EQ(out[0].key, peerKey);
    EXPECT_EQ(reply->serial, "server-serial");
    EXPECT_EQ(reply->key, cycle.relayKey);
    EXPECT_EQ(pairing.peer().id[0], 0x44);
    EXPECT_EQ(pairing.peer().serial, "peer-serial");
    EXPECT_EQ(pairing.peer().key, peerKey);
    EXPECT_FALSE(cycle.paired());

    pairing.peerDatagram(cycle, PunchAck{7}.encode(), otherAt);  // not the answered peer's
    EXPECT_FALSE(cycle.peerConfirmed);
    pairing.peerDatagram(cycle, PunchAck{7}.encode(), peerAt);
    EXPECT_TRUE(cycle.paired());
    EXPECT_EQ(pairing.peer().role, PairedPeer::kWaits);
    sent();
    // Exactly one stop marker shows that the send thread was told to end once both sides had
    // confirmed.
    EXPECT_EQ(stopMarkers, 1);
}

TEST_F(Pairing, AnAckBeforeTheReplyWentOutPairsOnceItHas)
{
    pairing.peerDatagram(cycle, punchFrom(0x44), peerAt);
    pairing.peerDatagram(cycle, PunchAck{7}.encode(), peerAt);
    EXPECT_TRUE(cycle.peerConfirmed);
    // The peer's ack alone does not pair; pairing waits until the reply is taken off the queue and
    // weConfirmed is raised.
    EXPECT_FALSE(cycle.paired());
    sent();
    EXPECT_TRUE(cycle.paired());
    EXPECT_EQ(pairing.peer().role, PairedPeer::kWaits);
}

TEST_F(Pairing, AReplyWithoutAPunchIsRecordedAndAckedAndThisSideOpens)
{
    pairing.peerDatagram(cycle, punchFrom(0x55), otherAt);  // replaced by the reply's peer
    // Takes the reply to the first punch without confirming it, so the later reply from another
    // peer can still replace the recorded one.
    sent(false);
    pairing.peerDatagram(cycle, replyFrom(0x44), peerAt);
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(PunchAck::decode(out[0].plain));
    EXPECT_EQ(out[0].destination.sin_port, peerAt.sin_port);
    EXPECT_EQ(out[0].key, peerKey);
    EXPECT_TRUE(cycle.paired());
    const PairedPeer peer = pairing.peer();
    EXPECT_EQ(peer.role, PairedPeer::kOpens);
    EXPECT_EQ(peer.id[0], 0x44);
    EXPECT_EQ(peer.serial, "reply-serial");
    EXPECT_EQ(peer.address.sin_port, peerAt.sin_port);
}

TEST_P(Pairing, CrossedRepliesLetTheRoleByteDecideAndKeepTheAnsweredPeer)
{
    PunchPairing side{GetParam(), "serial", [](int, const PairedPeer&) {}};
    side.peerDatagram(cycle, punchFrom(0x44), peerAt);
    sent();  // this side's reply went out
    // Only the answered peer's reply confirms it.
    side.peerDatagram(cycle, replyFrom(0x55), otherAt);
    EXPECT_FALSE(cycle.peerConfirmed);
    side.peerDatagram(cycle, replyFrom(0x55), peerAt);
    EXPECT_TRUE(cycle.paired());
    EXPECT_TRUE(sent().empty());  // no ack
    EXPECT_EQ(stopMarkers, 1);
    // With crossed replies and no ack, role byte 0 makes this side wait and 1 makes it open; the
    // peer kept is the one first answered (id 0x44), not the sender id in the reply.
    EXPECT_EQ(side.peer().role, GetParam() == 0 ? PairedPeer::kWaits : PairedPeer::kOpens);
    EXPECT_EQ(side.peer().id[0], 0x44);
}
INSTANTIATE_TEST_SUITE_P(RoleBytes, Pairing, testing::Values(0, 1));

TEST_F(Pairing, DatagramsThatDoNotHoldTogetherAreIgnored)
{
    // A serial that runs to the end of its field without its NUL.
    Datagram punch = punchFrom(0x44, std::string(36, 's'));
    punch[Punch::kSerial.offset + 36] = 's';
    pairing.peerDatagram(cycle, punch, peerAt);
    Datagram reply = replyFrom(0x44);
    // Every byte of the reply's serial field is filled, so that serial has no terminator either.
    for (std::size_t i = 0; i < PunchReply::kSerial.size; ++i)
        reply[PunchReply::kSerial.offset + i] = 'r';
    pairing.peerDatagram(cycle, reply, peerAt);
    // An ack for a reply never sent, and a punch from nowhere.
    pairing.peerDatagram(cycle, PunchAck{7}.encode(), peerAt);
    pairing.peerDatagram(cycle, punchFrom(0x44), address("0.0.0.0", 4000));
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(pairing.recorded());
    EXPECT_FALSE(cycle.peerConfirmed);
}

TEST_F(Pairing, ALongSerialIsCutToItsField)
{
    PunchPairing side{1, std::string(50, 'x'), [](int, const PairedPeer&) {}};
    side.introduced(cycle, RelayIntroduction{peerKey, {peerAt}});
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // A 50-character serial comes out as its first 36 characters.
    EXPECT_EQ(Punch::decode(out[0].plain)->serial, std::string(36, 'x'));
}

TEST_F(Pairing, AHandOverTakesTheSocketAndANewCycleForgetsThePeer)
{
    int taken = -1;
    PunchPairing side{1, "s", [&](int socket, const PairedPeer&) { taken = socket; }};
    side.peerDatagram(cycle, replyFrom(0x44), peerAt);
    cycle.socket = 1234;  // not a socket: it must not be closed here
    // The hand-over passes the cycle's socket to the callback and leaves -1 in the cycle, so the
    // cycle no longer holds it.
    side.handOver(cycle);
    EXPECT_EQ(taken, 1234);
    EXPECT_EQ(cycle.socket, -1);
    // Starting a new cycle clears the recorded peer, so a later cycle begins without one.
    side.cycleStarted(cycle);
    EXPECT_FALSE(side.recorded());
}

} // namespace
