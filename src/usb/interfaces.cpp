/*
 * Opens, closes and drives a device's interfaces, which live in the device record's fixed slots
 * next to an event source per slot. setConfigurationImpl holds the capture lock, sets the
 * configuration, empties the slots, then enumerateInterfaces opens each interface of the new
 * configuration into the next slot, seizes it and puts its event source on the device's reap run
 * loop. findPipe turns an endpoint address into a slot and pipe ref; clearStall and
 * abortEndpointImpl use it to reach a pipe. closeInterfaces empties the slots and keeps their
 * sources on the loop until their completions have been delivered.
 */
#include "usb/interfaces.h"

#include "foundation/log.h"
#include "foundation/status.h"
#include "usb/device_records.h"
#include "usb/host_handles.h"

#include <string>

using namespace usbhost;

// The slot's pointer is copied out under withDevice, so the caller keeps the interface alive even
// if the slot is emptied afterwards; a slot out of range or an unlisted device gives null.
std::shared_ptr<InterfaceInterface> getInterfaceSlot(std::uint32_t address, std::uint32_t slot)
{
    std::shared_ptr<InterfaceInterface> interface;
    if (slot < kInterfaceSlots)
        withDevice(address, [&](ManagedDevice& d) { interface = d.interfaces[slot]; });
    return interface;
}

IOReturn findPipe(std::uint32_t address, std::uint8_t endpoint, std::uint32_t& slot, std::uint8_t& pipeRef,
                  std::uint8_t* transferType)
{
    // The endpoint address splits into its low four bits as number and bit 7 as direction: 0x81
    // gives number 1 direction 1, 0x02 gives number 2 direction 0.
    const std::uint8_t number = endpoint & 15;
    const std::uint8_t direction = endpoint >> 7;
    // Slots are scanned from 0 and pipe refs from 1 to the interface's endpoint count, so the
    // first match in the lowest slot wins.
    for (std::uint32_t s = 0; s < kInterfaceSlots; ++s) {
        const std::shared_ptr<InterfaceInterface> interface = getInterfaceSlot(address, s);
        if (!interface)
            continue;
        std::uint8_t count = 0;
        IOReturn result = interface->getNumEndpoints(count);
        // Any failed query ends the whole search with that result rather than skipping the
        // interface.
        if (result != kIOReturnSuccess) {
            logIOReturn("findPipe", "GetNumEndpoints", result, getDevicePath(address).value_or(""));
            return result;
        }
        for (unsigned p = 1; p <= count; ++p) {
            PipeProperties properties;
            result = interface->getPipeProperties(static_cast<std::uint8_t>(p), properties);
            if (result != kIOReturnSuccess) {
                logIOReturn("findPipe", formatted("GetPipeProperties (ep 0x%02x)", endpoint).c_str(), result,
                            getDevicePath(address).value_or(""));
                return result;
            }
            if (properties.number == number && properties.direction == direction) {
                slot = s;
                pipeRef = static_cast<std::uint8_t>(p);
                if (transferType)
                    *transferType = properties.transferType;
                return kIOReturnSuccess;
            }
        }
    }
    return kIOUSBEndpointNotFound;
}

void closeInterfaces(std::uint32_t address)
{
    for (std::uint32_t slot = 0; slot < kInterfaceSlots; ++slot) {
        std::shared_ptr<InterfaceInterface> interface;
        std::shared_ptr<EventSource> source;
        // Each slot's interface and source are taken out under the device lock, and the close runs
        // outside it.
        withDevice(address, [&](ManagedDevice& d) {
            interface = std::move(d.interfaces[slot]);
            source = std::move(d.interfaceEventSources[slot]);
            d.interfaces[slot].reset();
            d.interfaceEventSources[slot].reset();
        });
        // Closing completes the interface's pending transfers; their
        // completions wait in its source, which stays on the reap loop
        // until they have been delivered.
        if (interface)
            interface->usbInterfaceClose();
        // The source is kept only while the device still has a reap loop; otherwise it is dropped
        // here.
        if (source)
            withDevice(address, [&](ManagedDevice& d) {
                if (d.reapRunLoop)
                    d.retiredEventSources.push_back(std::move(source));
            });
    }
    // Sources with nothing left to deliver leave the loop.
    std::vector<std::shared_ptr<EventSource>> done;
    std::shared_ptr<RunLoop> loop;
    // This pass covers every retired source, including ones left by earlier calls, and takes out
    // only those with no pending completions; they leave the loop outside the lock.
    withDevice(address, [&](ManagedDevice& d) {
        loop = d.reapRunLoop;
        auto& retired = d.retiredEventSources;
        for (auto it = retired.begin(); it != retired.end();) {
            if ((*it)->pendingCount() == 0) {
                done.push_back(std::move(*it));
                it = retired.erase(it);
            } else {
                ++it;
            }
        }
    });
    if (loop) {
        for (const auto& source : done)
            loop->removeSource(source);
    }
}

