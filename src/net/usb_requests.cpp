#include "net/usb_requests.h"

#include "foundation/byte_order.h"
#include "net/connection.h"
#include "net/server_settings.h"
#include "usb/device_ops.h"
#include "usb/device_records.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::int32_t kStatusBadRequest = -1;
constexpr std::size_t kControlHeader = 16;
constexpr std::size_t kBulkHeader = 13;
constexpr std::size_t kIsoHeader = 17;
constexpr std::size_t kPacketDescriptor = 12;
constexpr std::size_t kResetConfigureSize = 18;
constexpr std::size_t kDataOpHeader = 8;
// The largest reply payload a message can carry.
constexpr std::uint64_t kMaxReplyPayload = kMaxMessageSize - kMessageHeaderSize;

std::unique_ptr<Message> replyTo(const Message& request, std::uint8_t type, std::uint32_t payloadLength)
{
    auto reply = Message::create(type, payloadLength);
    reply->copyTagsFrom(request);
    return reply;
}

// A reply whose IN data area (from dataOffset on) the transfer fills; with
// the zero-copy setting for its kind it is not zeroed beforehand, and its
// completion clears whatever the transfer did not write.
std::unique_ptr<Message> transferReplyTo(const Message& request, std::uint8_t type, std::uint32_t payloadLength,
                                         std::uint32_t dataOffset, bool unfilled)
{
    auto reply = unfilled ? Message::createUnfilled(type, payloadLength, dataOffset) : Message::create(type, payloadLength);
    reply->copyTagsFrom(request);
    return reply;
}

// Zeroes the bytes of an unfilled data area [offset, offset + length) from
// `written` on, so that no stale memory ever leaves the server.
void clearUnwritten(Message& reply, std::size_t offset, std::size_t length, std::size_t written)
{
    const std::span<std::uint8_t> payload = reply.payload();
    if (offset >= payload.size())
        return;
    length = std::min(length, payload.size() - offset);
    if (written < length)
        std::fill_n(payload.begin() + static_cast<std::ptrdiff_t>(offset + written), length - written, 0);
}

void storeStatus(Message& reply, std::size_t offset, std::int32_t status)
{
    storeLE<std::uint32_t>(reply.payload().data() + offset, static_cast<std::uint32_t>(status));
}

// Answers a request that does not fit its payload: its reply type, status
// -1 at the status offset, no data.
void refuse(std::uint16_t connectionId, const Message& request, std::uint8_t type, std::uint32_t payloadLength,
            std::size_t statusOffset)
{
    auto reply = replyTo(request, type, payloadLength);
    storeStatus(*reply, statusOffset, kStatusBadRequest);
    sendMessage(connectionId, std::move(reply));
}

std::unique_ptr<DeviceRequest> newRequest(std::uint16_t connectionId, const Message& message, std::uint32_t kind)
{
    auto request = std::make_unique<DeviceRequest>();
    request->deviceAddress = message.deviceAddress();
    request->kind = kind;
    request->connectionId = connectionId;
    return request;
}

// ---- Completions -------------------------------------------------------------

// Device operations and data operations (completeEndpointOp,
// completeResetDevice, completeResetConfigure, completeDataOp, and with
// alwaysZero completeAbortResetEndpoint): the status in the first word.
struct StatusReply final : StatusCompletion {
    StatusReply(std::unique_ptr<Message> r, std::uint16_t id, bool zero)
        : reply(std::move(r)), connectionId(id), alwaysZero(zero)
    {
    }
    void complete(std::int32_t status) override
    {
        if (!reply)
            return;
        storeStatus(*reply, 0, alwaysZero ? 0 : status);
        sendMessage(connectionId, std::move(reply));
    }
    std::unique_ptr<Message> reply;
    std::uint16_t connectionId;
    bool alwaysZero;
};

