/*
 * Binds USB devices to client connections and releases them. executeBind checks the device and
 * connection, runs the bind hook, and decides authorization by an administrator check or an
 * authorization hook. It then captures the device, records a Binding in the shared list, marks the
 * device bound and tells clients. executeUnbind finds a device's binding: the owner releases it
 * directly, while another connection's request goes through the kick hook. unbindDevice runs the
 * unbind and deauthorization hooks, closes the device, may pass it back to the kernel, then drops
 * the binding. Device fields are copied out of withDevice callbacks before any hook runs.
 */
#include "usb/binding.h"

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "foundation/secret_text.h"
#include "foundation/status.h"
#include "usb/capture.h"
#include "usb/client_port.h"
#include "usb/device_records.h"
#include "hooks/hooks.h"
#include "usb/hook_facts.h"
#include "usb/host/io_return.h"
#include "usb/host_handles.h"
#include "usb/nicknames.h"

#include <unistd.h>

using namespace usbhost;

namespace {

// A connection's facts; listed is false once it is gone.
struct ConnectionFacts : ClientFacts {
    // Stays false when the client port no longer lists the id; the client fields are then empty.
    bool listed = false;
};

ConnectionFacts connectionFacts(std::uint16_t id)
{
    ConnectionFacts facts;
    if (std::optional<ClientFacts> found = clientPort().clientFacts(id)) {
        static_cast<ClientFacts&>(facts) = std::move(*found);
        facts.listed = true;
    }
    return facts;
}

// The device's fields go along while it still exists; if it is gone, the result is sent without
// them.
void sendBindResult(std::uint16_t connectionId, std::uint32_t address, std::int32_t result)
{
    std::optional<DeviceInfoFields> device;
    withDevice(address, [&](ManagedDevice& d) { device = deviceInfoFieldsOf(d); });
    clientPort().sendBindResult(connectionId, address, result, device);
}

// Devices that only a server with administrator rights may take.
bool needsAdministratorRights(std::uint16_t vendorId, std::uint16_t productId)
{
    // The mask keeps the product id's top seven bits: 0x1200 through 0x13ff match and 0x1400 does
    // not. The second vendor id matches any product.
    return (vendorId == 0x05ac && (productId & 0xfe00) == 0x1200) || vendorId == 0x088e;
}

// Counts the connection's bindings under the list lock; the count becomes the authorization hook's
// numBindings.
std::uint8_t bindingsHeldBy(std::uint16_t connectionId)
{
    std::uint8_t count = 0;
    bindingsList().withLock([&](auto& bindings) {
        for (const auto& b : bindings)
            count = static_cast<std::uint8_t>(count + (b->connectionId == connectionId));
    });
    return count;
}

// Hands a device back to the system: opens it with seize, re-enumerates it, then closes it. A
// failed lookup, query or open logs and stops there. A failed re-enumerate is logged and the
// device is still closed.
void passDeviceToKernelImpl(const std::string& devicePath)
{
    const Service service = serviceByDevicePath(devicePath);
    if (!service) {
        logMessage(LOG_ERR, "Failed to find device to pass to kernel at %s", devicePath.c_str());
        return;
    }
    std::shared_ptr<DeviceInterface> device;
    PlugInStep failedStep{};
    IOReturn result = queryPlugInInterface(service, device, failedStep);
    if (result != kIOReturnSuccess) {
        if (failedStep == PlugInStep::CreatePlugIn)
            logIOReturn("passDeviceToKernelImpl", "CreatePluginInterface", result, devicePath);
        else
            logMessage(LOG_ERR, "Error 0x%08x querying device interface to pass back to kernel for %s", result,
                       devicePath.c_str());
        return;
    }
    result = device->usbDeviceOpenSeize();
    if (result != kIOReturnSuccess) {
        logIOReturn("passDeviceToKernelImpl", "USBDeviceOpenSeize", result, devicePath);
        return;
    }
    result = device->usbDeviceReEnumerate(0);
    if (result != kIOReturnSuccess)
        logIOReturn("passDeviceToKernelImpl", "USBBDeviceRenumerate", result, devicePath);
    result = device->usbDeviceClose();
    if (result != kIOReturnSuccess)
        logIOReturn("passDeviceToKernelImpl", "USBDeviceClose", result, devicePath);
}

} // namespace

// Returns the first matching binding's id, or 0 when none matches; executeUnbind reads 0 as not
// bound.
std::uint16_t bindingOfDevice(std::uint32_t address)
{
    std::uint16_t id = 0;
    bindingsList().withFirst([address](const Binding& b) { return b.deviceAddress == address; },
                             [&](Binding& b) { id = b.bindingId; });
    return id;
}

