/*
 * These records encode and decode the handshake and server messages. The hello request decodes
 * leniently, field by field. The hello reply and ServerInfo need exact sizes and share relay
 * fields placed at different offsets, which putRelay and relayAt handle from RelayOffsets tables.
 * Notice, Forward and the echo, probe and zeroes replies build short payloads of their own.
 */
#include "net/layout_hello.h"

#include <algorithm>

namespace layout {

namespace {

// One offset per relay field, so the same writer and reader serve both layouts.
struct RelayOffsets {
    std::size_t available;
    std::size_t on;
    std::size_t id;
    std::size_t pin;
};

void putRelay(MutableBytes p, const RelayOffsets& at, const RelayFields& relay)
{
    p[at.available] = relay.available ? 1 : 0;
    p[at.on] = relay.on ? 1 : 0;
    putBytes(p, at.id, relay.id);
    putBytes(p, at.pin, relay.pin);
}

RelayFields relayAt(Bytes p, const RelayOffsets& at)
{
    // Any nonzero byte reads as true; the id and PIN are copied at their fixed sizes.
    return {p[at.available] != 0, p[at.on] != 0, bytesAt<RelayFields::kIdSize>(p, at.id),
            bytesAt<RelayFields::kPinSize>(p, at.pin)};
}

constexpr RelayOffsets kHelloRelay{HelloReply::kRelayAvailable, HelloReply::kRelayOn, HelloReply::kRelayId,
                                   HelloReply::kRelayPin};
constexpr RelayOffsets kServerInfoRelay{ServerInfo::kRelayAvailable, ServerInfo::kRelayOn, ServerInfo::kRelayId,
                                        ServerInfo::kRelayPin};

} // namespace

HelloRequest HelloRequest::decode(Bytes payload)
{
    HelloRequest hello;
    // Each field is read only if it lies wholly in the payload, and the others stay empty. A
    // payload that ends inside the host name yields only the client id.
    if (holds(payload, kClientId.offset, kClientId.size))
        hello.clientId = readText(payload, kClientId);
    if (holds(payload, kHostName.offset, kHostName.size))
        hello.hostName = readText(payload, kHostName);
    if (holds(payload, kVersion, 3))
        hello.version = bytesAt<3>(payload, kVersion);
    return hello;
}

std::unique_ptr<Message> HelloRequest::encode() const
{
    auto message = Message::create(MSG_HELLO, kSize);
    const MutableBytes p = message->payload();
    // Absent fields are written as empty text or zero version bytes, so the payload always has its
    // full size.
    putText(p, kClientId, clientId.value_or(""));
    putText(p, kHostName, hostName.value_or(""));
    putBytes(p, kVersion, version.value_or(VersionBytes{}));
    return message;
}

std::unique_ptr<Message> HelloReply::encode(const Message& hello) const
{
    auto reply = replyTo(hello, MSG_HELLO_REPLY, kSize);
    const MutableBytes p = reply->payload();
    p[kFormat] = kFormatValue;
    putText(p, kServerName, serverName);
    putText(p, kSerial, serial);
    putBytes(p, kConnectionUuid, connectionUuid);
    putBytes(p, kVersion, version);
    p[kRemoteAdmin] = remoteAdmin ? 1 : 0;
    putText(p, kHostName, hostName);
    // Without a relay its bytes stay zero; decode still reads them, giving a relay with available
    // false.
    if (relay.available)
        putRelay(p, kHelloRelay, relay);
    return reply;
}

std::optional<HelloReply> HelloReply::decode(Bytes p)
{
    // The reply must have exactly its full size; the format byte is not checked.
    if (p.size() != kSize)
        return std::nullopt;
    HelloReply reply;
    reply.serverName = readText(p, kServerName);
    reply.serial = readText(p, kSerial);
    reply.connectionUuid = bytesAt<16>(p, kConnectionUuid);
    reply.version = bytesAt<3>(p, kVersion);
    reply.remoteAdmin = p[kRemoteAdmin] != 0;
    reply.hostName = readText(p, kHostName);
    reply.relay = relayAt(p, kHelloRelay);
    return reply;
}

std::unique_ptr<Message> ServerInfo::encode() const
{
    auto message = Message::create(MSG_SERVER_INFO, kSize);
    const MutableBytes p = message->payload();
    putText(p, kServerName, serverName);
    putText(p, kSerial, serial);
    // ServerInfo always writes the relay fields, whether available or not.
    putRelay(p, kServerInfoRelay, relay);
    return message;
}

std::optional<ServerInfo> ServerInfo::decode(Bytes p)
{
    if (p.size() != kSize)
        return std::nullopt;
    return ServerInfo{readText(p, kServerName), readText(p, kSerial), relayAt(p, kServerInfoRelay)};
}

std::unique_ptr<Message> Notice::encode() const
{
    // The length includes the NUL, so the field {0, length} leaves room for all of code. "abc"
    // gives a four-byte payload.
    const std::size_t length = code.size() + 1;
    auto message = Message::create(MSG_NOTICE, static_cast<std::uint32_t>(length));
    putText(message->payload(), {0, length}, code);
    return message;
}

std::optional<Notice> Notice::decode(Bytes payload)
{
    // A notice must end in a NUL byte; an empty payload is invalid.
    if (payload.empty() || payload.back() != 0)
        return std::nullopt;
    // The code runs to the first NUL, so bytes after an inner NUL are dropped.
    return Notice{readText(payload, {0, payload.size()})};
}

std::optional<Forward> Forward::decode(Bytes payload)
{
    // Only the target is kept. The data after kData belongs to the message and may be empty.
    if (payload.size() < kData)
        return std::nullopt;
    return Forward{bytesAt<16>(payload, kTarget)};
}

std::unique_ptr<Message> Forward::encode(Bytes data) const
{
    auto message = Message::create(MSG_FORWARD, static_cast<std::uint32_t>(kData + data.size()));
    const MutableBytes p = message->payload();
    putBytes(p, kTarget, target);
    std::copy(data.begin(), data.end(), p.begin() + kData);
    return message;
}

std::unique_ptr<Message> echoReply(const Message& request)
{
    return replyTo(request, MSG_ECHO_REPLY, 0);
}

std::unique_ptr<Message> probeReply()
{
    // No request is given, so no tags are copied.
    return Message::create(MSG_PROBE_REPLY, 0);
}

std::unique_ptr<Message> zeroesReply(const Message& request)
{
    // A zero-filled payload of kZeroesReplySize bytes that repeats the request's tags.
    return replyTo(request, MSG_ZEROES_QUERY_REPLY, kZeroesReplySize);
}

} // namespace layout
