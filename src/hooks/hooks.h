// Event hooks: shell commands that the administrator attaches to events of
// the server. Each command is the value of a configuration key named after
// its event; it runs through /bin/sh -c on the thread that meets the event,
// which waits for it to end (there is no time-out), and for several events
// its exit code decides whether the server goes on with the action. A key
// that is not configured never blocks anything. A command may contain
// $NAME$ placeholders for the facts of its event (see hooks/hook_command.h
// for how their values reach it).
//
// Every runner here keeps no state between calls and reads its command
// from the property store at each event, so a configuration change takes
// effect at the next event.
#pragma once

#include "foundation/status.h"
#include "hooks/hook_command.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Configuration keys of the hooks.
namespace hook_key {
// Device events, run through runHook (key search: event.vvvv.pppp, the
// built-in commands, event.vvvv, event).
inline constexpr std::string_view onEnumeration = "onEnumeration";
inline constexpr std::string_view onDeviceUnplug = "onDeviceUnplug";
inline constexpr std::string_view onBind = "onBind";
inline constexpr std::string_view onUnbind = "onUnbind";
inline constexpr std::string_view onPassToKernel = "onPassToKernel";
inline constexpr std::string_view onClearHalt = "onClearHalt";
inline constexpr std::string_view onResetEp = "onResetEp";
inline constexpr std::string_view onReset = "onReset";
inline constexpr std::string_view onChangeNickname = "onChangeNickname";
// The others, read with hookCommand.
inline constexpr std::string_view clientAuthorization = "ClientAuthorization";
inline constexpr std::string_view clientDeauthorization = "ClientDeauthorization";
inline constexpr std::string_view onDeviceKick = "OnDeviceKick";
inline constexpr std::string_view onDeviceIgnore = "OnDeviceIgnore";
inline constexpr std::string_view onDeviceUnignore = "OnDeviceUnignore";
inline constexpr std::string_view onServerRename = "OnServerRename";
inline constexpr std::string_view onAddReverseClient = "OnAddReverseClient";
inline constexpr std::string_view onRemoveReverseClient = "OnRemoveReverseClient";
inline constexpr std::string_view onClientConnect = "onClientConnect";
inline constexpr std::string_view onClientDisconnect = "onClientDisconnect";
} // namespace hook_key

// ---------------------------------------------------------------------------
// Device-event hooks

enum class HookResult : int {
    NotConfigured = 0,   // no command for the event: the action proceeds
    Ran = 1,             // the command ran (or "power_cycle_port" was done)
    NotStarted = 2,      // the command could not be started
    RanAndContinue = 3,  // the command ran and its text holds "#continue"
};

// What a device event's command can be told. Each event sees its own set
// of these (deviceEventPlaceholders); the client fields are filled only
// for the events that have a client.
struct DeviceHookFacts {
    std::uint32_t vendorId = 0;     // $VENDOR_ID$
    std::uint32_t productId = 0;    // $PRODUCT_ID$
    std::string devicePath;         // $DEVPATH$
    std::uint32_t address = 0;      // $ADDRESS$, the device address
    std::string productSerial;      // $SERIAL$
    std::string productName;        // $PRODUCT$; onReset's built-in commands look at it
    std::string nickname;           // $NICKNAME$, "" when the device has none
    // onBind and onUnbind: the connection that binds or held the device.
    std::string clientId;           // $CLIENT_ID$
    std::string clientIp;           // $CLIENT_IP$
    std::string clientHostname;     // $CLIENT_HOSTNAME$ (onBind)
    std::uint16_t connectionId = 0; // $CONNECTION_ID$
    bool surpriseUnbound = false;   // $SURPRISE_UNBOUND$ (onUnbind): the binding ended without an unbind
};

