// The USB host layer: the narrow interface through which the device layer
// finds USB devices, follows their arrival and removal, takes them over and
// moves data. It has the granularity of the platform calls the device layer
// was designed around, so every step the device layer takes (and every
// failure it logs) is one call here. The simulated bus (usb/sim/) is its one
// implementation; the server picks it at start-up.
//
// Three facts are given for every call below:
// - Blocks: "no" means the call returns without waiting for a device or a
//   thread (it may take this layer's short internal locks); "yes" says what
//   it waits for.
// - Delivers: for calls that report later, on which thread. Every later
//   report (a transfer's completion, a device notification) runs on the
//   thread that serves the RunLoop its EventSource is on (run_loop.h), never
//   inside the call that caused it, and exactly once.
// - Results: the IOReturn values (io_return.h) the call gives, and what each
//   means. Any call on a device may also give whatever a test or an operator
//   armed with the bus's "fail" command for that call's name (the names are
//   those of the methods, e.g. "usbDeviceOpenSeize").
//
// Objects: a Service is a registry entry (a device, one of its interfaces,
// or something below them) and stays readable after its device has gone.
// Plug-ins, device and interface interfaces and notification ports are owned
// through smart pointers; releasing one is dropping the last reference, which
// cannot fail (the platform's release calls return a result; here there is
// none to log). An open device or interface that is released is closed first.
//
// Threads: every object may be used from any thread. Callbacks given to this
// layer run without any of its locks held and may call back into it.
//
// System tools the device layer runs (diskutil, ps, launchctl) are not part
// of this layer: they go through runCommand() (foundation/command_runner.h),
// which takes an argument list and finds the tool on PATH.
#pragma once

#include "usb/host/io_return.h"
#include "usb/host/run_loop.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace usbhost {

// ---- Registry -------------------------------------------------------------

// Registry class names.
inline constexpr char kIOUSBDeviceClassName[] = "IOUSBDevice";
inline constexpr char kIOUSBInterfaceClassName[] = "IOUSBInterface";

// Property keys the device layer reads, spelled as the registry spells them.
inline constexpr char kUSBSessionID[] = "sessionID";             // number (64-bit), new at every plug-in
inline constexpr char kUSBDevicePropertyLocationID[] = "locationID";  // number (32-bit)
inline constexpr char kUSBProductString[] = "USB Product Name";  // string, when the device has one
inline constexpr char kUSBVendorString[] = "USB Vendor Name";    // string, when the device has one
inline constexpr char kUSBSerialNumberString[] = "USB Serial Number";  // string, when the device has one
inline constexpr char kUSBProductID[] = "idProduct";
inline constexpr char kUSBVendorID[] = "idVendor";
inline constexpr char kUSBDeviceReleaseNumber[] = "bcdDevice";
inline constexpr char kUSBDevicePropertySpeed[] = "Device Speed";  // 0 low, 1 full, 2 high, 3 super
inline constexpr char kUSBDevicePropertyAddress[] = "USB Address";
inline constexpr char kUSBBCDUSB[] = "bcdUSB";
inline constexpr char kUSBDeviceClass[] = "bDeviceClass";
inline constexpr char kUSBDeviceSubClass[] = "bDeviceSubClass";
inline constexpr char kUSBDeviceProtocol[] = "bDeviceProtocol";
inline constexpr char kUSBDeviceMaxPacketSize[] = "bMaxPacketSize0";
inline constexpr char kUSBNumConfigurations[] = "bNumConfigurations";
inline constexpr char kUSBDevicePortNumber[] = "PortNum";  // number: the port on the parent hub
inline constexpr char kUSBInterfaceNumber[] = "bInterfaceNumber";
inline constexpr char kUSBAlternateSetting[] = "bAlternateSetting";
inline constexpr char kUSBInterfaceClass[] = "bInterfaceClass";
inline constexpr char kUSBInterfaceSubClass[] = "bInterfaceSubClass";
inline constexpr char kUSBInterfaceProtocol[] = "bInterfaceProtocol";
inline constexpr char kUSBNumEndpoints[] = "bNumEndpoints";
inline constexpr char kIOBSDNameKey[] = "BSD Name";  // string, on a storage entry below the device
inline constexpr char kUSBPortData[] = "port";      // data, on a port entry above a device (none here)

// The two planes that parents are walked in. The simulated bus links every
// entry to the same parent in both.
enum class Plane {
    Service,  // "IOService"
    Usb,      // "IOUSB"
};

