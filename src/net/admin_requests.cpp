/*
 * Carries out the administrative requests declared in the header. Each handler decodes its payload
 * and refuses, through refuseText, text holding a line break or a forbidden separator. It then
 * changes the property store, the service list or the autoprobe file. Server renames and nickname
 * changes are handed to runRequest, and their optional hook decides before anything changes.
 * Reverse-client changes run their event script inside the handler. The reverse-client list is a
 * comma-separated property whose key and default port depend on whether an SSL certificate path is
 * configured.
 */
#include "net/admin_requests.h"

#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/property_store.h"
#include "hooks/hooks.h"
#include "net/connection.h"
#include "net/device_info.h"
#include "net/hello.h"
#include "net/layout_admin.h"
#include "net/network_server.h"
#include "net/request_threads.h"
#include "net/server_settings.h"
#include "usb/client_port.h"
#include "usb/device_records.h"
#include "usb/nicknames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Returns true, after logging a warning that names what, when layout::fitsSetting rejects the
// text. separators lists the characters forbidden besides line breaks, for example "," for entries
// kept in comma lists.
bool refuseText(const char* what, std::string_view text, std::string_view separators)
{
    if (layout::fitsSetting(text, separators))
        return false;
    // With no separators the warning mentions only line breaks; otherwise it quotes the separator
    // characters.
    if (separators.empty())
        logMessage(LOG_WARNING, "Refused %s holding a line break", what);
    else
        logMessage(LOG_WARNING, "Refused %s holding a line break or \"%.*s\"", what,
                   static_cast<int>(separators.size()), separators.data());
    return true;
}

void setServerName(const std::string& name)
{
    // The server info is broadcast only when setProperty returns true.
    if (propertyStore().setProperty("ServerName", name))
        broadcastMessage(buildServerInfoMessage());
}

void renameServer(std::uint16_t connectionId, const std::string& name)
{
    // Without an onServerRename hook the name is set at once. With a hook, its decision picks one
    // of three outcomes: set the name, refuse with the insufficient-permissions notice, or refuse
    // silently. The hook is given the name, the requester's IP and id, and the connection.
    const auto command = hookCommand(hook_key::onServerRename);
    if (!command) {
        setServerName(name);
        return;
    }
    const ClientFacts client = requesterFacts(connectionId);
    switch (runOnServerRename(*command, {name, client.clientIp, client.clientId, connectionId})) {
    case HookDecision::Allow: setServerName(name); break;
    case HookDecision::RefuseWithNotice: sendNotice(connectionId, kInsufficientPermissions); break;
    case HookDecision::Refuse: break;
    }
}

void changeNicknameThread(std::uint16_t connectionId, const layout::SetNickname& request)
{
    std::string devicePath;
    // devicePath stays empty unless withDevice calls back; it is used only for the hook facts.
    withDevice(request.address, [&](ManagedDevice& device) { devicePath = device.devicePath; });
    // The key's serial stays unset for an empty request serial, so the nickname is stored without
    // one.
    NicknameKey key{request.vendorId, request.productId, request.address, std::nullopt};
    if (!request.serial.empty())
        key.serial = request.serial;
    const std::string current = currentNickname(key);
    const ClientFacts client = requesterFacts(connectionId);

    DeviceHookFacts facts;
    facts.vendorId = request.vendorId;
    facts.productId = request.productId;
    facts.devicePath = devicePath;
    facts.address = request.address;
    int exitCode = 0;
    runDeviceHook(hook_key::onChangeNickname, facts,
                  {{"NICKNAME", current},
                   {"NEW_NICKNAME", request.nickname},
                   {"CLIENT_ID", client.clientId},
                   {"CLIENT_IP", client.clientIp}},
                  &exitCode);
    // Exit code 2 also tells the requester it lacks permission; any nonzero code leaves the
    // nickname unchanged.
    if (exitCode == 2)
        sendNotice(connectionId, kInsufficientPermissions);
    if (exitCode != 0)
        return;
    // Reached only when the hook exited with 0.
    changeNickname(key, request.nickname);
    announceDevice(request.address, std::nullopt, nullptr);
}

struct ReverseClientKeys {
    const char* list;
    const char* port;
    std::int32_t defaultPort;
};

