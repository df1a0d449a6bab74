// Bind and unbind requests: MSG_BIND_DEVICE and MSG_UNBIND_DEVICE are
// queued and carried out one at a time by one thread that hands each to the
// DeviceManager thread and waits for it. The queue serves the connections
// in turn (round-robin), each connection's requests in its own order, so one
// client's burst cannot hold up another's bind. A connection's dispatch
// thread never waits for a bind.
#pragma once

#include "net/message.h"

#include <cstdint>

// The queue and its thread live from network server initialisation to its
// teardown; requests still queued at the stop are dropped. The start
// returns false, having logged why, when the thread cannot be created.
bool startBindUnbindProcessing();
void stopBindUnbindProcessing();

void handleBindDevice(std::uint16_t connectionId, const Message& message);
void handleUnbindDevice(std::uint16_t connectionId, const Message& message);
// What a bind or unbind request holds of its client's budget while it waits
// its turn (its record and its place in the queue), which its handler
// charges; 0 for any other message.
std::size_t bindRequestAdmission(const Message& message);

// MSG_SET_DEVICE_PASSWORD: the password for this client's next bind of the
// device in the header.
void handleSetDevicePassword(std::uint16_t connectionId, const Message& message);
