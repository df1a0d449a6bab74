// The device layer's one way to its clients. Binding, unbinding and the
// device list need a few things of the connected clients: facts about a
// connection for hooks and authorization, the password a client gave for a
// device, and messages to one client or to all. The network layer
// implements this interface and installs it before the device layer starts,
// so the device layer never sees a connection, a socket or a message layout.
//
// Threads and locks: every call may come from the DeviceManager thread (or
// from the thread that stops it) and may block briefly on the network
// layer's connection-list lock; a caller may hold the bindings list's lock
// (bindings before connections) but never the device list's.
// TransferCompletion (device_records.h) is the same seam for answers to
// USB requests.
#pragma once

#include "foundation/uuid.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

struct ManagedDevice;

// How long a connection's end waits for what is queued for its client (the
// answers to its last requests, the unbinding of its devices) to go out, at
// most, for each of its devices, the completions and its transmit queue.
// The wait ends as soon as the stream can no longer carry the answers.
constexpr std::chrono::milliseconds kRemovalFlushTime{500};

// A connected client as the device layer sees it, copied out under the
// network layer's lock.
struct ClientFacts {
    std::string clientId;
    std::string clientHostName;
    std::string clientIp;  // numeric, without port
    sockaddr_storage peerAddress{};
    Uuid uuid{};
};

// The client side of a bound device.
struct BoundClient {
    Uuid connectionUuid{};
    sockaddr_storage peerAddress{};
    std::string clientId;
    std::string clientHostName;
};

// A device as clients are told about it: a copy of the record's fields,
// taken under the device list's lock.
struct DeviceInfoFields {
    std::uint32_t address = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t state = 0;
    std::uint8_t speed = 0;
    std::string vendorName;
    std::string productName;
    std::string serial;
    std::vector<std::uint8_t> descriptors;  // the record's block; empty for a device that is gone
    std::uint8_t port = 0;
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentContainerId{};
    std::uint8_t parentContainerTrailing = 0;
    std::array<std::uint8_t, 16> ownContainerId{};
    std::uint8_t ownContainerTrailing = 0;
    std::uint8_t portCount = 0;

    bool isHub() const;
};

DeviceInfoFields deviceInfoFieldsOf(const ManagedDevice& device);

// Why a client's binding ended, as MSG_DEVICE_UNBOUND tells it.
// The values are the wire's.
enum class UnboundReason : std::uint32_t {
    Released = 1,  // the owner unbound it, or the device or the owner went
    Kicked = 2,    // another client took it
};

class ClientPort {
public:
    virtual ~ClientPort() = default;

    // The facts of a listed connection; nothing when it is gone.
    virtual std::optional<ClientFacts> clientFacts(std::uint16_t connectionId) = 0;
    // The last password the connection gave for the device's next bind;
    // every password it gave for that device is used up. Empty when none.
    virtual std::string takeDevicePassword(std::uint16_t connectionId, std::uint32_t address) = 0;
    // An id for a new binding. Bindings and connections draw from one
    // sequence that skips held ids, so a binding id never equals a listed
    // connection's or another live binding's, also after the sequence wraps.
    virtual std::uint16_t nextBindingId() = 0;

    // The answer to a bind: status 1 bound, otherwise a bind status.
    // device: the device as it is now, nothing when it is no longer listed.
    virtual void sendBindResult(std::uint16_t connectionId, std::uint32_t address, std::int32_t status,
                                const std::optional<DeviceInfoFields>& device) = 0;
    virtual void sendDeviceUnbound(std::uint16_t connectionId, std::uint32_t address, UnboundReason reason) = 0;
    // A device came, went, or was bound or released: every client is told
    // (about a hub, only clients that know hubs).
    virtual void deviceChanged(const DeviceInfoFields& device, const std::optional<BoundClient>& client) = 0;
    // A text code for the client whose request a hook command refused.
    virtual void sendNotice(std::uint16_t connectionId, const char* code) = 0;

    // Whether the connection's stream can still carry answers to its client:
    // it is listed and not closing, and neither its transmit nor its receive
    // thread has ended (the peer closed or reset it, a send failed, or a
    // broken frame had it shut). Once it cannot, waiting for answers is
    // pointless. Never blocks beyond the connection list's lock.
    virtual bool streamOpen(std::uint16_t connectionId) = 0;
    // Waits up to `timeout` for what is queued for the connection's client to
    // go out; whether it did (also when nothing was queued or the connection
    // is gone). Blocks for the client, so never on the DeviceManager thread.
    virtual bool flushConnection(std::uint16_t connectionId, std::chrono::milliseconds timeout) = 0;
    // Ends a connection whose devices have been unbound and whose answers
    // were given their time: stops its threads and closes its stream without
    // waiting for the client. Runs on the DeviceManager thread.
    virtual void removeConnection(std::uint16_t connectionId, const char* reason) = 0;
};

// A connection's facts for a hook; for one that has gone, empty texts and
// the all-zero IPv6 address ("::").
ClientFacts requesterFacts(std::uint16_t connectionId);

// Installs the port (the network layer does, before the device layer
// starts). Until then, and for a device layer used alone, a port that knows
// no clients and sends nothing stands in.
void setClientPort(ClientPort* port);
ClientPort& clientPort();