void executeBind(std::uint16_t r, std::uint32_t a)
{
    DeviceInfoFields device;
    std::string devicePath;
    std::uint8_t state = 0;
    // A missing device ends the bind silently; otherwise the rest works on this snapshot of its
    // fields.
    if (!withDevice(a, [&](ManagedDevice& d) {
            device = deviceInfoFieldsOf(d);
            devicePath = d.devicePath;
            state = d.state;
        }))
        return;
    const ConnectionFacts client = connectionFacts(r);
    // These cases send no bind result: connection r no longer listed, a device already bound, a
    // hub, vendor id 0, or no path.
    if (!client.listed || state == kDeviceBound || device.isHub() || device.vendorId == 0 || devicePath.empty())
        return;

    DeviceHookFacts bindFacts = deviceHookFacts(device, devicePath, a);
    bindFacts.clientId = client.clientId;
    bindFacts.clientIp = client.clientIp;
    bindFacts.clientHostname = client.clientHostName;
    bindFacts.connectionId = r;
    // The bind hook fires before authorization, so it also runs for binds that are refused
    // afterwards.
    runHook(hook_key::onBind, bindFacts);

    // Only the administrator check, the authorization hook or a failed capture change this.
    std::int32_t result = kBindBound;
    std::string bindClientId;
    // Without an effective uid of root, the listed devices are refused and the front end's hook,
    // if any, is asked for rights. The authorization hook is then skipped.
    if (geteuid() != 0 && needsAdministratorRights(device.vendorId, device.productId)) {
        result = kBindUnauthorized;
        if (FrontEndHook hook = askSudoHook())
            hook();
    } else if (const auto command = hookCommand(hook_key::clientAuthorization)) {
        // WipedText wipes the password when it leaves scope, and the copy placed in facts is wiped
        // after the hook.
        const WipedText password(clientPort().takeDevicePassword(r, a));
        bindClientId = authorizationClientId(password.text(), client.clientId);
        ClientAuthorizationFacts facts;
        facts.vendorId = device.vendorId;
        facts.productId = device.productId;
        facts.clientId = bindClientId;
        facts.clientIp = client.clientIp;
        facts.productSerial = device.serial;
        facts.password = password.text();
        facts.devicePath = devicePath;
        facts.numBindings = bindingsHeldBy(r);
        facts.clientHostname = client.clientHostName;
        facts.address = a;
        facts.nickname = bindFacts.nickname;
        result = runClientAuthorization(*command, facts);
        wipeText(facts.password);
    }
    // A failed capture of an authorized device turns the result into kBindError.
    if (result == kBindBound && !captureDevice(a))
        result = kBindError;

    // Every refusal is reported to connection r and logged, and no binding is recorded.
    if (result != kBindBound) {
        sendBindResult(r, a, result);
        logMessage(LOG_ERR, "Error binding device %u [%04x:%04x] to connection %u, %s", a, device.vendorId,
                   device.productId, r, bindStatusText(result));
        return;
    }
    // An empty id from authorization, or no authorization hook, falls back to the connection's own
    // client id.
    if (bindClientId.empty())
        bindClientId = client.clientId;
    auto binding = std::make_unique<Binding>();
    binding->bindingId = clientPort().nextBindingId();
    binding->connectionId = r;
    binding->deviceAddress = a;
    binding->bindTime = static_cast<std::uint64_t>(monotonicSeconds());
    binding->clientId = bindClientId;
    bindingsList().push(std::move(binding));
    // Marks the record bound and empties its refusedConnections.
    withDevice(a, [](ManagedDevice& d) {
        d.state = kDeviceBound;
        d.refusedConnections.clear();
    });
    logMessage(LOG_INFO, "Device %u [%04x:%04x] BOUND to connection %u", a, device.vendorId, device.productId, r);

    BoundClient bound;
    bound.connectionUuid = client.uuid;
    bound.peerAddress = client.peerAddress;
    bound.clientId = bindClientId;
    bound.clientHostName = client.clientHostName;
    // Connection r gets its result first. The snapshot is then set to bound with no container id
    // and zero ports for the device-changed announcement.
    sendBindResult(r, a, kBindBound);
    device.state = kDeviceBound;
    device.ownContainerId = {};
    device.portCount = 0;
    clientPort().deviceChanged(device, bound);
}