namespace {

// Opens one interface of the configuration into its slot and puts its event
// source on the device's reap loop; false (logged) when a step fails, with
// what was opened so far left in the slot for closeInterfaces.
bool openInterfaceIntoSlot(std::uint32_t address, std::uint32_t slot, const Service& service,
                           const std::string& devicePath)
{
    std::shared_ptr<InterfaceInterface> interface;
    PlugInStep failedStep{};
    // failedStep picks the call name in the log line.
    IOReturn result = queryPlugInInterface(service, interface, failedStep);
    if (result != kIOReturnSuccess) {
        logIOReturn("enumerateInterfaces",
                    failedStep == PlugInStep::CreatePlugIn ? "CreatePluginInterface" : "Query PlugInInterface", result,
                    devicePath);
        return false;
    }
    // The interface goes into its slot before the open, so when a later step fails,
    // closeInterfaces still finds it.
    withDevice(address, [&](ManagedDevice& d) { d.interfaces[slot] = interface; });
    result = openSeizeWithRetry(*interface, "OpenInterace busy, waiting 1sec and trying again");
    if (result != kIOReturnSuccess) {
        logIOReturn("enumerateInterfaces", "USBInterfaceOpenSeize", result, devicePath);
        return false;
    }
    std::shared_ptr<EventSource> source;
    result = interface->createInterfaceAsyncEventSource(source);
    if (result != kIOReturnSuccess) {
        logIOReturn("enumerateInterfaces", "CreateInterfaceAsyncEventSource", result, devicePath);
        return false;
    }
    std::shared_ptr<RunLoop> loop;
    // The loop is checked and the source stored in the same locked step, so a slot only holds a
    // source when there is a loop to put it on.
    withDevice(address, [&](ManagedDevice& d) {
        loop = d.reapRunLoop;
        if (loop)
            d.interfaceEventSources[slot] = source;
    });
    if (!loop) {
        logMessage(LOG_ERR, "%s: %s %s %s %s", "enumerateInterfaces", "getReapLoop is null",
                   "0x00000000 (system=0x00 sub=0x0000 code=0x0000)", "at", devicePath.c_str());
        return false;
    }
    // The source is added after it is stored in its slot, so a close started from here on finds
    // it.
    loop->addSource(source);
    return true;
}

// Opens the interfaces of the configuration just set, from slot 0 up.
std::int32_t enumerateInterfaces(std::uint32_t address)
{
    const std::shared_ptr<DeviceInterface> device = deviceInterfaceOf(address);
    // A device that is not captured is not an error here: the result is 0 after the warning.
    if (!device) {
        logMessage(LOG_WARNING, "renumerating with no device!");
        return 0;
    }
    const std::string devicePath = getDevicePath(address).value_or("");
    std::shared_ptr<ServiceIterator> iterator;
    // The iterator yields the interfaces in the host's order, and slot numbers follow that order.
    const IOReturn result = device->createInterfaceIterator(InterfaceRequest{}, iterator);
    if (result != kIOReturnSuccess) {
        logIOReturn("enumerateInterfaces", "CreateInterfaceIterator", result, devicePath);
        return kStatusError;
    }
    std::uint32_t slot = 0;
    while (Service service = iterator->next()) {
        if (slot >= kInterfaceSlots) {
            // Only 32 interfaces have a slot; the rest stay unopened.
            logMessage(LOG_WARNING, "enumerateInterfaces: more than %zu interfaces at %s, the rest stay closed",
                       kInterfaceSlots, devicePath.c_str());
            break;
        }
        // One failure closes every slot, including those opened earlier in this pass, and the
        // whole call reports an error.
        if (!openInterfaceIntoSlot(address, slot, service, devicePath)) {
            closeInterfaces(address);
            return kStatusError;
        }
        ++slot;
    }
    return 0;
}

} // namespace

std::int32_t setConfigurationImpl(std::uint32_t address, std::uint32_t value)
{
    // The capture lock is held for the whole change, so a capture or release cannot interleave
    // with closing and reopening the slots.
    CaptureGuard guard(address);
    const std::shared_ptr<DeviceInterface> device = deviceInterfaceOf(address);
    if (!device) {
        // Even with no device interface, the slots are emptied.
        closeInterfaces(address);
        return kStatusNoDevice;
    }
    // Only the low 8 bits of value are sent: 0x101 sets configuration 1.
    const std::uint8_t configuration = static_cast<std::uint8_t>(value);
    const IOReturn result = device->setConfiguration(configuration, false, true);
    if (result != kIOReturnSuccess) {
        logIOReturn("setConfigurationImpl", formatted("SetConfiguration (%d)", configuration).c_str(), result,
                    getDevicePath(address).value_or(""));
        // A refused configuration still empties the slots before its status is mapped.
        closeInterfaces(address);
        return mapIOReturn(result);
    }
    // Old interfaces are closed before enumerating, so the new ones fill the slots from 0.
    closeInterfaces(address);
    return enumerateInterfaces(address);
}

