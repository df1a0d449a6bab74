/*
 * Turns the client's USB request messages into DeviceRequests for the device layer and answers
 * them. Each handler decodes the payload and answers a decode failure at once with a refusal,
 * charging and routing nothing. Otherwise it builds the reply up front, points an IN transfer's
 * destination into that reply, and attaches a completion that fills in the status and sends the
 * reply to its connection. Every request is charged to its connection's budget at a cost computed
 * from the same request-cost helpers that usbRequestAdmission uses, and transfer completions lower
 * that charge as the device layer holds less.
 */
#include "net/usb_requests.h"

#include "foundation/heap_cost.h"
#include "net/connection.h"
#include "net/layout_transfers.h"
#include "net/server_settings.h"
#include "usb/device_ops.h"
#include "usb/device_records.h"

namespace {

using namespace layout;

std::unique_ptr<DeviceRequest> newRequest(std::uint16_t connectionId, const Message& message, std::uint32_t kind)
{
    // Fills only the fields every kind shares; each caller adds its kind's own.
    auto request = std::make_unique<DeviceRequest>();
    request->deviceAddress = message.deviceAddress();
    request->kind = kind;
    request->connectionId = connectionId;
    return request;
}

// What a request holds from its dispatch until it is answered is charged to
// its connection's budget meanwhile, at the most it will hold (the request
// was admitted at that, see usbRequestAdmission): its reply (with the room
// an IN transfer's data goes to), the completion that sends it, the copies
// the completion keeps, and the most the device layer holds for it
// (deviceRequestCost). Once a transfer is submitted, the charge comes down
// to what it holds from then on (TransferCompletion::holding); it never
// goes up. The charge travels with the completion, which goes once the
// reply has been handed over or the request dropped.
struct Charged {
    std::size_t own = 0;       // reply, completion and copies
    std::size_t admitted = 0;  // the charge it was dispatched with
    BudgetCharge held;
};

template <typename Completion>
std::size_t requestCost(std::size_t replyLength, const RequestSize& size, std::size_t copied = 0)
{
    // The sum of the reply message (header plus replyLength), the completion object, any copied
    // packet descriptors and the device layer's worst case for this request.
    return Message::heapCostOf(kMessageHeaderSize + replyLength) + heapChunk(sizeof(Completion)) +
           heapBuffer(copied) + deviceRequestCost(size);
}

template <typename Completion>
void chargeRequest(Completion& completion, std::uint16_t connectionId, std::size_t admitted, std::size_t copied = 0)
{
    // own is taken from the reply actually built. admitted is the ceiling that holding() never
    // exceeds.
    completion.own = completion.reply->heapCost() + heapChunk(sizeof(Completion)) + heapBuffer(copied);
    completion.admitted = admitted;
    // The returned charge lives in the completion, so the budget stays charged while the
    // completion exists.
    completion.held = chargeConnection(connectionId, admitted);
}

// A transfer's completion, charged for it.
struct ChargedTransferCompletion : TransferCompletion, Charged {
    // Example: own is 5,000 and admitted is 70,000. holding(40,000) resizes the charge to 45,000,
    // while holding(100,000) stops at 70,000.
    void holding(std::size_t bytes) override { held.resize(std::min(own + bytes, admitted)); }
};

// ---- Completions -------------------------------------------------------------

// Whether a reply would still reach its connection. A reply whose IN room
// was left unfilled is cleared before it goes out; for a connection that
// has gone (removed, or the server stopping) it is dropped as it is,
// without clearing up to 50 MiB that nobody will read.
bool stillListed(std::uint16_t connectionId)
{
    // The empty callback only tests presence: the result says whether the id is still listed.
    return withConnection(connectionId, [](Connection&) {});
}

// The reply of every request answered with a status alone: the endpoint
// operations, the device reset and reset-and-configure, and the data
// operations. The status goes in the reply's first word; the abort-and-reset
// of an endpoint (alwaysZero) always answers 0, whatever the device said.
struct CompleteStatus final : StatusCompletion, Charged {
    CompleteStatus(std::unique_ptr<Message> r, std::uint16_t id, bool zero)
        : reply(std::move(r)), connectionId(id), alwaysZero(zero)
    {
    }
    // reply is moved out on the first call, so any later call sends nothing.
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
};

struct CompleteBulkInterruptTransfer final : ChargedTransferCompletion {
    CompleteBulkInterruptTransfer(std::unique_ptr<Message> r, bool isUnfilled)
        : reply(std::move(r)), unfilled(isUnfilled)
    {
    }
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t, std::uint64_t,
                  std::uint16_t connectionId) override
    {
        // Only unfilled replies need the lookup; a filled reply goes straight to sendMessage.
        if (!reply || (unfilled && !stillListed(connectionId)))
            return;
        BulkTransferReply::complete(*reply, status, actual, unfilled);
        sendMessage(connectionId, std::move(reply));
    }
    std::unique_ptr<Message> reply;
    bool unfilled;
};

