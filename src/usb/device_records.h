// The device layer's records: one ManagedDevice for every USB device the
// server manages (the device list) and one Binding for every device a client
// has bound (the bindings list). A device is known everywhere by its device
// address, its USB location id.
//
// Lock order: the bindings list before the connection list; the device list
// before a device's op queue or in-flight list. Records are read under the
// device list's lock, by address, and what is needed is copied out.
#pragma once

#include "foundation/work_queue.h"
#include "usb/host/usb_host.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The 18-byte device descriptor and room for 65535 bytes of configuration
// descriptors behind it.
constexpr std::size_t kDescriptorBlockSize = 65553;
constexpr std::uint8_t kHubClass = 9;

enum DeviceState : std::uint8_t {
    kDeviceRemoving = 0,
    kDeviceAvailable = 1,
    kDeviceBound = 3,
};

// A 16-byte Container ID and the byte carried after it (always 0).
struct ContainerId {
    std::array<std::uint8_t, 16> id{};
    std::uint8_t trailing = 0;
};

// One request for a device's operation thread; the request kinds come with
// the transfer code. Every request is answered exactly once: by perform, or,
// when its device goes before its turn, by abandon.
struct DeviceRequest {
    virtual ~DeviceRequest() = default;
    virtual void perform(std::uint32_t deviceAddress) = 0;
    virtual void abandon(std::int32_t status) = 0;
};

// A transfer submitted to the device and not yet completed.
struct InFlightEntry {
    virtual ~InFlightEntry() = default;
};

struct ManagedDevice {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string vendorName;   // at most 63 characters
    std::string productName;  // at most 63 characters; $PRODUCT$ in hooks
    std::vector<std::uint8_t> descriptors = std::vector<std::uint8_t>(kDescriptorBlockSize);
    std::string serial;       // at most 127 characters, empty when none
    std::uint8_t state = kDeviceAvailable;
    std::uint8_t speed = 0;   // 0 low, 1 full, 2 high, 3 super
    std::uint8_t port = 0;    // port on the parent hub, 0 when unknown
    std::uint32_t parentHubAddress = 0;
    ContainerId parentContainerId;
    ContainerId ownContainerId;
    std::uint8_t portCount = 0;
    std::uint32_t address = 0;
    timespec lastOperation{};  // monotonic; zero until the first request ends
    std::unique_ptr<WorkQueue<DeviceRequest>> opQueue = std::make_unique<WorkQueue<DeviceRequest>>();
    std::thread opThread;
    std::unique_ptr<WorkQueue<InFlightEntry>> inFlight = std::make_unique<WorkQueue<InFlightEntry>>();
    std::string devicePath;  // the registry entry id in decimal; $DEVPATH$
    std::uint16_t usbAddress = 0;

    // While captured: the open device, its event source on the reap
    // thread's run loop, and that thread.
    std::shared_ptr<usbhost::DeviceInterface> deviceInterface;
    std::shared_ptr<usbhost::EventSource> deviceEventSource;
    std::shared_ptr<usbhost::RunLoop> reapRunLoop;
    std::thread reapThread;
    bool reapStop = false;

    bool isHub() const { return descriptors[4] == kHubClass; }
};

struct Binding {
    std::uint16_t bindingId = 0;
    std::uint16_t connectionId = 0;
    std::uint32_t deviceAddress = 0;
    std::uint64_t bindTime = 0;  // monotonic seconds
    std::string clientId;
};

WorkQueue<ManagedDevice>& deviceList();
WorkQueue<Binding>& bindingsList();

// Runs fn(ManagedDevice&) under the device list's lock when the device is
// listed; returns whether it was.
template <typename Fn>
bool withDevice(std::uint32_t address, Fn&& fn)
{
    return deviceList().withFirst([address](const ManagedDevice& d) { return d.address == address; },
                                  std::forward<Fn>(fn));
}

struct DeviceRecordFields {
    std::uint32_t address = 0;
    std::string devicePath;
    std::string vendorName;
    std::string productName;
    std::uint8_t speed = 0;
    std::vector<std::uint8_t> descriptors;  // at most kDescriptorBlockSize bytes
    std::string serial;
    std::uint8_t port = 0;
    std::uint32_t parentHubAddress = 0;
    std::optional<std::array<std::uint8_t, 16>> parentContainerId;
    std::optional<std::array<std::uint8_t, 16>> ownContainerId;
    std::uint8_t portCount = 0;
};

// A new record in state available, with its ids taken from the descriptor
// block and its texts cut to their fields.
std::unique_ptr<ManagedDevice> createDeviceRecord(const DeviceRecordFields& fields);

// Puts a new record into service: logs it, lists it, starts its operation
// thread and announces it to the clients.
void addDevice(std::unique_ptr<ManagedDevice> device);

// The device's path, when it is listed.
std::optional<std::string> getDevicePath(std::uint32_t address);

// "Low", "Full", "High", and "Super" for 3 and above.
const char* speedName(std::uint8_t speed);
