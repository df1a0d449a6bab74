#include "relayed_client.h"

#include "net/frame_codec.h"
#include "relay/relay_crypto.h"
#include "relay/relay_pairing.h"

#include <algorithm>
#include <poll.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace layout::relay;
using Clock = std::chrono::steady_clock;

namespace {

// What a client writes, sent over its link: each handing-over one packet,
// or each header (a frame's prefix, a TLS record's header) one packet and
// its body the next, however the bytes were handed over.
class LinkSender {
public:
    // Keeps a reference to the link, so the link must outlive the sender; the owning classes below
    // declare link_ before sender_ for that reason.
    LinkSender(RelayLink& link, Packets packets, std::size_t headerSize, std::size_t (*bodySizeOf)(const std::uint8_t*))
        : link_(link), packets_(packets), headerSize_(headerSize), bodySizeOf_(bodySizeOf)
    {
    }
    // Whether every byte went out.
    bool send(std::span<const std::uint8_t> bytes)
    {
        if (packets_ == Packets::Whole)
            return packet(bytes);
        // In HeaderApart mode the state lasts across calls: headerSize_ bytes are gathered in
        // header_ and sent as one packet, then bodyLeft_ bytes pass through. A header split over
        // two writes still leaves as a single packet.
        while (!bytes.empty()) {
            if (bodyLeft_ > 0) {
                // Body bytes leave as they arrive, cut at the body's end, so a write that runs
                // past one body into the next header is split exactly there.
                const std::size_t piece = std::min(bodyLeft_, bytes.size());
                if (!packet(bytes.first(piece)))
                    return false;
                bodyLeft_ -= piece;
                bytes = bytes.subspan(piece);
                continue;
            }
            const std::size_t piece = std::min(headerSize_ - header_.size(), bytes.size());
            header_.insert(header_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(piece));
            bytes = bytes.subspan(piece);
            // An unfinished header makes bytes empty, so the loop ends and send returns true; the
            // partial header waits in header_ for the next write.
            if (header_.size() < headerSize_)
                continue;
            if (!packet(header_))
                return false;
            // A body length of zero leaves bodyLeft_ at 0, so the next bytes are read as a header
            // again.
            bodyLeft_ = bodySizeOf_(header_.data());
            header_.clear();
        }
        return true;
    }

private:
    bool packet(std::span<const std::uint8_t> bytes)
    {
        // A short send counts as a failure, the same as an error.
        return link_.send(bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
    }

    RelayLink& link_;
    const Packets packets_;
    const std::size_t headerSize_;
    std::size_t (*const bodySizeOf_)(const std::uint8_t*);
    std::vector<std::uint8_t> header_;  // the header under way, so far
    std::size_t bodyLeft_ = 0;          // what is still to come of the body under way
};

std::size_t frameBodySizeOf(const std::uint8_t* prefix)
{
    return frameBodySize(parseFramePrefix(std::span<const std::uint8_t, kFramePrefixSize>(prefix, kFramePrefixSize)));
}

// A TLS record's header: its type, its version (two bytes), its body's
// length (two bytes, big-endian).
constexpr std::size_t kTlsRecordHeader = 5;

std::size_t tlsRecordBodySizeOf(const std::uint8_t* header)
{
    // For example, header bytes 17 03 03 01 02 give (0x01 << 8) | 0x02 = 258 body bytes.
    return static_cast<std::size_t>(header[3]) << 8 | header[4];
}

class LinkStream : public ClientStream {
public:
    // link_ is declared before sender_, so the pointer is already moved in when sender_ takes
    // *link_. Reordering the members would dereference an empty pointer.
    LinkStream(std::unique_ptr<RelayLink> link, Packets packets)
        : link_(std::move(link)), sender_(*link_, packets, kFramePrefixSize, frameBodySizeOf)
    {
    }
    bool sendAll(std::span<const std::uint8_t> bytes) override { return sender_.send(bytes); }
    long receive(std::uint8_t* buffer, std::size_t size, Clock::time_point deadline) override
    {
        const long n = link_->receive(buffer, size, deadline);
        // Only the link's timeout turns into -1; every other result, closure included, passes
        // through unchanged.
        return n == RelayLink::kTimedOut ? -1 : n;
    }

private:
    std::unique_ptr<RelayLink> link_;
    LinkSender sender_;
};

class LinkCarrier : public ClientCarrier {
public:
    LinkCarrier(std::unique_ptr<RelayLink> link, Packets packets)
        : link_(std::move(link)), sender_(*link_, packets, kTlsRecordHeader, tlsRecordBodySizeOf)
    {
    }
    long sendSome(const unsigned char* bytes, std::size_t length) override
    {
        return sender_.send({bytes, length}) ? static_cast<long>(length) : -1;
    }
    long receiveSome(unsigned char* bytes, std::size_t length) override
    {
        // Reports kWouldBlock when nothing is waiting, so the TLS layer calls wait() instead of
        // blocking here. With a deadline of now, receive takes only what is already there.
        if (!link_->readable())
            return kWouldBlock;
        return link_->receive(bytes, length, Clock::now());
    }
    bool wait(bool forWrite, int timeoutMs) override
    {
        // Sending goes straight to the link with no buffer to fill, so writing is always reported
        // ready.
        if (forWrite)
            return true;
        // A negative timeout waits without a deadline. The result is whether data arrived, so a
        // timeout reads as false.
        link_->waitReadable(timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs));
        return link_->readable();
    }

private:
    std::unique_ptr<RelayLink> link_;
    LinkSender sender_;
};

// The send thread's work, done in line so that the order of events on this
// side is the test's to choose.
void sendQueued(RegisteredCycle& cycle)
{
    // The whole queue is swapped out under the lock, then sent without holding it. Null entries
    // are skipped.
    auto items = cycle.sendQueue.withLock([](auto& queued) { return std::exchange(queued, {}); });
    for (auto& item : items) {
        if (!item)
            continue;
        const RelayDatagram cipher = relayEncipher(item->key, item->plain);
        // A failed or short send raises the cycle's error, which ends pair()'s loop. A sent punch
        // reply or ack raises weConfirmed.
        if (sendto(cycle.socket, cipher.data(), cipher.size(), 0, reinterpret_cast<const sockaddr*>(&item->destination),
                   sizeof item->destination) != static_cast<ssize_t>(cipher.size()))
            cycle.raise(cycle.error);
        else if (item->plain[0] == kPunchReply || item->plain[0] == kPunchAck)
            cycle.raise(cycle.weConfirmed);
    }
}

struct Received {
    RelayDatagram plain{};
    sockaddr_in from{};
};

std::optional<Received> receiveOne(RegisteredCycle& cycle, Clock::time_point deadline)
{
    while (Clock::now() < deadline) {
        pollfd wait{cycle.socket, POLLIN, 0};
        // Polls in 100 ms steps so the deadline is checked even when nothing arrives.
        if (poll(&wait, 1, 100) <= 0)
            continue;
        RelayDatagram cipher{};
        Received r;
        socklen_t length = sizeof r.from;
        // Reads one byte past a datagram's size, so an oversized datagram shows as kDatagramSize +
        // 1. It is dropped like a short one; only exact-size datagrams are deciphered with
        // relayKey.
        const ssize_t n = recvfrom(cycle.socket, cipher.data(), cipher.size() + 1, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&r.from), &length);
        if (n != static_cast<ssize_t>(kDatagramSize))
            continue;
        r.plain = relayDecipher(cycle.relayKey, cipher);
        return r;
    }
    return std::nullopt;
}

