// Two links on loopback sockets, one opening and one waiting, as after a
// pairing: how packets come out of the reader, large packets, the end of
// the peer, and a connect that never comes.
#include "relay/relay_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <numeric>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int boundSocket()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return s;
}

PairedPeer peerAt(int otherSocket, PairedPeer::Role role)
{
    PairedPeer peer;
    peer.address = localAddressOf(otherSocket);
    peer.role = role;
    return peer;
}

class Link : public testing::Test {
protected:
    void SetUp() override
    {
        const int a = boundSocket(), b = boundSocket();
        const PairedPeer toB = peerAt(b, PairedPeer::kOpens), toA = peerAt(a, PairedPeer::kWaits);
        auto waiting = std::async(std::launch::async, [&] { return RelayLink::open(b, toA, 10s); });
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
    const int a = boundSocket(), silent = boundSocket();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RelayLink::open(a, peerAt(silent, PairedPeer::kWaits), 300ms));
    EXPECT_FALSE(RelayLink::open(boundSocket(), peerAt(silent, PairedPeer::kOpens), 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The links closed their sockets: only the silent one is left.
    EXPECT_EQ(fcntl(a, F_GETFD), -1);
    close(silent);
}

} // namespace
