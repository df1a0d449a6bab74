// Payload layouts of the device messages: MSG_DEVICE_INFO, bind and unbind
// requests, MSG_BIND_RESULT, MSG_DEVICE_UNBOUND and the device password.
#pragma once

#include "foundation/uuid.h"
#include "net/layout.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace layout {

// MSG_DEVICE_INFO: one device, its strings, state, a summary of its
// descriptors, its place in the hub tree and, when bound, who holds it.
struct DeviceInfo {
    static constexpr std::uint32_t kSize = 539;
    static constexpr std::size_t kVendorId = 0;
    static constexpr std::size_t kProductId = 2;
    static constexpr TextField kVendorName{4, 64};
    static constexpr TextField kProductName{68, 64};
    static constexpr std::size_t kAddress = 132;
    static constexpr std::size_t kState = 136;
    static constexpr std::size_t kClientUuid = 137;
    static constexpr std::size_t kClientIPv4 = 153;
    static constexpr TextField kNickname{157, 64};
    static constexpr std::size_t kConfigurationCount = 221;
    static constexpr std::size_t kInterfaceCount = 222;
    static constexpr std::size_t kInterfaceClass = 223;  // then subclass and protocol
    static constexpr TextField kClientId{226, 64};
    static constexpr std::size_t kClientIPv6 = 290;
    static constexpr TextField kSerial{306, 128};
    static constexpr TextField kClientHostName{434, 64};
    static constexpr std::size_t kHideClientInfo = 498;
    static constexpr std::size_t kPort = 499;
    static constexpr std::size_t kParentHubAddress = 500;
    static constexpr std::size_t kParentContainerId = 504;
    static constexpr std::size_t kParentContainerTrailing = 520;
    static constexpr std::size_t kOwnContainerId = 521;
    static constexpr std::size_t kOwnContainerTrailing = 537;
    static constexpr std::size_t kPortCount = 538;

    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string vendorName;
    std::string productName;
    std::uint32_t address = 0;
    std::uint8_t state = 0;
    Uuid clientUuid{};
    std::array<std::uint8_t, 4> clientIPv4{};
    std::string nickname;
    std::uint8_t configurationCount = 0;
    std::uint8_t interfaceCount = 0;
    std::array<std::uint8_t, 3> interfaceClass{};  // class, subclass, protocol
    std::string clientId;
    std::array<std::uint8_t, 16> clientIPv6{};
    std::string serial;
    std::string clientHostName;
    std::uint8_t hideClientInfo = 0;
    std::uint8_t port = 0;
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentContainerId{};
    std::uint8_t parentContainerTrailing = 0;
    std::array<std::uint8_t, 16> ownContainerId{};
    std::uint8_t ownContainerTrailing = 0;
    std::uint8_t portCount = 0;

    std::unique_ptr<Message> encode() const;
    // Invalid: not the 539 bytes of a device's information.
    static std::optional<DeviceInfo> decode(Bytes payload);
};

// MSG_BIND_DEVICE and MSG_UNBIND_DEVICE carry only the device address in
// their header.
std::unique_ptr<Message> encodeBindDevice(std::uint32_t deviceAddress);
std::unique_ptr<Message> encodeUnbindDevice(std::uint32_t deviceAddress);

// MSG_BIND_RESULT: the outcome of a bind with the device's descriptors,
// names and the server's serial number.
struct BindResult {
    static constexpr std::uint32_t kSize = 65878;
    static constexpr std::size_t kResult = 0;
    static constexpr std::size_t kSpeed = 4;
    static constexpr std::size_t kDescriptors = 5;
    static constexpr std::size_t kDescriptorsSize = 65553;
    static constexpr TextField kProductName{65558, 122};
    static constexpr TextField kDeviceSerial{65686, 128};
    static constexpr TextField kServerSerial{65814, 64};
    // The speed sent for a device no longer listed.
    static constexpr std::uint8_t kSpeedUnknown = 2;

    std::int32_t result = 0;
    std::uint8_t speed = kSpeedUnknown;
    std::vector<std::uint8_t> descriptors;  // cut to kDescriptorsSize; decoded: the whole area
    std::string productName;
    std::string deviceSerial;
    std::string serverSerial;

    std::unique_ptr<Message> encode(std::uint32_t deviceAddress) const;
    // Invalid: shorter than a bind result.
    static std::optional<BindResult> decode(Bytes payload);
};

// MSG_DEVICE_UNBOUND: why the connection lost the device.
struct DeviceUnbound {
    static constexpr std::uint32_t kSize = 4;
    static constexpr std::size_t kReason = 0;
    static constexpr std::uint32_t kReleased = 1;  // the owner's unbind, the device's removal, the server's stop
    static constexpr std::uint32_t kKicked = 2;    // another client's unbind

    std::uint32_t reason = kReleased;

    std::unique_ptr<Message> encode(std::uint32_t deviceAddress) const;
    // Invalid: not one reason word.
    static std::optional<DeviceUnbound> decode(Bytes payload);
};

// MSG_SET_DEVICE_PASSWORD: the password's text, answered by an empty
// MSG_SET_DEVICE_PASSWORD_REPLY for the device.
struct DevicePassword {
    static constexpr TextField kPassword{0, 128};

    std::string password;

    // The password as a client sends it: its bytes without a NUL.
    std::unique_ptr<Message> encode(std::uint32_t deviceAddress) const;
    // Invalid: longer than the field's 127 characters.
    static std::optional<DevicePassword> decode(Bytes payload);
    static std::unique_ptr<Message> reply(std::uint32_t deviceAddress);
};

} // namespace layout