// With an SSL certificate path set, the SSL list and port keys are used with 7572 as the default
// port; otherwise the plain keys are used with 7573.
ReverseClientKeys reverseClientKeys()
{
    if (networkSettings().sslCertPath)
        return {"SSLReverseClients", "SSLReverseClientsPort", 7572};
    return {"ReverseClients", "ReverseClientsPort", 7573};
}

// Entries are compared whole: "10.0.0.1:7573" is not in "110.0.0.1:7573".
bool hasCommaEntry(std::string_view value, std::string_view entry)
{
    // start goes one past the last comma, so an empty value or a trailing comma still yields one
    // empty item. Tracing "a,b" for "b": item "a" ends at comma 1, start becomes 2, the next item
    // "b" ends at size 3 and matches.
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (value.substr(start, comma - start) == entry)
            return true;
        start = comma + 1;
    }
    return false;
}

void addToCommaList(std::string& value, const std::string& entry)
{
    // An entry already present whole is not added again, so repeated adds make no duplicates.
    if (hasCommaEntry(value, entry))
        return;
    if (!value.empty())
        value += ",";
    value += entry;
}

// Whole entries only: removing a text wherever it stands would cut it out of
// a longer entry and leave another host in the list.
void removeFromCommaList(std::string& value, const std::string& entry)
{
    // Rebuilds the list from the items that differ from entry, so every copy of it goes: removing
    // "a" from "a,b,a" leaves "b".
    std::string kept;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string_view item(value.data() + start, comma - start);
        if (item != entry) {
            if (!kept.empty())
                kept += ",";
            kept += item;
        }
        start = comma + 1;
    }
    value = std::move(kept);
}

void changeReverseClients(std::uint16_t connectionId, const Message& message, std::string_view hookKey,
                          void (*change)(std::string&, const std::string&))
{
    std::string host = layout::TextRequest::decode(message.payload()).text;
    // A comma would split the host into two list entries, so it is refused.
    if (refuseText("reverse client", host, ","))
        return;
    if (const std::size_t colon = host.rfind(':'); colon != std::string::npos)
        host.resize(colon);
    const ReverseClientKeys keys = reverseClientKeys();
    const auto port = static_cast<std::uint16_t>(propertyStore().getNumberProperty(keys.port, keys.defaultPort));
    std::string entry = host + ":" + std::to_string(port);
    // Entries are cut to 254 characters.
    if (entry.size() > 254)
        entry.resize(254);
    // With a hook set, a false result from runEventScript leaves the list unchanged.
    if (const auto command = hookCommand(hookKey)) {
        const ClientFacts client = requesterFacts(connectionId);
        if (!runEventScript(hookKey, *command, client.clientId, client.clientIp))
            return;
    }
    // change is addToCommaList or removeFromCommaList, applied to the stored list value inside
    // modifyProperty.
    propertyStore().modifyProperty(keys.list, [&](std::string& value) { change(value, entry); });
}

void setAutoprobe(char value)
{
    writeAutoprobe(value);
    logMessage(LOG_INFO, "Turned drivers_autoprobe %s", value == '1' ? "ON" : "OFF");
}

} // namespace

// Every handler wrapped by remoteAdminOnly passes through here; the request type and connection
// are logged before the notice goes out.
bool remoteAdminAllowed(std::uint16_t connectionId, const Message& message)
{
    if (networkSettings().remoteAdminEnabled)
        return true;
    logMessage(LOG_WARNING, "Refused request %u of connection %u: remote administration is off", message.type(),
               connectionId);
    sendNotice(connectionId, kInsufficientPermissions);
    return false;
}

void handleRenameServer(std::uint16_t connectionId, const Message& message)
{
    std::string name = layout::RenameServer::decode(message.payload()).name;
    // An empty separator list makes refuseText reject only line breaks in the name.
    if (refuseText("server name", name, ""))
        return;
    // The task owns its own copy of the name, moved out of the decoded request.
    runRequest(connectionId, "the server rename",
               [connectionId, name = std::move(name)] { renameServer(connectionId, name); });
}

