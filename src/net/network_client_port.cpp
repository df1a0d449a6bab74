#include "net/network_client_port.h"

#include "foundation/byte_order.h"
#include "foundation/process_state.h"
#include "net/connection.h"
#include "net/device_info.h"
#include "net/hello.h"
#include "usb/client_port.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kBindResultSize = 65878;
constexpr std::size_t kBindProductLimit = 121;

class NetworkClientPort : public ClientPort {
public:
    std::optional<ClientFacts> clientFacts(std::uint16_t connectionId) override
    {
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
        withConnection(connectionId, [&](Connection& c) {
            for (const auto& [device, text] : c.devicePasswords) {
                if (device == address)
                    password = text;
            }
            std::erase_if(c.devicePasswords, [address](const auto& entry) { return entry.first == address; });
        });
        return password;
    }

    std::uint16_t nextBindingId() override { return nextConnectionId(); }

    void sendBindResult(std::uint16_t connectionId, std::uint32_t address, std::int32_t status,
                        const std::optional<DeviceInfoFields>& device) override
    {
        auto message = Message::create(MSG_BIND_RESULT, kBindResultSize);
        message->setDeviceAddress(address);
        std::uint8_t* p = message->payload().data();
        storeLE(p, static_cast<std::uint32_t>(status));
        p[4] = 2;  // when the device is no longer listed
        if (device) {
            p[4] = device->speed;
            std::copy(device->descriptors.begin(), device->descriptors.end(), p + 5);
            std::memcpy(p + 65558, device->productName.data(),
                        std::min(device->productName.size(), kBindProductLimit));
            std::memcpy(p + 65686, device->serial.data(), std::min<std::size_t>(device->serial.size(), 127));
        }
        const std::string serial = serverSerial().value_or("");
        std::memcpy(p + 65814, serial.data(), std::min<std::size_t>(serial.size(), 63));
        sendMessage(connectionId, std::move(message));
    }

    void sendDeviceUnbound(std::uint16_t connectionId, std::uint32_t address, UnboundReason reason) override
    {
        auto unbound = Message::create(MSG_DEVICE_UNBOUND, 4);
        unbound->setDeviceAddress(address);
        storeLE<std::uint32_t>(unbound->payload().data(), static_cast<std::uint32_t>(reason));
        sendMessage(connectionId, std::move(unbound));
    }

    void deviceChanged(const DeviceInfoFields& device, const std::optional<BoundClient>& client) override
    {
        broadcastDeviceInfo(device, client);
    }

    void sendNotice(std::uint16_t connectionId, const char* code) override { ::sendNotice(connectionId, code); }

    void removeConnection(std::uint16_t connectionId, const char* reason) override
    {
        ::removeConnection(connectionId, reason);
    }
};

} // namespace

void installNetworkClientPort()
{
    static NetworkClientPort port;
    setClientPort(&port);
}
