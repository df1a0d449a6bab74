// The relay's datagrams: every one exactly 90 bytes, byte 0 its type. Ports
// and IPv4 addresses are big-endian on the wire; the records hold them as
// numbers. Decoders take the plain (deciphered) bytes and return nothing
// for anything that is not a datagram of their type; they never read
// outside the bytes they are given. Enciphering is the relay's own business
// (relay/relay_crypto.h).
#pragma once

#include "net/layout.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace layout::relay {

constexpr std::size_t kDatagramSize = 90;
using Datagram = std::array<std::uint8_t, kDatagramSize>;
using Key = std::array<std::uint8_t, 32>;   // a public value or a relay key
using ServerId = std::array<std::uint8_t, 16>;
using Pin = std::array<std::uint8_t, 4>;

enum Type : std::uint8_t {
    kHello = 1,
    kHelloReply = 2,
    kRegister = 3,
    kRegisterReply = 4,
    kKeepAlive = 5,
    kIntroduce = 7,
    kPunch = 8,
    kPunchReply = 9,
    kKeepAliveReply = 10,
    kPunchAck = 11,
    kNotice = 12,
};

// The type of a datagram of the right size; nothing for any other size.
std::optional<std::uint8_t> typeOf(Bytes datagram);

// An IPv4 endpoint in host byte order.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// Server to relay, in the clear: this side's public value.
struct Hello {
    static constexpr std::size_t kPublicValue = 5;
    Key publicValue{};
    Datagram encode() const;
    static std::optional<Hello> decode(Bytes datagram);
};

// Relay to server, in the clear: the registration token and the relay's
// public value.
struct HelloReply {
    static constexpr std::size_t kToken = 1;
    static constexpr std::size_t kPublicValue = 5;
    std::uint32_t token = 0;
    Key publicValue{};
    Datagram encode() const;
    static std::optional<HelloReply> decode(Bytes datagram);
};

struct Register {
    static constexpr std::size_t kToken = 1;
    static constexpr std::size_t kId = 5;
    static constexpr std::size_t kPin = 21;
    static constexpr std::size_t kRole = 29;
    static constexpr std::size_t kLocalPort = 30;
    static constexpr std::size_t kLocalAddress = 32;
    std::uint32_t token = 0;
    ServerId id{};
    Pin pin{};
    std::uint8_t role = 0;
    Endpoint local;
    Datagram encode() const;
    static std::optional<Register> decode(Bytes datagram);
};

struct RegisterReply {
    static constexpr std::size_t kStatus = 9;
    std::uint8_t status = 0;  // non-zero: registered
    Datagram encode() const;
    static std::optional<RegisterReply> decode(Bytes datagram);
};

struct KeepAlive {
    static constexpr std::size_t kToken = 1;
    std::uint32_t token = 0;
    Datagram encode() const;
    static std::optional<KeepAlive> decode(Bytes datagram);
};

// Relay to server: nothing but its type.
struct KeepAliveReply {
    Datagram encode() const;
    static std::optional<KeepAliveReply> decode(Bytes datagram);
};

// Relay to server: a peer wants this server; its relay key and the two
// endpoints to punch towards.
struct Introduce {
    static constexpr std::size_t kPeerKey = 5;
    static constexpr std::size_t kFirstPort = 37;
    static constexpr std::size_t kFirstAddress = 39;
    static constexpr std::size_t kSecondPort = 43;
    static constexpr std::size_t kSecondAddress = 45;
    Key peerKey{};
    Endpoint first;
    Endpoint second;
    Datagram encode() const;
    static std::optional<Introduce> decode(Bytes datagram);
};

// A serial text: at most 36 characters and its NUL in 37 bytes.
constexpr std::size_t kSerialField = 37;

// Between the server and a peer while punching. A punch or punch reply
// whose serial has no NUL within its field does not decode.
struct Punch {
    static constexpr std::size_t kToken = 1;
    static constexpr std::size_t kId = 5;
    static constexpr std::size_t kKey = 21;
    static constexpr TextField kSerial{53, kSerialField};
    std::uint32_t token = 0;
    ServerId id{};
    Key key{};
    std::string serial;
    Datagram encode() const;
    static std::optional<Punch> decode(Bytes datagram);
};

struct PunchReply {
    static constexpr std::size_t kToken = 1;
    static constexpr std::size_t kId = 5;
    static constexpr TextField kSerial{21, kSerialField};
    static constexpr std::size_t kKey = 58;
    std::uint32_t token = 0;
    ServerId id{};
    std::string serial;
    Key key{};
    Datagram encode() const;
    static std::optional<PunchReply> decode(Bytes datagram);
};

struct PunchAck {
    static constexpr std::size_t kToken = 1;
    std::uint32_t token = 0;
    Datagram encode() const;
    static std::optional<PunchAck> decode(Bytes datagram);
};

// Relay to server: two texts for a notice hook.
struct Notice {
    static constexpr TextField kFirst{5, 16};
    static constexpr TextField kSecond{21, 69};
    std::string first;
    std::string second;
    Datagram encode() const;
    static std::optional<Notice> decode(Bytes datagram);
};

} // namespace layout::relay
