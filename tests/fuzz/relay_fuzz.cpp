// libFuzzer target: arbitrary bytes as datagrams from the relay host or a
// peer, through everything the server decodes from them: the answers to a
// registration (hello reply with its key agreement, register reply) and a
// registered cycle's receive handling, with the bytes both as they arrive
// and as the plaintext the sender enciphered.
#include "relay/relay_crypto.h"
#include "relay/relay_cycle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>

namespace {

using namespace layout::relay;

// Takes what a pairing would read from each peer datagram.
struct DecodingPairing : RelayPairing {
    void introduced(RegisteredCycle&, const RelayIntroduction& introduction) override
    {
        for (const sockaddr_in& endpoint : introduction.endpoints) {
            if (!punchable(endpoint))
                __builtin_trap();  // no unpunchable endpoint may reach the pairing
        }
    }
    void peerDatagram(RegisteredCycle&, const RelayDatagram& plain, const sockaddr_in&) override
    {
        (void)Punch::decode(plain);
        (void)PunchReply::decode(plain);
        (void)PunchAck::decode(plain);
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
    DecodingPairing pairing;
    for (const sockaddr_in& from : {relay, stranger}) {
        handleCycleDatagram(cycle, pairing, bytes, from, 1);
        if (size == kDatagramSize)
            handleCycleDatagram(cycle, pairing, relayEncipher(key, datagram), from, 2);
    }
    (void)Notice::decode(bytes);
    (void)Introduce::decode(bytes);
    return 0;
}