using PropertyValue = std::variant<std::int64_t, std::string, std::vector<std::uint8_t>>;

// Typed views of a property that may be missing or of another type.
std::optional<std::int64_t> numberValue(const std::optional<PropertyValue>& value);
std::optional<std::string> stringValue(const std::optional<PropertyValue>& value);
std::optional<std::vector<std::uint8_t>> dataValue(const std::optional<PropertyValue>& value);

class RegistryEntry {
public:
    virtual ~RegistryEntry() = default;

    // The entry's id: unique for the life of the host, never reused, and the
    // key for UsbHost::getMatchingServiceByEntryID. A device keeps its entry
    // (and id) across a capture re-enumeration and gets a new one when it
    // comes back after leaving the bus. Blocks: no.
    // Results: kIOReturnSuccess.
    virtual IOReturn getRegistryEntryID(std::uint64_t& entryID) const = 0;

    // The registry class, e.g. kIOUSBDeviceClassName.
    virtual std::string className() const = 0;

    // The entry's own property. Blocks: no. Empty when absent.
    virtual std::optional<PropertyValue> createProperty(std::string_view key) const = 0;

    // The entry's property, or with recursive set, the first one found in
    // the entry and then its descendants, depth first in the order they were
    // attached. Blocks: no. Empty when absent.
    virtual std::optional<PropertyValue> searchProperty(std::string_view key, Plane plane, bool recursive) const = 0;

    // The entry's parent in the plane; null at the top. Blocks: no.
    virtual std::shared_ptr<RegistryEntry> parentEntry(Plane plane) const = 0;

    // False once the entry has left the registry (its device went away or
    // left the bus). Its properties stay readable. Blocks: no.
    virtual bool isAttached() const = 0;
};

using Service = std::shared_ptr<RegistryEntry>;

// Services handed out one at a time; empty at the end. Thread-safe.
class ServiceIterator {
public:
    // The next service, or null when there is none (for now: a matching
    // notification's iterator fills up again when devices arrive).
    // Blocks: no.
    Service next();

    // Used by host implementations.
    void append(Service service);
    bool empty();

private:
    std::mutex mutex_;              // guards services_
    std::deque<Service> services_;  // guarded by mutex_
};

// ---- Notifications ---------------------------------------------------------

// The message an interest notification carries when its service has left the
// registry. The only message the simulated bus sends.
inline constexpr std::uint32_t kIOMessageServiceIsTerminated = 0xe0000010;

// A registered interest notification. Dropping it ends the registration: no
// further message is delivered (one already being delivered finishes).
class InterestNotification {
public:
    virtual ~InterestNotification() = default;
};

class NotificationPort {
public:
    using MatchCallback = std::function<void(ServiceIterator& iterator)>;
    using InterestCallback = std::function<void(const Service& service, std::uint32_t messageType)>;

    // Dropping the port ends every registration made through it; nothing is
    // delivered through it any more.
    virtual ~NotificationPort() = default;

    // The source the port delivers through; add it to the RunLoop of the
    // thread that is to receive the notifications. Blocks: no.
    virtual std::shared_ptr<EventSource> runLoopSource() = 0;

    // First-match notification for services of a registry class: iterator
    // is filled at once with every matching service already present (in the
    // order they arrived) and the caller drains it itself; every service
    // that arrives later is appended to the same iterator and callback is
    // called with it. Blocks: no. Delivers: on the thread serving
    // runLoopSource(), one call per arrival, in arrival order.
    // Results: kIOReturnSuccess; kIOReturnBadArgument for an empty class name.
    virtual IOReturn addFirstMatchNotification(std::string_view className, MatchCallback callback,
                                               std::shared_ptr<ServiceIterator>& iterator) = 0;

    // General-interest notification for one service: callback receives
    // kIOMessageServiceIsTerminated when the service leaves the registry
    // (its device is unplugged, loses its hub port's power, leaves the bus
    // for a re-enumeration or the host shuts down). Blocks: no. Delivers: on
    // the thread serving runLoopSource(), in order with the port's other
    // notifications, so a termination arrives before the same location's
    // next arrival. Results: kIOReturnSuccess (notification set);
    // kIOReturnNotAttached when the service has already left the registry;
    // kIOReturnBadArgument for a null service.
    virtual IOReturn addGeneralInterestNotification(const Service& service, InterestCallback callback,
                                                    std::unique_ptr<InterestNotification>& notification) = 0;
};

