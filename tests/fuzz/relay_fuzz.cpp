// libFuzzer target: arbitrary bytes as datagrams from the relay host or a
// peer, through everything the server decodes from them: the answers to a
// registration (hello reply with its key agreement, register reply) and a
// registered cycle's receive handling, with the bytes both as they arrive
// and as the plaintext the sender enciphered. Peer datagrams go through the
// real pairing, which may answer only whole datagrams to punchable endpoints.
#include "relay/relay_crypto.h"
#include "relay/relay_cycle.h"
#include "relay/relay_pairing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>

namespace {

using namespace layout::relay;

// Whatever the pairing queued: whole datagrams of its own types, each to
// an endpoint a datagram may go to.
void checkQueued(RegisteredCycle& cycle)
{
    cycle.sendQueue.withLock([](auto& items) {
        for (const auto& item : items) {
            if (!item)
                continue;
            const std::uint8_t type = item->plain[0];
            if (!punchable(item->destination) || (type != kPunch && type != kPunchReply && type != kPunchAck))
                __builtin_trap();
        }
        items.clear();
    });
}

struct CheckingPairing : PunchPairing {
    CheckingPairing() : PunchPairing(1, "fuzz-serial", [](int, const PairedPeer&) {}) {}
    void introduced(RegisteredCycle& cycle, const RelayIntroduction& introduction) override
    {
        for (const sockaddr_in& endpoint : introduction.endpoints) {
            if (!punchable(endpoint))
                __builtin_trap();  // no unpunchable endpoint may reach the pairing
        }
        PunchPairing::introduced(cycle, introduction);
        checkQueued(cycle);
    }
    void peerDatagram(RegisteredCycle& cycle, const RelayDatagram& plain, const sockaddr_in& from) override
    {
        PunchPairing::peerDatagram(cycle, plain, from);
        checkQueued(cycle);
        if (recorded() && peer().serial.size() >= kSerialField)
            __builtin_trap();  // a serial longer than its field
    }
};

sockaddr_in address(std::uint32_t ip, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto pair = [] {
        RelayKey scalar{};
        scalar[0] = 0x40;  // a clamped scalar, big-endian
        scalar[31] = 0x08;
        return RelayKeyPair::fromScalar(scalar);
    }();
    const std::span<const std::uint8_t> bytes(data, size);
    const RelayKey key = [] {
        RelayKey k{};
        k.fill(0x5a);
        return k;
    }();

    // Registration: a hello reply in the clear, then a register reply.
    if (const auto reply = HelloReply::decode(bytes))
        (void)pair->sharedKey(reply->publicValue);
    RelayDatagram datagram{};
    std::copy_n(data, std::min(size, datagram.size()), datagram.begin());
    if (size == kDatagramSize)
        (void)RegisterReply::decode(relayDecipher(key, datagram));

    // A registered cycle: from the relay host, and from anyone else.
    const sockaddr_in relay = address(0x7f000001, 3478);
    const sockaddr_in stranger = address(0x0a000001, 4000);
    RegisteredCycle cycle;
    cycle.relayAddress = relay;
    cycle.relayKey = key;
    // Half the inputs meet a side that has answered already (crossed replies).
    cycle.weConfirmed = size > 0 && (data[size - 1] & 1);
    CheckingPairing pairing;
    for (const sockaddr_in& from : {relay, stranger}) {
        handleCycleDatagram(cycle, pairing, bytes, from, 1);
        if (size == kDatagramSize)
            handleCycleDatagram(cycle, pairing, relayEncipher(key, datagram), from, 2);
    }
    (void)Notice::decode(bytes);
    (void)Introduce::decode(bytes);
    return 0;
}
