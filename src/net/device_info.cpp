#include "net/device_info.h"

#include "foundation/byte_order.h"
#include "foundation/log.h"
#include "net/connection.h"
#include "net/server_settings.h"
#include "usb/device_records.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

namespace {

constexpr std::size_t kTextField = 64;
constexpr std::size_t kSerialField = 128;

void putText(Message& message, std::size_t offset, std::size_t field, const std::string& text)
{
    std::memcpy(message.payload().data() + offset, text.data(), std::min(text.size(), field - 1));
}

// Walks from the first descriptor behind the configuration descriptor to the
// first interface descriptor and returns where it stopped. A zero length
// ends the walk there, as does the end of the block.
std::size_t firstInterfaceDescriptor(const std::vector<std::uint8_t>& block, std::uint32_t address)
{
    std::size_t p = 27;
    while (p + 1 < block.size()) {
        if (block[p + 1] == 4)
            break;
        const std::uint8_t length = block[p];
        if (length == 0) {
            logMessage(LOG_INFO, "Empty descriptor for device at address %u!", address);
            break;
        }
        p += length;
    }
    return p;
}

std::uint8_t blockByte(const std::vector<std::uint8_t>& block, std::size_t at)
{
    return at < block.size() ? block[at] : 0;
}

std::optional<BoundClient> boundClientOf(std::uint32_t address)
{
    // The bindings list's lock is held while the connection is looked up
    // (bindings list before connection list).
    std::optional<BoundClient> client;
    bindingsList().withFirst([address](const Binding& b) { return b.deviceAddress == address; },
                             [&](Binding& binding) {
                                 BoundClient found;
                                 found.clientId = binding.clientId;
                                 withConnection(binding.connectionId, [&](Connection& c) {
                                     found.connectionUuid = c.uuid;
                                     found.peerAddress = c.peerAddress;
                                     found.clientHostName = c.clientHostName;
                                 });
                                 client = found;
                             });
    return client;
}

} // namespace

std::unique_ptr<Message> buildDeviceInfoMessage(const DeviceInfoFields& device, const std::optional<BoundClient>& client,
                                                const Message* request)
{
    auto message = Message::create(MSG_DEVICE_INFO, kDeviceInfoSize);
    if (request)
        message->copyTagsFrom(*request);
    std::uint8_t* p = message->payload().data();
    storeLE(p + 0, device.vendorId);
    storeLE(p + 2, device.productId);
    putText(*message, 4, kTextField, device.vendorName);
    putText(*message, 68, kTextField, device.productName);
    storeLE(p + 132, device.address);
    p[136] = device.state;
    // Nicknames (157..220) are filled in once devices can carry them.
    if (!device.descriptors.empty()) {
        p[221] = blockByte(device.descriptors, 17);
        p[222] = blockByte(device.descriptors, 22);
        const std::size_t at = firstInterfaceDescriptor(device.descriptors, device.address);
        p[223] = blockByte(device.descriptors, at + 5);
        p[224] = blockByte(device.descriptors, at + 6);
        p[225] = blockByte(device.descriptors, at + 7);
    }
    if (client) {
        std::copy(client->connectionUuid.begin(), client->connectionUuid.end(), p + 137);
        const auto* peer = reinterpret_cast<const sockaddr*>(&client->peerAddress);
        if (peer->sa_family == AF_INET) {
            std::memcpy(p + 153, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, 4);
        } else if (peer->sa_family == AF_INET6) {
            const in6_addr& ip6 = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&ip6))
                std::memcpy(p + 153, ip6.s6_addr + 12, 4);
            else
                std::memcpy(p + 290, ip6.s6_addr, 16);
        }
        putText(*message, 226, kTextField, client->clientId);
        putText(*message, 434, kTextField, client->clientHostName);
    }
    putText(*message, 306, kSerialField, device.serial);
    p[498] = networkSettings().hideClientInfo ? 1 : 0;
    p[499] = device.port;
    storeLE(p + 500, device.parentHubAddress);
    std::copy(device.parentContainerId.begin(), device.parentContainerId.end(), p + 504);
    p[520] = device.parentContainerTrailing;
    std::copy(device.ownContainerId.begin(), device.ownContainerId.end(), p + 521);
    p[537] = device.ownContainerTrailing;
    p[538] = device.portCount;
    return message;
}

void broadcastDeviceInfo(const DeviceInfoFields& device, const std::optional<BoundClient>& client)
{
    auto message = buildDeviceInfoMessage(device, client, nullptr);
    if (device.isHub())
        broadcastMessageToNewClients(std::move(message));
    else
        broadcastMessage(std::move(message));
}

void announceDevice(std::uint32_t address, std::optional<std::uint16_t> connectionId, const Message* request)
{
    const std::optional<BoundClient> client = boundClientOf(address);
    DeviceInfoFields fields;
    fields.address = address;  // a device gone meanwhile is announced with zeros
    withDevice(address, [&](ManagedDevice& device) { fields = deviceInfoFieldsOf(device); });
    if (!connectionId) {
        broadcastDeviceInfo(fields, client);
        return;
    }
    auto message = buildDeviceInfoMessage(fields, client, request);
    if (fields.isHub()) {
        bool newClient = false;
        withConnection(*connectionId, [&](Connection& c) { newClient = c.clientVersion.atLeast558(); });
        if (!newClient)
            return;
    }
    sendMessage(*connectionId, std::move(message));
}

void handleListDevices(std::uint16_t connectionId, const Message& request)
{
    std::vector<std::uint32_t> addresses;
    deviceList().withLock([&](auto& devices) {
        for (const auto& device : devices)
            addresses.push_back(device->address);
    });
    for (std::uint32_t address : addresses)
        announceDevice(address, connectionId, &request);
}