// ---- Device and interface access --------------------------------------------

// Completion of an asynchronous transfer: its result and, for everything but
// isochronous transfers, the number of bytes moved (isochronous transfers
// report through their frame list and give 0 here).
using Completion = std::function<void(IOReturn result, std::uint32_t actualLength)>;

// A request on the default control pipe. Time-outs are in milliseconds,
// 0 meaning none: the request fails with kIOUSBTransactionTimeout when the
// device has not answered within the smaller non-zero one.
struct DeviceRequest {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    void* pData = nullptr;        // wLength bytes: sent (host to device) or filled (device to host)
    std::uint32_t wLenDone = 0;   // bytes moved; set by the synchronous call
    std::uint32_t noDataTimeout = 0;
    std::uint32_t completionTimeout = 0;
};

// One frame of an isochronous transfer: the caller sets frReqCount; the
// completion has set frStatus and frActCount by the time it runs.
struct IsocFrame {
    IOReturn frStatus = 0;
    std::uint16_t frReqCount = 0;
    std::uint16_t frActCount = 0;
};

inline constexpr std::uint16_t kIOUSBFindInterfaceDontCare = 0xffff;

// Which interfaces an interface iterator yields.
struct InterfaceRequest {
    std::uint16_t bInterfaceClass = kIOUSBFindInterfaceDontCare;
    std::uint16_t bInterfaceSubClass = kIOUSBFindInterfaceDontCare;
    std::uint16_t bInterfaceProtocol = kIOUSBFindInterfaceDontCare;
    std::uint16_t bAlternateSetting = kIOUSBFindInterfaceDontCare;
};

// Pipe directions and transfer types as pipe properties give them.
inline constexpr std::uint8_t kUSBOut = 0;
inline constexpr std::uint8_t kUSBIn = 1;
inline constexpr std::uint8_t kUSBAnyDirn = 3;
inline constexpr std::uint8_t kUSBControl = 0;
inline constexpr std::uint8_t kUSBIsoc = 1;
inline constexpr std::uint8_t kUSBBulk = 2;
inline constexpr std::uint8_t kUSBInterrupt = 3;

struct PipeProperties {
    std::uint8_t direction = 0;
    std::uint8_t number = 0;
    std::uint8_t transferType = 0;
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;
};

// The re-enumeration option that detaches the system's drivers so this
// process can use the device alone. Without it a re-enumeration hands the
// device back to the system.
inline constexpr std::uint32_t kUSBReEnumerateCaptureDeviceMask = 0x40000000;

// Results every device and interface call may give besides its own:
// kIOReturnNoDevice once the device (or, for an interface, its
// configuration) has gone away.

class DeviceInterface {
public:
    virtual ~DeviceInterface() = default;

    // Descriptor fields of the device, as its device descriptor has them.
    // Blocks: no. Results: kIOReturnSuccess; kIOReturnNoDevice.
    virtual IOReturn getDeviceClass(std::uint8_t& value) = 0;
    virtual IOReturn getDeviceSubClass(std::uint8_t& value) = 0;
    virtual IOReturn getDeviceProtocol(std::uint8_t& value) = 0;
    virtual IOReturn getDeviceVendor(std::uint16_t& value) = 0;
    virtual IOReturn getDeviceProduct(std::uint16_t& value) = 0;
    virtual IOReturn getDeviceReleaseNumber(std::uint16_t& value) = 0;
    virtual IOReturn usbGetManufacturerStringIndex(std::uint8_t& value) = 0;
    virtual IOReturn usbGetProductStringIndex(std::uint8_t& value) = 0;
    virtual IOReturn usbGetSerialNumberStringIndex(std::uint8_t& value) = 0;
    virtual IOReturn getNumberOfConfigurations(std::uint8_t& value) = 0;
    virtual IOReturn getLocationID(std::uint32_t& value) = 0;

    // A copy of configuration descriptor `index` (0-based) with everything
    // below it, wTotalLength bytes. Blocks: no. Results: kIOReturnSuccess;
    // kIOUSBConfigNotFound for an index past the last; kIOReturnNoDevice.
    virtual IOReturn getConfigurationDescriptor(std::uint8_t index, std::vector<std::uint8_t>& descriptor) = 0;

