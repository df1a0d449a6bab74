/*
 * Handles a registered cycle's side of the relay. Each datagram of exactly kDatagramSize bytes is
 * deciphered with the relay key and dispatched on its first byte. Introductions and keep-alive
 * replies count only when they come from the relay's own address; punch traffic goes to the
 * RelayPairing whoever sent it. Introductions become RelayIntroduction lists of punchable
 * endpoints, while raise and queue let the cycle's threads signal ending and feed the send thread.
 */
#include "relay/relay_cycle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <unistd.h>

namespace {

using namespace layout::relay;

sockaddr_in socketAddress(const Endpoint& endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address);
    return address;
}

RelayIntroduction introduction(const Introduce& introduce)
{
    RelayIntroduction result{introduce.peerKey, {}};
    // The second endpoint is tried first, so it leads the list. If only the first passes
    // punchable, the list holds that one alone; if neither passes, the list is empty.
    for (const Endpoint& endpoint : {introduce.second, introduce.first}) {
        const sockaddr_in address = socketAddress(endpoint);
        if (punchable(address))
            result.endpoints.push_back(address);
    }
    return result;
}

} // namespace

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    // Only family, port and address are compared, so differing sin_zero padding never makes two
    // endpoints unequal.
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

RegisteredCycle::~RegisteredCycle()
{
    wipeKey(relayKey);
    // After a hand-over the socket is -1 here, and it stays open with whoever took it.
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
}

void RegisteredCycle::raise(std::atomic<bool>& flag)
{
    // The flag is set before changed runs, so any wait woken by changed already sees it.
    flag = true;
    if (changed)
        changed();
}

void RegisteredCycle::queue(const RelayDatagram& plain, const sockaddr_in& destination, const RelayKey& key)
{
    sendQueue.push(std::make_unique<QueuedDatagram>(QueuedDatagram{plain, destination, key}));
}

bool punchable(const sockaddr_in& endpoint)
{
    // The address is converted to host order so that it compares correctly against INADDR_ANY,
    // INADDR_BROADCAST and IN_MULTICAST.
    const std::uint32_t address = ntohl(endpoint.sin_addr.s_addr);
    return endpoint.sin_family == AF_INET && address != INADDR_ANY && address != INADDR_BROADCAST &&
           !IN_MULTICAST(address) && endpoint.sin_port != 0;
}

void handleCycleDatagram(RegisteredCycle& cycle, RelayPairing& pairing, std::span<const std::uint8_t> bytes,
                         const sockaddr_in& from, std::int64_t now)
{
    // Every message has this one fixed size, so anything else is dropped before it is deciphered.
    if (bytes.size() != kDatagramSize)
        return;
    RelayDatagram cipher{};
    std::copy(bytes.begin(), bytes.end(), cipher.begin());
    const RelayDatagram plain = relayDecipher(cycle.relayKey, cipher);
    const bool fromRelay = sameEndpoint(from, cycle.relayAddress);
    switch (plain[0]) {
    case kIntroduce:
        if (fromRelay) {
            if (const auto introduce = Introduce::decode(plain))
                pairing.introduced(cycle, introduction(*introduce));
        }
        break;
    case kPunch:
    case kPunchReply:
    case kPunchAck:
        // Punch messages are passed on from any sender; judging them is left to the pairing.
        pairing.peerDatagram(cycle, plain, from);
        break;
    case kKeepAliveReply:
        if (fromRelay)
            cycle.lastRelayActivity = now;
        break;
    case kNotice:
        // Nothing in this server acts on a notice.
        break;
    default:
        break;
    }
}
