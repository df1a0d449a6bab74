// Payload layouts of hello and the connection-keeping messages: MSG_HELLO
// and its reply, MSG_SERVER_INFO, MSG_NOTICE, MSG_FORWARD and the echo,
// probe and zeroes replies (echo and probe requests carry nothing the
// server reads).
#pragma once

#include "foundation/uuid.h"
#include "net/layout.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace layout {

using VersionBytes = std::array<std::uint8_t, 3>;  // major, minor, patch

// MSG_HELLO: the client's id, host name and version, each read only when
// the payload reaches to its end.
struct HelloRequest {
    static constexpr TextField kClientId{0, 64};
    static constexpr TextField kHostName{64, 64};
    static constexpr std::size_t kVersion = 128;
    static constexpr std::uint32_t kSize = 131;

    std::optional<std::string> clientId;
    std::optional<std::string> hostName;
    std::optional<VersionBytes> version;

    // Never invalid: a short hello is answered all the same.
    static HelloRequest decode(Bytes payload);
    // All three fields, missing ones empty.
    std::unique_ptr<Message> encode() const;
};

// The relay's state and identity, as the hello reply and the server
// information carry them.
struct RelayFields {
    static constexpr std::size_t kIdSize = 16;
    static constexpr std::size_t kPinSize = 4;

    bool available = false;
    bool on = false;
    std::array<std::uint8_t, kIdSize> id{};
    std::array<std::uint8_t, kPinSize> pin{};
};

struct HelloReply {
    static constexpr std::uint32_t kSize = 724;
    static constexpr std::size_t kFormat = 0;
    static constexpr std::uint8_t kFormatValue = 8;
    static constexpr TextField kServerName{1, 128};
    static constexpr TextField kSerial{129, 37};
    static constexpr std::size_t kConnectionUuid = 168;
    static constexpr std::size_t kVersion = 184;
    static constexpr std::size_t kRemoteAdmin = 187;
    static constexpr TextField kHostName{188, 256};
    static constexpr std::size_t kRelayAvailable = 700;
    static constexpr std::size_t kRelayOn = 701;
    static constexpr std::size_t kRelayId = 702;
    static constexpr std::size_t kRelayPin = 718;

    std::string serverName;
    std::string serial;
    Uuid connectionUuid{};
    VersionBytes version{};
    bool remoteAdmin = false;
    std::string hostName;
    RelayFields relay;  // left zero unless available

    // The reply to hello, repeating its tags and device address.
    std::unique_ptr<Message> encode(const Message& hello) const;
    // Invalid: not the 724 bytes of a hello reply.
    static std::optional<HelloReply> decode(Bytes payload);
};

struct ServerInfo {
    static constexpr std::uint32_t kSize = 192;
    static constexpr TextField kServerName{0, 128};
    static constexpr TextField kSerial{128, 37};
    static constexpr std::size_t kRelayAvailable = 169;
    static constexpr std::size_t kRelayOn = 170;
    static constexpr std::size_t kRelayId = 171;
    static constexpr std::size_t kRelayPin = 187;

    std::string serverName;
    std::string serial;
    RelayFields relay;  // its fields are sent whether available or not

    std::unique_ptr<Message> encode() const;
    // Invalid: not the 192 bytes of server information.
    static std::optional<ServerInfo> decode(Bytes payload);
};

// MSG_NOTICE: a text code with its NUL.
struct Notice {
    std::string code;

    std::unique_ptr<Message> encode() const;
    // Invalid: empty, or the code does not end with a NUL.
    static std::optional<Notice> decode(Bytes payload);
};

// MSG_FORWARD: the identifier of the connection it goes to, then whatever
// the clients exchange; forwarded unchanged.
struct Forward {
    static constexpr std::size_t kTarget = 0;
    static constexpr std::size_t kData = 16;

    Uuid target{};

    // Invalid: too short to name a target.
    static std::optional<Forward> decode(Bytes payload);
    std::unique_ptr<Message> encode(Bytes data) const;
};

// Echo and zeroes replies repeat the request's tags; the probe reply
// carries none.
std::unique_ptr<Message> echoReply(const Message& request);
std::unique_ptr<Message> probeReply();
constexpr std::uint32_t kZeroesReplySize = 12;
std::unique_ptr<Message> zeroesReply(const Message& request);

} // namespace layout