    // The bus's current frame number (one frame a millisecond). Blocks: no.
    // Results: kIOReturnSuccess; kIOReturnNoDevice.
    virtual IOReturn getBusFrameNumber(std::uint64_t& frame) = 0;

    // Opens the device for this interface alone, taking it from the
    // system's drivers. Blocks: no. Results: kIOReturnSuccess (also when
    // this interface has it open already); kIOReturnExclusiveAccess while
    // another interface holds it or the device is busy; kIOReturnNoDevice.
    virtual IOReturn usbDeviceOpenSeize() = 0;

    // Closes the device. Its default-pipe transfers still pending complete
    // with kIOReturnNotOpen; a hand-back re-enumeration asked for while it
    // was open happens now. Blocks: no. Results: kIOReturnSuccess;
    // kIOReturnNotOpen when this interface does not have it open;
    // kIOReturnNoDevice.
    virtual IOReturn usbDeviceClose() = 0;

    // Re-enumerates the device. With kUSBReEnumerateCaptureDeviceMask the
    // device stays in the registry (same entry and session id) but starts
    // over unconfigured with its drivers detached; every transfer pending on
    // it completes with kIOReturnAborted and its interfaces go away. Without
    // it the device leaves the bus (termination to interest notifications)
    // and comes back as a new entry with a new session id (first-match
    // notification): at once when it is not open, otherwise when it is
    // closed. Blocks: no. Results: kIOReturnSuccess;
    // kIOReturnExclusiveAccess when another interface has the device open;
    // kIOReturnNoDevice.
    virtual IOReturn usbDeviceReEnumerate(std::uint32_t options) = 0;

    // Selects a configuration by its value (0: unconfigured). The interfaces
    // of the previous configuration go away (their pending transfers complete
    // with kIOReturnAborted) and those of the new one appear, unopened, even
    // when the value is the current one. The two flags are accepted and have
    // no effect on the simulated bus. Blocks: no. Results: kIOReturnSuccess;
    // kIOReturnNotOpen when the device is not open through this interface;
    // kIOUSBConfigNotFound for an unknown value; kIOReturnNoDevice.
    virtual IOReturn setConfiguration(std::uint8_t value, bool startInterfaceMatching, bool issueRemoteWakeup) = 0;

    // The interfaces of the current configuration that match the request,
    // in interface-number order, as interface services. Blocks: no.
    // Results: kIOReturnSuccess (possibly an empty iterator);
    // kIOReturnNoDevice.
    virtual IOReturn createInterfaceIterator(const InterfaceRequest& request,
                                             std::shared_ptr<ServiceIterator>& iterator) = 0;

    // A request on the default pipe; the device need not be open.
    // Blocks: yes, until the device answers or the request times out.
    // Results: kIOReturnSuccess (request.wLenDone set); kIOUSBPipeStalled
    // when the device refuses the request; kIOUSBTransactionTimeout;
    // kIOReturnBadArgument for a missing data buffer; kIOReturnNoDevice.
    virtual IOReturn deviceRequestTO(DeviceRequest& request) = 0;

    // The same, asynchronously; request.pData must stay valid until the
    // completion has run (the request record itself is copied).
    // Blocks: no. Delivers: on the thread serving the device's event source;
    // the completion's byte count is the bytes moved. Results (at once):
    // kIOReturnSuccess (submitted); kIOReturnNotOpen; kIOUSBNoAsyncPortErr
    // without an event source; kIOReturnBadArgument; kIOReturnNoDevice.
    // Completion results: kIOReturnSuccess; kIOUSBPipeStalled;
    // kIOUSBTransactionTimeout; kIOReturnAborted (usbDeviceAbortPipeZero,
    // reset, capture re-enumeration); kIOReturnNotOpen (closed);
    // kIOReturnNoDevice (device gone).
    virtual IOReturn deviceRequestAsyncTO(const DeviceRequest& request, Completion completion) = 0;

    // Resets the device; its configuration stays. Transfers pending on it
    // complete with kIOReturnAborted. Blocks: no. Results: kIOReturnSuccess;
    // kIOReturnNotOpen; kIOReturnNoDevice.
    virtual IOReturn resetDevice() = 0;

    // Aborts the default pipe's pending transfers (they complete with
    // kIOReturnAborted). Blocks: no. Results: kIOReturnSuccess;
    // kIOReturnNotOpen; kIOReturnNoDevice.
    virtual IOReturn usbDeviceAbortPipeZero() = 0;

