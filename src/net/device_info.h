// MSG_DEVICE_INFO: one 539-byte message per device, with its ids, strings,
// state, nickname, a summary of its descriptors, its place in the hub tree
// and, when it is bound, who holds it. Answers MSG_LIST_DEVICES and goes to
// every client when a device comes, goes, is bound or unbound.
#pragma once

#include "net/layout_devices.h"
#include "net/message.h"
#include "usb/client_port.h"

#include <cstdint>
#include <memory>
#include <optional>

constexpr std::uint32_t kDeviceInfoSize = layout::DeviceInfo::kSize;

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
