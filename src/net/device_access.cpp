/*
 * Turns each device access request into its effect: an ignore goes to the DeviceManager as a
 * command, an unignore runs at once or after the OnDeviceUnignore hook decides, and the three
 * queries answer from the ignore list, the bindings list or the device's last operation time. An
 * ignore request is vetted first, and its command carries a check of whether the requesting
 * connection is still open. A request that does not decode is dropped without a reply.
 */
#include "net/device_access.h"

#include "foundation/clock.h"
#include "foundation/log.h"
#include "hooks/hooks.h"
#include "net/admin_requests.h"
#include "net/connection.h"
#include "net/hello.h"
#include "net/layout_admin.h"
#include "usb/client_port.h"
#include "usb/device_filters.h"
#include "usb/device_manager.h"
#include "usb/device_records.h"

#include <ctime>

void handleIgnoreDevice(std::uint16_t connectionId, const Message& message)
{
    const auto request = layout::IgnoreDevice::decode(message.payload());
    // An undecodable request gets no reply and no log entry.
    if (!request)
        return;
    // The serial becomes one entry's third field in IgnoredDevices.
    if (request->serial && !layout::fitsSetting(*request->serial, ",/")) {
        logMessage(LOG_WARNING, "Refused ignoring a device by a serial holding a line break, \",\" or \"/\"");
        return;
    }
    auto command = std::make_shared<DeviceManagerCommand>();
    command->kind = kCommandIgnoreDevice;
    command->connectionId = connectionId;
    command->vendorId = request->vendorId;
    command->productId = request->productId;
    command->serial = request->serial;
    // The check is true only while the connection still exists and is not closing; a connection
    // already gone leaves `open` false.
    postDeviceManagerCommand(command, [connectionId] {
        bool open = false;
        withConnection(connectionId, [&](Connection& c) { open = !c.closing; });
        return open;
    });
}

void handleUnignoreDevice(std::uint16_t connectionId, const Message& message)
{
    const std::string text = layout::TextRequest::decode(message.payload()).text;
    // Without a configured hook command the device is unignored straight away.
    const auto command = hookCommand(hook_key::onDeviceUnignore);
    if (!command) {
        unignoreDevice(text);
        return;
    }
    const ClientFacts client = requesterFacts(connectionId);
    // The hook gets the requester's id, address and host name with the request's text; a plain
    // Refuse sends nothing back.
    switch (runOnDeviceUnignore(*command, {client.clientId, client.clientIp, client.clientHostName, text})) {
    case HookDecision::Allow: unignoreDevice(text); break;
    case HookDecision::RefuseWithNotice: sendNotice(connectionId, kInsufficientPermissions); break;
    case HookDecision::Refuse: break;
    }
}

void handleGetIgnoredDevices(std::uint16_t connectionId, const Message&)
{
    sendMessage(connectionId, layout::TextReply{ignoredDevicesValue()}.encode(MSG_GET_IGNORED_DEVICES_REPLY));
}

void handleGetBoundTime(std::uint16_t connectionId, const Message& message)
{
    const std::uint32_t address = message.deviceAddress();
    std::optional<std::uint64_t> bindTime;
    bindingsList().withFirst([address](const Binding& b) { return b.deviceAddress == address; },
                             [&](Binding& binding) { bindTime = binding.bindTime; });
    // A device with no binding, or one whose bind time is all ones, gets no reply at all.
    if (!bindTime || *bindTime == ~std::uint64_t{0})
        return;
    // Elapsed seconds are now minus the bind time: bound at 100, asked at 160, the reply carries
    // 60.
    const auto now = static_cast<std::uint64_t>(monotonicSeconds());
    sendMessage(connectionId, layout::BoundTimeReply{now - *bindTime}.encode(message));
}

void handleGetIdleTime(std::uint16_t connectionId, const Message& message)
{
    timespec last{};
    // A device not found leaves `last` zeroed, which is then answered as kNoOperation.
    withDevice(message.deviceAddress(), [&](ManagedDevice& device) { last = device.lastOperation; });
    std::uint32_t seconds = layout::IdleTimeReply::kNoOperation;
    if (last.tv_sec != 0 || last.tv_nsec != 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared; the nanoseconds are ignored.
        seconds = static_cast<std::uint32_t>(now.tv_sec - last.tv_sec);
    }
    sendMessage(connectionId, layout::IdleTimeReply{seconds}.encode(message));
}
