#include "net/usb_requests.h"

#include "net/connection.h"
#include "net/layout_transfers.h"
#include "net/server_settings.h"
#include "usb/device_ops.h"
#include "usb/device_records.h"

namespace {

using namespace layout;

std::unique_ptr<DeviceRequest> newRequest(std::uint16_t connectionId, const Message& message, std::uint32_t kind)
{
    auto request = std::make_unique<DeviceRequest>();
    request->deviceAddress = message.deviceAddress();
    request->kind = kind;
    request->connectionId = connectionId;
    return request;
}

// What a request holds until it is answered (its reply, the data it copied
// out of the message), charged to its connection's budget meanwhile.
BudgetCharge holdFor(std::uint16_t connectionId, const Message& reply, std::size_t copied)
{
    return chargeConnection(connectionId, reply.heapCost() + copied);
}

// ---- Completions -------------------------------------------------------------

// The reply of every request answered with a status alone: the endpoint
// operations, the device reset and reset-and-configure, and the data
// operations. The status goes in the reply's first word; the abort-and-reset
// of an endpoint (alwaysZero) always answers 0, whatever the device said.
struct CompleteStatus final : StatusCompletion {
    CompleteStatus(std::unique_ptr<Message> r, std::uint16_t id, bool zero, BudgetCharge charge = {})
        : reply(std::move(r)), connectionId(id), alwaysZero(zero), held(std::move(charge))
    {
    }
    void complete(std::int32_t status) override
    {
        if (!reply)
            return;
        StatusReply::setStatus(*reply, alwaysZero ? 0 : status);
        sendMessage(connectionId, std::move(reply));
    }
    std::unique_ptr<Message> reply;
    std::uint16_t connectionId;
    bool alwaysZero;
    BudgetCharge held;
};

struct CompleteBulkInterruptTransfer final : TransferCompletion {
    CompleteBulkInterruptTransfer(std::unique_ptr<Message> r, bool isUnfilled, BudgetCharge charge)
        : reply(std::move(r)), unfilled(isUnfilled), held(std::move(charge))
    {
    }
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t, std::uint64_t,
                  std::uint16_t connectionId) override
    {
        if (!reply)
            return;
        BulkTransferReply::complete(*reply, status, actual, unfilled);
        sendMessage(connectionId, std::move(reply));
    }
    std::unique_ptr<Message> reply;
    bool unfilled;
    BudgetCharge held;
};

struct CompleteControlTransfer final : TransferCompletion {
    CompleteControlTransfer(std::unique_ptr<Message> r, BudgetCharge charge) : reply(std::move(r)), held(std::move(charge)) {}
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t, std::uint64_t,
                  std::uint16_t connectionId) override
    {
        if (!reply)
            return;
        ControlTransferReply::complete(*reply, status, actual);
        sendMessage(connectionId, std::move(reply));
    }
    std::unique_ptr<Message> reply;
    BudgetCharge held;
};

struct CompleteIsoTransfer final : TransferCompletion {
    CompleteIsoTransfer(std::vector<std::uint8_t> packets, std::unique_ptr<Message> r, std::uint32_t count, bool isIn,
                        bool isUnfilled, BudgetCharge charge)
        : packetCopy(std::move(packets)), reply(std::move(r)), packetCount(count), in(isIn), unfilled(isUnfilled),
          held(std::move(charge))
    {
    }
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t value, std::uint64_t startFrame,
                  std::uint16_t connectionId) override
    {
        if (!reply)
            return;
        IsoTransferReply::complete(*reply, packetCount, in, unfilled, status, actual, value, startFrame);
        packetCopy.clear();
        sendMessage(connectionId, std::move(reply));
    }

    std::vector<std::uint8_t> packetCopy;
    std::unique_ptr<Message> reply;
    std::uint32_t packetCount;
    bool in;
    bool unfilled;
    BudgetCharge held;
};

// ---- Device operations ---------------------------------------------------------

void endpointOperation(std::uint16_t connectionId, const Message& message, std::uint32_t kind,
                       std::uint8_t replyType, bool alwaysZero)
{
    const auto decoded = EndpointRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, StatusReply::refusal(message, replyType));
    auto request = newRequest(connectionId, message, kind);
    request->endpoint = decoded->endpoint;
    request->statusCompletion =
        std::make_unique<CompleteStatus>(StatusReply::create(message, replyType), connectionId, alwaysZero);
    routeDeviceRequest(std::move(request));
}