struct CompleteControlTransfer final : ChargedTransferCompletion {
    explicit CompleteControlTransfer(std::unique_ptr<Message> r) : reply(std::move(r)) {}
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t, std::uint64_t,
                  std::uint16_t connectionId) override
    {
        if (!reply)
            return;
        ControlTransferReply::complete(*reply, status, actual);
        sendMessage(connectionId, std::move(reply));
    }
    std::unique_ptr<Message> reply;
};

struct CompleteIsoTransfer final : ChargedTransferCompletion {
    CompleteIsoTransfer(std::vector<std::uint8_t> packets, std::unique_ptr<Message> r, std::uint32_t count, bool isIn,
                        bool isUnfilled)
        : packetCopy(std::move(packets)), reply(std::move(r)), packetCount(count), in(isIn), unfilled(isUnfilled)
    {
    }
    void complete(std::int32_t status, std::uint32_t actual, std::uint32_t value, std::uint64_t startFrame,
                  std::uint16_t connectionId) override
    {
        if (!reply || (unfilled && !stillListed(connectionId)))
            return;
        IsoTransferReply::complete(*reply, packetCount, in, unfilled, status, actual, value, startFrame);
        // The descriptor copy is freed once the reply is built, instead of when the completion
        // goes.
        packetCopy.clear();
        sendMessage(connectionId, std::move(reply));
    }

    // The device layer reads the descriptors through request->packetRequests, which points into
    // this vector, so it must stay alive and unchanged until completion.
    std::vector<std::uint8_t> packetCopy;
    std::unique_ptr<Message> reply;
    std::uint32_t packetCount;
    bool in;
    bool unfilled;
};

// ---- Device operations ---------------------------------------------------------

// The most a request answered with a status alone holds.
std::size_t statusRequestCost(std::uint32_t kind, std::size_t dataBytes = 0)
{
    // dataBytes is the size of the data blob the request carries; endpoint and reset requests pass
    // 0.
    return requestCost<CompleteStatus>(StatusReply::kSize, {.kind = kind, .dataBytes = dataBytes});
}

std::size_t controlCost(const ControlTransferRequest& decoded)
{
    const bool in = decoded.setup.in();
    // An OUT transfer's data is copied into the request, so its size counts. An IN transfer's data
    // lands in the reply and is already counted in replyLength.
    return requestCost<CompleteControlTransfer>(decoded.replyLength(), {.kind = kRequestControl,
                                                                        .in = in,
                                                                        .length = decoded.setup.wLength,
                                                                        .outBytes = in ? 0 : decoded.outData.size()});
}

std::size_t bulkCost(const BulkTransferRequest& decoded)
{
    const bool in = decoded.in();
    return requestCost<CompleteBulkInterruptTransfer>(decoded.replyLength(),
                                                      {.kind = kRequestBulkInterrupt,
                                                       .in = in,
                                                       .length = decoded.length,
                                                       .outBytes = in ? 0 : decoded.outData.size()});
}

std::size_t isoCost(const IsoTransferRequest& decoded)
{
    const bool in = decoded.in();
    // The last argument counts the descriptor bytes that CompleteIsoTransfer keeps a copy of.
    return requestCost<CompleteIsoTransfer>(static_cast<std::size_t>(decoded.replyLength()),
                                            {.kind = kRequestIsochronous,
                                             .in = in,
                                             .length = decoded.total,
                                             .packets = decoded.count,
                                             .outBytes = in ? 0 : decoded.outData.size()},
                                            decoded.packets.size());
}

// Charges a request answered with a status alone and queues it.
void routeWithStatus(std::unique_ptr<DeviceRequest> request, std::unique_ptr<Message> reply, bool alwaysZero = false)
{
    // Read before request is moved from.
    const std::uint16_t connectionId = request->connectionId;
    auto completion = std::make_unique<CompleteStatus>(std::move(reply), connectionId, alwaysZero);
    // Charged before routing, so the charge is in place before the device layer can complete the
    // request.
    chargeRequest(*completion, connectionId, statusRequestCost(request->kind, request->dataBlob.size()));
    request->statusCompletion = std::move(completion);
    routeDeviceRequest(std::move(request));
}