void handle(RegisteredCycle& cycle, PunchPairing& pairing, const Received& r)
{
    const std::uint8_t type = r.plain[0];
    // Other types are ignored. Whatever the pairing queued in answer is sent at once, after each
    // datagram.
    if (type == kPunch || type == kPunchReply || type == kPunchAck)
        pairing.peerDatagram(cycle, r.plain, r.from);
    sendQueued(cycle);
}

} // namespace

RelayedPeer::RelayedPeer(const std::string& address)
{
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("cannot bind the relayed client's socket");
    // This key stands in for the one a relay session would give. It becomes the cycle's relayKey
    // and, in Introduce, the key the relay hands the server.
    getrandom(key_.data(), key_.size(), 0);
}

RelayedPeer::~RelayedPeer()
{
    if (socket_ >= 0)
        ::close(socket_);
}

sockaddr_in RelayedPeer::address() const
{
    return localAddressOf(socket_);
}

std::optional<PairedPeer> RelayedPeer::pair(StandInRelay& relay, Sequence sequence, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    const auto server = relay.registeredServer();
    if (!server || socket_ < 0)
        return std::nullopt;
    std::optional<PairedPeer> paired;
    // Role 0 is the client's side; the callback keeps the peer this side records as paired.
    PunchPairing pairing(0, "relayed-test-client", [&](int, const PairedPeer& peer) { paired = peer; });
    RegisteredCycle cycle;
    cycle.socket = socket_;
    cycle.relayKey = key_;
    // No real registration takes place, so the token and id are fixed values that only need to be
    // filled.
    cycle.token = 0x51525354;
    cycle.id.fill(0x5c);
    pairing.cycleStarted(cycle);

    const sockaddr_in self = address();
    const Endpoint own{ntohl(self.sin_addr.s_addr), ntohs(self.sin_port)};
    const RelayIntroduction toServer{server->key, {server->address}};
    // PunchFirst introduces the server to this side directly, so this side punches first. The
    // other sequences have the relay introduce this side to the server, with its own endpoint as
    // both first and second, so the server punches.
    if (sequence == Sequence::PunchFirst) {
        pairing.introduced(cycle, toServer);
        sendQueued(cycle);
    } else {
        relay.introduce(Introduce{key_, own, own});
    }
    if (sequence == Sequence::Crossed) {
        // The server's punches are here before this side's punch leaves,
        // and are answered only once the server's reply to it came back.
        pollfd wait{socket_, POLLIN, 0};
        // Crossed waits for the server's first punch before punching itself. It then holds every
        // datagram until the server's punch reply arrives and handles them in order, so this side
        // answers the punches only after the reply.
        if (poll(&wait, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        pairing.introduced(cycle, toServer);
        sendQueued(cycle);
        std::vector<Received> held;
        while (held.empty() || held.back().plain[0] != kPunchReply) {
            auto r = receiveOne(cycle, deadline);
            if (!r)
                return std::nullopt;
            held.push_back(*r);
        }
        for (const Received& r : held)
            handle(cycle, pairing, r);
    }
    // Ends on pairing, on a send error or at the shared deadline; a deadline left without pairing
    // yields nothing.
    while (!cycle.paired() && !cycle.error) {
        const auto r = receiveOne(cycle, deadline);
        if (!r)
            break;
        handle(cycle, pairing, *r);
    }
    if (cycle.paired())
        pairing.handOver(cycle);
    cycle.socket = -1;  // still this side's
    return paired;
}

std::unique_ptr<RelayLink> RelayedPeer::openLink(const PairedPeer& peer, std::chrono::milliseconds wait)
{
    // Taking the socket leaves socket_ at -1, so the destructor does not close it and a second
    // call returns null.
    const int s = std::exchange(socket_, -1);
    return s < 0 ? nullptr : RelayLink::open(s, peer, wait);
}

std::unique_ptr<ClientStream> linkStream(std::unique_ptr<RelayLink> link, Packets packets)
{
    return std::make_unique<LinkStream>(std::move(link), packets);
}

std::unique_ptr<ClientCarrier> linkCarrier(std::unique_ptr<RelayLink> link, Packets packets)
{
    return std::make_unique<LinkCarrier>(std::move(link), packets);
}

std::unique_ptr<ProtocolClient> connectRelayed(StandInRelay& relay, RelayedPeer::Sequence sequence,
                                               const std::string& address, const std::optional<TlsClientOptions>& tls,
                                               Packets packets)
{
    // The peer is destroyed on return, but its socket has moved into the link by then.
    RelayedPeer peer(address);
    const auto paired = peer.pair(relay, sequence);
    if (!paired)
        throw std::runtime_error("the relayed client did not pair");
    auto link = peer.openLink(*paired);
    if (!link)
        throw std::runtime_error("the relayed client's link did not connect");
    if (tls)
        return std::make_unique<ProtocolClient>(tlsClientStream(linkCarrier(std::move(link), packets), *tls));
    return std::make_unique<ProtocolClient>(linkStream(std::move(link), packets));
}
