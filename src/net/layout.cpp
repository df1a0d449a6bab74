/*
 * These helpers read and write fixed-offset fields inside a message payload: NUL-terminated text,
 * little-endian signed status words, and replies that copy their request's tags. Writers clip to
 * the field and to the payload, and readers stop at the payload's end. StatusReply builds and
 * checks the four-byte status-only payload that many requests answer with.
 */
#include "net/layout.h"

#include "foundation/byte_order.h"

#include <algorithm>
#include <cstring>

namespace layout {

void putText(MutableBytes payload, TextField field, std::string_view text)
{
    // A zero-size field has no room even for its NUL, and an offset at or past the end leaves
    // nothing to write.
    if (field.size == 0 || field.offset >= payload.size())
        return;
    // One byte is kept for the NUL, and the length is also clipped to the payload. A field {8, 64}
    // in a 40-byte payload gets min(63, 32) = 32 bytes.
    const std::size_t room = std::min(field.size - 1, payload.size() - field.offset);
    const std::size_t length = std::min(text.size(), room);
    std::memcpy(payload.data() + field.offset, text.data(), length);
}

std::string readText(Bytes payload, TextField field)
{
    // A zero-size field reads as empty; otherwise at most size - 1 characters are read.
    return field.size == 0 ? std::string() : readText(payload, field.offset, field.size - 1);
}

std::string readText(Bytes payload, std::size_t offset, std::size_t maxLength)
{
    if (offset >= payload.size())
        return {};
    const std::size_t available = std::min(payload.size() - offset, maxLength);
    const auto* begin = reinterpret_cast<const char*>(payload.data() + offset);
    // strnlen stops at the first NUL or at the available bytes, so a field with no NUL still
    // yields a bounded string.
    return std::string(begin, strnlen(begin, available));
}

void storeStatus(MutableBytes payload, std::size_t offset, std::int32_t status)
{
    // The signed value is stored as its two's-complement bit pattern, so -1 is written as four
    // 0xFF bytes.
    storeLE<std::uint32_t>(payload.data() + offset, static_cast<std::uint32_t>(status));
}

std::int32_t loadStatus(Bytes payload, std::size_t offset)
{
    return static_cast<std::int32_t>(loadLE<std::uint32_t>(payload.data() + offset));
}

std::unique_ptr<Message> replyTo(const Message& request, std::uint8_t type, std::uint32_t payloadLength)
{
    auto reply = Message::create(type, payloadLength);
    reply->copyTagsFrom(request);
    return reply;
}

std::unique_ptr<Message> addressed(std::uint8_t type, std::uint32_t deviceAddress, std::uint32_t payloadLength)
{
    auto message = Message::create(type, payloadLength);
    message->setDeviceAddress(deviceAddress);
    return message;
}

std::unique_ptr<Message> StatusReply::create(const Message& request, std::uint8_t type)
{
    return replyTo(request, type, kSize);
}

std::unique_ptr<Message> StatusReply::refusal(const Message& request, std::uint8_t type)
{
    auto reply = create(request, type);
    // A refusal is an ordinary status reply with kStatusBadRequest in its status word.
    setStatus(*reply, kStatusBadRequest);
    return reply;
}

void StatusReply::setStatus(Message& reply, std::int32_t status)
{
    storeStatus(reply.payload(), kStatus, status);
}

std::optional<std::int32_t> StatusReply::decode(Bytes payload)
{
    // Only a payload of exactly four bytes decodes; both longer and shorter ones are invalid.
    if (payload.size() != kSize)
        return std::nullopt;
    return loadStatus(payload, kStatus);
}

} // namespace layout
