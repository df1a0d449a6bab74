// The link as the wire sees it, each end measured against a peer that is
// not our link class: a plain ENet host with the library's defaults (MTU
// 1400) talks to one link through a UDP forwarder that records the size of
// every datagram either way, with the link opening and with it waiting.
#include "loopback_addresses.h"
#include "relay/relay_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <enet/enet.h>
#include <mutex>
#include <numeric>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Passes datagrams between the link's socket and the plain host: what
// reaches `linkSide` goes on to the host from `hostSide`, and back.
class Forwarder {
public:
    Forwarder(const sockaddr_in& link, const sockaddr_in& host)
        : link_(link), host_(host), linkSide_(boundLoopbackSocket()), hostSide_(boundLoopbackSocket())
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Forwarder()
    {
        stop_ = true;
        thread_.join();
        ::close(linkSide_);
        ::close(hostSide_);
    }
    // The address the link sees its peer at, and the one the host sees.
    sockaddr_in linkSide() const { return localAddressOf(linkSide_); }
    sockaddr_in hostSide() const { return localAddressOf(hostSide_); }
    // Sizes of the datagrams the link sent, and of those it was sent.
    std::vector<std::size_t> fromLink()
    {
        std::lock_guard lock(mutex_);
        return fromLink_;
    }
    std::vector<std::size_t> toLink()
    {
        std::lock_guard lock(mutex_);
        return toLink_;
    }

private:
    void run()
    {
        std::vector<std::uint8_t> datagram(65536);
        while (!stop_) {
            pollfd fds[2] = {{linkSide_, POLLIN, 0}, {hostSide_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                const ssize_t n = recv(fds[i].fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
                if (n < 0)
                    continue;
                const bool fromTheLink = fds[i].fd == linkSide_;
                {
                    std::lock_guard lock(mutex_);
                    (fromTheLink ? fromLink_ : toLink_).push_back(static_cast<std::size_t>(n));
                }
                const sockaddr_in& to = fromTheLink ? host_ : link_;
                sendto(fromTheLink ? hostSide_ : linkSide_, datagram.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
        }
    }

    const sockaddr_in link_, host_;
    const int linkSide_, hostSide_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::size_t> fromLink_, toLink_;  // guarded by mutex_
    std::thread thread_;
};

// A host of the library with nothing changed from its defaults, serviced by
// a thread of its own; one peer.
class PlainHost {
public:
    PlainHost()
    {
        enet_initialize();
        ENetAddress own{};
        own.host = htonl(INADDR_LOOPBACK);
        own.port = 0;
        host_ = enet_host_create(&own, 1, 1, 0, 0);
        if (host_)
            thread_ = std::thread([this] { run(); });
    }
    ~PlainHost()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (host_)
            enet_host_destroy(host_);
    }
    bool ready() const { return host_ != nullptr; }
    sockaddr_in address() const { return localAddressOf(host_->socket); }
    void connect(const sockaddr_in& to)
    {
        ENetAddress address{to.sin_addr.s_addr, ntohs(to.sin_port)};
        std::lock_guard lock(mutex_);
        enet_host_connect(host_, &address, 1, 0);
    }
    bool send(const std::vector<std::uint8_t>& bytes)
    {
        std::lock_guard lock(mutex_);
        if (!peer_)
            return false;
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(peer_, 0, packet) < 0) {
            enet_packet_destroy(packet);
            return false;
        }
        enet_host_flush(host_);
        return true;
    }
    // The next packet received, or nothing within the time.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, limit, [this] { return !received_.empty(); }))
            return std::nullopt;
        auto packet = std::move(received_.front());
        received_.erase(received_.begin());
        return packet;
    }

private:
    void run()
    {
        while (!stop_) {
            {
                std::lock_guard lock(mutex_);
                ENetEvent event{};
                while (enet_host_service(host_, &event, 0) > 0) {
                    if (event.type == ENET_EVENT_TYPE_CONNECT)
                        peer_ = event.peer;
                    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                        received_.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
                        enet_packet_destroy(event.packet);
                        arrived_.notify_all();
                    }
                }
            }
            pollfd wait{host_->socket, POLLIN, 0};
            poll(&wait, 1, 5);
        }
    }

    ENetHost* host_ = nullptr;
    std::mutex mutex_;  // the host's lock
    std::condition_variable arrived_;
    ENetPeer* peer_ = nullptr;                          // guarded by mutex_
    std::vector<std::vector<std::uint8_t>> received_;  // guarded by mutex_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t from)
{
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), from);
    return bytes;
}

TEST(LinkOnTheWire, EveryDatagramEitherWayFitsTheLinksMtuWhicheverSideOpens)
{
    for (const auto role : {PairedPeer::kOpens, PairedPeer::kWaits}) {
        SCOPED_TRACE(role == PairedPeer::kOpens ? "the link opens" : "the link waits");
        PlainHost plain;
        ASSERT_TRUE(plain.ready());
        const int socket = boundLoopbackSocket();
        Forwarder forwarder(localAddressOf(socket), plain.address());
        PairedPeer peer;
        peer.address = forwarder.linkSide();
        peer.role = role;
        if (role == PairedPeer::kWaits)
            plain.connect(forwarder.hostSide());
        auto link = RelayLink::open(socket, peer, 10s);
        ASSERT_TRUE(link);
        // 64 KiB each way, as a large reply and a large request.
        const auto out = counting(64 * 1024, 3), in = counting(64 * 1024, 11);
        ASSERT_EQ(link->send(out.data(), out.size()), static_cast<long>(out.size()));
        const auto arrived = plain.receive(10s);
        ASSERT_TRUE(arrived);
        EXPECT_EQ(*arrived, out);
        ASSERT_TRUE(plain.send(in));
        std::vector<std::uint8_t> got(in.size());
        ASSERT_EQ(link->receive(got.data(), got.size(), Clock::now() + 10s), static_cast<long>(in.size()));
        EXPECT_EQ(got, in);

        // The fragments are as large as the MTU allows, and never larger.
        for (const auto& [direction, sizes] : {std::pair{"sent", forwarder.fromLink()}, {"received", forwarder.toLink()}}) {
            SCOPED_TRACE(direction);
            ASSERT_FALSE(sizes.empty());
            EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), RelayLink::kMtu);
        }
    }
}

} // namespace
