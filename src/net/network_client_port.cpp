/*
 * Connects the USB client-port interface to the network layer. Each lookup override finds the
 * connection by id through withConnection, copies what it needs inside the callback and uses the
 * copy afterwards. The sending overrides encode layout messages or forward to the network's free
 * functions. installNetworkClientPort registers one static instance.
 */
#include "net/network_client_port.h"

#include "foundation/process_state.h"
#include "net/connection.h"
#include "net/device_info.h"
#include "net/hello.h"
#include "net/layout_devices.h"
#include "usb/client_port.h"

namespace {

// The unbound reason goes on the wire as its numeric value, so these enum values must equal
// DeviceUnbound's constants.
static_assert(static_cast<std::uint32_t>(UnboundReason::Released) == layout::DeviceUnbound::kReleased);
static_assert(static_cast<std::uint32_t>(UnboundReason::Kicked) == layout::DeviceUnbound::kKicked);

class NetworkClientPort : public ClientPort {
public:
    std::optional<ClientFacts> clientFacts(std::uint16_t connectionId) override
    {
        // Stays empty unless the callback runs, so the result is nullopt then.
        std::optional<ClientFacts> facts;
        withConnection(connectionId, [&](Connection& c) {
            facts.emplace();
            facts->clientId = c.clientId;
            facts->clientHostName = c.clientHostName;
            facts->peerAddress = c.peerAddress;
            facts->uuid = c.uuid;
            facts->clientIp = addressToString(reinterpret_cast<const sockaddr*>(&c.peerAddress));
        });
        return facts;
    }

    std::string takeDevicePassword(std::uint16_t connectionId, std::uint32_t address) override
    {
        std::string password;
        withConnection(connectionId, [&](Connection& c) { password = c.devicePasswords.take(address); });
        return password;
    }

    std::uint16_t nextBindingId() override { return nextConnectionId(); }

    void sendBindResult(std::uint16_t connectionId, std::uint32_t address, std::int32_t status,
                        const std::optional<DeviceInfoFields>& device) override
    {
        layout::BindResult result;
        result.result = status;
        if (device) {
            result.speed = device->speed;
            result.descriptors = device->descriptors;
            result.productName = device->productName;
            result.deviceSerial = device->serial;
        }
        // A missing server serial is sent as an empty string; without a device the device fields
        // keep their defaults.
        result.serverSerial = serverSerial().value_or("");
        sendMessage(connectionId, result.encode(address));
    }

    void sendDeviceUnbound(std::uint16_t connectionId, std::uint32_t address, UnboundReason reason) override
    {
        sendMessage(connectionId, layout::DeviceUnbound{static_cast<std::uint32_t>(reason)}.encode(address));
    }

    void deviceChanged(const DeviceInfoFields& device, const std::optional<BoundClient>& client) override
    {
        broadcastDeviceInfo(device, client);
    }

    void sendNotice(std::uint16_t connectionId, const char* code) override { ::sendNotice(connectionId, code); }

    bool streamOpen(std::uint16_t connectionId) override
    {
        bool open = false;
        withConnection(connectionId, [&](Connection& c) {
            // Open only while not closing and neither direction has finished; stays false if the
            // callback does not run.
            open = !c.closing && !c.transmitFinished && !c.receiveFinished;
        });
        return open;
    }

    bool flushConnection(std::uint16_t connectionId, std::chrono::milliseconds timeout) override
    {
        // The transmitter is copied out so drain, which may wait up to timeout, runs outside the
        // callback; no transmitter counts as flushed.
        std::shared_ptr<Transmitter> transmitter;
        withConnection(connectionId, [&](Connection& c) { transmitter = c.transmitter; });
        return !transmitter || transmitter->drain(timeout);
    }

    void removeConnection(std::uint16_t connectionId, const char* reason) override
    {
        ::removeConnection(connectionId, reason);
    }
};

} // namespace

void installNetworkClientPort()
{
    // A function-local static, so repeated calls register the same instance.
    static NetworkClientPort port;
    setClientPort(&port);
}
