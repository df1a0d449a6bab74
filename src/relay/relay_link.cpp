#include "relay/relay_link.h"

#include "foundation/base58.h"
#include "foundation/heap_cost.h"
#include "foundation/log.h"
#include "foundation/thread_start.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <enet/enet.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kSocketBuffer = 256 * 1024;
// The service thread's wait; shutdown waits for at most one of them.
constexpr std::chrono::milliseconds kServiceWait{1000};
// The longest the socket is left alone while the service call waits: the
// library's resend and ping timers run only inside a service call.
constexpr std::chrono::milliseconds kServiceSlice{50};

bool initialiseLibrary()
{
    static const bool initialised = enet_initialize() == 0;
    return initialised;
}

// The byte count of the data a command carries after its fixed part.
std::size_t payloadOf(const ENetProtocol& command)
{
    switch (command.header.command & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        return ENET_NET_TO_HOST_16(command.sendReliable.dataLength);
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        return ENET_NET_TO_HOST_16(command.sendUnreliable.dataLength);
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        return ENET_NET_TO_HOST_16(command.sendUnsequenced.dataLength);
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        return ENET_NET_TO_HOST_16(command.sendFragment.dataLength);
    default:
        return 0;
    }
}

// Sees every datagram before the library does. A waiting host takes the
// MTU that the connecting peer asks for and confirms it in its answer, so
// a peer that asks for more than the link's MTU has it lowered here: both
// ends then keep to the link's MTU, whichever side opens. (No checksum
// covers the datagram, and no compression.)
int ENET_CALLBACK lowerConnectMtu(ENetHost* host, ENetEvent*)
{
    enet_uint8* const data = host->receivedData;
    const std::size_t length = host->receivedDataLength;
    constexpr std::size_t kShortHeader = offsetof(ENetProtocolHeader, sentTime);
    if (length < kShortHeader)
        return 0;
    ENetProtocolHeader header;
    std::memcpy(&header, data, kShortHeader);
    const enet_uint16 flags = ENET_NET_TO_HOST_16(header.peerID);
    if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)
        return 0;
    std::size_t offset = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : kShortHeader;
    while (offset + sizeof(ENetProtocolCommandHeader) <= length) {
        auto* command = reinterpret_cast<ENetProtocol*>(data + offset);
        const enet_uint8 number = command->header.command & ENET_PROTOCOL_COMMAND_MASK;
        const std::size_t size = number < ENET_PROTOCOL_COMMAND_COUNT ? enet_protocol_command_size(number) : 0;
        if (size == 0 || offset + size > length)
            break;
        if (number == ENET_PROTOCOL_COMMAND_CONNECT &&
            ENET_NET_TO_HOST_32(command->connect.mtu) > RelayLink::kMtu)
            command->connect.mtu = ENET_HOST_TO_NET_32(static_cast<enet_uint32>(RelayLink::kMtu));
        offset += size + payloadOf(*command);
    }
    return 0;
}

std::string dotted(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

} // namespace

std::string peerIdText(const PairedPeer& peer)
{
    return base58Encode(peer.id);
}

