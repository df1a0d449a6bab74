// Received messages reach the handler of their type through one table of
// 255 slots (types 0 to 254), filled once before any service starts and read
// without a lock afterwards. A type without a handler, and type 255, is
// dropped without a reply.
#pragma once

#include "net/message.h"

#include <cstdint>

// A handler runs on the connection's dispatch thread; it does not own the
// message. It answers with sendMessage or hands longer work elsewhere.
using MessageHandler = void (*)(std::uint16_t connectionId, const Message& message);

void fillMessageHandlers();
// Whether the message's handler can wait for long. Such a handler never
// runs on a connection's receive thread, which must go on reading (keep-
// alives, the end of the stream) meanwhile; the quick ones may.
bool dispatchMayWait(const Message& message);
void dispatchMessage(std::uint16_t connectionId, const Message& message);
// The most a request holds of its client's budget from its dispatch until
// its answer has been handed over, beside the message itself and its reply
// once that is sent: what its handler charges when it queues work for a
// device, a hub or the bind queue (reply, records, copies). 0 for a message
// that is answered at once.
std::size_t requestAdmission(const Message& message);