struct CompleteBulkInterruptTransfer final : TransferCompletion {
    CompleteBulkInterruptTransfer(std::unique_ptr<Message> r, bool isUnfilled) : reply(std::move(r)), unfilled(isUnfilled)
    {
    }
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t, std::uint64_t,
                  std::uint16_t connectionId) override
    {
        if (!reply)
            return;
        if (unfilled)
            clearUnwritten(*reply, 4, reply->payload().size() - 4, status < 0 ? 0 : actual);
        storeStatus(*reply, 0, status < 0 ? status : static_cast<std::int32_t>(actual));
        sendMessage(connectionId, std::move(reply));
    }
    std::unique_ptr<Message> reply;
    bool unfilled;
};

struct CompleteControlTransfer final : TransferCompletion {
    explicit CompleteControlTransfer(std::unique_ptr<Message> r) : reply(std::move(r)) {}
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t, std::uint64_t,
                  std::uint16_t connectionId) override
    {
        if (!reply)
            return;
        storeStatus(*reply, 8, status);
        storeLE<std::uint32_t>(reply->payload().data() + 12, actual);
        sendMessage(connectionId, std::move(reply));
    }
    std::unique_ptr<Message> reply;
};

struct CompleteIsoTransfer final : TransferCompletion {
    CompleteIsoTransfer(std::vector<std::uint8_t> descriptors, std::unique_ptr<Message> r, std::uint32_t count, bool isIn,
                        bool isUnfilled)
        : descriptorCopy(std::move(descriptors)), reply(std::move(r)), packetCount(count), in(isIn), unfilled(isUnfilled)
    {
    }
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t value, std::uint64_t startFrame,
                  std::uint16_t connectionId) override
    {
        if (!reply)
            return;
        if (unfilled)
            clearUnwrittenPackets(status);
        if (reply->type() == MSG_ISO_TRANSFER_PACKED_REPLY && (status < 0 || !pack(actual)))
            reply->setType(MSG_ISO_TRANSFER_REPLY);
        std::uint8_t* payload = reply->payload().data();
        storeStatus(*reply, 0, status < 0 ? status : static_cast<std::int32_t>(actual));
        storeLE<std::uint32_t>(payload + 4, static_cast<std::uint32_t>(static_cast<std::int16_t>(value & 0xffff)));
        storeLE<std::uint32_t>(payload + 8, static_cast<std::uint32_t>(startFrame));
        descriptorCopy.clear();
        sendMessage(connectionId, std::move(reply));
    }

    // Moves each packet's data right behind the previous packet's actual
    // bytes and cuts the reply; false (nothing moved) when the packet
    // results do not describe data inside the reply.
    bool pack(std::uint32_t actual)
    {
        const std::size_t results = 12;
        const std::size_t dataOffset = results + kPacketDescriptor * packetCount;
        std::span<std::uint8_t> payload = reply->payload();
        if (!in) {
            // An OUT transfer has no data to pack.
            return true;
        }
        std::uint64_t lengths = 0;
        std::uint64_t actuals = 0;
        for (std::size_t i = 0; i < packetCount; ++i) {
            const std::uint32_t length = loadLE<std::uint32_t>(payload.data() + results + kPacketDescriptor * i);
            const std::uint32_t got = loadLE<std::uint32_t>(payload.data() + results + kPacketDescriptor * i + 4);
            if (got > length)
                return false;
            lengths += length;
            actuals += got;
        }
        if (actuals != actual || dataOffset + lengths > payload.size())
            return false;
        std::uint8_t* data = payload.data() + dataOffset;
        std::size_t src = 0;
        std::size_t dst = 0;
        for (std::size_t i = 0; i < packetCount; ++i) {
            const std::uint32_t length = loadLE<std::uint32_t>(payload.data() + results + kPacketDescriptor * i);
            const std::uint32_t got = loadLE<std::uint32_t>(payload.data() + results + kPacketDescriptor * i + 4);
            if (i > 0 && got > 0 && dst != src)
                std::memmove(data + dst, data + src, got);
            dst += got;
            src += length;
        }
        reply->truncatePayload(static_cast<std::uint32_t>(dataOffset + actual));
        return true;
    }

    // Each packet's data sits at the sum of the lengths before it; what the
    // transfer did not write of it, and of the area behind the last packet,
    // is zeroed. A failed transfer wrote nothing that counts.
    void clearUnwrittenPackets(std::int32_t status)
    {
        const std::size_t results = 12;
        const std::size_t dataOffset = results + kPacketDescriptor * packetCount;
        const std::size_t size = reply->payload().size();
        if (dataOffset >= size)
            return;
        const std::uint8_t* descriptors = reply->payload().data() + results;
        std::size_t offset = 0;
        for (std::size_t i = 0; status >= 0 && i < packetCount; ++i) {
            const std::size_t length = loadLE<std::uint32_t>(descriptors + kPacketDescriptor * i);
            const std::size_t got = loadLE<std::uint32_t>(descriptors + kPacketDescriptor * i + 4);
            if (offset + length > size - dataOffset)
                break;
            clearUnwritten(*reply, dataOffset + offset, length, got);
            offset += length;
        }
        clearUnwritten(*reply, dataOffset + offset, size - dataOffset - offset, 0);
    }

    std::vector<std::uint8_t> descriptorCopy;
    std::unique_ptr<Message> reply;
    std::uint32_t packetCount;
    bool in;
    bool unfilled;
};

