/*
 * Builds and parses the relay's fixed-size datagrams. Each encoder starts from a zeroed array with
 * its type in byte 0 and writes its fields at the record's offsets, with numbers in big-endian
 * order. Each decoder goes through ofType, which accepts only a datagram of exactly kDatagramSize
 * bytes whose first byte is the expected type, and then reads the fields back from the same
 * offsets.
 */
#include "net/layout_relay.h"

#include "foundation/byte_order.h"

namespace layout::relay {

namespace {

Datagram typed(std::uint8_t type)
{
    // The array is value-initialized, so every byte not written later goes out as zero.
    Datagram d{};
    d[0] = type;
    return d;
}

// The datagram's bytes when it has the size and the type; empty otherwise.
std::optional<Bytes> ofType(Bytes datagram, std::uint8_t type)
{
    // typeOf rejects any size other than 90, so the decoders can read any offset below 90 with no
    // further length checks.
    if (typeOf(datagram) != type)
        return std::nullopt;
    return datagram;
}

void putU32(Datagram& d, std::size_t offset, std::uint32_t value)
{
    storeBE<std::uint32_t>(d.data() + offset, value);
}

std::uint32_t u32At(Bytes d, std::size_t offset)
{
    return loadBE<std::uint32_t>(d.data() + offset);
}

void putEndpoint(Datagram& d, std::size_t portAt, std::size_t addressAt, const Endpoint& endpoint)
{
    storeBE<std::uint16_t>(d.data() + portAt, endpoint.port);
    storeBE<std::uint32_t>(d.data() + addressAt, endpoint.address);
}

Endpoint endpointAt(Bytes d, std::size_t portAt, std::size_t addressAt)
{
    // The record lists the address before the port, while callers pass the port offset first. In
    // Register, for example, the port is at 30 and the address at 32.
    return {loadBE<std::uint32_t>(d.data() + addressAt), loadBE<std::uint16_t>(d.data() + portAt)};
}

// Whether the text in the field ends (its NUL) within the field: a serial
// that runs on is not a serial this format carries.
bool endsWithin(Bytes d, TextField field)
{
    // The scan is bounded by both the field and the bytes given. A field that runs past the end of
    // the datagram counts as unterminated.
    for (std::size_t i = field.offset; i < field.offset + field.size && i < d.size(); ++i)
        if (d[i] == 0)
            return true;
    return false;
}

// Datagrams that carry a token and nothing else.
Datagram tokenOnly(std::uint8_t type, std::uint32_t token)
{
    Datagram d = typed(type);
    // The token fills bytes 1 to 4. That is why the next field in these layouts starts at 5.
    putU32(d, 1, token);
    return d;
}

template <typename Record>
std::optional<Record> decodeTokenOnly(Bytes datagram, std::uint8_t type)
{
    const auto d = ofType(datagram, type);
    if (!d)
        return std::nullopt;
    // Used by the records whose only field is the token at offset 1.
    return Record{u32At(*d, 1)};
}

} // namespace

std::optional<std::uint8_t> typeOf(Bytes datagram)
{
    if (datagram.size() != kDatagramSize)
        return std::nullopt;
    return datagram[0];
}

Datagram Hello::encode() const
{
    Datagram d = typed(kHello);
    putBytes(d, kPublicValue, publicValue);
    return d;
}

std::optional<Hello> Hello::decode(Bytes datagram)
{
    const auto d = ofType(datagram, kHello);
    if (!d)
        return std::nullopt;
    return Hello{bytesAt<32>(*d, kPublicValue)};
}

Datagram HelloReply::encode() const
{
    // The token goes at 1 through tokenOnly, and the 32-byte public value follows at 5.
    Datagram d = tokenOnly(kHelloReply, token);
    putBytes(d, kPublicValue, publicValue);
    return d;
}

std::optional<HelloReply> HelloReply::decode(Bytes datagram)
{
    const auto d = ofType(datagram, kHelloReply);
    if (!d)
        return std::nullopt;
    return HelloReply{u32At(*d, kToken), bytesAt<32>(*d, kPublicValue)};
}

Datagram Register::encode() const
{
    Datagram d = tokenOnly(kRegister, token);
    putBytes(d, kId, id);
    putBytes(d, kPin, pin);
    // Role is the single byte at 29. The local endpoint follows, with its port at 30 and its
    // address at 32.
    d[kRole] = role;
    putEndpoint(d, kLocalPort, kLocalAddress, local);
    return d;
}

std::optional<Register> Register::decode(Bytes datagram)
{
    const auto d = ofType(datagram, kRegister);
    if (!d)
        return std::nullopt;
    return Register{u32At(*d, kToken), bytesAt<16>(*d, kId), bytesAt<4>(*d, kPin), (*d)[kRole],
                    endpointAt(*d, kLocalPort, kLocalAddress)};
}

Datagram RegisterReply::encode() const
{
    Datagram d = typed(kRegisterReply);
    // Only the status at byte 9 is written; bytes 1 to 8 stay zero.
    d[kStatus] = status;
    return d;
}

std::optional<RegisterReply> RegisterReply::decode(Bytes datagram)
{
    const auto d = ofType(datagram, kRegisterReply);
    if (!d)
        return std::nullopt;
    return RegisterReply{(*d)[kStatus]};
}

Datagram KeepAlive::encode() const
{
    return tokenOnly(kKeepAlive, token);
}

std::optional<KeepAlive> KeepAlive::decode(Bytes datagram)
{
    return decodeTokenOnly<KeepAlive>(datagram, kKeepAlive);
}

Datagram KeepAliveReply::encode() const
{
    return typed(kKeepAliveReply);
}

std::optional<KeepAliveReply> KeepAliveReply::decode(Bytes datagram)
{
    // Only the size and the type are checked; no other byte is read.
    if (!ofType(datagram, kKeepAliveReply))
        return std::nullopt;
    return KeepAliveReply{};
}

Datagram Introduce::encode() const
{
    Datagram d = typed(kIntroduce);
    putBytes(d, kPeerKey, peerKey);
    putEndpoint(d, kFirstPort, kFirstAddress, first);
    putEndpoint(d, kSecondPort, kSecondAddress, second);
    return d;
}

std::optional<Introduce> Introduce::decode(Bytes datagram)
{
    const auto d = ofType(datagram, kIntroduce);
    if (!d)
        return std::nullopt;
    return Introduce{bytesAt<32>(*d, kPeerKey), endpointAt(*d, kFirstPort, kFirstAddress),
                     endpointAt(*d, kSecondPort, kSecondAddress)};
}

Datagram Punch::encode() const
{
    Datagram d = tokenOnly(kPunch, token);
    putBytes(d, kId, id);
    putBytes(d, kKey, key);
    putText(d, kSerial, serial);
    return d;
}

std::optional<Punch> Punch::decode(Bytes datagram)
{
    const auto d = ofType(datagram, kPunch);
    // The serial must hold a NUL within its 37 bytes, 53 to 89, before readText reads it.
    if (!d || !endsWithin(*d, kSerial))
        return std::nullopt;
    return Punch{u32At(*d, kToken), bytesAt<16>(*d, kId), bytesAt<32>(*d, kKey), readText(*d, kSerial)};
}

Datagram PunchReply::encode() const
{
    Datagram d = tokenOnly(kPunchReply, token);
    putBytes(d, kId, id);
    putText(d, kSerial, serial);
    putBytes(d, kKey, key);
    return d;
}

std::optional<PunchReply> PunchReply::decode(Bytes datagram)
{
    const auto d = ofType(datagram, kPunchReply);
    // In this layout the serial covers 21 to 57, and the key follows at 58.
    if (!d || !endsWithin(*d, kSerial))
        return std::nullopt;
    return PunchReply{u32At(*d, kToken), bytesAt<16>(*d, kId), readText(*d, kSerial), bytesAt<32>(*d, kKey)};
}

Datagram PunchAck::encode() const
{
    return tokenOnly(kPunchAck, token);
}

std::optional<PunchAck> PunchAck::decode(Bytes datagram)
{
    return decodeTokenOnly<PunchAck>(datagram, kPunchAck);
}

Datagram Notice::encode() const
{
    Datagram d = typed(kNotice);
    putText(d, kFirst, first);
    putText(d, kSecond, second);
    return d;
}

std::optional<Notice> Notice::decode(Bytes datagram)
{
    const auto d = ofType(datagram, kNotice);
    if (!d)
        return std::nullopt;
    // Neither text field is checked for a NUL before it is read.
    return Notice{readText(*d, kFirst), readText(*d, kSecond)};
}

} // namespace layout::relay
