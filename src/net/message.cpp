/*
 * Builds, copies and reads messages kept in one buffer laid out as the 8-byte prefix room, the
 * 33-byte header and the payload. The constructors size that buffer and zero what the caller will
 * not write. The accessors read and write header fields at fixed offsets, little-endian, and the
 * text helpers pass the payload to the layout text functions.
 */
#include "net/message.h"

#include "foundation/byte_order.h"
#include "net/layout.h"

#include <algorithm>
#include <cstring>

namespace {

// Offsets in the header, where the type is byte 0: tag1 and tag3 are 8 bytes wide, tag2, the
// device address and the payload length 4 bytes each, so the length ends at byte 33.
constexpr std::size_t kTag1 = 5;
constexpr std::size_t kTag2 = 13;
constexpr std::size_t kTag3 = 17;
constexpr std::size_t kDeviceAddress = 25;
constexpr std::size_t kPayloadLength = 29;

} // namespace

std::unique_ptr<Message> Message::create(std::uint8_t type, std::uint32_t payloadLength)
{
    return createUnfilled(type, payloadLength, payloadLength);
}

std::unique_ptr<Message> Message::createUnfilled(std::uint8_t type, std::uint32_t payloadLength,
                                                 std::uint32_t clearedPayload)
{
    auto message = std::make_unique<Message>();
    message->block_.resize(kFramePrefixSize + kMessageHeaderSize + payloadLength);
    // Only min(clearedPayload, payloadLength) payload bytes are zeroed; with payloadLength 100 and
    // clearedPayload 4, payload bytes 4 to 99 keep whatever the allocator left.
    std::memset(message->block_.data(), 0, kFramePrefixSize + kMessageHeaderSize + std::min(clearedPayload, payloadLength));
    message->header()[0] = type;
    storeLE<std::uint32_t>(message->header() + kPayloadLength, payloadLength);
    return message;
}

std::unique_ptr<Message> Message::fromBytes(std::span<const std::uint8_t> headerAndPayload)
{
    auto message = std::make_unique<Message>();
    auto& block = message->block_;
    // At least a header's worth is allocated, so short input reads as a header with zeroed fields;
    // the payload length field keeps whatever the input said, while payloadSize() counts the bytes
    // held.
    block.resize(kFramePrefixSize + std::max(headerAndPayload.size(), kMessageHeaderSize));
    const auto copied = std::copy(headerAndPayload.begin(), headerAndPayload.end(), block.begin() + kFramePrefixSize);
    std::fill(block.begin(), block.begin() + kFramePrefixSize, 0);
    std::fill(copied, block.end(), 0);
    return message;
}

// One copy of the whole buffer (a vector with this allocator would copy it
// byte by byte).
std::unique_ptr<Message> Message::clone() const
{
    auto copy = std::make_unique<Message>();
    copy->block_.resize(block_.size());
    std::memcpy(copy->block_.data(), block_.data(), block_.size());
    return copy;
}

std::uint64_t Message::tag1() const { return loadLE<std::uint64_t>(header() + kTag1); }
std::uint32_t Message::tag2() const { return loadLE<std::uint32_t>(header() + kTag2); }
std::uint64_t Message::tag3() const { return loadLE<std::uint64_t>(header() + kTag3); }
std::uint32_t Message::deviceAddress() const { return loadLE<std::uint32_t>(header() + kDeviceAddress); }
std::uint32_t Message::payloadLength() const { return loadLE<std::uint32_t>(header() + kPayloadLength); }

void Message::setTags(std::uint64_t tag1, std::uint32_t tag2, std::uint64_t tag3)
{
    storeLE(header() + kTag1, tag1);
    storeLE(header() + kTag2, tag2);
    storeLE(header() + kTag3, tag3);
}

void Message::truncatePayload(std::uint32_t length)
{
    // A length above what is held keeps everything: cutting a 10-byte payload to 20 keeps 10 bytes
    // and writes 10 into the header.
    const std::size_t kept = std::min<std::size_t>(length, payloadSize());
    block_.resize(kFramePrefixSize + kMessageHeaderSize + kept);
    storeLE<std::uint32_t>(header() + kPayloadLength, static_cast<std::uint32_t>(kept));
}

void Message::setDeviceAddress(std::uint32_t address)
{
    storeLE(header() + kDeviceAddress, address);
}

void Message::copyTagsFrom(const Message& request)
{
    setTags(request.tag1(), request.tag2(), request.tag3());
    setDeviceAddress(request.deviceAddress());
}

std::string Message::payloadText(std::size_t offset, std::size_t maxLength) const
{
    return layout::readText(payload(), offset, maxLength);
}

void Message::putPayloadText(std::size_t offset, std::size_t fieldSize, std::string_view text)
{
    layout::putText(payload(), {offset, fieldSize}, text);
}