void executeUnbind(std::uint16_t r, std::uint32_t a)
{
    const std::uint16_t bindingId = bindingOfDevice(a);
    if (bindingId == 0)
        return;
    std::uint16_t owner = 0;
    // owner stays 0 both when the binding is gone and when its device address no longer equals a.
    if (!bindingsList().withFirst([bindingId](const Binding& b) { return b.bindingId == bindingId; },
                                  [&](Binding& b) { owner = b.deviceAddress == a ? b.connectionId : 0; }) ||
        owner == 0)
        return;
    // The holder releasing its own device is not a kick.
    if (owner == r) {
        unbindDevice(bindingId, true, false);
        return;
    }
    const auto command = hookCommand(hook_key::onDeviceKick);
    // Without a kick hook, another connection's request always kicks the holder.
    if (!command) {
        unbindDevice(bindingId, true, true);
        return;
    }
    DeviceKickFacts facts;
    withDevice(a, [&](ManagedDevice& d) {
        facts.vendorId = d.vendorId;
        facts.productId = d.productId;
        facts.productSerial = d.serial;
        facts.devicePath = d.devicePath;
    });
    // The nickname lookup takes 16-bit ids, product before vendor.
    facts.nickname = lookupDeviceNickname(a, static_cast<std::uint16_t>(facts.productId),
                                          static_cast<std::uint16_t>(facts.vendorId), facts.productSerial);
    const ConnectionFacts kicker = connectionFacts(r);
    const ConnectionFacts holder = connectionFacts(owner);
    facts.kickerId = kicker.clientId;
    facts.kickerIp = kicker.clientIp;
    facts.clientId = holder.clientId;
    facts.clientIp = holder.clientIp;
    // Allow kicks the holder; RefuseWithNotice tells only the requester; Refuse does nothing.
    switch (runOnDeviceKick(*command, facts)) {
    case HookDecision::Allow:
        unbindDevice(bindingId, true, true);
        break;
    case HookDecision::RefuseWithNotice:
        clientPort().sendNotice(r, "INSUFFICIENT_PERMISSIONS_MSG");
        break;
    case HookDecision::Refuse:
        break;
    }
}

// A false orderly marks the unbind as a surprise in the hook facts and the log, and skips the
// final device-changed announcement. kicked picks the reason sent to the holder.
void unbindDevice(std::uint16_t bindingId, bool orderly, bool kicked)
{
    std::uint32_t a = 0;
    std::uint16_t c = 0;
    // An unknown binding id does nothing, so a second call for the same id is a no-op.
    if (!bindingsList().withFirst([bindingId](const Binding& b) { return b.bindingId == bindingId; },
                                  [&](Binding& b) {
                                      a = b.deviceAddress;
                                      c = b.connectionId;
                                  }))
        return;
    DeviceInfoFields device;
    std::string devicePath;
    withDevice(a, [&](ManagedDevice& d) {
        device = deviceInfoFieldsOf(d);
        devicePath = d.devicePath;
    });
    // The connection may already be gone; its facts are then empty, but the unbind still proceeds.
    const ConnectionFacts client = connectionFacts(c);

    DeviceHookFacts unbindFacts = deviceHookFacts(device, devicePath, a);
    unbindFacts.clientId = client.clientId;
    unbindFacts.clientIp = client.clientIp;
    unbindFacts.connectionId = c;
    unbindFacts.surpriseUnbound = !orderly;
    runHook(hook_key::onUnbind, unbindFacts);
    if (const auto command = hookCommand(hook_key::clientDeauthorization)) {
        ClientDeauthorizationFacts facts;
        facts.vendorId = device.vendorId;
        facts.productId = device.productId;
        facts.clientId = client.clientId;
        facts.clientIp = client.clientIp;
        facts.productSerial = device.serial;
        facts.devicePath = devicePath;
        facts.nickname = unbindFacts.nickname;
        runClientDeauthorization(*command, facts);
    }

    closeOSXDevice(a);
    // The pass back happens when AutoAttachToKernel is "1" (the default) and the pass-to-kernel
    // hook is either absent or lets it continue. Any other hook result keeps the device from the
    // kernel.
    if (propertyStore().getProperty("AutoAttachToKernel", "1", true) == "1") {
        const HookResult veto = runHook(hook_key::onPassToKernel, deviceHookFacts(device, devicePath, a));
        if (veto == HookResult::NotConfigured || veto == HookResult::RanAndContinue)
            passDeviceToKernelImpl(devicePath);
    }

    // The record returns to available and the binding is removed only after the hooks and the
    // kernel hand-back.
    withDevice(a, [](ManagedDevice& d) { d.state = kDeviceAvailable; });
    bindingsList().removeIf([bindingId](const Binding* b) { return b->bindingId == bindingId; });
    logMessage(LOG_INFO, "Device %u [%04x:%04x] %sUNBOUND from connection %d", a, device.vendorId, device.productId,
               orderly ? "" : "SURPRISE ", c);

    // The holder c gets the unbound notice even on a surprise unbind.
    clientPort().sendDeviceUnbound(c, a, kicked ? UnboundReason::Kicked : UnboundReason::Released);

    if (orderly) {
        device.state = kDeviceAvailable;
        device.portCount = 0;
        clientPort().deviceChanged(device, std::nullopt);
    }
}

// Ids are gathered under the list lock, then unbound one by one outside it, as orderly and not
// kicked. Two bindings on the connection return two addresses.
std::vector<std::uint32_t> unbindConnectionDevices(std::uint16_t connectionId)
{
    std::vector<std::uint16_t> ids;
    std::vector<std::uint32_t> addresses;
    bindingsList().withLock([&](auto& bindings) {
        for (const auto& b : bindings) {
            if (b->connectionId == connectionId) {
                ids.push_back(b->bindingId);
                addresses.push_back(b->deviceAddress);
            }
        }
    });
    for (std::uint16_t id : ids)
        unbindDevice(id, true, false);
    return addresses;
}
