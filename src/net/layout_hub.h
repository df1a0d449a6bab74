// Payload layouts of the hub and port messages: MSG_GET_PORT_STATUS (no
// payload) and its reply, MSG_SET_PORT_POWER (answered by a StatusReply of
// type MSG_SET_PORT_POWER_REPLY) and MSG_HUB_REQUEST with its reply.
#pragma once

#include "net/layout.h"
#include "net/layout_transfers.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace layout {

struct PortStatusReply {
    static constexpr std::size_t kStatus = 0;
    static constexpr std::size_t kPortStatus = 4;  // u16, the port status word
    static constexpr std::uint32_t kSize = 6;

    static std::unique_ptr<Message> create(const Message& request);
    static std::uint8_t* portStatusField(Message& reply) { return reply.payload().data() + kPortStatus; }

    std::int32_t status = 0;
    std::uint16_t portStatus = 0;

    // Invalid: not the 6 bytes of the reply.
    static std::optional<PortStatusReply> decode(Bytes payload);
};

struct SetPortPowerRequest {
    static constexpr std::size_t kOn = 0;  // 0 off, anything else on
    static constexpr std::uint32_t kSize = 1;

    std::uint8_t on = 0;

    // Invalid: an empty payload.
    static std::optional<SetPortPowerRequest> decode(Bytes payload);
    std::unique_ptr<Message> encode(std::uint32_t deviceAddress) const;
};

// A hub class request: the SETUP fields, then the OUT data.
struct HubRequest {
    static constexpr std::size_t kSetup = 0;  // the 8 SETUP bytes
    static constexpr std::size_t kBmRequestType = 0;
    static constexpr std::size_t kBRequest = 1;
    static constexpr std::size_t kWValue = 2;
    static constexpr std::size_t kWIndex = 4;
    static constexpr std::size_t kWLength = 6;
    static constexpr std::size_t kData = 8;  // OUT data, wLength bytes

    ControlSetup setup;
    Bytes outData;  // wLength bytes for OUT, empty for IN

    // The reply's payload length.
    std::size_t replyLength() const;

    // Invalid: shorter than the setup, or an OUT without its wLength bytes.
    static std::optional<HubRequest> decode(Bytes payload);
    // outData goes behind the setup whatever wLength says.
    std::unique_ptr<Message> encode(std::uint32_t deviceAddress) const;
};

struct HubRequestReply {
    static constexpr std::size_t kResult = 0;  // bytes moved, or a status
    static constexpr std::size_t kData = 4;    // IN data, wLength bytes

    // The reply with room for the request's IN data.
    static std::unique_ptr<Message> create(const Message& request, const HubRequest& decoded);
    // The answer to a request that does not decode: result -1, no data.
    static std::unique_ptr<Message> refusal(const Message& request);
    static std::uint8_t* inData(Message& reply) { return reply.payload().data() + kData; }

    std::int32_t result = 0;
    Bytes data;

    // Invalid: shorter than the result word.
    static std::optional<HubRequestReply> decode(Bytes payload);
};

} // namespace layout
