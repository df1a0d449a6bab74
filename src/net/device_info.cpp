/*
 * Builds MSG_DEVICE_INFO messages from a device's fields and the client bound to it, and sends
 * them either to one connection or to every client. announceDevice first reads the binding, and
 * the connection holding it, under the bindings list's lock, then copies the device's fields under
 * the device's own lookup, and hands both to the builder. The descriptor summary is read from the
 * raw descriptor block with reads that yield 0 past its end, so a short or malformed block gives
 * zeros rather than out-of-range reads. Hubs are sent only to clients of 5.5.8 and later.
 */
#include "net/device_info.h"

#include "foundation/log.h"
#include "net/connection.h"
#include "net/layout_devices.h"
#include "net/server_settings.h"
#include "usb/device_records.h"
#include "usb/nicknames.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

namespace {

// Walks from the first descriptor behind the configuration descriptor to the
// first interface descriptor and returns where it stopped. A zero length
// ends the walk there, as does the end of the block.
std::size_t firstInterfaceDescriptor(const std::vector<std::uint8_t>& block, std::uint32_t address)
{
    std::size_t p = 27;
    while (p + 1 < block.size()) {
        if (block[p + 1] == 4)
            break;
        // Each descriptor's first byte is its length: a descriptor at 27 with length 9 moves the
        // walk to 36.
        const std::uint8_t length = block[p];
        // A zero length would never advance `p`, so the walk would loop forever without this stop.
        if (length == 0) {
            logMessage(LOG_INFO, "Empty descriptor for device at address %u!", address);
            break;
        }
        // The walk can step past the end of the block; the caller then reads only zeros through
        // blockByte.
        p += length;
    }
    return p;
}

std::uint8_t blockByte(const std::vector<std::uint8_t>& block, std::size_t at)
{
    // Out-of-range offsets read as 0, so every summary field stays defined however short the block
    // is.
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
                                 // A connection already gone leaves the uuid, peer address and
                                 // host name at their defaults while the client id is still set.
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
    layout::DeviceInfo info;
    info.vendorId = device.vendorId;
    info.productId = device.productId;
    info.vendorName = device.vendorName;
    info.productName = device.productName;
    info.address = device.address;
    info.state = device.state;
    info.nickname = deviceNickname(device);
    // An empty block leaves the counts and the interface class at their defaults.
    if (!device.descriptors.empty()) {
        // Fixed offsets in the block; a block shorter than these yields 0 for them.
        info.configurationCount = blockByte(device.descriptors, 17);
        info.interfaceCount = blockByte(device.descriptors, 22);
        const std::size_t at = firstInterfaceDescriptor(device.descriptors, device.address);
        // Three consecutive bytes of the interface descriptor the walk stopped at; all three are 0
        // when it stopped at the end of the block.
        info.interfaceClass = {blockByte(device.descriptors, at + 5), blockByte(device.descriptors, at + 6),
                               blockByte(device.descriptors, at + 7)};
    }
    if (client) {
        info.clientUuid = client->connectionUuid;
        // The stored peer address is read as a sockaddr only to learn its family; a family other
        // than IPv4 or IPv6 leaves both address fields untouched.
        const auto* peer = reinterpret_cast<const sockaddr*>(&client->peerAddress);
        if (peer->sa_family == AF_INET) {
            std::memcpy(info.clientIPv4.data(), &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, 4);
        } else if (peer->sa_family == AF_INET6) {
            const in6_addr& ip6 = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&ip6))
                std::memcpy(info.clientIPv4.data(), ip6.s6_addr + 12, 4);
            else
                std::memcpy(info.clientIPv6.data(), ip6.s6_addr, 16);
        }
        info.clientId = client->clientId;
        info.clientHostName = client->clientHostName;
    }
    info.serial = device.serial;
    // The flag travels in the message; the client fields above are filled whatever it says.
    info.hideClientInfo = networkSettings().hideClientInfo ? 1 : 0;
    info.port = device.port;
    info.parentHubAddress = device.parentHubAddress;
    info.parentContainerId = device.parentContainerId;
    info.parentContainerTrailing = device.parentContainerTrailing;
    info.ownContainerId = device.ownContainerId;
    info.ownContainerTrailing = device.ownContainerTrailing;
    info.portCount = device.portCount;
    auto message = info.encode();
    // Copying the request's tags lets the client match this reply to its MSG_LIST_DEVICES.
    if (request)
        message->copyTagsFrom(*request);
    return message;
}

void broadcastDeviceInfo(const DeviceInfoFields& device, const std::optional<BoundClient>& client)
{
    auto message = buildDeviceInfoMessage(device, client, nullptr);
    // Hubs go only to the newer clients; every other device goes to all of them.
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
    // A hub asked about by an older client is not sent at all, so that request gets no message for
    // it.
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
    // Addresses are collected under the list's lock and announced after it is released, so no
    // announcement runs under that lock; a device removed in between is announced with zeros.
    deviceList().withLock([&](auto& devices) {
        for (const auto& device : devices)
            addresses.push_back(device->address);
    });
    for (std::uint32_t address : addresses)
        announceDevice(address, connectionId, &request);
}
