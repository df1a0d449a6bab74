// Protocol messages: a 33-byte header (type, three request tags copied into
// replies, device address, payload length; little-endian, packed) followed
// by the payload. A message is held in one buffer with 8 bytes of room in
// front for the frame prefix, so a small message is sent without a copy.
#pragma once

#include "foundation/default_init_allocator.h"
#include "foundation/heap_cost.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum MessageType : std::uint8_t {
    MSG_HELLO = 0,
    MSG_HELLO_REPLY = 1,
    MSG_ECHO = 2,
    MSG_DEVICE_UNBOUND = 7,
    MSG_LIST_DEVICES = 9,
    MSG_PROBE = 10,
    MSG_PROBE_REPLY = 11,
    MSG_PING = 12,
    MSG_CONTROL_TRANSFER = 13,
    MSG_CONTROL_TRANSFER_REPLY = 14,
    MSG_KEEPALIVE = 15,
    MSG_DEVICE_INFO = 16,
    MSG_ECHO_REPLY = 17,
    MSG_BULK_TRANSFER = 18,
    MSG_BULK_TRANSFER_REPLY = 19,
    MSG_GET_PORT_STATUS = 20,
    MSG_GET_PORT_STATUS_REPLY = 21,
    MSG_RESET_DEVICE = 22,
    MSG_RESET_DEVICE_REPLY = 23,
    MSG_NOTICE = 24,
    MSG_BIND_DEVICE = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_REPLY = 27,
    MSG_RESET_ENDPOINT = 28,
    MSG_RESET_ENDPOINT_REPLY = 29,
    MSG_ABORT_ENDPOINT = 30,
    MSG_ABORT_ENDPOINT_REPLY = 31,
    MSG_ABORT_RESET_ENDPOINT_REPLY = 32,
    MSG_ZEROES_QUERY = 33,
    MSG_ZEROES_QUERY_REPLY = 34,
    MSG_UNBIND_DEVICE = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_REPLY = 37,
    MSG_BIND_RESULT = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_INFO = 41,
    MSG_SET_NICKNAME = 42,
    MSG_FORWARD = 45,
    MSG_SET_CUSTOM_EVENT = 47,
    MSG_SET_PORT_POWER = 48,
    MSG_SET_PORT_POWER_REPLY = 49,
    MSG_ABORT_RESET_ENDPOINT = 50,
    MSG_RESET_CONFIGURE = 51,
    MSG_HUB_REQUEST = 59,
    MSG_HUB_REQUEST_REPLY = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_GET_REVERSE_CLIENTS = 64,
    MSG_GET_REVERSE_CLIENTS_REPLY = 65,
    MSG_SET_DEVICE_PASSWORD = 66,
    MSG_SET_DEVICE_PASSWORD_REPLY = 67,
    MSG_NOP_68 = 68,
    MSG_DATA_OP6 = 70,
    MSG_DATA_OP6_REPLY = 71,
    MSG_DATA_OP7 = 72,
    MSG_DATA_OP7_REPLY = 73,
    MSG_INTERRUPT_TRANSFER = 74,
    MSG_SET_RELAY = 75,
    MSG_ISO_TRANSFER_PACKED_REPLY = 76,
    MSG_ISO_TRANSFER_PACKED = 77,
    MSG_GET_IGNORED_DEVICES = 78,
    MSG_GET_IGNORED_DEVICES_REPLY = 79,
    MSG_UNIGNORE_DEVICE = 80,
    MSG_GET_BOUND_TIME = 81,
    MSG_GET_BOUND_TIME_REPLY = 82,
    MSG_NOP_83 = 83,
    MSG_NOP_84 = 84,
    MSG_GET_IDLE_TIME = 85,
    MSG_GET_IDLE_TIME_REPLY = 86,
    MSG_AUTOPROBE_OFF = 87,
    MSG_AUTOPROBE_ON = 88,
};

constexpr std::size_t kFramePrefixSize = 8;
constexpr std::size_t kMessageHeaderSize = 33;
// Largest message (header and payload) and largest compressed block.
constexpr std::uint32_t kMaxMessageSize = 52428800;

class Message {
public:
    // A zero-filled message of the type with room for payloadLength bytes.
    static std::unique_ptr<Message> create(std::uint8_t type, std::uint32_t payloadLength);
    // The same with only the prefix room, the header and the first
    // clearedPayload payload bytes zeroed; whoever builds it writes or
    // clears every other byte before it is sent.
    static std::unique_ptr<Message> createUnfilled(std::uint8_t type, std::uint32_t payloadLength,
                                                   std::uint32_t clearedPayload);
    // A copy of received message bytes (header and payload); at least a
    // header's worth.
    static std::unique_ptr<Message> fromBytes(std::span<const std::uint8_t> headerAndPayload);
    std::unique_ptr<Message> clone() const;

    // The memory a message of `messageBytes` bytes (header and payload)
    // takes while it waits in a queue: its buffer with the prefix room, the
    // object, and the queue's slot, each rounded as the allocator rounds
    // it. For a small message that is more than twice its bytes, which is
    // what a connection's budget must count.
    static std::size_t heapCostOf(std::size_t messageBytes)
    {
        return heapChunk(sizeof(Message)) + heapChunk(kFramePrefixSize + messageBytes) + kQueueSlot;
    }
    // The same for this message's buffer as it is allocated: a message cut
    // short (truncatePayload) keeps the room it had.
    std::size_t heapCost() const { return heapCostOf(block_.capacity() - kFramePrefixSize); }

    std::uint8_t type() const { return header()[0]; }
    std::uint64_t tag1() const;
    std::uint32_t tag2() const;
    std::uint64_t tag3() const;
    std::uint32_t deviceAddress() const;
    // The header's payload length field.
    std::uint32_t payloadLength() const;

    void setType(std::uint8_t type) { header()[0] = type; }
    // Cuts the payload to its first `length` bytes (no more than it holds)
    // and sets the header's payload length to match.
    void truncatePayload(std::uint32_t length);

    void setTags(std::uint64_t tag1, std::uint32_t tag2, std::uint64_t tag3);
    void setDeviceAddress(std::uint32_t address);
    // Copies the three tags and the device address of the request.
    void copyTagsFrom(const Message& request);

    // The payload bytes actually held (equal to payloadLength() for every
    // message the server builds, and for every received one it accepts).
    std::span<std::uint8_t> payload() { return {block_.data() + kFramePrefixSize + kMessageHeaderSize, payloadSize()}; }
    std::span<const std::uint8_t> payload() const
    {
        return {block_.data() + kFramePrefixSize + kMessageHeaderSize, payloadSize()};
    }
    std::size_t payloadSize() const { return block_.size() - kFramePrefixSize - kMessageHeaderSize; }

    // Header and payload, the bytes a frame carries.
    std::span<const std::uint8_t> messageBytes() const { return {block_.data() + kFramePrefixSize, block_.size() - kFramePrefixSize}; }
    // The whole buffer with the prefix room in front.
    std::span<std::uint8_t> block() { return block_; }

    // Text in the payload from offset, up to its first NUL, the end of the
    // payload, or maxLength characters.
    std::string payloadText(std::size_t offset, std::size_t maxLength) const;
    // Writes text into the payload at offset, cut to fieldSize - 1 so that a
    // NUL always follows within the field.
    void putPayloadText(std::size_t offset, std::size_t fieldSize, std::string_view text);

private:
    std::uint8_t* header() { return block_.data() + kFramePrefixSize; }
    const std::uint8_t* header() const { return block_.data() + kFramePrefixSize; }

    // Grows without zeroing; every constructor writes what it must.
    std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>> block_;
};
