/*
 * Each handler builds its reply first, wraps it in a PendingReply charged to the connection, and
 * fills a request record whose callback owns that PendingReply. It then submits the record to the
 * hub workers and returns at once. The callback writes the worker's result into the reply and
 * sends it. hubMessageAdmission decodes a message the same way and returns the same cost its
 * handler charges, so admission and charge agree for each message type. A payload that does not
 * decode gets an immediate refusal, nothing is charged, and admission returns 0.
 */
#include "net/hub_messages.h"

#include "foundation/heap_cost.h"
#include "net/connection.h"
#include "net/layout_hub.h"
#include "usb/hub_ports.h"

namespace {

using namespace layout;

// A reply waiting for its hub request's result, and the memory it holds
// meanwhile, charged to its connection: the reply, this record (made with
// its shared count), the callback's capture of it, the request's data and
// what the hub workers hold for the request.
struct PendingReply {
    std::unique_ptr<Message> reply;
    std::uint16_t connectionId = 0;
    BudgetCharge held;
};

template <typename Request>
std::size_t hubCost(std::size_t replyLength, std::size_t copied = 0)
{
    // The record's cost is two heap chunks: the make_shared block (two pointers plus the
    // PendingReply) and the shared_ptr copy captured by the callback.
    const std::size_t record =
        heapChunk(2 * sizeof(void*) + sizeof(PendingReply)) + heapChunk(sizeof(std::shared_ptr<PendingReply>));
    // Adds the reply message, the record, any data copied into the request, and what the hub
    // workers hold for a record of this Request type.
    return Message::heapCostOf(kMessageHeaderSize + replyLength) + record + heapBuffer(copied) +
           hubRequestCost(sizeof(Request));
}

std::size_t hubRequestCostOf(const HubRequest& decoded)
{
    // Counts outData's size as copied because an OUT request copies it into the record. An IN
    // request instead reads into the reply, which replyLength already covers.
    return hubCost<HubControlRequest>(decoded.replyLength(), decoded.outData.size());
}

template <typename Request>
std::shared_ptr<PendingReply> pendingReply(std::uint16_t connectionId, std::unique_ptr<Message> reply,
                                           std::size_t admitted)
{
    auto pending = std::make_shared<PendingReply>();
    // The charge is taken here and lives in held until the callback clears it or the last shared
    // owner is destroyed.
    pending->held = chargeConnection(connectionId, admitted);
    pending->reply = std::move(reply);
    pending->connectionId = connectionId;
    return pending;
}

// The callback of every hub request (port status, port power, hub control
// request): the result goes in the reply's first word, and the reply goes
// to its connection once, releasing the memory charged for it.
HubCallback completeWith(std::shared_ptr<PendingReply> pending)
{
    return [pending](std::int32_t result) {
        // A null reply means it was already sent, so the callback sends at most once even if
        // called again.
        if (!pending->reply)
            return;
        // The result always goes into the payload's first four bytes, little-endian, as a signed
        // status word.
        storeStatus(pending->reply->payload(), 0, result);
        sendMessage(pending->connectionId, std::move(pending->reply));
        // Clearing the charge only after sendMessage returns keeps the reply counted until it has
        // been handed over.
        pending->held = {};
    };
}

} // namespace

void handleGetPortStatus(std::uint16_t connectionId, const Message& message)
{
    auto pending = pendingReply<PortStatusRequest>(connectionId, PortStatusReply::create(message),
                                                   hubCost<PortStatusRequest>(PortStatusReply::kSize));
    auto request = std::make_unique<PortStatusRequest>();
    request->address = message.deviceAddress();
    // The status field points into the pending reply's payload, so the worker writes there
    // directly. It must be taken before pending is moved into the callback on the next line.
    request->status = PortStatusReply::portStatusField(*pending->reply);
    request->callback = completeWith(std::move(pending));
    submitPortStatus(std::move(request));
}

void handleSetPortPower(std::uint16_t connectionId, const Message& message)
{
    const auto decoded = SetPortPowerRequest::decode(message.payload());
    // Refused before any charge or record is made; hubMessageAdmission returns 0 for the same
    // payload.
    if (!decoded)
        return sendMessage(connectionId, StatusReply::refusal(message, MSG_SET_PORT_POWER_REPLY));
    auto request = std::make_unique<PortPowerRequest>();
    request->address = message.deviceAddress();
    request->on = decoded->on;
    auto reply = StatusReply::create(message, MSG_SET_PORT_POWER_REPLY);
    request->callback = completeWith(
        pendingReply<PortPowerRequest>(connectionId, std::move(reply), hubCost<PortPowerRequest>(StatusReply::kSize)));
    submitPortPower(std::move(request));
}

void handleHubRequest(std::uint16_t connectionId, const Message& message)
{
    const auto decoded = HubRequest::decode(message.payload());
    if (!decoded)
        return sendMessage(connectionId, HubRequestReply::refusal(message));
    auto reply = HubRequestReply::create(message, *decoded);
    // The charge is computed from the decoded request, exactly as hubMessageAdmission does for
    // this message.
    auto pending = pendingReply<HubControlRequest>(connectionId, std::move(reply), hubRequestCostOf(*decoded));
    auto request = std::make_unique<HubControlRequest>();
    request->address = message.deviceAddress();
    const ControlSetup& setup = decoded->setup;
    request->setup = {.bmRequestType = setup.bmRequestType, .bRequest = setup.bRequest, .wValue = setup.wValue,
                      .wIndex = setup.wIndex, .wLength = setup.wLength};
    // For an IN transfer the worker fills the reply's data area in place; for OUT the client's
    // data is copied so the record owns it.
    if (decoded->setup.in())
        request->inBuffer = HubRequestReply::inData(*pending->reply);
    else
        request->outData.assign(decoded->outData.begin(), decoded->outData.end());
    // The move must come last because the branch above still reads pending->reply.
    request->callback = completeWith(std::move(pending));
    submitHubRequest(std::move(request));
}

std::size_t hubMessageAdmission(const Message& message)
{
    // Each case recomputes its handler's charge. A type handled elsewhere, or a payload its
    // handler would refuse, admits 0.
    switch (message.type()) {
    case MSG_GET_PORT_STATUS:
        return hubCost<PortStatusRequest>(PortStatusReply::kSize);
    case MSG_SET_PORT_POWER:
        return SetPortPowerRequest::decode(message.payload()) ? hubCost<PortPowerRequest>(StatusReply::kSize) : 0;
    case MSG_HUB_REQUEST: {
        const auto decoded = HubRequest::decode(message.payload());
        return decoded ? hubRequestCostOf(*decoded) : 0;
    }
    default:
        return 0;
    }
}