void handleSetNickname(std::uint16_t connectionId, const Message& message)
{
    auto request = layout::SetNickname::decode(message.payload());
    // A payload that does not decode is dropped without an answer; neither the nickname nor the
    // serial may hold a comma.
    if (!request || refuseText("nickname", request->nickname, ",") || refuseText("nickname serial", request->serial, ","))
        return;
    // A record of vendor 0 is read back as a serial record, which would
    // make the whole setting corrupt at the next start.
    if (request->serial.empty() && request->vendorId == 0 && !request->nickname.empty()) {
        logMessage(LOG_WARNING, "Refused nickname for vendor id 0 without a serial");
        return;
    }
    runRequest(connectionId, "the nickname change",
               [connectionId, request = std::move(*request)] { changeNicknameThread(connectionId, request); });
}

void handleSetCustomEvent(std::uint16_t, const Message& message)
{
    // The text is "name=value", split at the first '='; without an '=' nothing happens.
    const std::string text = layout::TextRequest::decode(message.payload()).text;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos)
        return;
    const std::string name = text.substr(0, equals);
    const std::string value = text.substr(equals + 1);
    if (refuseText("custom event", name, ""))
        return;
    // A value of REMOVE in any letter case deletes the property, so "OnX=remove" removes OnX. An
    // empty value sets the property empty, and any other value is only logged.
    if (strcasecmp(value.c_str(), "REMOVE") == 0) {
        propertyStore().removeProperty(name);
        logMessage(LOG_INFO, "Removed custom event \"%s=%s\"", name.c_str(), value.c_str());
    } else if (value.empty()) {
        propertyStore().setProperty(name, "");
        logMessage(LOG_INFO, "Set custom event \"%s=%s\"", name.c_str(), value.c_str());
    } else {
        logMessage(LOG_WARNING, "Not setting custom event \"%s=%s\". Please edit config.ini directly instead",
                   name.c_str(), value.c_str());
    }
}

void handleAddReverseClient(std::uint16_t connectionId, const Message& message)
{
    changeReverseClients(connectionId, message, hook_key::onAddReverseClient, addToCommaList);
}

void handleRemoveReverseClient(std::uint16_t connectionId, const Message& message)
{
    changeReverseClients(connectionId, message, hook_key::onRemoveReverseClient, removeFromCommaList);
}

void handleGetReverseClients(std::uint16_t connectionId, const Message&)
{
    // Uses the same key choice as the add and remove handlers, so the reply follows the SSL
    // setting.
    const auto value = propertyStore().getPropertyRaw(reverseClientKeys().list);
    sendMessage(connectionId, layout::TextReply{value}.encode(MSG_GET_REVERSE_CLIENTS_REPLY));
}

void handleSetRelay(std::uint16_t, const Message& message)
{
    const auto request = layout::SetRelay::decode(message.payload());
    if (!request)
        return;
    // Switching on stores "1" before the service is started.
    if (request->on)
        propertyStore().setProperty("Rendalo", "1");
    // Only the first service whose name contains "Rendalo" is started or stopped; the return
    // leaves the loop after it.
    serviceList().withLock([&](auto& services) {
        for (auto& service : services) {
            if (service->name().find("Rendalo") == std::string::npos)
                continue;
            if (request->on)
                service->start();
            else
                service->stop(false);
            return;
        }
    });
    // The relay's stop records the switch itself; this keeps it right while
    // the relay stands in as a placeholder.
    if (!request->on)
        propertyStore().setProperty("Rendalo", "0");
}

void handleAutoprobeOff(std::uint16_t, const Message&)
{
    setAutoprobe('0');
}

void handleAutoprobeOn(std::uint16_t, const Message&)
{
    setAutoprobe('1');
}

bool writeAutoprobe(char value)
{
    const std::string path = systemPath("/sys/bus/usb/drivers_autoprobe");
    // When the file's first byte already equals value nothing is written; a failed open or read
    // falls through to the write.
    if (const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
        char current = 0;
        const bool same = ::read(in, &current, 1) == 1 && current == value;
        ::close(in);
        if (same)
            return true;
    }
    const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        // errno is copied first because the calls that follow can change it.
        const int error = errno;
        logMessage(LOG_ERR, "Error %d opening auto_probe failed, %s", error, std::strerror(error));
        return false;
    }
    const bool written = ::write(out, &value, 1) == 1;
    // Captured before close, which may overwrite errno.
    const int error = errno;
    ::close(out);
    if (!written) {
        logMessage(LOG_ERR, "Error %d writing to auto_probe, %s", error, std::strerror(error));
        return false;
    }
    return true;
}
