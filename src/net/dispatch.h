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
void dispatchMessage(std::uint16_t connectionId, const Message& message);
