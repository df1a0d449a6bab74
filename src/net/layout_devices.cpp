/*
 * These records encode and decode the device messages at the fixed offsets declared in the header.
 * DeviceInfo and DeviceUnbound need exact sizes. BindResult accepts any payload at least as long
 * as its layout. Bind, unbind and password replies carry only the device address in the header
 * with an empty payload. Text fields go through putText and readText, so each is clipped and
 * NUL-terminated within its width.
 */
#include "net/layout_devices.h"

#include "foundation/byte_order.h"

#include <algorithm>

namespace layout {

std::unique_ptr<Message> DeviceInfo::encode() const
{
    auto message = Message::create(MSG_DEVICE_INFO, kSize);
    const MutableBytes p = message->payload();
    storeLE(p.data() + kVendorId, vendorId);
    storeLE(p.data() + kProductId, productId);
    putText(p, kVendorName, vendorName);
    putText(p, kProductName, productName);
    storeLE(p.data() + kAddress, address);
    p[kState] = state;
    // Fixed arrays are copied whole; the 539-byte payload holds every offset, so no bounds check
    // is needed.
    putBytes(p, kClientUuid, clientUuid);
    putBytes(p, kClientIPv4, clientIPv4);
    putText(p, kNickname, nickname);
    p[kConfigurationCount] = configurationCount;
    p[kInterfaceCount] = interfaceCount;
    putBytes(p, kInterfaceClass, interfaceClass);
    putText(p, kClientId, clientId);
    putBytes(p, kClientIPv6, clientIPv6);
    putText(p, kSerial, serial);
    putText(p, kClientHostName, clientHostName);
    p[kHideClientInfo] = hideClientInfo;
    p[kPort] = port;
    storeLE(p.data() + kParentHubAddress, parentHubAddress);
    putBytes(p, kParentContainerId, parentContainerId);
    p[kParentContainerTrailing] = parentContainerTrailing;
    putBytes(p, kOwnContainerId, ownContainerId);
    p[kOwnContainerTrailing] = ownContainerTrailing;
    p[kPortCount] = portCount;
    return message;
}

std::optional<DeviceInfo> DeviceInfo::decode(Bytes p)
{
    // Only exactly 539 bytes decode, which guarantees every fixed offset read below lies inside
    // the payload.
    if (p.size() != kSize)
        return std::nullopt;
    DeviceInfo info;
    info.vendorId = loadLE<std::uint16_t>(p.data() + kVendorId);
    info.productId = loadLE<std::uint16_t>(p.data() + kProductId);
    info.vendorName = readText(p, kVendorName);
    info.productName = readText(p, kProductName);
    info.address = loadLE<std::uint32_t>(p.data() + kAddress);
    info.state = p[kState];
    info.clientUuid = bytesAt<16>(p, kClientUuid);
    info.clientIPv4 = bytesAt<4>(p, kClientIPv4);
    info.nickname = readText(p, kNickname);
    info.configurationCount = p[kConfigurationCount];
    info.interfaceCount = p[kInterfaceCount];
    info.interfaceClass = bytesAt<3>(p, kInterfaceClass);
    info.clientId = readText(p, kClientId);
    info.clientIPv6 = bytesAt<16>(p, kClientIPv6);
    info.serial = readText(p, kSerial);
    info.clientHostName = readText(p, kClientHostName);
    info.hideClientInfo = p[kHideClientInfo];
    info.port = p[kPort];
    info.parentHubAddress = loadLE<std::uint32_t>(p.data() + kParentHubAddress);
    info.parentContainerId = bytesAt<16>(p, kParentContainerId);
    info.parentContainerTrailing = p[kParentContainerTrailing];
    info.ownContainerId = bytesAt<16>(p, kOwnContainerId);
    info.ownContainerTrailing = p[kOwnContainerTrailing];
    info.portCount = p[kPortCount];
    return info;
}

std::unique_ptr<Message> encodeBindDevice(std::uint32_t deviceAddress)
{
    return addressed(MSG_BIND_DEVICE, deviceAddress, 0);
}

std::unique_ptr<Message> encodeUnbindDevice(std::uint32_t deviceAddress)
{
    return addressed(MSG_UNBIND_DEVICE, deviceAddress, 0);
}

std::unique_ptr<Message> BindResult::encode(std::uint32_t deviceAddress) const
{
    auto message = addressed(MSG_BIND_RESULT, deviceAddress, kSize);
    const MutableBytes p = message->payload();
    storeStatus(p, kResult, result);
    p[kSpeed] = speed;
    // Longer descriptors are cut to 65553 bytes; shorter ones leave the rest of the area zero.
    std::copy_n(descriptors.begin(), std::min(descriptors.size(), kDescriptorsSize), p.begin() + kDescriptors);
    putText(p, kProductName, productName);
    putText(p, kDeviceSerial, deviceSerial);
    putText(p, kServerSerial, serverSerial);
    return message;
}

std::optional<BindResult> BindResult::decode(Bytes p)
{
    // A longer payload is accepted and its extra bytes are ignored.
    if (p.size() < kSize)
        return std::nullopt;
    BindResult bind;
    bind.result = loadStatus(p, kResult);
    bind.speed = p[kSpeed];
    // The whole area is copied, zero padding included, so decoded descriptors are always 65553
    // bytes long.
    bind.descriptors.assign(p.begin() + kDescriptors, p.begin() + kDescriptors + kDescriptorsSize);
    bind.productName = readText(p, kProductName);
    bind.deviceSerial = readText(p, kDeviceSerial);
    bind.serverSerial = readText(p, kServerSerial);
    return bind;
}

std::unique_ptr<Message> DeviceUnbound::encode(std::uint32_t deviceAddress) const
{
    auto message = addressed(MSG_DEVICE_UNBOUND, deviceAddress, kSize);
    storeLE(message->payload().data() + kReason, reason);
    return message;
}

std::optional<DeviceUnbound> DeviceUnbound::decode(Bytes payload)
{
    if (payload.size() != kSize)
        return std::nullopt;
    return DeviceUnbound{loadLE<std::uint32_t>(payload.data() + kReason)};
}

std::unique_ptr<Message> DevicePassword::encode(std::uint32_t deviceAddress) const
{
    // The payload is exactly the password's bytes, without a NUL.
    auto message = addressed(MSG_SET_DEVICE_PASSWORD, deviceAddress, static_cast<std::uint32_t>(password.size()));
    std::copy(password.begin(), password.end(), message->payload().begin());
    return message;
}

std::optional<DevicePassword> DevicePassword::decode(Bytes payload)
{
    // Up to 127 bytes are accepted, so a 128-byte payload is refused. The text ends at the first
    // NUL, if any.
    if (payload.size() > kPassword.size - 1)
        return std::nullopt;
    return DevicePassword{readText(payload, kPassword)};
}

std::unique_ptr<Message> DevicePassword::reply(std::uint32_t deviceAddress)
{
    // The reply carries no payload; the device address in its header identifies it.
    return addressed(MSG_SET_DEVICE_PASSWORD_REPLY, deviceAddress, 0);
}

} // namespace layout