void endpointOperation(std::uint16_t connectionId, const Message& message, std::uint32_t kind,
                       std::uint8_t replyType, bool alwaysZero)
{
    const auto decoded = EndpointRequest::decode(message.payload());
    // A payload that does not decode is refused at once; nothing is charged or routed.
    if (!decoded)
        return sendMessage(connectionId, StatusReply::refusal(message, replyType));
    auto request = newRequest(connectionId, message, kind);
    request->endpoint = decoded->endpoint;
    routeWithStatus(std::move(request), StatusReply::create(message, replyType), alwaysZero);
}

void dataOperation(std::uint16_t connectionId, const Message& message, std::uint32_t kind, std::uint8_t replyType)
{
    const auto decoded = DataOpRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, StatusReply::refusal(message, replyType));
    auto request = newRequest(connectionId, message, kind);
    // Copied because the request is queued and outlives this call, while the message is only
    // borrowed.
    request->dataBlob.assign(decoded->data.begin(), decoded->data.end());
    routeWithStatus(std::move(request), StatusReply::create(message, replyType));
}

// Charges a transfer and queues it.
template <typename Completion>
void routeTransfer(std::unique_ptr<DeviceRequest> request, std::unique_ptr<Completion> completion,
                   std::size_t admitted, std::size_t copied = 0)
{
    // Charged before routing, for the same reason as routeWithStatus.
    chargeRequest(*completion, request->connectionId, admitted, copied);
    request->transferCompletion = std::move(completion);
    routeDeviceRequest(std::move(request));
}

} // namespace

void handleControlTransfer(std::uint16_t connectionId, const Message& message)
{
    const auto decoded = ControlTransferRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, ControlTransferReply::refusal(message));
    // The reply is made first because an IN transfer's data is written straight into it.
    auto reply = ControlTransferReply::create(message, *decoded);

    auto request = newRequest(connectionId, message, kRequestControl);
    request->endpoint = decoded->endpoint;
    request->bmRequestType = decoded->setup.bmRequestType;
    request->bRequest = decoded->setup.bRequest;
    request->wValue = decoded->setup.wValue;
    request->wIndex = decoded->setup.wIndex;
    request->wLength = decoded->setup.wLength;
    // For IN, the device writes into the reply's data room; for OUT, the client's data is copied
    // into the request.
    if (decoded->setup.in())
        request->inDestination = ControlTransferReply::inData(*reply);
    else
        request->outData.emplace(decoded->outData.begin(), decoded->outData.end());
    routeTransfer(std::move(request), std::make_unique<CompleteControlTransfer>(std::move(reply)), controlCost(*decoded));
}

void handleBulkInterruptTransfer(std::uint16_t connectionId, const Message& message)
{
    const auto decoded = BulkTransferRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, BulkTransferReply::refusal(message));
    const bool in = decoded->in();
    // The bulkIntZeroCopy setting applies only to IN transfers.
    const bool unfilled = in && networkSettings().bulkIntZeroCopy;
    auto reply = BulkTransferReply::create(message, *decoded, unfilled);

    auto request = newRequest(connectionId, message, kRequestBulkInterrupt);
    request->endpoint = decoded->endpoint;
    request->transferLength = decoded->length;
    if (in)
        request->inDestination = BulkTransferReply::inData(*reply);
    else
        request->outData.emplace(decoded->outData.begin(), decoded->outData.end());
    routeTransfer(std::move(request), std::make_unique<CompleteBulkInterruptTransfer>(std::move(reply), unfilled),
                  bulkCost(*decoded));
}

void submitIsoTransfer(std::uint16_t connectionId, const Message& message, std::uint8_t replyType)
{
    const auto decoded = IsoTransferRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, IsoTransferReply::refusal(message));
    const bool in = decoded->in();
    const bool unfilled = in && networkSettings().isoZeroCopy;
    auto reply = IsoTransferReply::create(message, *decoded, replyType, unfilled);
    // The descriptors are copied out of the message so they outlive it; the copy then moves into
    // the completion.
    std::vector<std::uint8_t> packets(decoded->packets.begin(), decoded->packets.end());
    auto request = newRequest(connectionId, message, kRequestIsochronous);
    request->endpoint = decoded->endpoint;
    request->packetCount = decoded->count;
    request->totalLength = decoded->total;
    if (in)
        request->inDestination = IsoTransferReply::inData(*reply, decoded->count);
    else
        request->outData.emplace(decoded->outData.begin(), decoded->outData.end());
    // The device layer is pointed at the per-packet result area inside the reply.
    request->packetResults = IsoTransferReply::packetResults(*reply);
    // Read before packets is moved into the completion.
    const std::size_t copied = packets.size();
    auto completion =
        std::make_unique<CompleteIsoTransfer>(std::move(packets), std::move(reply), decoded->count, in, unfilled);
    // Taken after the move: moving a vector keeps its buffer, so this pointer stays valid as long
    // as the completion lives.
    request->packetRequests = completion->packetCopy.data();
    routeTransfer(std::move(request), std::move(completion), isoCost(*decoded), copied);
}