// ---- Device operations ---------------------------------------------------------

void endpointOperation(std::uint16_t connectionId, const Message& message, std::uint32_t kind,
                       std::uint8_t replyType, bool alwaysZero)
{
    const auto payload = message.payload();
    if (payload.size() < 4)
        return refuse(connectionId, message, replyType, 4, 0);
    auto request = newRequest(connectionId, message, kind);
    request->endpoint = loadLE<std::uint32_t>(payload.data());
    request->statusCompletion =
        std::make_unique<StatusReply>(replyTo(message, replyType, 4), connectionId, alwaysZero);
    routeDeviceRequest(std::move(request));
}

void dataOperation(std::uint16_t connectionId, const Message& message, std::uint32_t kind, std::uint8_t replyType)
{
    const auto payload = message.payload();
    if (payload.size() < kDataOpHeader)
        return refuse(connectionId, message, replyType, 4, 0);
    const std::uint32_t length = loadLE<std::uint32_t>(payload.data() + 4);
    if (length > payload.size() - kDataOpHeader)
        return refuse(connectionId, message, replyType, 4, 0);
    auto request = newRequest(connectionId, message, kind);
    request->dataBlob.assign(payload.begin() + kDataOpHeader, payload.begin() + kDataOpHeader + length);
    request->statusCompletion = std::make_unique<StatusReply>(replyTo(message, replyType, 4), connectionId, false);
    routeDeviceRequest(std::move(request));
}

} // namespace

void handleControlTransfer(std::uint16_t connectionId, const Message& message)
{
    const auto payload = message.payload();
    if (payload.size() < kControlHeader) {
        auto reply = replyTo(message, MSG_CONTROL_TRANSFER_REPLY, 16);
        if (payload.size() > 8)
            std::copy(payload.begin() + 8, payload.end(), reply->payload().begin());
        storeStatus(*reply, 8, kStatusBadRequest);
        storeLE<std::uint32_t>(reply->payload().data() + 12, 0);
        sendMessage(connectionId, std::move(reply));
        return;
    }
    const std::uint8_t bmRequestType = payload[8];
    const std::uint16_t wLength = loadLE<std::uint16_t>(payload.data() + 14);
    const bool in = (bmRequestType & 0x80) != 0;
    if (!in && payload.size() - kControlHeader < wLength) {
        auto reply = replyTo(message, MSG_CONTROL_TRANSFER_REPLY, 16);
        std::copy_n(payload.begin() + 8, 8, reply->payload().begin());
        storeStatus(*reply, 8, kStatusBadRequest);
        sendMessage(connectionId, std::move(reply));
        return;
    }
    auto reply = replyTo(message, MSG_CONTROL_TRANSFER_REPLY, 16 + (in ? wLength : 0u));
    std::copy_n(payload.begin() + 8, 8, reply->payload().begin());

    auto request = newRequest(connectionId, message, kRequestControl);
    request->endpoint = payload[0];
    request->bmRequestType = bmRequestType;
    request->bRequest = payload[9];
    request->wValue = loadLE<std::uint16_t>(payload.data() + 10);
    request->wIndex = loadLE<std::uint16_t>(payload.data() + 12);
    request->wLength = wLength;
    if (in)
        request->inDestination = reply->payload().data() + 16;
    else
        request->outData.emplace(payload.begin() + kControlHeader, payload.begin() + kControlHeader + wLength);
    request->transferCompletion = std::make_unique<CompleteControlTransfer>(std::move(reply));
    routeDeviceRequest(std::move(request));
}