RelayLink::RelayLink(int socket, const PairedPeer& peer, std::size_t smallestPacket)
    : peer_(peer), smallestPacket_(std::max<std::size_t>(smallestPacket, 1)), socket_(socket)
{
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RelayLink::~RelayLink()
{
    shutdown();
    destroyHost();
    if (!hostOwnsSocket_ && socket_ >= 0)
        ::close(socket_);
    {
        std::lock_guard lock(queueMutex_);
        dropPacket(std::exchange(current_, nullptr));
        for (ENetPacket* packet : packets_)
            dropPacket(packet);
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

std::unique_ptr<RelayLink> RelayLink::open(int socket, const PairedPeer& peer, std::chrono::milliseconds connectWait,
                                           std::size_t smallestPacket)
{
    std::unique_ptr<RelayLink> link(new RelayLink(socket, peer, smallestPacket));
    if (!link->build()) {
        logMessage(LOG_INFO, "Error creating the Rendalo link host");
        return nullptr;
    }
    if (!link->connect(connectWait))
        return nullptr;
    if (const int error = tryStartThread(link->serviceThread_, [raw = link.get()] { raw->serviceThread(); })) {
        logThreadFailure("the relay link thread", error);
        return nullptr;
    }
    return link;
}

bool RelayLink::build()
{
    if (wakeFd_ < 0 || !initialiseLibrary())
        return false;
    // The host is made without a socket of its own worth keeping: the one
    // it makes is swapped for the punched socket, whose address the peer
    // knows, before anything is sent.
    host_ = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!host_)
        return false;
    enet_socket_destroy(host_->socket);
    host_->socket = socket_;
    hostOwnsSocket_ = true;  // destroying the host closes it
    enet_socket_set_option(host_->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(host_->socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(host_->socket, ENET_SOCKOPT_RCVBUF, kSocketBuffer);
    enet_socket_set_option(host_->socket, ENET_SOCKOPT_SNDBUF, kSocketBuffer);
    sockaddr_in own = localAddressOf(host_->socket);
    if (own.sin_family != AF_INET)
        own = peer_.localAddress;
    host_->address.host = own.sin_addr.s_addr;
    host_->address.port = ntohs(own.sin_port);
    host_->mtu = kMtu;
    host_->maximumPacketSize = kMaxPacket;
    host_->maximumWaitingData = kMaxPacket;
    host_->checksum = nullptr;
    host_->intercept = &lowerConnectMtu;
    // The host's creation gave its peer slot the library's default MTU
    // (1400), which a connect advertises: the slot takes the host's now.
    for (std::size_t i = 0; i < host_->peerCount; ++i)
        enet_peer_reset(&host_->peers[i]);
    return true;
}

bool RelayLink::connect(std::chrono::milliseconds wait)
{
    const std::string id = peerIdText(peer_);
    ENetEvent event{};
    if (peer_.role == PairedPeer::kWaits) {
        // Only the paired peer may connect: a stranger's connect to the
        // punched port is dropped and the wait goes on.
        const auto deadline = Clock::now() + wait;
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            if (service(&event, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)) <= 0)
                break;
            if (event.type != ENET_EVENT_TYPE_CONNECT)
                continue;
            if (event.peer->address.host == peer_.address.sin_addr.s_addr &&
                event.peer->address.port == ntohs(peer_.address.sin_port)) {
                enetPeer_ = event.peer;
                return true;
            }
            std::lock_guard lock(hostMutex_);
            enet_peer_reset(event.peer);
        }
        logMessage(LOG_INFO, "(Client Mode) Connection to Rendalo peer %s timed out", id.c_str());
        return false;
    }
    ENetAddress address{};
    address.host = peer_.address.sin_addr.s_addr;
    address.port = ntohs(peer_.address.sin_port);
    {
        std::lock_guard lock(hostMutex_);
        enetPeer_ = enet_host_connect(host_, &address, 1, 0);
    }
    if (!enetPeer_) {
        logMessage(LOG_INFO, "(Server Mode) Peer error while trying Rendalo at %s:%d", dotted(peer_.address).c_str(),
                   ntohs(peer_.address.sin_port));
        return false;
    }
    if (service(&event, wait) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
        return true;
    {
        std::lock_guard lock(hostMutex_);
        enet_peer_reset(enetPeer_);
        enetPeer_ = nullptr;
    }
    logMessage(LOG_INFO, "(Server Mode) Connection to Rendalo peer %s timed out", id.c_str());
    return false;
}

int RelayLink::service(void* event, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        int result;
        {
            std::lock_guard lock(hostMutex_);
            if (!host_)
                return -1;
            // Without an event to hand a packet out in, the library takes
            // none either: its limit of waiting data counts bytes alone,
            // and a packet of no bytes costs it as much memory as any.
            host_->maximumWaitingData = event ? kMaxPacket : 0;
            result = enet_host_service(host_, static_cast<ENetEvent*>(event), 0);
        }
        if (result != 0 || stop_)
            return result;
        const auto now = Clock::now();
        if (now >= deadline)
            return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(std::min(left, kServiceSlice).count())) < 0 && errno != EINTR)
            return -1;
        if (fds[1].revents & POLLIN) {
            // Woken: shutdown, or the reader made room for more packets.
            std::uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
            return 0;
        }
    }
}

