#include "net/hello.h"

#include "foundation/base58.h"
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "foundation/str_replace.h"
#include "net/client_id_map.h"
#include "net/connection.h"
#include "net/server_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t kNameField = 127;
constexpr std::size_t kSerialField = 37;
constexpr std::size_t kHostField = 255;
constexpr std::size_t kClientTextLimit = 63;
constexpr std::size_t kRelayIdSize = 16;
constexpr std::size_t kRelayPinSize = 4;

// Writes at most `field` bytes of text at offset; the rest of the field
// stays zero.
void putField(Message& message, std::size_t offset, std::size_t field, const std::string& text)
{
    auto payload = message.payload();
    std::memcpy(payload.data() + offset, text.data(), std::min(text.size(), field));
}

std::string systemHostName(bool logFailure)
{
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
    return propertyStore().getProperty("Hostname", "$HOSTNAME$", true).value_or("$HOSTNAME$");
}

bool isOne(const char* key, const char* defaultValue)
{
    return propertyStore().getProperty(key, defaultValue, true) == "1";
}

// Decodes a relay setting into its field; a missing or invalid value leaves
// the field zero.
void putRelayValue(Message& message, std::size_t offset, const char* key, std::size_t size)
{
    const auto text = propertyStore().getProperty(key, std::nullopt, true);
    if (!text)
        return;
    if (const auto bytes = base58Decode(*text, size))
        std::copy(bytes->begin(), bytes->end(), message.payload().begin() + static_cast<std::ptrdiff_t>(offset));
}

void putSerial(Message& message, std::size_t offset)
{
    putField(message, offset, kSerialField - 1, serverSerial().value_or(""));
}

} // namespace

std::string serverName()
{
    std::string name = propertyStore().getProperty("ServerName", platformHubName, true).value_or("");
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
    const std::size_t length = hello.payloadSize();
    if (length >= 64) {
        const std::string clientId = mapClientId(hello.payloadText(0, kClientTextLimit));
        withConnection(id, [&](Connection& c) { c.clientId = clientId.substr(0, kClientTextLimit); });
    }
    if (length >= 128) {
        const std::string host = hello.payloadText(64, kClientTextLimit);
        withConnection(id, [&](Connection& c) { c.clientHostName = host; });
    }
    if (length >= 131) {
        const auto payload = hello.payload();
        const ClientVersion version{payload[128], payload[129], payload[130]};
        withConnection(id, [&](Connection& c) { c.clientVersion = version; });
    }

    auto reply = Message::create(MSG_HELLO_REPLY, kHelloReplySize);
    reply->copyTagsFrom(hello);
    auto payload = reply->payload();
    payload[0] = 8;
    putField(*reply, 1, kNameField, serverName());
    putSerial(*reply, 129);
    withConnection(id, [&](Connection& c) { std::copy(c.uuid.begin(), c.uuid.end(), payload.begin() + 168); });
    payload[184] = version::major;
    payload[185] = version::minor;
    payload[186] = version::patch;
    payload[187] = networkSettings().remoteAdminEnabled ? 1 : 0;
    const std::string host = configuredHostName();
    putField(*reply, 188, kHostField, host == "$HOSTNAME$" ? systemHostName(false) : host);
    if (!isOne("DisableRendalo", "0")) {
        payload[700] = 1;
        payload[701] = isOne("Rendalo", "0") ? 1 : 0;
        putRelayValue(*reply, 702, "RendaloId", kRelayIdSize);
        putRelayValue(*reply, 718, "RendaloPin", kRelayPinSize);
    }
    sendMessage(id, std::move(reply));
}

std::unique_ptr<Message> buildServerInfoMessage()
{
    auto info = Message::create(MSG_SERVER_INFO, kServerInfoSize);
    putField(*info, 0, kNameField, serverName());
    putSerial(*info, 128);
    auto payload = info->payload();
    payload[169] = 1;
    payload[170] = isOne("Rendalo", "0") ? 1 : 0;
    putRelayValue(*info, 171, "RendaloId", kRelayIdSize);
    putRelayValue(*info, 187, "RendaloPin", kRelayPinSize);
    return info;
}

void handleEcho(std::uint16_t id, const Message& request)
{
    auto reply = Message::create(MSG_ECHO_REPLY, 0);
    reply->copyTagsFrom(request);
    sendMessage(id, std::move(reply));
}

void handleProbe(std::uint16_t id, const Message&)
{
    sendMessage(id, Message::create(MSG_PROBE_REPLY, 0));
}

void handleKeepAlive(std::uint16_t id, const Message&)
{
    refreshLastReceive(id);
}

void handleZeroesQuery(std::uint16_t id, const Message& request)
{
    auto reply = Message::create(MSG_ZEROES_QUERY_REPLY, 12);
    reply->copyTagsFrom(request);
    sendMessage(id, std::move(reply));
}

void handleForward(std::uint16_t, const Message& message)
{
    const auto payload = message.payload();
    if (payload.size() < Uuid().size())
        return;  // names no target
    Uuid target{};
    std::copy_n(payload.begin(), target.size(), target.begin());
    std::shared_ptr<Transmitter> transmitter;
    connectionList().withLock([&](auto& connections) {
        for (auto& c : connections) {
            if (c->uuid == target) {
                transmitter = c->transmitter;
                return;
            }
        }
    });
    if (transmitter)
        transmitter->send(message.clone());
}

void handleNothing(std::uint16_t, const Message&) {}

void sendNotice(std::uint16_t id, const char* code)
{
    const std::size_t length = std::strlen(code) + 1;
    auto notice = Message::create(MSG_NOTICE, static_cast<std::uint32_t>(length));
    std::memcpy(notice->payload().data(), code, length);
    sendMessage(id, std::move(notice));
}
