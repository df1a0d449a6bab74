// MSG_DEVICE_INFO: one 539-byte message per device, with its ids, strings,
// state, nickname, a summary of its descriptors, its place in the hub tree
// and, when it is bound, who holds it. Answers MSG_LIST_DEVICES and goes to
// every client when a device comes, goes, is bound or unbound.
#pragma once

#include "foundation/uuid.h"
#include "net/layout_devices.h"
#include "net/message.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

constexpr std::uint32_t kDeviceInfoSize = layout::DeviceInfo::kSize;

struct ManagedDevice;

// The client side of a bound device.
struct BoundClient {
    Uuid connectionUuid{};
    sockaddr_storage peerAddress{};
    std::string clientId;
    std::string clientHostName;
};

// What a device information message is built from: a copy of the record's
// fields, taken under the device list's lock.
struct DeviceInfoFields {
    std::uint32_t address = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t state = 0;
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

// The message; with a request, its tags and device address are repeated.
std::unique_ptr<Message> buildDeviceInfoMessage(const DeviceInfoFields& device, const std::optional<BoundClient>& client,
                                                const Message* request);

// Sends a device's message to every client (a hub only to clients of 5.5.8
// and later).
void broadcastDeviceInfo(const DeviceInfoFields& device, const std::optional<BoundClient>& client);

// Gathers the device's current data (and its binding's) and sends its
// message: to the requesting connection, repeating the request's tags, or,
// without one, to every client.
void announceDevice(std::uint32_t address, std::optional<std::uint16_t> connectionId, const Message* request);

void handleListDevices(std::uint16_t connectionId, const Message& request);