void handleBulkInterruptTransfer(std::uint16_t connectionId, const Message& message)
{
    const auto payload = message.payload();
    if (payload.size() < kBulkHeader)
        return refuse(connectionId, message, MSG_BULK_TRANSFER_REPLY, 4, 0);
    const std::uint8_t endpoint = payload[0];
    const bool in = (endpoint & 0x80) != 0;
    const std::uint32_t length = loadLE<std::uint32_t>(payload.data() + 9);
    if ((!in && payload.size() - kBulkHeader < length) || (in && 4 + std::uint64_t{length} > kMaxReplyPayload))
        return refuse(connectionId, message, MSG_BULK_TRANSFER_REPLY, 4, 0);
    const bool unfilled = in && networkSettings().bulkIntZeroCopy;
    auto reply = transferReplyTo(message, MSG_BULK_TRANSFER_REPLY, 4 + (in ? length : 0u), 4, unfilled);

    auto request = newRequest(connectionId, message, kRequestBulkInterrupt);
    request->endpoint = endpoint;
    request->transferLength = length;
    if (in)
        request->inDestination = reply->payload().data() + 4;
    else
        request->outData.emplace(payload.begin() + kBulkHeader, payload.begin() + kBulkHeader + length);
    request->transferCompletion = std::make_unique<CompleteBulkInterruptTransfer>(std::move(reply), unfilled);
    routeDeviceRequest(std::move(request));
}

void submitIsoTransfer(std::uint16_t connectionId, const Message& message, std::uint8_t replyType)
{
    const auto payload = message.payload();
    auto refuseIso = [&] { refuse(connectionId, message, MSG_ISO_TRANSFER_REPLY, 12, 0); };
    if (payload.size() < kIsoHeader)
        return refuseIso();
    const std::uint8_t endpoint = payload[0];
    const bool in = (endpoint & 0x80) != 0;
    const std::uint32_t total = loadLE<std::uint32_t>(payload.data() + 5);
    const std::uint32_t count = loadLE<std::uint32_t>(payload.data() + 13);
    // The request carries the packet count in 16 bits.
    if (count > 0xffff)
        return refuseIso();
    const std::uint64_t descriptorBytes = std::uint64_t{kPacketDescriptor} * count;
    const std::uint64_t available = payload.size() - kIsoHeader;
    if (descriptorBytes > available || (!in && descriptorBytes + total > available))
        return refuseIso();
    const std::uint64_t replyLength = 12 + descriptorBytes + (in ? total : 0u);
    if (replyLength > kMaxReplyPayload)
        return refuseIso();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t length = loadLE<std::uint32_t>(payload.data() + kIsoHeader + kPacketDescriptor * i);
        // A packet's length travels in 16 bits to the bus.
        if (length > 0xffff)
            return refuseIso();
        sum += length;
    }
    if (sum > total)
        return refuseIso();

    const bool unfilled = in && networkSettings().isoZeroCopy;
    auto reply = transferReplyTo(message, replyType, static_cast<std::uint32_t>(replyLength),
                                 static_cast<std::uint32_t>(12 + descriptorBytes), unfilled);
    std::vector<std::uint8_t> descriptors(payload.begin() + kIsoHeader,
                                          payload.begin() + kIsoHeader + static_cast<std::ptrdiff_t>(descriptorBytes));
    auto request = newRequest(connectionId, message, kRequestIsochronous);
    request->endpoint = endpoint;
    request->packetCount = static_cast<std::uint16_t>(count);
    request->totalLength = total;
    if (in) {
        request->inDestination = reply->payload().data() + 12 + descriptorBytes;
    } else {
        const auto data = payload.begin() + kIsoHeader + static_cast<std::ptrdiff_t>(descriptorBytes);
        request->outData.emplace(data, data + total);
    }
    request->packetResults = reply->payload().data() + 12;
    auto completion = std::make_unique<CompleteIsoTransfer>(std::move(descriptors), std::move(reply), count, in, unfilled);
    request->packetRequests = completion->descriptorCopy.data();
    request->transferCompletion = std::move(completion);
    routeDeviceRequest(std::move(request));
}

