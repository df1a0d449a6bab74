// The reliable link to a paired peer: an ENet host built on the very UDP
// socket the registration and the punching used (MTU 900 both ways,
// whichever side opens; one peer, one channel), a service thread that keeps
// it going, and a reader that hands out the received packets' bytes in
// order, never past a packet's end.
//
// ENet allows one call on a host at a time. The service thread holds the
// host's lock for its work and releases it while it waits for the socket,
// so that a send from another thread goes out at once rather than after
// the wait. The link never says goodbye: shutting it down stops servicing
// and destroys the host (which closes the socket); the peer learns of it by
// its own time-out.
//
// Neither way holds more than kBacklog of the client's data: once that
// much of its packets wait for the reader (each counted at what it takes of
// the heap, so that a flood of small packets stops there too), or
// kBacklogPackets of them, the service thread leaves the next ones with the
// library and lets it take no more, so it stops acknowledging them and
// holds the peer back, as TCP would; and a send waits while that much of
// what was sent is not yet acknowledged.
//
// A read takes a packet whole when it asks for the packet's length or
// more, so a well-behaved peer's smallest packet is the smallest piece that
// one read of the stream on the link takes whole: a frame's prefix on the
// plain link, a single byte under TLS (see relay_link_transport.h); the link
// is opened with it. A shorter packet breaks the stream, as a broken frame
// does on TCP: the link logs it and cuts the peer off at once (a disconnect
// it hears), and its reader gets an error once it has read the packets that
// came before.
//
// The host has one peer slot. Once the paired peer has gone (its
// disconnect, its time-out, or cut off), the link stays gone: another host
// that takes the free slot is refused at once, and nothing is ever sent to
// it.
#pragma once

#include "net/connection_budget.h"
#include "relay/relay_pairing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>

struct _ENetHost;
struct _ENetPeer;
struct _ENetPacket;

class RelayLink {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMtu = 900;
    static constexpr std::size_t kMaxPacket = 32u << 20;
    // What the link holds for the client each way before it stops taking
    // more (one packet of up to kMaxPacket may go beyond it); received
    // packets count at their heap cost, and no more than kBacklogPackets
    // of them wait.
    static constexpr std::size_t kBacklog = 4u << 20;
    static constexpr std::size_t kBacklogPackets = 8192;
    static constexpr std::chrono::milliseconds kConnectWait{3000};
    // Returned by receive when the deadline came first.
    static constexpr long kTimedOut = -2;

    // Builds the host on the socket (which the link owns from here on, also
    // on failure) and connects to the peer or waits for its connect, as the
    // peer's role says, up to `connectWait`. A received packet shorter than
    // `smallestPacket` (at least 1) breaks the stream. Null once the
    // failure is logged.
    static std::unique_ptr<RelayLink> open(int socket, const PairedPeer& peer,
                                           std::chrono::milliseconds connectWait = kConnectWait,
                                           std::size_t smallestPacket = 1);
    ~RelayLink();
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    // Bytes of the received packets in order, never more than the rest of
    // one packet per call: the count, 0 once the peer is gone or the link
    // shut down, -1 (errno EPROTO) once the stream broke, kTimedOut at the
    // deadline. One reader at a time.
    long receive(void* buffer, std::size_t length, Clock::time_point deadline = Clock::time_point::max());
    // Whether receive would return without waiting.
    bool readable();
    // Waits until receive would not wait, or the deadline.
    void waitReadable(Clock::time_point deadline);
    // Readers get 0 once the packets already here are read, and every
    // waitWritable returns. Blocks: no.
    void endWaits();
    // One reliable packet, sent at once once the link has room for it
    // (waiting for that until the deadline): length; kTimedOut; -1 (errno
    // set) when the peer is not connected or the packet too large. One
    // sender at a time, any thread.
    long send(const void* buffer, std::size_t length, Clock::time_point deadline = Clock::time_point::max());
    // Waits until send would not wait, or the deadline, or endWaits.
    void waitWritable(Clock::time_point deadline);
    // The connection's budget, from now on charged with the received
    // packets that wait for the reader, at heapCostOf each. Once, before
    // the reader starts.
    void chargeTo(std::shared_ptr<ConnectionBudget> budget);
    // Wakes every reader (they return 0 from now on), ends the service
    // thread and destroys the host. Any thread, any number of times.
    void shutdown();

    const sockaddr_in& peerAddress() const { return peer_.address; }
    const sockaddr_in& localAddress() const { return peer_.localAddress; }
    const PairedPeer& peer() const { return peer_; }

    // What a received packet of that many bytes takes of the heap while it
    // waits: the library's packet record, its data, the queue's slot.
    static std::size_t heapCostOf(std::size_t dataLength);

private:
    RelayLink(int socket, const PairedPeer& peer, std::size_t smallestPacket);
    bool build();
    bool connect(std::chrono::milliseconds wait);
    // One service call: its result, waiting up to `wait` for an event with
    // the host's lock released while the socket is quiet.
    int service(void* event, std::chrono::milliseconds wait);
    void serviceThread();
    void destroyHost();
    // A received packet for the reader; null: the peer is gone.
    void pushPacket(_ENetPacket* packet);
    // Whether the service thread may take the next packet from the library.
    bool roomToReceive();
    // Under queueMutex_: the reader has kBacklog or kBacklogPackets waiting.
    bool backlogFull() const;
    // Disconnects the peer for a broken stream; it is gone from then on.
    void cutOff();
    // Refuses the host that took the slot the paired peer left.
    void refuse(_ENetPeer* newcomer);
    // Under queueMutex_: the reader is done with the packet.
    void dropPacket(_ENetPacket* packet);
    void wakeService();
    // Whether the paired peer is gone (for good); then every sender stops
    // waiting for room.
    bool peerGone();
    // Ends every sender's wait for room, now and later.
    void endSends();
    static void packetFreed(_ENetPacket* packet);

    const PairedPeer peer_;
    const std::size_t smallestPacket_;
    int socket_;
    bool hostOwnsSocket_ = false;
    int wakeFd_ = -1;
    std::mutex hostMutex_;  // the host's lock
    _ENetHost* host_ = nullptr;
    _ENetPeer* enetPeer_ = nullptr;
    bool peerLost_ = false;  // guarded by hostMutex_: the paired peer has left the slot
    std::thread serviceThread_;
    std::mutex shutdownMutex_;  // one shutdown at a time
    std::atomic<bool> stop_{false};

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<_ENetPacket*> packets_;  // guarded by queueMutex_
    bool gone_ = false;                 // guarded by queueMutex_: no more packets come
    bool broken_ = false;               // guarded by queueMutex_: they ended with a broken packet
    _ENetPacket* current_ = nullptr;    // guarded by queueMutex_: the reader's packet, partly read
    std::size_t readOffset_ = 0;        // guarded by queueMutex_
    std::size_t queued_ = 0;            // guarded by queueMutex_: heap cost of packets_ and current_
    std::size_t queuedPackets_ = 0;     // guarded by queueMutex_: packets_ and current_
    bool receivePaused_ = false;        // guarded by queueMutex_: the service thread waits for the reader
    std::shared_ptr<ConnectionBudget> budget_;  // guarded by queueMutex_

    // Taken under hostMutex_ when the library frees a sent packet.
    std::mutex sendMutex_;
    std::condition_variable sendRoom_;
    std::size_t unacknowledged_ = 0;  // guarded by sendMutex_: bytes sent and not yet freed by the library
    bool sendsEnded_ = false;         // guarded by sendMutex_: the peer is gone, or endWaits
};

// The peer's Id as it appears in log lines.
std::string peerIdText(const PairedPeer& peer);