    // Makes the device's event source (one per device interface; the same
    // one on every call). Blocks: no. Results: kIOReturnSuccess;
    // kIOReturnNoDevice.
    virtual IOReturn createDeviceAsyncEventSource(std::shared_ptr<EventSource>& source) = 0;
};

class InterfaceInterface {
public:
    virtual ~InterfaceInterface() = default;

    // Opens the interface for this object alone. Blocks: no.
    // Results: kIOReturnSuccess (also when already open through it);
    // kIOReturnExclusiveAccess while another object holds it or the device is
    // busy; kIOReturnNoDevice.
    virtual IOReturn usbInterfaceOpenSeize() = 0;

    // Closes the interface; its pending transfers complete with
    // kIOReturnNotOpen. Blocks: no. Results: kIOReturnSuccess;
    // kIOReturnNotOpen; kIOReturnNoDevice.
    virtual IOReturn usbInterfaceClose() = 0;

    // Blocks: no. Results: kIOReturnSuccess; kIOReturnNoDevice.
    virtual IOReturn getInterfaceNumber(std::uint8_t& number) = 0;
    virtual IOReturn getAlternateSetting(std::uint8_t& alternate) = 0;
    // Endpoints of the current alternate setting; their pipes are 1 to n.
    virtual IOReturn getNumEndpoints(std::uint8_t& count) = 0;

    // Pipe 0 is the default control pipe, 1 to n the current alternate
    // setting's endpoints in descriptor order. Blocks: no.
    // Results: kIOReturnSuccess; kIOUSBUnknownPipeErr; kIOReturnNoDevice.
    virtual IOReturn getPipeProperties(std::uint8_t pipeRef, PipeProperties& properties) = 0;

    // Selects an alternate setting; transfers pending on the interface
    // complete with kIOReturnAborted and its pipes start afresh. Blocks: no.
    // Results: kIOReturnSuccess; kIOReturnNotOpen; kIOReturnBadArgument for
    // an alternate setting the interface does not have; kIOReturnNoDevice.
    virtual IOReturn setAlternateInterface(std::uint8_t alternate) = 0;

    // Clears the host side of a halted pipe (the device is not told): the
    // pipe's pending transfers complete with kIOReturnAborted; an endpoint
    // still halted on the device stalls again. Blocks: no.
    // Results: kIOReturnSuccess; kIOReturnNotOpen; kIOUSBUnknownPipeErr;
    // kIOReturnNoDevice.
    virtual IOReturn clearPipeStall(std::uint8_t pipeRef) = 0;

    // The same, and the device's endpoint is sent CLEAR_FEATURE(ENDPOINT_HALT).
    // Blocks: no. Results: as clearPipeStall.
    virtual IOReturn clearPipeStallBothEnds(std::uint8_t pipeRef) = 0;

    // Pending transfers of the pipe complete with kIOReturnAborted.
    // Blocks: no. Results: as clearPipeStall.
    virtual IOReturn abortPipe(std::uint8_t pipeRef) = 0;

    // Bulk or interrupt transfers. The buffer must stay valid until the
    // completion has run; an IN transfer's data is written into it just
    // before its completion runs. Blocks: no. Delivers: on the thread serving
    // the interface's event source. Results (at once): kIOReturnSuccess
    // (submitted); kIOReturnNotOpen; kIOUSBNoAsyncPortErr without an event
    // source; kIOUSBUnknownPipeErr; kIOReturnBadArgument for a pipe of the
    // wrong direction or type; kIOReturnNoDevice. Completion results:
    // kIOReturnSuccess; kIOReturnOverrun (the device sent more than asked;
    // the buffer is full); kIOUSBPipeStalled; kIOReturnAborted (abortPipe,
    // clearPipeStall, alternate setting, configuration, reset, capture
    // re-enumeration); kIOReturnNotOpen (closed); kIOReturnNoDevice (gone).
    virtual IOReturn readPipeAsync(std::uint8_t pipeRef, std::span<std::uint8_t> buffer, Completion completion) = 0;
    virtual IOReturn writePipeAsync(std::uint8_t pipeRef, std::span<const std::uint8_t> buffer,
                                    Completion completion) = 0;

