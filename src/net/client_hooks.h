// Where client events meet the user's hook commands (onClientConnect and
// onClientDisconnect). Each runs on a detached thread of its own so that a
// slow command holds up nothing.
#pragma once

#include <cstdint>
#include <string>

void startClientConnectHook(const std::string& clientIp, std::uint16_t connectionId);
void startClientDisconnectHook(std::uint16_t connectionId, const std::string& reason, const std::string& clientId,
                               const std::string& clientIp);