// The placeholders of a device event beyond the $DEVPATH$, $ADDRESS$,
// $VENDOR_ID$ and $PRODUCT_ID$ that every one gets:
//   onBind: CLIENT_ID, CLIENT_IP, CLIENT_HOSTNAME, CONNECTION_ID, NICKNAME,
//           SERIAL, PRODUCT
//   onUnbind: SURPRISE_UNBOUND, CLIENT_ID, CLIENT_IP, CONNECTION_ID, NICKNAME
//   onEnumeration, onDeviceUnplug: NICKNAME, SERIAL, PRODUCT
//   the others: none.
HookPlaceholders deviceEventPlaceholders(std::string_view event, const DeviceHookFacts& facts);

// Runs the command of a device event with the event's placeholders. The key
// is looked up raw, first as "event.vvvv.pppp" (lower-case hexadecimal
// ids), then the built-in commands (an empty command for onReset of some
// wheels and controllers, "power_cycle_port" for onUnbind of vendor
// 0x088e), then "event.vvvv", then "event".
//
// A command "power_cycle_port" switches the device's hub port off, waits,
// switches it on (see setHookPortPower) and returns Ran; *exitCode gets the
// result of switching on.
//
// exitCode, when given, is written only for Ran: the exit code, or -1 when
// the command was ended by a signal (which is then logged).
HookResult runHook(std::string_view event, const DeviceHookFacts& facts, int* exitCode = nullptr);

// runHook with the given placeholders in place of the event's own (after
// the four every device event gets, so those win): for events whose facts
// have no field here (onChangeNickname's $NEW_NICKNAME$), and for tests.
HookResult runDeviceHook(std::string_view event, const DeviceHookFacts& facts, const HookPlaceholders& placeholders,
                         int* exitCode = nullptr);

// How "power_cycle_port" reaches the hub: setPortPower(address, on) returns
// 0 when switched, 1 when the hub request failed, -19 when no hub was found.
// Until one is set, power cycling reports -19 and switches nothing. pause
// waits while the port is off (at most offTime; it may end sooner, when the
// server stops); without one the runner sleeps offTime.
struct HookPortPower {
    std::function<int(std::uint32_t deviceAddress, bool on)> setPortPower;
    std::chrono::milliseconds offTime{3000};  // how long the port stays off
    std::function<void(std::chrono::milliseconds)> pause;
};
void setHookPortPower(HookPortPower portPower);

// ---------------------------------------------------------------------------
// Hooks run in line by the code that owns their event. The caller reads the
// command with hookCommand; without one the action proceeds unasked.

// The command of a hook key, read the way that key is read: with ${NAME}
// expansion for OnDeviceIgnore, OnDeviceUnignore, OnAddReverseClient,
// OnRemoveReverseClient, onClientConnect and onClientDisconnect; raw for
// every other key. Empty when the key is absent; a key present with an
// empty value is a configured command that does nothing and exits 0.
std::optional<std::string> hookCommand(std::string_view key);

// What the command decided about a requested action.
enum class HookDecision {
    Allow,             // exit code 1
    Refuse,            // anything else
    RefuseWithNotice,  // exit code 2: tell the requester "INSUFFICIENT_PERMISSIONS_MSG"
};

// ClientAuthorization, asked during a bind before the device is captured.
struct ClientAuthorizationFacts {
    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;
    std::string clientId;        // the requesting connection's client id
    std::string clientIp;        // its peer address text
    std::string productSerial;   // the device's serial number
    std::string password;        // the connection's device password for this device, "" when none
    std::string devicePath;
    std::string nickname;
    std::uint8_t numBindings = 0;  // bindings the connection holds (counted in 8 bits)
    std::string clientHostname;
    std::uint32_t address = 0;     // the device address
};

// The client id of a bind when ClientAuthorization is configured: the
// password from its 33rd character on (at most 63 characters) when the
// password is longer than 32 characters, else the connection's client id.
// The command sees it as $CLIENT_ID$ and the binding keeps it.
std::string authorizationClientId(std::string_view password, std::string_view clientId);