void RelayLink::serviceThread()
{
    while (!stop_) {
        ENetEvent event{};
        // While the reader is behind, the host is still serviced (what is
        // sent gets acknowledged and resent, pings answered), but without
        // an event nothing received is handed out: the library keeps what
        // it has, takes nothing more and so acknowledges nothing more,
        // which holds the peer back.
        const int result = service(roomToReceive() ? &event : nullptr, kServiceWait);
        if (result < 0)
            break;
        if (result > 0 && event.type == ENET_EVENT_TYPE_RECEIVE)
            pushPacket(event.packet);
        else if (result > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
            refuse(event.peer);
        // A disconnect event, or a time-out that no event reports while
        // the reader is behind.
        if (peerGone())
            pushPacket(nullptr);
    }
    // A failed service call ends the link as the peer's going would.
    pushPacket(nullptr);
    destroyHost();
    endSends();
}

bool RelayLink::backlogFull() const
{
    return queued_ > kBacklog || queuedPackets_ >= kBacklogPackets;
}

bool RelayLink::roomToReceive()
{
    std::lock_guard lock(queueMutex_);
    // Once gone, nothing received is kept, and a host that takes the slot
    // is to be seen (and refused) at once.
    receivePaused_ = !gone_ && backlogFull();
    return !receivePaused_;
}

bool RelayLink::peerGone()
{
    {
        // The slot the peer leaves may be taken by another host, which is
        // then connected in its place: once gone, gone.
        std::lock_guard lock(hostMutex_);
        if (!peerLost_ && host_ && enetPeer_ && enetPeer_->state == ENET_PEER_STATE_CONNECTED)
            return false;
        peerLost_ = true;
    }
    // A sender waiting for acknowledgements that will never come.
    endSends();
    return true;
}

void RelayLink::wakeService()
{
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0)
        (void)!write(wakeFd_, &one, sizeof one);
}

void RelayLink::destroyHost()
{
    std::lock_guard lock(hostMutex_);
    if (!host_)
        return;
    enet_host_destroy(host_);
    host_ = nullptr;
    enetPeer_ = nullptr;
}

std::size_t RelayLink::heapCostOf(std::size_t dataLength)
{
    // The library allocates no data for an empty packet.
    return heapChunk(sizeof(ENetPacket)) + heapBuffer(dataLength) + kQueueSlot;
}

void RelayLink::pushPacket(ENetPacket* packet)
{
    std::optional<std::size_t> tooShort;
    {
        std::lock_guard lock(queueMutex_);
        if (gone_) {
            if (packet)
                enet_packet_destroy(packet);
            return;
        }
        if (!packet) {
            gone_ = true;
        } else if (packet->dataLength < smallestPacket_) {
            // The reader reads what came before, then the error.
            tooShort = packet->dataLength;
            enet_packet_destroy(packet);
            gone_ = broken_ = true;
        } else {
            packets_.push_back(packet);
            const std::size_t cost = heapCostOf(packet->dataLength);
            queued_ += cost;
            ++queuedPackets_;
            if (budget_)
                budget_->charge(cost);
        }
    }
    queueChanged_.notify_all();
    if (tooShort) {
        logMessage(LOG_ERR, "Error received Rendalo packet is too short (%zu bytes, at least %zu), ending the link to peer %s",
                   *tooShort, smallestPacket_, peerIdText(peer_).c_str());
        cutOff();
    }
}

void RelayLink::cutOff()
{
    {
        std::lock_guard lock(hostMutex_);
        peerLost_ = true;
        if (host_ && enetPeer_)
            enet_peer_disconnect_now(enetPeer_, 0);
    }
    endSends();
}

void RelayLink::refuse(ENetPeer* newcomer)
{
    // With one slot, a connect comes only once the paired peer has left it.
    std::lock_guard lock(hostMutex_);
    peerLost_ = true;
    if (host_)
        enet_peer_disconnect_now(newcomer, 0);
}

void RelayLink::dropPacket(ENetPacket* packet)
{
    if (!packet)
        return;
    const std::size_t cost = heapCostOf(packet->dataLength);
    queued_ -= cost;
    --queuedPackets_;
    if (budget_)
        budget_->release(cost);
    enet_packet_destroy(packet);
    if (receivePaused_ && !backlogFull()) {
        receivePaused_ = false;
        wakeService();
    }
}

