// Pairing by hole punching: what one side of a registered cycle does with
// an introduction and with the peer's punch, punch reply and punch ack,
// which peer it records and which side opens the link. Both ends use it:
// the server (role byte 1) and a relayed client (role byte 0); the role
// byte decides only who opens the link when the two punch replies cross.
#pragma once

#include "relay/relay_cycle.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>

// The peer a cycle paired with, and the link role: kOpens opens the link
// ("(Server Mode)"), kWaits waits for the peer to open it ("(Client Mode)").
struct PairedPeer {
    enum Role : std::uint8_t { kOpens = 0, kWaits = 1 };
    sockaddr_in address{};       // where its datagrams came from
    sockaddr_in localAddress{};  // the socket's own address when it was recorded
    layout::relay::ServerId id{};
    std::string serial;
    RelayKey key{};  // what datagrams to it are enciphered with
    Role role = kOpens;
};

class PunchPairing : public RelayPairing {
public:
    // Takes the paired socket (it owns it from then on) and the peer.
    using HandOver = std::function<void(int socket, const PairedPeer& peer)>;
    // `serial` is cut to what its field holds.
    PunchPairing(std::uint8_t roleByte, std::string serial, HandOver handOver);

    void cycleStarted(RegisteredCycle& cycle) override;
    void introduced(RegisteredCycle& cycle, const RelayIntroduction& introduction) override;
    void peerDatagram(RegisteredCycle& cycle, const RelayDatagram& plain, const sockaddr_in& from) override;
    void handOver(RegisteredCycle& cycle) override;

    // The recorded peer (tests).
    bool recorded() const;
    PairedPeer peer() const;

private:
    void onPunch(RegisteredCycle& cycle, const layout::relay::Punch& punch, const sockaddr_in& from);
    void onReply(RegisteredCycle& cycle, const layout::relay::PunchReply& reply, const sockaddr_in& from);
    void onAck(RegisteredCycle& cycle, const sockaddr_in& from);

    const std::uint8_t roleByte_;
    const std::string serial_;
    const HandOver handOver_;
    mutable std::mutex mutex_;  // the receive thread writes the peer, the relay thread reads it
    bool recorded_ = false;
    PairedPeer peer_;
};

// The socket's own address, zero when the system cannot tell.
sockaddr_in localAddressOf(int socket);
