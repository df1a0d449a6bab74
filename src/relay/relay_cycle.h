// One registered cycle with the relay host: the socket the registration
// stands on, the relay's address, key and token, the flags that end the
// cycle, and the queue of datagrams for its send thread. Also what its
// receive thread does with each datagram, and the seam through which a
// registered cycle pairs with a peer the relay host introduces.
#pragma once

#include "foundation/work_queue.h"
#include "relay/relay_crypto.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <span>
#include <vector>

// One datagram waiting for the send thread, in the clear.
struct QueuedDatagram {
    RelayDatagram plain{};
    sockaddr_in destination{};
    RelayKey key{};
};

struct RegisteredCycle {
    RegisteredCycle() = default;
    ~RegisteredCycle();
    RegisteredCycle(const RegisteredCycle&) = delete;
    RegisteredCycle& operator=(const RegisteredCycle&) = delete;

    // Closed with the cycle unless a hand-over took it (set it to -1).
    int socket = -1;
    sockaddr_in relayAddress{};
    RelayKey relayKey{};
    std::uint32_t token = 0;
    layout::relay::ServerId id{};  // this server's, for its punches

    // Set during the cycle by its threads; any of them ends it.
    std::atomic<bool> error{false};
    std::atomic<bool> weConfirmed{false};
    std::atomic<bool> peerConfirmed{false};
    // Monotonic seconds of the registration and of the last keep-alive reply.
    std::atomic<std::int64_t> lastRelayActivity{0};

    WorkQueue<QueuedDatagram> sendQueue;
    // Called after a flag was raised, to wake the cycle's waits.
    std::function<void()> changed;

    void raise(std::atomic<bool>& flag);
    bool paired() const { return weConfirmed && peerConfirmed; }
    bool ended() const { return error || paired(); }
    void queue(const RelayDatagram& plain, const sockaddr_in& destination, const RelayKey& key);
};

// An introduction from the relay host, as far as this side may act on it:
// the peer's relay key and the endpoints to punch, in the order to punch
// them (the second endpoint first). Endpoints that no datagram may go to
// (zero, broadcast, multicast, port 0) are already left out.
struct RelayIntroduction {
    RelayKey peerKey{};
    std::vector<sockaddr_in> endpoints;
};

// Pairing with introduced peers. Every call comes from the cycle's receive
// thread, except handOver, which the relay thread calls after the cycle's
// threads ended with both sides confirmed. This base pairs with nobody.
class RelayPairing {
public:
    virtual ~RelayPairing() = default;
    // On the relay thread before the cycle's threads start: a new cycle
    // starts with no peer.
    virtual void cycleStarted(RegisteredCycle&) {}
    virtual void introduced(RegisteredCycle&, const RelayIntroduction&) {}
    // A punch, punch reply or punch ack (deciphered), from wherever it came.
    virtual void peerDatagram(RegisteredCycle&, const RelayDatagram&, const sockaddr_in&) {}
    // Takes the socket over (leaving cycle.socket at -1) or leaves it to be closed.
    virtual void handOver(RegisteredCycle&) {}
};

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b);
// Whether a datagram may be sent to the endpoint.
bool punchable(const sockaddr_in& endpoint);

// The receive thread's work on one datagram of any size from `from`, at
// monotonic second `now`. Only the relay host's own address may introduce
// a peer, answer a keep-alive or send a notice.
void handleCycleDatagram(RegisteredCycle& cycle, RelayPairing& pairing, std::span<const std::uint8_t> bytes,
                         const sockaddr_in& from, std::int64_t now);