void handleIsoTransfer(std::uint16_t connectionId, const Message& message)
{
    submitIsoTransfer(connectionId, message, MSG_ISO_TRANSFER_REPLY);
}

void handleIsoTransferPacked(std::uint16_t connectionId, const Message& message)
{
    submitIsoTransfer(connectionId, message, MSG_ISO_TRANSFER_PACKED_REPLY);
}

void handleClearHalt(std::uint16_t connectionId, const Message& message)
{
    endpointOperation(connectionId, message, kRequestClearHalt, MSG_CLEAR_HALT_REPLY, false);
}

void handleResetEndpoint(std::uint16_t connectionId, const Message& message)
{
    endpointOperation(connectionId, message, kRequestResetEndpoint, MSG_RESET_ENDPOINT_REPLY, false);
}

void handleAbortEndpoint(std::uint16_t connectionId, const Message& message)
{
    endpointOperation(connectionId, message, kRequestAbortEndpoint, MSG_ABORT_ENDPOINT_REPLY, false);
}

void handleAbortResetEndpoint(std::uint16_t connectionId, const Message& message)
{
    endpointOperation(connectionId, message, kRequestAbortResetEndpoint, MSG_ABORT_RESET_ENDPOINT_REPLY, true);
}

void handleResetDevice(std::uint16_t connectionId, const Message& message)
{
    auto request = newRequest(connectionId, message, kRequestResetDevice);
    request->statusCompletion =
        std::make_unique<StatusReply>(replyTo(message, MSG_RESET_DEVICE_REPLY, 4), connectionId, false);
    routeDeviceRequest(std::move(request));
}

void handleResetConfigure(std::uint16_t connectionId, const Message& message)
{
    const auto payload = message.payload();
    if (payload.size() < kResetConfigureSize)
        return refuse(connectionId, message, MSG_RESET_DEVICE_REPLY, 4, 0);
    auto request = newRequest(connectionId, message, kRequestResetConfigure);
    request->configurationValue = static_cast<std::int8_t>(payload[0]);
    request->interfaceCount = static_cast<std::int8_t>(payload[1]);
    for (std::size_t i = 0; i < request->alternateSettings.size(); ++i)
        request->alternateSettings[i] = static_cast<std::int8_t>(payload[2 + i]);
    request->statusCompletion =
        std::make_unique<StatusReply>(replyTo(message, MSG_RESET_DEVICE_REPLY, 4), connectionId, false);
    routeDeviceRequest(std::move(request));
}

void handleDataOp6(std::uint16_t connectionId, const Message& message)
{
    dataOperation(connectionId, message, kRequestDataOp6, MSG_DATA_OP6_REPLY);
}

void handleDataOp7(std::uint16_t connectionId, const Message& message)
{
    dataOperation(connectionId, message, kRequestDataOp7, MSG_DATA_OP7_REPLY);
}
