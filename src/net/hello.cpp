/*
 * Answers one connection's hello, echo, probe, zeroes and keep-alive messages, builds the server's
 * self-description from the property store, and relays forward messages to the connection with the
 * named UUID. Names are read from the settings on every call, with $HOSTNAME$ meaning the system's
 * host name. Forwarding holds the sender back until the target's transmit queue has room.
 */
#include "net/hello.h"

#include "foundation/base58.h"
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "foundation/str_replace.h"
#include "net/client_id_map.h"
#include "net/connection.h"
#include "net/layout_hello.h"
#include "net/server_settings.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

namespace {

using namespace layout;

constexpr std::size_t kNameField = 127;

// How often a forward that waits for its target's queue looks again.
constexpr std::chrono::milliseconds kForwardRecheck{10};

std::string systemHostName(bool logFailure)
{
    // Passing one byte less than the zeroed buffer keeps a NUL at its end even when gethostname
    // truncates a long name without one.
    char buffer[255] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) {
        if (logFailure)
            logMessage(LOG_ERR, "Error %d calling gethostname, %s", errno, std::strerror(errno));
        return {};
    }
    return buffer;
}

std::string configuredHostName()
{
    // The placeholder is both the default and the fallback, so callers compare with it to know
    // that the system's host name should be used.
    return propertyStore().getProperty("Hostname", "$HOSTNAME$", true).value_or("$HOSTNAME$");
}

bool isOne(const char* key, const char* defaultValue)
{
    // Only the exact text 1 counts as set; any other value is false.
    return propertyStore().getProperty(key, defaultValue, true) == "1";
}

// Decodes a relay setting into its field; a missing or invalid value leaves
// the field zero.
template <std::size_t N>
std::array<std::uint8_t, N> relayValue(const char* key)
{
    std::array<std::uint8_t, N> field{};
    const auto text = propertyStore().getProperty(key, std::nullopt, true);
    if (!text)
        return field;
    if (const auto bytes = base58Decode(*text, N))
        std::copy_n(bytes->begin(), std::min(bytes->size(), N), field.begin());
    return field;
}

RelayFields relayFields(bool available)
{
    return {available, isOne("Rendalo", "0"), relayValue<RelayFields::kIdSize>("RendaloId"),
            relayValue<RelayFields::kPinSize>("RendaloPin")};
}

} // namespace

std::string serverName()
{
    std::string name = propertyStore().getProperty("ServerName", platformHubName, true).value_or("");
    // Because of the else, a name holding both placeholders gets only $HOSTNAME$ filled in. A
    // configured host name is cut to 254 bytes; an unreadable system one becomes empty.
    if (name.find("$HOSTNAME$") != std::string::npos) {
        std::string host = configuredHostName();
        host = host == "$HOSTNAME$" ? systemHostName(true) : host.substr(0, 254);
        name = strReplaceAll(name, "$HOSTNAME$", host);
    } else if (name.find("$SERIAL$") != std::string::npos) {
        name = strReplaceAll(name, "$SERIAL$", serverSerial().value_or(""));
    }
    if (name.size() > kNameField)
        name.resize(kNameField);
    return name;
}

void handleHello(std::uint16_t id, const Message& hello)
{
    const HelloRequest request = HelloRequest::decode(hello.payload());
    // Each request field is optional and only a present one changes the connection; the mapped
    // client id is cut to one byte less than its request field.
    if (request.clientId) {
        const std::string clientId = mapClientId(*request.clientId);
        withConnection(id, [&](Connection& c) { c.clientId = clientId.substr(0, HelloRequest::kClientId.size - 1); });
    }
    if (request.hostName)
        withConnection(id, [&](Connection& c) { c.clientHostName = *request.hostName; });
    if (request.version) {
        const ClientVersion version{(*request.version)[0], (*request.version)[1], (*request.version)[2]};
        withConnection(id, [&](Connection& c) { c.clientVersion = version; });
    }

    HelloReply reply;
    reply.serverName = serverName();
    reply.serial = serverSerial().value_or("");
    // This UUID is what forward messages name as their target.
    withConnection(id, [&](Connection& c) { reply.connectionUuid = c.uuid; });
    reply.version = {version::major, version::minor, version::patch};
    reply.remoteAdmin = networkSettings().remoteAdminEnabled;
    const std::string host = configuredHostName();
    // Same host name rule as serverName, but a failed gethostname is not logged here.
    reply.hostName = host == "$HOSTNAME$" ? systemHostName(false) : host;
    // Otherwise reply.relay keeps its default.
    if (!isOne("DisableRendalo", "0"))
        reply.relay = relayFields(true);
    sendMessage(id, reply.encode(hello));
}

std::unique_ptr<Message> buildServerInfoMessage()
{
    return ServerInfo{serverName(), serverSerial().value_or(""), relayFields(true)}.encode();
}

void handleEcho(std::uint16_t id, const Message& request)
{
    sendMessage(id, echoReply(request));
}

void handleProbe(std::uint16_t id, const Message&)
{
    sendMessage(id, probeReply());
}

void handleKeepAlive(std::uint16_t id, const Message&)
{
    // No reply; only the connection's last-receive time is renewed.
    refreshLastReceive(id);
}

void handleZeroesQuery(std::uint16_t id, const Message& request)
{
    sendMessage(id, zeroesReply(request));
}

void handleForward(std::uint16_t id, const Message& message)
{
    const auto forward = Forward::decode(message.payload());
    if (!forward)
        return;  // names no target
    std::shared_ptr<Transmitter> transmitter;
    // The transmitter's shared_ptr is copied under the list lock, so it stays usable after the
    // lock is released even if the target connection goes.
    connectionList().withLock([&](auto& connections) {
        for (auto& c : connections) {
            if (c->uuid == forward->target) {
                transmitter = c->transmitter;
                return;
            }
        }
    });
    if (!transmitter)
        return;
    // The copy waits in the target's transmit queue, on the target's
    // budget. A sender that outruns its target's reading is held back here
    // until the target has read enough (or either of them goes).
    std::shared_ptr<ConnectionBudget> budget;
    withConnection(id, [&](Connection& c) { budget = c.budget; });
    const auto roomAtTarget = [&] { return transmitter->queuedBytes() < kConnectionBudget; };
    // Without a sender budget, or when the wait ends unsuccessfully, the message is dropped
    // silently; roomAtTarget is tested again every 10 ms without the list lock.
    if (!budget || !budget->holdBackUntil(roomAtTarget, kForwardRecheck))
        return;
    transmitter->send(message.clone());
}

void handleNothing(std::uint16_t, const Message&) {}

void sendNotice(std::uint16_t id, const char* code)
{
    sendMessage(id, Notice{code}.encode());
}
