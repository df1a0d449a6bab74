#include "net/dispatch.h"

#include "net/admin_requests.h"
#include "net/bind_requests.h"
#include "net/device_access.h"
#include "net/device_info.h"
#include "net/hello.h"
#include "net/hub_messages.h"
#include "net/usb_requests.h"

#include <array>

namespace {

// Types 0 to 254; filled before the first connection, read-only afterwards.
std::array<MessageHandler, 255> messageHandlers{};
std::array<bool, 255> handlerMayWait{};

// Handlers that can wait for long (for the DeviceManager, a hook command,
// a service's start or stop, a system file, or the configuration, whose
// lock is held while it is written to disk): they run on the dispatch
// thread only. A forward is not among them although it may wait for its
// target's reading: that wait is the budget's hold-back, during which the
// sender counts as held back (its silence is the server's doing, and a
// sender that leaves its own replies unread is still removed for them).
constexpr MessageType kWaitingTypes[] = {
    MSG_HELLO,
    MSG_GET_IGNORED_DEVICES,
    MSG_IGNORE_DEVICE,
    MSG_UNIGNORE_DEVICE,
    MSG_RENAME_SERVER,
    MSG_SET_NICKNAME,
    MSG_SET_CUSTOM_EVENT,
    MSG_ADD_REVERSE_CLIENT,
    MSG_REMOVE_REVERSE_CLIENT,
    MSG_GET_REVERSE_CLIENTS,
    MSG_SET_RELAY,
    MSG_AUTOPROBE_OFF,
    MSG_AUTOPROBE_ON,
};

} // namespace

void fillMessageHandlers()
{
    messageHandlers.fill(nullptr);
    messageHandlers[MSG_HELLO] = handleHello;
    messageHandlers[MSG_ECHO] = handleEcho;
    messageHandlers[MSG_LIST_DEVICES] = handleListDevices;
    messageHandlers[MSG_BIND_DEVICE] = handleBindDevice;
    messageHandlers[MSG_UNBIND_DEVICE] = handleUnbindDevice;
    messageHandlers[MSG_SET_DEVICE_PASSWORD] = handleSetDevicePassword;
    messageHandlers[MSG_PROBE] = handleProbe;
    messageHandlers[MSG_KEEPALIVE] = handleKeepAlive;
    messageHandlers[MSG_ZEROES_QUERY] = handleZeroesQuery;
    messageHandlers[MSG_FORWARD] = handleForward;
    messageHandlers[MSG_CONTROL_TRANSFER] = handleControlTransfer;
    messageHandlers[MSG_BULK_TRANSFER] = handleBulkInterruptTransfer;
    messageHandlers[MSG_INTERRUPT_TRANSFER] = handleBulkInterruptTransfer;
    messageHandlers[MSG_ISO_TRANSFER] = handleIsoTransfer;
    messageHandlers[MSG_ISO_TRANSFER_PACKED] = handleIsoTransferPacked;
    messageHandlers[MSG_CLEAR_HALT] = handleClearHalt;
    messageHandlers[MSG_RESET_ENDPOINT] = handleResetEndpoint;
    messageHandlers[MSG_ABORT_ENDPOINT] = handleAbortEndpoint;
    messageHandlers[MSG_ABORT_RESET_ENDPOINT] = handleAbortResetEndpoint;
    messageHandlers[MSG_RESET_DEVICE] = handleResetDevice;
    messageHandlers[MSG_RESET_CONFIGURE] = handleResetConfigure;
    messageHandlers[MSG_DATA_OP6] = handleDataOp6;
    messageHandlers[MSG_DATA_OP7] = handleDataOp7;
    messageHandlers[MSG_GET_PORT_STATUS] = handleGetPortStatus;
    messageHandlers[MSG_SET_PORT_POWER] = handleSetPortPower;
    messageHandlers[MSG_HUB_REQUEST] = handleHubRequest;
    messageHandlers[MSG_NOP_68] = handleNothing;
    messageHandlers[MSG_NOP_83] = handleNothing;
    messageHandlers[MSG_NOP_84] = handleNothing;
    messageHandlers[MSG_IGNORE_DEVICE] = handleIgnoreDevice;
    messageHandlers[MSG_UNIGNORE_DEVICE] = handleUnignoreDevice;
    messageHandlers[MSG_GET_IGNORED_DEVICES] = handleGetIgnoredDevices;
    messageHandlers[MSG_GET_BOUND_TIME] = handleGetBoundTime;
    messageHandlers[MSG_GET_IDLE_TIME] = handleGetIdleTime;
    // Administration: each behind the remote-administration right.
    messageHandlers[MSG_RENAME_SERVER] = remoteAdminOnly<handleRenameServer>;
    messageHandlers[MSG_SET_NICKNAME] = remoteAdminOnly<handleSetNickname>;
    messageHandlers[MSG_SET_CUSTOM_EVENT] = remoteAdminOnly<handleSetCustomEvent>;
    messageHandlers[MSG_ADD_REVERSE_CLIENT] = remoteAdminOnly<handleAddReverseClient>;
    messageHandlers[MSG_REMOVE_REVERSE_CLIENT] = remoteAdminOnly<handleRemoveReverseClient>;
    messageHandlers[MSG_GET_REVERSE_CLIENTS] = remoteAdminOnly<handleGetReverseClients>;
    messageHandlers[MSG_SET_RELAY] = remoteAdminOnly<handleSetRelay>;
    messageHandlers[MSG_AUTOPROBE_OFF] = remoteAdminOnly<handleAutoprobeOff>;
    messageHandlers[MSG_AUTOPROBE_ON] = remoteAdminOnly<handleAutoprobeOn>;

    handlerMayWait.fill(false);
    for (const MessageType type : kWaitingTypes)
        handlerMayWait[type] = true;
}

bool dispatchMayWait(const Message& message)
{
    const std::uint8_t type = message.type();
    return type < handlerMayWait.size() && handlerMayWait[type];
}

void dispatchMessage(std::uint16_t connectionId, const Message& message)
{
    const std::uint8_t type = message.type();
    if (type >= messageHandlers.size() || !messageHandlers[type])
        return;
    messageHandlers[type](connectionId, message);
}

std::size_t requestAdmission(const Message& message)
{
    return usbRequestAdmission(message) + hubMessageAdmission(message) + bindRequestAdmission(message);
}
