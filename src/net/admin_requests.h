// Administrative requests: rename the server, give a device a nickname,
// clear or remove a setting (a hook command in particular), keep the list of
// clients the server connects out to, switch the relay service and the
// driver autoprobe. They change the configuration, which the flush thread
// writes to the file, so every change survives a restart. Several are
// subject to a hook command; its exit code 2 answers the requester with
// MSG_NOTICE "INSUFFICIENT_PERMISSIONS_MSG".
//
// Remote administration is an access right: unless RemoteAdmin is "1",
// every one of these requests is refused with that notice and changes
// nothing (see remoteAdminOnly, the one place that checks it).
#pragma once

#include "net/dispatch.h"
#include "net/message.h"

#include <cstdint>

// Sends the notice and returns false when remote administration is off.
bool remoteAdminAllowed(std::uint16_t connectionId, const Message& message);

// The handler behind the remote-administration check.
template <MessageHandler Handler>
void remoteAdminOnly(std::uint16_t connectionId, const Message& message)
{
    if (remoteAdminAllowed(connectionId, message))
        Handler(connectionId, message);
}

void handleRenameServer(std::uint16_t connectionId, const Message& message);
void handleSetNickname(std::uint16_t connectionId, const Message& message);
void handleSetCustomEvent(std::uint16_t connectionId, const Message& message);
void handleAddReverseClient(std::uint16_t connectionId, const Message& message);
void handleRemoveReverseClient(std::uint16_t connectionId, const Message& message);
void handleGetReverseClients(std::uint16_t connectionId, const Message& message);
void handleSetRelay(std::uint16_t connectionId, const Message& message);
void handleAutoprobeOff(std::uint16_t connectionId, const Message& message);
void handleAutoprobeOn(std::uint16_t connectionId, const Message& message);

// Writes '0' or '1' to the drivers-autoprobe file (under the system root)
// unless it holds that already; false when it cannot be opened or written.
bool writeAutoprobe(char value);

// The notice a refused request is answered with.
inline constexpr char kInsufficientPermissions[] = "INSUFFICIENT_PERMISSIONS_MSG";
