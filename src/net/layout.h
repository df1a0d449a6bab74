// What every payload layout shares: text fields, status words and replies
// that repeat their request's tags. Each message family's records live in
// net/layout_hello.h, net/layout_devices.h and net/layout_transfers.h; a
// record's decode returns nothing ("invalid") for a payload that does not
// hold what it must, and never reads outside the payload.
#pragma once

#include "foundation/status.h"
#include "net/message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace layout {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// A NUL-terminated text field: at most size - 1 characters, so that a NUL
// always follows within the field. Fields of the same width are cut at
// different lengths on the wire, which is why each names its own size.
struct TextField {
    std::size_t offset;
    std::size_t size;
};

// The one writer of text fields: cuts the text to size - 1 characters (and
// to the payload). The rest of the field is left as it is, which in a
// message built by Message::create is zero: the NUL is always there.
void putText(MutableBytes payload, TextField field, std::string_view text);
// The one reader: the text up to its first NUL, the end of the payload or
// field.size - 1 characters.
std::string readText(Bytes payload, TextField field);
// The same for a field of maxLength characters with no room kept for a NUL.
std::string readText(Bytes payload, std::size_t offset, std::size_t maxLength);

// Text as payload bytes.
inline Bytes asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether [offset, offset + size) lies within the payload.
constexpr bool holds(Bytes payload, std::size_t offset, std::size_t size)
{
    return offset <= payload.size() && size <= payload.size() - offset;
}

// Fixed-size byte fields; the caller has checked that the payload holds
// them.
template <std::size_t N>
void putBytes(MutableBytes payload, std::size_t offset, const std::array<std::uint8_t, N>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset));
}

template <std::size_t N>
std::array<std::uint8_t, N> bytesAt(Bytes payload, std::size_t offset)
{
    std::array<std::uint8_t, N> bytes{};
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), N, bytes.begin());
    return bytes;
}

// A status word: a signed 32-bit value at offset; the caller has checked
// that the payload holds it.
void storeStatus(MutableBytes payload, std::size_t offset, std::int32_t status);
std::int32_t loadStatus(Bytes payload, std::size_t offset);

// The answer to a request that does not fit its payload.
constexpr std::int32_t kStatusBadRequest = kStatusError;
// The largest reply payload a message can carry.
constexpr std::uint64_t kMaxReplyPayload = kMaxMessageSize - kMessageHeaderSize;

// A zero-filled reply of the type repeating the request's tags and device
// address.
std::unique_ptr<Message> replyTo(const Message& request, std::uint8_t type, std::uint32_t payloadLength);
// A zero-filled message of the type for a device, as a client sends it.
std::unique_ptr<Message> addressed(std::uint8_t type, std::uint32_t deviceAddress, std::uint32_t payloadLength);

// A payload of only a status word: device and data operations, reset and
// the refusals of most requests.
struct StatusReply {
    static constexpr std::size_t kStatus = 0;
    static constexpr std::uint32_t kSize = 4;

    static std::unique_ptr<Message> create(const Message& request, std::uint8_t type);
    // The reply type with status -1.
    static std::unique_ptr<Message> refusal(const Message& request, std::uint8_t type);
    static void setStatus(Message& reply, std::int32_t status);
    // The status, or nothing when the payload is not one status word's.
    static std::optional<std::int32_t> decode(Bytes payload);
};

} // namespace layout
