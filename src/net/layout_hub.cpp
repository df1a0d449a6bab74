/*
 * Encodes and decodes the hub and port payloads. Each decoder checks the payload length first and
 * returns nothing when it is too short. Each reply builder sizes its reply from the request so
 * that the handler can fill the payload in place. A hub request reuses SetupAndData::read and
 * ControlSetup from the control transfers, and the length of its reply comes from its decoded
 * setup.
 */
#include "net/layout_hub.h"

#include "foundation/byte_order.h"

#include <algorithm>

namespace layout {

std::unique_ptr<Message> PortStatusReply::create(const Message& request)
{
    return replyTo(request, MSG_GET_PORT_STATUS_REPLY, kSize);
}

std::optional<PortStatusReply> PortStatusReply::decode(Bytes payload)
{
    if (payload.size() != kSize)
        return std::nullopt;
    // The reply must be exactly 6 bytes, so both reads stay in range: the status is read through
    // loadStatus at byte 0, and the port word is read little-endian at byte 4.
    return PortStatusReply{loadStatus(payload, kStatus), loadLE<std::uint16_t>(payload.data() + kPortStatus)};
}

std::optional<SetPortPowerRequest> SetPortPowerRequest::decode(Bytes payload)
{
    if (payload.size() < kSize)
        return std::nullopt;
    // Only byte 0 is read; any bytes after it are ignored.
    return SetPortPowerRequest{payload[kOn]};
}

std::unique_ptr<Message> SetPortPowerRequest::encode(std::uint32_t deviceAddress) const
{
    auto message = addressed(MSG_SET_PORT_POWER, deviceAddress, kSize);
    message->payload()[kOn] = on;
    return message;
}

std::optional<HubRequest> HubRequest::decode(Bytes payload)
{
    const auto read = SetupAndData::read(payload, kSetup, kData);
    if (!read)
        return std::nullopt;
    return HubRequest{read->setup, read->outData};
}

std::unique_ptr<Message> HubRequest::encode(std::uint32_t deviceAddress) const
{
    // The length follows outData, not wLength, so the two can differ on encode.
    auto message = addressed(MSG_HUB_REQUEST, deviceAddress, static_cast<std::uint32_t>(kData + outData.size()));
    std::uint8_t* p = message->payload().data();
    setup.write(p + kSetup);
    std::copy(outData.begin(), outData.end(), p + kData);
    return message;
}

std::size_t HubRequest::replyLength() const
{
    // Only an IN request reserves room for wLength bytes. An IN request with wLength 18 gets a
    // reply of 4 + 18 = 22 bytes, while an OUT request gets only the 4-byte result word.
    return HubRequestReply::kData + (setup.in() ? setup.wLength : 0u);
}

std::unique_ptr<Message> HubRequestReply::create(const Message& request, const HubRequest& decoded)
{
    return replyTo(request, MSG_HUB_REQUEST_REPLY, static_cast<std::uint32_t>(decoded.replyLength()));
}

std::unique_ptr<Message> HubRequestReply::refusal(const Message& request)
{
    // The refusal holds only the result word. The request's wLength is not consulted, because the
    // request did not decode.
    auto reply = replyTo(request, MSG_HUB_REQUEST_REPLY, kData);
    storeStatus(reply->payload(), kResult, kStatusBadRequest);
    return reply;
}

std::optional<HubRequestReply> HubRequestReply::decode(Bytes payload)
{
    if (payload.size() < kData)
        return std::nullopt;
    return HubRequestReply{loadStatus(payload, kResult), payload.subspan(kData)};
}

} // namespace layout