void dataOperation(std::uint16_t connectionId, const Message& message, std::uint32_t kind, std::uint8_t replyType)
{
    const auto decoded = DataOpRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, StatusReply::refusal(message, replyType));
    auto request = newRequest(connectionId, message, kind);
    request->dataBlob.assign(decoded->data.begin(), decoded->data.end());
    auto reply = StatusReply::create(message, replyType);
    BudgetCharge held = holdFor(connectionId, *reply, decoded->data.size());
    request->statusCompletion = std::make_unique<CompleteStatus>(std::move(reply), connectionId, false, std::move(held));
    routeDeviceRequest(std::move(request));
}

} // namespace

void handleControlTransfer(std::uint16_t connectionId, const Message& message)
{
    const auto decoded = ControlTransferRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, ControlTransferReply::refusal(message));
    auto reply = ControlTransferReply::create(message, *decoded);
    BudgetCharge held = holdFor(connectionId, *reply, decoded->outData.size());

    auto request = newRequest(connectionId, message, kRequestControl);
    request->endpoint = decoded->endpoint;
    request->bmRequestType = decoded->setup.bmRequestType;
    request->bRequest = decoded->setup.bRequest;
    request->wValue = decoded->setup.wValue;
    request->wIndex = decoded->setup.wIndex;
    request->wLength = decoded->setup.wLength;
    if (decoded->setup.in())
        request->inDestination = ControlTransferReply::inData(*reply);
    else
        request->outData.emplace(decoded->outData.begin(), decoded->outData.end());
    request->transferCompletion = std::make_unique<CompleteControlTransfer>(std::move(reply), std::move(held));
    routeDeviceRequest(std::move(request));
}

void handleBulkInterruptTransfer(std::uint16_t connectionId, const Message& message)
{
    const auto decoded = BulkTransferRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, BulkTransferReply::refusal(message));
    const bool in = decoded->in();
    const bool unfilled = in && networkSettings().bulkIntZeroCopy;
    auto reply = BulkTransferReply::create(message, *decoded, unfilled);
    BudgetCharge held = holdFor(connectionId, *reply, decoded->outData.size());

    auto request = newRequest(connectionId, message, kRequestBulkInterrupt);
    request->endpoint = decoded->endpoint;
    request->transferLength = decoded->length;
    if (in)
        request->inDestination = BulkTransferReply::inData(*reply);
    else
        request->outData.emplace(decoded->outData.begin(), decoded->outData.end());
    request->transferCompletion =
        std::make_unique<CompleteBulkInterruptTransfer>(std::move(reply), unfilled, std::move(held));
    routeDeviceRequest(std::move(request));
}

void submitIsoTransfer(std::uint16_t connectionId, const Message& message, std::uint8_t replyType)
{
    const auto decoded = IsoTransferRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, IsoTransferReply::refusal(message));
    const bool in = decoded->in();
    const bool unfilled = in && networkSettings().isoZeroCopy;
    auto reply = IsoTransferReply::create(message, *decoded, replyType, unfilled);
    std::vector<std::uint8_t> packets(decoded->packets.begin(), decoded->packets.end());
    BudgetCharge held = holdFor(connectionId, *reply, packets.size() + decoded->outData.size());
    auto request = newRequest(connectionId, message, kRequestIsochronous);
    request->endpoint = decoded->endpoint;
    request->packetCount = decoded->count;
    request->totalLength = decoded->total;
    if (in)
        request->inDestination = IsoTransferReply::inData(*reply, decoded->count);
    else
        request->outData.emplace(decoded->outData.begin(), decoded->outData.end());
    request->packetResults = IsoTransferReply::packetResults(*reply);
    auto completion = std::make_unique<CompleteIsoTransfer>(std::move(packets), std::move(reply), decoded->count, in,
                                                            unfilled, std::move(held));
    request->packetRequests = completion->packetCopy.data();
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
        std::make_unique<CompleteStatus>(StatusReply::create(message, MSG_RESET_DEVICE_REPLY), connectionId, false);
    routeDeviceRequest(std::move(request));
}

void handleResetConfigure(std::uint16_t connectionId, const Message& message)
{
    const auto decoded = ResetConfigureRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, StatusReply::refusal(message, MSG_RESET_DEVICE_REPLY));
    auto request = newRequest(connectionId, message, kRequestResetConfigure);
    request->configurationValue = decoded->configurationValue;
    request->interfaceCount = decoded->interfaceCount;
    request->alternateSettings = decoded->alternateSettings;
    request->statusCompletion =
        std::make_unique<CompleteStatus>(StatusReply::create(message, MSG_RESET_DEVICE_REPLY), connectionId, false);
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