void handleIsoTransfer(std::uint16_t connectionId, const Message& message)
{
    submitIsoTransfer(connectionId, message, MSG_ISO_TRANSFER_REPLY);
}

// The same path as handleIsoTransfer; only the reply type differs.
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
    // The only endpoint operation that passes true for alwaysZero.
    endpointOperation(connectionId, message, kRequestAbortResetEndpoint, MSG_ABORT_RESET_ENDPOINT_REPLY, true);
}

void handleResetDevice(std::uint16_t connectionId, const Message& message)
{
    // A device reset has no payload to decode, so it is never refused.
    routeWithStatus(newRequest(connectionId, message, kRequestResetDevice),
                    StatusReply::create(message, MSG_RESET_DEVICE_REPLY));
}

void handleResetConfigure(std::uint16_t connectionId, const Message& message)
{
    const auto decoded = ResetConfigureRequest::decode(message.payload());
    // A bad payload is refused with the same reply type a good one is answered with.
    if (!decoded)
        return sendMessage(connectionId, StatusReply::refusal(message, MSG_RESET_DEVICE_REPLY));
    auto request = newRequest(connectionId, message, kRequestResetConfigure);
    request->configurationValue = decoded->configurationValue;
    request->interfaceCount = decoded->interfaceCount;
    request->alternateSettings = decoded->alternateSettings;
    routeWithStatus(std::move(request), StatusReply::create(message, MSG_RESET_DEVICE_REPLY));
}

void handleDataOp6(std::uint16_t connectionId, const Message& message)
{
    dataOperation(connectionId, message, kRequestDataOp6, MSG_DATA_OP6_REPLY);
}

void handleDataOp7(std::uint16_t connectionId, const Message& message)
{
    dataOperation(connectionId, message, kRequestDataOp7, MSG_DATA_OP7_REPLY);
}

// Returns the cost to admit a message at, decoding the payload as its handler does. It gives 0 for
// a message that does not decode or is not one of these requests; the handler refuses such a
// message without charging anything.
std::size_t usbRequestAdmission(const Message& message)
{
    const Bytes payload = message.payload();
    switch (message.type()) {
    case MSG_CONTROL_TRANSFER: {
        const auto decoded = ControlTransferRequest::decode(payload);
        return decoded ? controlCost(*decoded) : 0;
    }
    case MSG_BULK_TRANSFER:
    case MSG_INTERRUPT_TRANSFER: {
        const auto decoded = BulkTransferRequest::decode(payload);
        return decoded ? bulkCost(*decoded) : 0;
    }
    case MSG_ISO_TRANSFER:
    case MSG_ISO_TRANSFER_PACKED: {
        const auto decoded = IsoTransferRequest::decode(payload);
        return decoded ? isoCost(*decoded) : 0;
    }
    case MSG_CLEAR_HALT:
    case MSG_RESET_ENDPOINT:
    case MSG_ABORT_ENDPOINT:
    case MSG_ABORT_RESET_ENDPOINT:
        // All four endpoint operations are costed with one kind.
        return EndpointRequest::decode(payload) ? statusRequestCost(kRequestClearHalt) : 0;
    case MSG_RESET_DEVICE:
        // Like its handler, this needs no decode.
        return statusRequestCost(kRequestResetDevice);
    case MSG_RESET_CONFIGURE:
        return ResetConfigureRequest::decode(payload) ? statusRequestCost(kRequestResetConfigure) : 0;
    case MSG_DATA_OP6:
    case MSG_DATA_OP7: {
        const auto decoded = DataOpRequest::decode(payload);
        // Both data operations are costed with one kind and the decoded data's size.
        return decoded ? statusRequestCost(kRequestDataOp6, decoded->data.size()) : 0;
    }
    default:
        return 0;
    }
}