std::int32_t setInterfaceImpl(std::uint32_t address, std::uint32_t interfaceNumber, std::uint32_t alternate)
{
    const std::string devicePath = getDevicePath(address).value_or("");
    std::shared_ptr<InterfaceInterface> interface;
    // The first slot whose interface number matches is taken; a failed number query ends the
    // search with its status.
    for (std::uint32_t slot = 0; slot < kInterfaceSlots && !interface; ++slot) {
        std::shared_ptr<InterfaceInterface> candidate = getInterfaceSlot(address, slot);
        if (!candidate)
            continue;
        std::uint8_t number = 0;
        const IOReturn result = candidate->getInterfaceNumber(number);
        if (result != kIOReturnSuccess) {
            logIOReturn("setInterfaceImpl", "GetInterfaceNumber", result, devicePath);
            return mapIOReturn(result);
        }
        // The host's 8-bit number is compared with the 32-bit request, so an interfaceNumber above
        // 255 never matches.
        if (number == interfaceNumber)
            interface = std::move(candidate);
    }
    if (!interface) {
        logMessage(LOG_ERR, "Failed to find interface %u (to set alt %u)", interfaceNumber, alternate);
        return kStatusNoDevice;
    }
    std::uint8_t current = 0;
    IOReturn result = interface->getAlternateSetting(current);
    if (result != kIOReturnSuccess) {
        logIOReturn("setInterfaceImpl",
                    formatted("GetAlternateInterface(%d,%d)", interfaceNumber, alternate).c_str(), result,
                    devicePath);
        return mapIOReturn(result);
    }
    // No request is sent when the interface is already at that alternate setting.
    if (current == alternate)
        return 0;
    // alternate is cut to 8 bits for the request, though the comparison above uses its full value.
    result = interface->setAlternateInterface(static_cast<std::uint8_t>(alternate));
    if (result != kIOReturnSuccess) {
        logIOReturn("setInterfaceImpl",
                    formatted("SetAlternateInterface(%d,%d)", interfaceNumber, alternate).c_str(), result,
                    devicePath);
        return mapIOReturn(result);
    }
    return 0;
}

// bothEnds picks clearPipeStallBothEnds over clearPipeStall, and the function name in the log line
// follows that choice.
std::int32_t clearStall(std::uint32_t address, std::uint8_t endpoint, bool bothEnds)
{
    std::uint32_t slot = 0;
    std::uint8_t pipeRef = 0;
    IOReturn result = findPipe(address, endpoint, slot, pipeRef, nullptr);
    if (result != kIOReturnSuccess)
        return mapIOReturn(result);
    // The slot is read again after findPipe; if it was emptied in between, the result is a plain
    // error.
    const std::shared_ptr<InterfaceInterface> interface = getInterfaceSlot(address, slot);
    if (!interface)
        return kStatusError;
    result = bothEnds ? interface->clearPipeStallBothEnds(pipeRef) : interface->clearPipeStall(pipeRef);
    if (result != kIOReturnSuccess) {
        logIOReturn(bothEnds ? "clearHaltImpl" : "resetEpImpl",
                    formatted(bothEnds ? "ClearPipeStallBothEnds (ep 0x%02x)" : "ClearPipeStall (ep 0x%02x)",
                              endpoint)
                        .c_str(),
                    result, getDevicePath(address).value_or(""));
        return mapIOReturn(result);
    }
    return 0;
}

std::int32_t clearHaltImpl(std::uint32_t address, std::uint8_t endpoint)
{
    return clearStall(address, endpoint, true);
}

std::int32_t abortEndpointImpl(std::uint32_t address, std::uint32_t endpoint)
{
    const std::string devicePath = getDevicePath(address).value_or("");
    // A non-zero endpoint number aborts that pipe on its interface; number 0 in either direction,
    // e.g. 0x00 or 0x80, aborts the default pipe through the device interface.
    if ((endpoint & 15) != 0) {
        std::uint32_t slot = 0;
        std::uint8_t pipeRef = 0;
        // Any findPipe failure is reported as no device, whatever its cause.
        if (findPipe(address, static_cast<std::uint8_t>(endpoint & 255), slot, pipeRef, nullptr) != kIOReturnSuccess)
            return kStatusNoDevice;
        const std::shared_ptr<InterfaceInterface> interface = getInterfaceSlot(address, slot);
        if (!interface)
            return kStatusNoDevice;
        const IOReturn result = interface->abortPipe(pipeRef);
        if (result != kIOReturnSuccess) {
            logIOReturn("abortEndpointImpl", formatted("AbortPipe (ep0x%02x)", endpoint).c_str(), result, devicePath);
            return mapIOReturn(result);
        }
        return 0;
    }
    const std::shared_ptr<DeviceInterface> device = deviceInterfaceOf(address);
    if (!device)
        return kStatusNoDevice;
    const IOReturn result = device->usbDeviceAbortPipeZero();
    if (result != kIOReturnSuccess) {
        logIOReturn("abortEndpointImpl", "USBDeviceAbortPipeZero", result, devicePath);
        return mapIOReturn(result);
    }
    return 0;
}
