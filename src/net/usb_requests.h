// USB request messages: control, bulk, interrupt and isochronous transfers
// and the device operations a client asks of a device. Each message becomes
// one DeviceRequest for the device's op thread, with its reply prepared in
// advance and sent by the request's completion.
//
// Every request is checked against its payload before anything is
// allocated or copied; one that does not fit is answered at once with its
// reply type, status -1 and no data.
#pragma once

#include "net/message.h"

#include <cstdint>

void handleControlTransfer(std::uint16_t connectionId, const Message& message);
void handleBulkInterruptTransfer(std::uint16_t connectionId, const Message& message);
void handleIsoTransfer(std::uint16_t connectionId, const Message& message);
void handleIsoTransferPacked(std::uint16_t connectionId, const Message& message);
void handleClearHalt(std::uint16_t connectionId, const Message& message);
void handleResetEndpoint(std::uint16_t connectionId, const Message& message);
void handleAbortEndpoint(std::uint16_t connectionId, const Message& message);
void handleAbortResetEndpoint(std::uint16_t connectionId, const Message& message);
void handleResetDevice(std::uint16_t connectionId, const Message& message);
void handleResetConfigure(std::uint16_t connectionId, const Message& message);
void handleDataOp6(std::uint16_t connectionId, const Message& message);
void handleDataOp7(std::uint16_t connectionId, const Message& message);

// The most a USB request holds of its client's budget from its dispatch
// until its reply has been handed over: its reply with the room for IN data,
// its completion with the copies it keeps, and the most the device layer
// holds for it (deviceRequestCost). The handler charges exactly this; 0 for
// any other message and for a request that does not decode (answered at
// once).
std::size_t usbRequestAdmission(const Message& message);

// The isochronous handler of both message types: replies of type 37, or 76
// for the packed form.
void submitIsoTransfer(std::uint16_t connectionId, const Message& message, std::uint8_t replyType);
