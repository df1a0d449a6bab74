// Hello and the small connection-keeping messages: MSG_HELLO and its reply
// describing the server, MSG_SERVER_INFO, echo, probe, zeroes, keep-alive,
// the accepted-and-ignored types, forward and notice.
#pragma once

#include "net/layout_hello.h"
#include "net/message.h"

#include <cstdint>
#include <memory>
#include <string>

constexpr std::uint32_t kHelloReplySize = layout::HelloReply::kSize;
constexpr std::uint32_t kServerInfoSize = layout::ServerInfo::kSize;

void handleHello(std::uint16_t connectionId, const Message& message);
void handleEcho(std::uint16_t connectionId, const Message& message);
void handleProbe(std::uint16_t connectionId, const Message& message);
void handleKeepAlive(std::uint16_t connectionId, const Message& message);
void handleZeroesQuery(std::uint16_t connectionId, const Message& message);
void handleForward(std::uint16_t connectionId, const Message& message);
void handleNothing(std::uint16_t connectionId, const Message& message);

// The server description every client gets when the name or the relay
// state changes.
std::unique_ptr<Message> buildServerInfoMessage();

// The server name as clients see it, with "$HOSTNAME$" or "$SERIAL$"
// filled in, at most 127 bytes.
std::string serverName();

// MSG_NOTICE with a text code, for the connection whose request a hook
// command refused.
void sendNotice(std::uint16_t connectionId, const char* code);
