// libFuzzer target: USB request and hub message payloads through the layouts the handlers
// decode them with. A request that does not decode gets its refusal; one
// that does gets its reply built and completed as the handlers' completions
// do, with packet results and a transfer outcome taken from the input, so
// the checks, the in-place replies and the packing of isochronous data all
// see it. No device list, op thread or connection is needed.
//
// Input: byte 0 picks the message type, byte 1 the outcome (bit 0: reply
// not zeroed beforehand, bit 1: the transfer failed, bit 2: it moved half
// of what was asked), the rest is the payload.
#include "foundation/byte_order.h"
#include "net/layout_hub.h"
#include "net/layout_admin.h"
#include "net/layout_devices.h"
#include "net/layout_transfers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace layout;

// New types go at the end, so that the seeds keep their types.
constexpr auto kRequestTypes = std::to_array<std::uint8_t>({
    MSG_CONTROL_TRANSFER, MSG_BULK_TRANSFER,  MSG_INTERRUPT_TRANSFER,   MSG_ISO_TRANSFER,
    MSG_ISO_TRANSFER_PACKED, MSG_CLEAR_HALT,  MSG_RESET_ENDPOINT,       MSG_ABORT_ENDPOINT,
    MSG_ABORT_RESET_ENDPOINT, MSG_RESET_DEVICE, MSG_RESET_CONFIGURE,    MSG_DATA_OP6,
    MSG_DATA_OP7,
    MSG_GET_PORT_STATUS, MSG_SET_PORT_POWER, MSG_HUB_REQUEST,
    // Administration and device access.
    MSG_RENAME_SERVER, MSG_SET_NICKNAME, MSG_SET_CUSTOM_EVENT, MSG_ADD_REVERSE_CLIENT,
    MSG_REMOVE_REVERSE_CLIENT, MSG_GET_REVERSE_CLIENTS, MSG_SET_RELAY, MSG_AUTOPROBE_ON,
    MSG_IGNORE_DEVICE, MSG_UNIGNORE_DEVICE, MSG_GET_IGNORED_DEVICES, MSG_SET_DEVICE_PASSWORD,
    MSG_GET_BOUND_TIME, MSG_GET_IDLE_TIME,
});

struct Outcome {
    bool unfilled;
    std::int32_t status;
    bool half;

    std::uint32_t actual(std::uint32_t asked) const { return status < 0 ? 0 : (half ? asked / 2 : asked); }
};

void control(const Message& request, const Outcome& outcome)
{
    const auto decoded = ControlTransferRequest::decode(request.payload());
    if (!decoded) {
        ControlTransferReply::refusal(request);
        return;
    }
    auto reply = ControlTransferReply::create(request, *decoded);
    const std::uint32_t actual = decoded->setup.in() ? outcome.actual(decoded->setup.wLength)
                                                     : static_cast<std::uint32_t>(decoded->outData.size());
    if (decoded->setup.in())
        std::fill_n(ControlTransferReply::inData(*reply), actual, 0xa5);
    ControlTransferReply::complete(*reply, outcome.status, actual);
}

void bulk(const Message& request, const Outcome& outcome)
{
    const auto decoded = BulkTransferRequest::decode(request.payload());
    if (!decoded) {
        BulkTransferReply::refusal(request);
        return;
    }
    const bool unfilled = decoded->in() && outcome.unfilled;
    auto reply = BulkTransferReply::create(request, *decoded, unfilled);
    const std::uint32_t actual = outcome.actual(decoded->length);
    if (decoded->in())
        std::fill_n(BulkTransferReply::inData(*reply), actual, 0xa5);
    BulkTransferReply::complete(*reply, outcome.status, actual, unfilled);
}

// The bus writes each packet's results; here they are the request's own
// packet words, so the input decides what the completion must cope with.
void iso(const Message& request, std::uint8_t replyType, const Outcome& outcome)
{
    const auto decoded = IsoTransferRequest::decode(request.payload());
    if (!decoded) {
        IsoTransferReply::refusal(request);
        return;
    }
    const bool unfilled = decoded->in() && outcome.unfilled;
    auto reply = IsoTransferReply::create(request, *decoded, replyType, unfilled);
    std::copy(decoded->packets.begin(), decoded->packets.end(), IsoTransferReply::packetResults(*reply));
    std::uint32_t actual = 0;
    for (std::size_t i = 0; i < decoded->count; ++i) {
        std::uint32_t got = 0;
        std::memcpy(&got, decoded->packets.data() + IsoPacket::kSize * i + IsoPacket::kActual, sizeof got);
        actual += got;
    }
    if (decoded->in())
        std::fill_n(IsoTransferReply::inData(*reply, decoded->count), outcome.actual(decoded->total), 0xa5);
    IsoTransferReply::complete(*reply, decoded->count, decoded->in(), unfilled, outcome.status, actual, 0, 0);
}

