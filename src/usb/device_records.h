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
#include <mutex>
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

struct Urb;

// The kinds of DeviceRequest.
enum DeviceRequestKind : std::uint32_t {
    kRequestClearHalt = 0,
    kRequestAbortEndpoint = 1,
    kRequestResetEndpoint = 2,
    kRequestResetDevice = 3,
    kRequestResetConfigure = 4,
    kRequestBulkInterrupt = 5,
    kRequestDataOp6 = 6,
    kRequestDataOp7 = 7,
    kRequestAbortResetEndpoint = 8,
    kRequestIsochronous = 9,
    kRequestControl = 10,
    // The server's own: answered (with 0) once every request queued before
    // it has run; touches no device.
    kRequestBarrier = 11,
};

// Answers a device operation (kinds 0 to 4 and 8), on the op thread; the
// data operations (6 and 7) are answered through it too.
struct StatusCompletion {
    virtual ~StatusCompletion() = default;
    virtual void complete(std::int32_t status) = 0;
};

// Answers a transfer (kinds 5, 9 and 10), on the completion thread. value
// is always 0.
struct TransferCompletion {
    virtual ~TransferCompletion() = default;
    virtual void complete(std::int32_t status, std::uint32_t actualLength, std::uint32_t value,
                          std::uint64_t startFrame, std::uint16_t connectionId) = 0;
    // What the device layer and the host hold for the transfer from now on,
    // for the requester to charge to its client instead of what its request
    // held while it waited (deviceRequestCost, device_ops.h). Told on the op
    // thread just before the transfer is submitted, while nothing else can
    // reach the completion.
    virtual void holding(std::size_t bytes) = 0;
};

// One request for a device's operation thread. Every request is answered
// exactly once: by the op thread (directly or through its transfer), or by
// discardDeviceRequest when its device is not there to run it.
struct DeviceRequest {
    std::uint32_t deviceAddress = 0;
    std::uint32_t endpoint = 0;  // low byte: the USB endpoint address, bit 7 set = IN
    std::uint32_t kind = 0;
    std::unique_ptr<StatusCompletion> statusCompletion;      // kinds 0 to 4, 6, 7, 8
    std::unique_ptr<TransferCompletion> transferCompletion;  // kinds 5, 9, 10
    std::uint16_t connectionId = 0;
    // Reset-configure.
    std::int8_t configurationValue = 0;
    std::int8_t interfaceCount = 0;
    std::array<std::int8_t, 16> alternateSettings{};
    // Data operations: the data, dropped unused.
    std::vector<std::uint8_t> dataBlob;
    // Transfers. OUT data is handed over to the transfer; IN data is written
    // to inDestination, which stays valid until the transfer completion ran.
    std::uint32_t transferLength = 0;
    std::optional<std::vector<std::uint8_t>> outData;
    std::uint8_t* inDestination = nullptr;
    // Isochronous: packet requests are the client's 12-byte descriptors
    // (only the length read); packet results the reply's.
    std::uint16_t packetCount = 0;
    std::uint32_t totalLength = 0;
    const std::uint8_t* packetRequests = nullptr;
    std::uint8_t* packetResults = nullptr;
    // Control: the SETUP fields.
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

// A transfer submitted to the device and not yet completed. The entry owns
// its Urb while the transfer is out.
struct InFlightEntry {
    std::unique_ptr<Urb> urb;
    std::uint8_t flag = 0;  // 1 once the entry is in the list
    std::uint8_t endpoint = 0;
    InFlightEntry();
    InFlightEntry(std::unique_ptr<Urb> urb, std::uint8_t endpoint);
    ~InFlightEntry();
};

constexpr std::size_t kInterfaceSlots = 32;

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
    // Connections whose requests for the device were refused while another
    // connection held it, each logged once per binding.
    std::vector<std::uint16_t> refusedConnections;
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

    // The opened interfaces of the current configuration, from slot 0 up,
    // and their event sources on the reap run loop.
    std::array<std::shared_ptr<usbhost::InterfaceInterface>, kInterfaceSlots> interfaces;
    std::array<std::shared_ptr<usbhost::EventSource>, kInterfaceSlots> interfaceEventSources;
    // Sources of closed interfaces, left on the reap run loop until the
    // completions of their last transfers have been delivered.
    std::vector<std::shared_ptr<usbhost::EventSource>> retiredEventSources;
    // The bus frame at which the next isochronous transfer of each endpoint
    // may start: entry 16 * direction (1 = IN) + endpoint number.
    std::array<std::uint64_t, 32> nextIsoFrame{};
    // Held (outside the device list's lock) by whatever opens interfaces or
    // starts transfers, and by the capture and release of the device, so a
    // release never overlaps the op thread's use of what it closes.
    std::shared_ptr<std::mutex> captureLock = std::make_shared<std::mutex>();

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

// The device's path, when it is listed.
std::optional<std::string> getDevicePath(std::uint32_t address);

// "Low", "Full", "High", and "Super" for 3 and above.
const char* speedName(std::uint8_t speed);