// The answers of runClientAuthorization: bind results, as MSG_BIND_RESULT
// carries them.

// Runs ClientAuthorization and maps its outcome to the bind status:
// exit 1 -> kBindBound (go on and capture), 0 -> kBindUnauthorized,
// 2 -> kBindPasswordRequired, 3 -> kBindUnknownError, 4 or more ->
// kBindError (logged); not started, signal or stop -> kBindError (logged). $PASSWORD$ is the password's first 32 characters.
BindStatus runClientAuthorization(std::string_view command, const ClientAuthorizationFacts& facts);

// ClientDeauthorization, at the end of a binding; only failures are logged.
struct ClientDeauthorizationFacts {
    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;
    std::string clientId;  // of the bound connection
    std::string clientIp;
    std::string productSerial;
    std::string devicePath;
    std::string nickname;
};
void runClientDeauthorization(std::string_view command, const ClientDeauthorizationFacts& facts);

// OnDeviceKick: a connection unbinds a device that another one holds.
struct DeviceKickFacts {
    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;
    std::string kickerId;  // client id of the requesting connection
    std::string kickerIp;
    std::string clientId;  // of the connection that holds the device
    std::string clientIp;
    std::string productSerial;
    std::string devicePath;
    std::string nickname;
};
HookDecision runOnDeviceKick(std::string_view command, const DeviceKickFacts& facts);

// OnDeviceIgnore: MSG_IGNORE_DEVICE. $SERIAL$ is filled only when the
// request carries a serial.
struct DeviceIgnoreFacts {
    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;
    std::optional<std::string> serial;
    std::string clientId;
    std::string clientIp;
    std::string clientHostname;
};
HookDecision runOnDeviceIgnore(std::string_view command, const DeviceIgnoreFacts& facts);

// OnDeviceUnignore: MSG_UNIGNORE_DEVICE.
struct DeviceUnignoreFacts {
    std::string clientId;
    std::string clientIp;
    std::string clientHostname;
    std::string unignore;  // the request text: vid/pid or vid/pid/serial
};
HookDecision runOnDeviceUnignore(std::string_view command, const DeviceUnignoreFacts& facts);

// OnServerRename: MSG_RENAME_SERVER. Unlike the others, exit codes other
// than 1 and 2 refuse without a log line.
struct ServerRenameFacts {
    std::string newName;
    std::string clientIp;
    std::string clientId;
    std::uint16_t connectionId = 0;
};
HookDecision runOnServerRename(std::string_view command, const ServerRenameFacts& facts);

// OnAddReverseClient and OnRemoveReverseClient (name is the key, used in
// the log lines): true only when the command exited with 1. The caller
// passes the requesting connection's client id and peer address text ("" and
// "::" when the connection has gone).
bool runEventScript(std::string_view name, std::string_view command, std::string_view clientId,
                    std::string_view clientIp);

// ---------------------------------------------------------------------------
// Client connect and disconnect hooks: thread bodies to start detached,
//   std::thread(clientConnectScriptThread, ClientConnectScript{...}).detach();
// Each owns its record; the exit code is not used.

struct ClientConnectScript {
    std::string command;  // the onClientConnect command
    std::string clientIp;  // fills $ADDRESS$ and $CLIENT_IP$
    std::uint16_t connectionId = 0;  // fills $ID$ and $CONNECTION_ID$
};
void clientConnectScriptThread(ClientConnectScript script);

struct ClientDisconnectScript {
    std::uint16_t connectionId = 0;  // fills $ID$ and $CONNECTION_ID$
    std::string reason;    // $REASON$: "timeout", "replies unread" or "server shutdown"
    std::string command;   // the onClientDisconnect command
    std::string clientId;  // $CLIENT_ID$ ("" when the connection had gone)
    std::string clientIp;  // $CLIENT_IP$
};
void clientDisconnectScriptThread(ClientDisconnectScript script);
