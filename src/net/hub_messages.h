// Hub and port messages: the status of the hub port a device sits on
// (MSG_GET_PORT_STATUS), switching that port's power (MSG_SET_PORT_POWER)
// and a class request sent to a hub (MSG_HUB_REQUEST). None goes through a
// device's op queue and none needs a binding: each handler prepares the
// reply, hands a request record to the device layer's hub workers
// (usb/hub_ports.h) and returns; the record's callback completes and sends
// the reply. A request whose payload does not hold what it announces is
// answered at once with its reply type and -1.
#pragma once

#include "net/message.h"

#include <cstdint>

void handleGetPortStatus(std::uint16_t connectionId, const Message& message);
void handleSetPortPower(std::uint16_t connectionId, const Message& message);
void handleHubRequest(std::uint16_t connectionId, const Message& message);

// The most a hub message holds of its client's budget from its dispatch
// until its reply has been handed over (its reply, its record and what the
// hub workers hold for it), which its handler charges; 0 for any other
// message and for one that does not decode.
std::size_t hubMessageAdmission(const Message& message);
