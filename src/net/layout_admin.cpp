/*
 * These records encode and decode the administrative payloads. Text requests and replies are one
 * NUL-terminated string. Nickname and ignore requests put ids at fixed offsets and add an optional
 * serial in a longer payload. Bound and idle times are single little-endian integers. Each decode
 * checks the payload length first, then reads with the bounded helpers from layout.
 */
#include "net/layout_admin.h"

#include "foundation/byte_order.h"

#include <algorithm>

namespace layout {

bool fitsSetting(std::string_view text, std::string_view separators)
{
    // A CR or LF anywhere rejects the text. An empty separator list skips the second test.
    return text.find_first_of("\r\n") == std::string_view::npos &&
           (separators.empty() || text.find_first_of(separators) == std::string_view::npos);
}

std::unique_ptr<Message> TextRequest::encode(std::uint8_t type) const
{
    // The extra byte stays zero from Message::create, so the text is always followed by its NUL.
    auto message = Message::create(type, static_cast<std::uint32_t>(text.size() + 1));
    std::copy(text.begin(), text.end(), message->payload().begin());
    return message;
}

TextRequest TextRequest::decode(Bytes payload)
{
    // Any payload decodes: the text runs to its first NUL or the payload's end, and an empty
    // payload gives an empty text.
    return TextRequest{readText(payload, 0, payload.size())};
}

std::unique_ptr<Message> TextReply::encode(std::uint8_t type) const
{
    // With no text the payload is a single zero byte rather than empty.
    auto message = Message::create(type, static_cast<std::uint32_t>(text ? text->size() + 1 : 1));
    if (text)
        std::copy(text->begin(), text->end(), message->payload().begin());
    return message;
}

TextReply TextReply::decode(Bytes payload)
{
    // A payload of zero or one byte decodes as no text, whatever that one byte holds.
    if (payload.size() <= 1)
        return {};
    return TextReply{readText(payload, 0, payload.size())};
}

std::unique_ptr<Message> RenameServer::encode() const
{
    return TextRequest{name}.encode(MSG_RENAME_SERVER);
}

RenameServer RenameServer::decode(Bytes payload)
{
    // At most 127 characters are read, with no NUL needed; a shorter payload ends the name early.
    return RenameServer{readText(payload, 0, kNameLimit)};
}

std::unique_ptr<Message> SetNickname::encode() const
{
    // An empty serial selects the 72-byte form, so the decoder leaves serial empty.
    auto message = Message::create(MSG_SET_NICKNAME, serial.empty() ? kShortSize : kSize);
    const MutableBytes p = message->payload();
    storeLE(p.data() + kVendorId, vendorId);
    storeLE(p.data() + kProductId, productId);
    storeLE(p.data() + kAddress, address);
    putText(p, kNickname, nickname);
    if (!serial.empty())
        putText(p, kSerial, serial);
    return message;
}

std::optional<SetNickname> SetNickname::decode(Bytes p)
{
    // Only the eight bytes of ids and address are required. A nickname cut short by the payload's
    // end reads as what is there.
    if (!holds(p, 0, kNickname.offset))
        return std::nullopt;
    SetNickname request;
    request.vendorId = loadLE<std::uint16_t>(p.data() + kVendorId);
    request.productId = loadLE<std::uint16_t>(p.data() + kProductId);
    request.address = loadLE<std::uint32_t>(p.data() + kAddress);
    request.nickname = readText(p, kNickname);
    // The serial is read only from a full 200-byte payload; anything between 72 and 199 bytes
    // ignores it.
    if (p.size() >= kSize)
        request.serial = readText(p, kSerial);
    return request;
}

std::unique_ptr<Message> SetRelay::encode() const
{
    auto message = Message::create(MSG_SET_RELAY, 1);
    message->payload()[0] = on ? 1 : 0;
    return message;
}

std::optional<SetRelay> SetRelay::decode(Bytes payload)
{
    if (payload.empty())
        return std::nullopt;
    // Any nonzero first byte means on; bytes after the first are ignored.
    return SetRelay{payload[0] != 0};
}

std::unique_ptr<Message> IgnoreDevice::encode() const
{
    auto message = Message::create(MSG_IGNORE_DEVICE, kSize);
    const MutableBytes p = message->payload();
    storeLE(p.data() + kVendorId, vendorId);
    storeLE(p.data() + kProductId, productId);
    if (serial) {
        // The present byte is set whenever a serial is given, even an empty one, so the decoder
        // yields an empty string rather than none.
        p[kSerialPresent] = 1;
        putText(p, kSerial, *serial);
    }
    return message;
}

std::optional<IgnoreDevice> IgnoreDevice::decode(Bytes p)
{
    // Four bytes for the two ids are the minimum.
    if (!holds(p, 0, kSerialPresent))
        return std::nullopt;
    IgnoreDevice request;
    request.vendorId = loadLE<std::uint16_t>(p.data() + kVendorId);
    request.productId = loadLE<std::uint16_t>(p.data() + kProductId);
    // Both the full 133-byte length and a nonzero present byte are needed for a serial; otherwise
    // serial stays empty.
    if (p.size() >= kSize && p[kSerialPresent] != 0)
        request.serial = readText(p, kSerial);
    return request;
}

std::unique_ptr<Message> BoundTimeReply::encode(const Message& request) const
{
    auto reply = replyTo(request, MSG_GET_BOUND_TIME_REPLY, 8);
    storeLE(reply->payload().data(), seconds);
    return reply;
}

std::optional<BoundTimeReply> BoundTimeReply::decode(Bytes payload)
{
    // Exactly eight bytes; the reply repeats its request's tags.
    if (payload.size() != 8)
        return std::nullopt;
    return BoundTimeReply{loadLE<std::uint64_t>(payload.data())};
}

std::unique_ptr<Message> IdleTimeReply::encode(const Message& request) const
{
    auto reply = replyTo(request, MSG_GET_IDLE_TIME_REPLY, 4);
    storeLE(reply->payload().data(), seconds);
    return reply;
}

std::optional<IdleTimeReply> IdleTimeReply::decode(Bytes payload)
{
    if (payload.size() != 4)
        return std::nullopt;
    return IdleTimeReply{loadLE<std::uint32_t>(payload.data())};
}

} // namespace layout
