#include "relay/relay_pairing.h"

#include <sys/socket.h>

using namespace layout::relay;

namespace {

// What a serial field holds: 36 characters and the NUL.
std::string fitSerial(std::string serial)
{
    if (serial.size() > kSerialField - 1)
        serial.resize(kSerialField - 1);
    return serial;
}

} // namespace

sockaddr_in localAddressOf(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return {};
    return address;
}

PunchPairing::PunchPairing(std::uint8_t roleByte, std::string serial, HandOver handOver)
    : roleByte_(roleByte), serial_(fitSerial(std::move(serial))), handOver_(std::move(handOver))
{
}

void PunchPairing::cycleStarted(RegisteredCycle&)
{
    std::lock_guard lock(mutex_);
    recorded_ = false;
    peer_ = {};
}

void PunchPairing::introduced(RegisteredCycle& cycle, const RelayIntroduction& introduction)
{
    // Every introduction punches again: the first ones may have been lost
    // before the peer's side of the path was open.
    const Punch punch{cycle.token, cycle.id, cycle.relayKey, serial_};
    for (const sockaddr_in& endpoint : introduction.endpoints)
        cycle.queue(punch.encode(), endpoint, introduction.peerKey);
}

void PunchPairing::peerDatagram(RegisteredCycle& cycle, const RelayDatagram& plain, const sockaddr_in& from)
{
    // Whatever does not decode whole (a serial without its NUL inside its
    // field, say) is noise: a datagram under another key looks like that.
    if (!punchable(from))
        return;
    if (const auto punch = Punch::decode(plain))
        onPunch(cycle, *punch, from);
    else if (const auto reply = PunchReply::decode(plain))
        onReply(cycle, *reply, from);
    else if (PunchAck::decode(plain))
        onAck(cycle, from);
}

void PunchPairing::onPunch(RegisteredCycle& cycle, const Punch& punch, const sockaddr_in& from)
{
    {
        std::lock_guard lock(mutex_);
        if (recorded_)
            return;  // the first punch wins
        peer_.address = from;
        peer_.localAddress = localAddressOf(cycle.socket);
        peer_.id = punch.id;
        peer_.key = punch.key;
        peer_.serial = punch.serial;
        recorded_ = true;
    }
    cycle.queue(PunchReply{cycle.token, cycle.id, serial_, cycle.relayKey}.encode(), from, punch.key);
}

void PunchPairing::onReply(RegisteredCycle& cycle, const PunchReply& reply, const sockaddr_in& from)
{
    if (cycle.weConfirmed) {
        // The replies crossed: the role bytes decide, and the peer stays
        // the one this side already answered. Only that peer's reply
        // confirms it: anyone else's would hand the link to a stranger.
        {
            std::lock_guard lock(mutex_);
            if (!recorded_ || !sameEndpoint(from, peer_.address))
                return;
            peer_.role = roleByte_ == 0 ? PairedPeer::kWaits : PairedPeer::kOpens;
        }
        cycle.raise(cycle.peerConfirmed);
        cycle.sendQueue.push(nullptr);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        peer_.address = from;
        peer_.localAddress = localAddressOf(cycle.socket);
        peer_.id = reply.id;
        peer_.serial = reply.serial;
        peer_.key = reply.key;
        peer_.role = PairedPeer::kOpens;
        recorded_ = true;
    }
    cycle.queue(PunchAck{cycle.token}.encode(), from, reply.key);
    cycle.raise(cycle.peerConfirmed);
}

void PunchPairing::onAck(RegisteredCycle& cycle, const sockaddr_in& from)
{
    {
        std::lock_guard lock(mutex_);
        if (!recorded_ || !sameEndpoint(from, peer_.address))
            return;  // an ack for a reply this side never sent
        peer_.role = PairedPeer::kWaits;
    }
    cycle.raise(cycle.peerConfirmed);
    if (cycle.weConfirmed)
        cycle.sendQueue.push(nullptr);
}

void PunchPairing::handOver(RegisteredCycle& cycle)
{
    PairedPeer peer;
    {
        std::lock_guard lock(mutex_);
        if (!recorded_)
            return;
        peer = peer_;
    }
    const int socket = cycle.socket;
    cycle.socket = -1;
    handOver_(socket, peer);
}

bool PunchPairing::recorded() const
{
    std::lock_guard lock(mutex_);
    return recorded_;
}

PairedPeer PunchPairing::peer() const
{
    std::lock_guard lock(mutex_);
    return peer_;
}