void RelayLink::chargeTo(std::shared_ptr<ConnectionBudget> budget)
{
    std::lock_guard lock(queueMutex_);
    if (budget_ || !budget)
        return;
    budget_ = std::move(budget);
    budget_->charge(queued_);
}

void RelayLink::endWaits()
{
    pushPacket(nullptr);
    endSends();
}

void RelayLink::endSends()
{
    std::lock_guard lock(sendMutex_);
    sendsEnded_ = true;
    sendRoom_.notify_all();
}

bool RelayLink::readable()
{
    std::lock_guard lock(queueMutex_);
    return current_ || !packets_.empty() || gone_;
}

void RelayLink::waitReadable(Clock::time_point deadline)
{
    std::unique_lock lock(queueMutex_);
    queueChanged_.wait_until(lock, deadline, [this] { return current_ || !packets_.empty() || gone_; });
}

long RelayLink::receive(void* buffer, std::size_t length, Clock::time_point deadline)
{
    if (length == 0)
        return 0;
    // The copy runs under the queue's lock: the service thread only ever
    // waits for it to append a packet.
    std::unique_lock lock(queueMutex_);
    if (!current_) {
        if (!queueChanged_.wait_until(lock, deadline, [this] { return !packets_.empty() || gone_; }))
            return kTimedOut;
        if (packets_.empty() && broken_) {
            errno = EPROTO;  // every packet that came before the broken one is read
            return -1;
        }
        if (packets_.empty())
            return 0;  // gone, and every packet that came before is read
        current_ = packets_.front();
        packets_.pop_front();
        readOffset_ = 0;
    }
    // Never past the packet: the next one may belong to the next frame.
    // (Every packet here holds at least one byte.)
    const std::size_t count = std::min(length, current_->dataLength - readOffset_);
    std::memcpy(buffer, current_->data + readOffset_, count);
    readOffset_ += count;
    if (readOffset_ == current_->dataLength) {
        dropPacket(std::exchange(current_, nullptr));
        readOffset_ = 0;
    }
    return static_cast<long>(count);
}

void RelayLink::packetFreed(ENetPacket* packet)
{
    auto* link = static_cast<RelayLink*>(packet->userData);
    std::lock_guard lock(link->sendMutex_);
    link->unacknowledged_ -= packet->dataLength;
    link->sendRoom_.notify_all();
}

void RelayLink::waitWritable(Clock::time_point deadline)
{
    std::unique_lock lock(sendMutex_);
    sendRoom_.wait_until(lock, deadline, [this] { return unacknowledged_ <= kBacklog || sendsEnded_; });
}

long RelayLink::send(const void* buffer, std::size_t length, Clock::time_point deadline)
{
    if (length > kMaxPacket) {
        errno = EMSGSIZE;
        return -1;
    }
    // A client that does not take what it was sent holds its replies back
    // in the server's transmit queue, where its budget counts them, rather
    // than in the library's.
    waitWritable(deadline);
    std::lock_guard lock(hostMutex_);
    if (peerLost_ || !host_ || !enetPeer_ || enetPeer_->state != ENET_PEER_STATE_CONNECTED) {
        errno = ENOTCONN;
        return -1;
    }
    {
        std::lock_guard sendLock(sendMutex_);
        if (unacknowledged_ > kBacklog)
            return kTimedOut;
        unacknowledged_ += length;
    }
    ENetPacket* packet = enet_packet_create(buffer, length, ENET_PACKET_FLAG_RELIABLE);
    if (!packet) {
        std::lock_guard sendLock(sendMutex_);
        unacknowledged_ -= length;
        errno = ENOMEM;
        return -1;
    }
    packet->userData = this;
    packet->freeCallback = &RelayLink::packetFreed;
    if (enet_peer_send(enetPeer_, 0, packet) < 0) {
        enet_packet_destroy(packet);
        errno = ENOMEM;
        return -1;
    }
    enet_host_flush(host_);
    return static_cast<long>(length);
}

void RelayLink::shutdown()
{
    std::lock_guard lock(shutdownMutex_);
    endWaits();
    stop_ = true;
    wakeService();
    if (serviceThread_.joinable())
        serviceThread_.join();
}
