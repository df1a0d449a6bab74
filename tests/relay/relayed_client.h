// A client that reaches the server through the relay, as a real one would:
// a UDP socket of its own, punching and pairing with the server's own
// pairing code (role byte 0), then the link with the server's own link
// code, and the protocol client on top.
#pragma once

#include "relay/relay_link.h"
#include "stand_in_relay.h"
#include "support/protocol_client.h"
#include "support/tls_client.h"

#include <chrono>
#include <memory>
#include <string>

class RelayedPeer {
public:
    // How the punch datagrams meet; the server's role follows from it.
    enum class Sequence {
        PunchFirst,  // this side punches, the server replies, this side acks: the server waits
        ReplyOnly,   // the relay introduces; the server punches, this side replies, the server acks and opens
        Crossed,     // both punch and both reply before either sees the other's reply: the server opens
    };

    // Binds a UDP socket to address:0.
    explicit RelayedPeer(const std::string& address = "127.0.0.1");
    ~RelayedPeer();
    RelayedPeer(const RelayedPeer&) = delete;
    RelayedPeer& operator=(const RelayedPeer&) = delete;

    sockaddr_in address() const;
    // Pairs with the server registered with the relay; the paired peer as
    // this side recorded it, or nothing within the time.
    std::optional<PairedPeer> pair(StandInRelay& relay, Sequence sequence,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The link on the paired socket (which it takes); null when it did not connect.
    std::unique_ptr<RelayLink> openLink(const PairedPeer& peer,
                                        std::chrono::milliseconds wait = std::chrono::seconds(15));

private:
    int socket_ = -1;
    layout::relay::Key key_{};
};

// How a relayed client puts what it sends into packets.
enum class Packets {
    Whole,        // each frame, or each write of its TLS, one packet
    HeaderApart,  // each frame's prefix, or each TLS record's header, one packet and its body the next
};

// The protocol client's stream over a link.
std::unique_ptr<ClientStream> linkStream(std::unique_ptr<RelayLink> link, Packets packets = Packets::Whole);

// A link as the bytes under a client's TLS.
std::unique_ptr<ClientCarrier> linkCarrier(std::unique_ptr<RelayLink> link, Packets packets = Packets::Whole);

// Pairs, links and wraps in a protocol client, inside TLS when `tls` is
// given; throws on failure.
std::unique_ptr<ProtocolClient> connectRelayed(StandInRelay& relay, RelayedPeer::Sequence sequence,
                                               const std::string& address = "127.0.0.1",
                                               const std::optional<TlsClientOptions>& tls = std::nullopt,
                                               Packets packets = Packets::Whole);
