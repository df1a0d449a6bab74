// Payload layouts of the administrative and device-access requests: server
// rename, nicknames, custom events, the reverse-client list, the relay and
// driver-autoprobe switches, the ignore list, and bound and idle times.
#pragma once

#include "net/layout.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace layout {

// Whether a client's text may go into a setting: it holds no line break
// (which would start another key) and none of the list's own separators.
bool fitsSetting(std::string_view text, std::string_view separators);

// A request whose payload is one text, read up to its first NUL or the end
// of the payload: MSG_SET_CUSTOM_EVENT, MSG_ADD_REVERSE_CLIENT,
// MSG_REMOVE_REVERSE_CLIENT, MSG_UNIGNORE_DEVICE.
struct TextRequest {
    std::string text;

    std::unique_ptr<Message> encode(std::uint8_t type) const;
    static TextRequest decode(Bytes payload);
};

// A reply of one text with its NUL, or a single 0 byte when there is none,
// without tags: MSG_GET_REVERSE_CLIENTS_REPLY, MSG_GET_IGNORED_DEVICES_REPLY.
struct TextReply {
    std::optional<std::string> text;

    std::unique_ptr<Message> encode(std::uint8_t type) const;
    static TextReply decode(Bytes payload);
};

// MSG_RENAME_SERVER: the new name; at most 127 characters are taken.
struct RenameServer {
    static constexpr std::size_t kNameLimit = 127;
    std::string name;

    std::unique_ptr<Message> encode() const;
    static RenameServer decode(Bytes payload);
};

// MSG_SET_NICKNAME: a device's ids and address, the new nickname (empty
// removes it) and, in a payload of the full 200 bytes, a serial that keys
// the nickname instead.
struct SetNickname {
    static constexpr std::size_t kVendorId = 0;
    static constexpr std::size_t kProductId = 2;
    static constexpr std::size_t kAddress = 4;
    static constexpr TextField kNickname{8, 64};
    static constexpr TextField kSerial{72, 128};
    static constexpr std::uint32_t kSize = 200;
    static constexpr std::uint32_t kShortSize = 72;  // without the serial

    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint32_t address = 0;
    std::string nickname;
    std::string serial;  // empty when the payload is short or holds none

    // The full payload with a serial, the short one without.
    std::unique_ptr<Message> encode() const;
    // Invalid: shorter than the ids and the address.
    static std::optional<SetNickname> decode(Bytes payload);
};

// MSG_SET_RELAY: 0 off, anything else on.
struct SetRelay {
    bool on = false;

    std::unique_ptr<Message> encode() const;
    // Invalid: empty.
    static std::optional<SetRelay> decode(Bytes payload);
};

// MSG_IGNORE_DEVICE: ids and, when the present byte is set in a payload of
// the full 133 bytes, a serial.
struct IgnoreDevice {
    static constexpr std::size_t kVendorId = 0;
    static constexpr std::size_t kProductId = 2;
    static constexpr std::size_t kSerialPresent = 4;
    static constexpr TextField kSerial{5, 128};
    static constexpr std::uint32_t kSize = 133;

    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::string> serial;

    std::unique_ptr<Message> encode() const;
    // Invalid: shorter than the two ids.
    static std::optional<IgnoreDevice> decode(Bytes payload);
};

// MSG_GET_BOUND_TIME_REPLY: seconds since the device was bound.
struct BoundTimeReply {
    std::uint64_t seconds = 0;

    std::unique_ptr<Message> encode(const Message& request) const;
    static std::optional<BoundTimeReply> decode(Bytes payload);
};

// MSG_GET_IDLE_TIME_REPLY: seconds since the device's last operation, or
// kNoOperation.
struct IdleTimeReply {
    static constexpr std::uint32_t kNoOperation = 0x80000000;
    std::uint32_t seconds = 0;

    std::unique_ptr<Message> encode(const Message& request) const;
    static std::optional<IdleTimeReply> decode(Bytes payload);
};

} // namespace layout