// The hub messages: the reply built as the handlers build it, then
// completed as the hub workers' callbacks complete it.
void hub(const Message& request, const Outcome& outcome)
{
    switch (request.type()) {
    case MSG_GET_PORT_STATUS: {
        auto reply = PortStatusReply::create(request);
        storeLE(PortStatusReply::portStatusField(*reply), std::uint16_t{0x0503});
        StatusReply::setStatus(*reply, outcome.status);
        break;
    }
    case MSG_SET_PORT_POWER:
        if (!SetPortPowerRequest::decode(request.payload()))
            StatusReply::refusal(request, MSG_SET_PORT_POWER_REPLY);
        else
            StatusReply::setStatus(*StatusReply::create(request, MSG_SET_PORT_POWER_REPLY), outcome.status);
        break;
    default: {
        const auto decoded = HubRequest::decode(request.payload());
        if (!decoded) {
            HubRequestReply::refusal(request);
            break;
        }
        auto reply = HubRequestReply::create(request, *decoded);
        const std::uint32_t actual = decoded->setup.in() ? outcome.actual(decoded->setup.wLength) : 0;
        std::fill_n(HubRequestReply::inData(*reply), actual, 0xa5);
        StatusReply::setStatus(*reply, outcome.status < 0 ? outcome.status : static_cast<std::int32_t>(actual));
        break;
    }
    }
}

// The administrative and device-access payloads: what decodes is checked
// the way the handlers check text bound for the configuration, and encodes
// back to what was read; the replies are built.
void admin(const Message& request)
{
    const Bytes payload = request.payload();
    switch (request.type()) {
    case MSG_RENAME_SERVER: {
        const RenameServer decoded = RenameServer::decode(payload);
        if (decoded.name.size() > RenameServer::kNameLimit)
            __builtin_trap();
        fitsSetting(decoded.name, "");
        break;
    }
    case MSG_SET_NICKNAME:
        if (const auto decoded = SetNickname::decode(payload)) {
            fitsSetting(decoded->nickname, ",");
            if (SetNickname::decode(decoded->encode()->payload())->nickname != decoded->nickname)
                __builtin_trap();
        }
        break;
    case MSG_IGNORE_DEVICE:
        if (const auto decoded = IgnoreDevice::decode(payload)) {
            if (decoded->serial)
                fitsSetting(*decoded->serial, ",/");
            if (IgnoreDevice::decode(decoded->encode()->payload())->serial != decoded->serial)
                __builtin_trap();
        }
        break;
    case MSG_SET_RELAY:
        SetRelay::decode(payload);
        break;
    case MSG_SET_DEVICE_PASSWORD:
        DevicePassword::decode(payload);
        DevicePassword::reply(request.deviceAddress());
        break;
    case MSG_GET_BOUND_TIME:
        BoundTimeReply{payload.size()}.encode(request);
        break;
    case MSG_GET_IDLE_TIME:
        IdleTimeReply{IdleTimeReply::kNoOperation}.encode(request);
        break;
    default: {  // a text, possibly answered by a text
        const TextRequest decoded = TextRequest::decode(payload);
        fitsSetting(decoded.text, ",");
        const TextReply reply{decoded.text.empty() ? std::nullopt : std::optional<std::string>(decoded.text)};
        if (TextReply::decode(reply.encode(MSG_GET_REVERSE_CLIENTS_REPLY)->payload()).text != reply.text)
            __builtin_trap();
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t type = kRequestTypes[data[0] % kRequestTypes.size()];
    const Outcome outcome{(data[1] & 1) != 0, (data[1] & 2) ? -5 : 0, (data[1] & 4) != 0};
    auto message = Message::create(type, static_cast<std::uint32_t>(size - 2));
    std::memcpy(message->payload().data(), data + 2, size - 2);
    const Message& request = *message;

    switch (type) {
    case MSG_CONTROL_TRANSFER:
        control(request, outcome);
        break;
    case MSG_BULK_TRANSFER:
    case MSG_INTERRUPT_TRANSFER:
        bulk(request, outcome);
        break;
    case MSG_ISO_TRANSFER:
        iso(request, MSG_ISO_TRANSFER_REPLY, outcome);
        break;
    case MSG_ISO_TRANSFER_PACKED:
        iso(request, MSG_ISO_TRANSFER_PACKED_REPLY, outcome);
        break;
    case MSG_RESET_CONFIGURE:
        if (!ResetConfigureRequest::decode(request.payload()))
            StatusReply::refusal(request, MSG_RESET_DEVICE_REPLY);
        break;
    case MSG_DATA_OP6:
    case MSG_DATA_OP7:
        if (!DataOpRequest::decode(request.payload()))
            StatusReply::refusal(request, MSG_DATA_OP6_REPLY);
        break;
    case MSG_GET_PORT_STATUS:
    case MSG_SET_PORT_POWER:
    case MSG_HUB_REQUEST:
        hub(request, outcome);
        break;
    case MSG_RESET_DEVICE:
        StatusReply::setStatus(*StatusReply::create(request, MSG_RESET_DEVICE_REPLY), outcome.status);
        break;
    case MSG_CLEAR_HALT:
    case MSG_RESET_ENDPOINT:
    case MSG_ABORT_ENDPOINT:
    case MSG_ABORT_RESET_ENDPOINT:
        if (!EndpointRequest::decode(request.payload()))
            StatusReply::refusal(request, MSG_CLEAR_HALT_REPLY);
        break;
    default:
        admin(request);
        break;
    }
    return 0;
}