    // Isochronous transfers of frames.size() frames from bus frame
    // frameStart, one packet a frame, packed back to back in the buffer by
    // frReqCount. The completion runs once the last frame has passed, with
    // kIOReturnSuccess and every frame's status and actual count set (an IN
    // frame shorter than asked has kIOReturnUnderrun, one longer
    // kIOReturnOverrun; the frames list and buffer must stay valid until
    // then). Blocks: no. Delivers: as readPipeAsync. Results (at once): as
    // readPipeAsync, and kIOReturnIsoTooOld / kIOReturnIsoTooNew for a start
    // more than 1024 frames before / after the current frame,
    // kIOReturnBadArgument for a frame asking more than the endpoint's
    // maximum packet size. Completion results: kIOReturnSuccess;
    // kIOReturnAborted, kIOReturnNotOpen, kIOReturnNoDevice as above (every
    // frame then has that status and no data).
    virtual IOReturn readIsochPipeAsync(std::uint8_t pipeRef, std::span<std::uint8_t> buffer,
                                        std::uint64_t frameStart, std::span<IsocFrame> frames,
                                        Completion completion) = 0;
    virtual IOReturn writeIsochPipeAsync(std::uint8_t pipeRef, std::span<const std::uint8_t> buffer,
                                         std::uint64_t frameStart, std::span<IsocFrame> frames,
                                         Completion completion) = 0;

    // Makes the interface's event source (the same one on every call).
    // Blocks: no. Results: kIOReturnSuccess; kIOReturnNoDevice.
    virtual IOReturn createInterfaceAsyncEventSource(std::shared_ptr<EventSource>& source) = 0;
};

// What a plug-in is made for.
enum class PlugInType {
    Device,     // a USB device service
    Interface,  // a USB interface service
};

class PlugIn {
public:
    virtual ~PlugIn() = default;

    // The device interface of a Device plug-in. Blocks: no.
    // Results: kIOReturnSuccess; kIOReturnUnsupported for an Interface
    // plug-in; kIOReturnNoDevice when the device has gone.
    virtual IOReturn queryDeviceInterface(std::shared_ptr<DeviceInterface>& device) = 0;

    // The interface interface of an Interface plug-in. Blocks: no.
    // Results: kIOReturnSuccess; kIOReturnUnsupported for a Device plug-in;
    // kIOReturnNoDevice.
    virtual IOReturn queryInterfaceInterface(std::shared_ptr<InterfaceInterface>& interface) = 0;
};

// ---- The host --------------------------------------------------------------

class UsbHost {
public:
    // Shutting the host down: devices stay where they are, but every
    // transfer still pending completes with kIOReturnNoDevice and no further
    // notification is sent.
    virtual ~UsbHost() = default;

    // A port to register notifications on. Blocks: no.
    virtual std::unique_ptr<NotificationPort> createNotificationPort() = 0;

    // Every registered service of a registry class, in arrival order.
    // Blocks: no.
    virtual std::shared_ptr<ServiceIterator> getMatchingServices(std::string_view className) = 0;

    // The registered service with this entry id, or null. Blocks: no.
    virtual Service getMatchingServiceByEntryID(std::uint64_t entryID) = 0;

    // A plug-in for a device or interface service. Blocks: no.
    // Results: kIOReturnSuccess; kIOReturnUnsupported when the service is
    // not of the plug-in's kind; kIOReturnNoDevice when it has left the
    // registry; kIOReturnBadArgument for a null service.
    virtual IOReturn createPlugInInterfaceForService(const Service& service, PlugInType type,
                                                     std::unique_ptr<PlugIn>& plugIn) = 0;

    // The memory the host holds of its own for one asynchronous transfer,
    // from its submission until its completion has run, beside the caller's
    // buffer and completion: its record of the transfer, its copy of the
    // OUT data (outBytes), its frame list (frames, for an isochronous
    // transfer) and what times a control or isochronous transfer; each
    // allocation as the heap rounds it (foundation/heap_cost.h). The device
    // layer charges it to the client that asked for the transfer.
    // Blocks: no.
    virtual std::size_t pendingTransferCost(bool control, std::size_t outBytes, std::size_t frames) const = 0;

    // The memory the host holds for an asynchronous transfer that has
    // finished while its completion waits on its event source for the run
    // loop: the queued work with the outcome it carries (the IN data and the
    // frames' results are in the caller's buffer and frame list by then);
    // each allocation as the heap rounds it. A transfer holds at most this
    // and pendingTransferCost together from its submission until its
    // completion has run; the device layer charges both to the client that
    // asked for it. Blocks: no.
    virtual std::size_t finishedTransferCost() const = 0;
};

} // namespace usbhost
