// Transfers: a client's transfer becomes a Urb on its device's op thread,
// is registered in the device's in-flight list and started through the host
// layer (submitURB); its completion comes back on the device's reap thread
// (urbCompleted) and is answered there while the completion thread is idle,
// else through the one completion queue on the completion thread.
//
// The configuration, interface and endpoint operations that the op thread
// and the release of a device carry out live here too.
#pragma once

#include "usb/device_records.h"
#include "usb/host/usb_host.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct Urb {
    std::uint16_t connectionId = 0;
    std::unique_ptr<TransferCompletion> completion;
    std::uint32_t deviceAddress = 0;
    std::unique_ptr<usbhost::DeviceRequest> controlRequest;  // control transfers only
    std::uint32_t length = 0;
    std::uint8_t endpoint = 0;
    std::uint8_t* data = nullptr;  // IN: the requester's destination; OUT: outCopy
    usbhost::IOReturn result = usbhost::kIOReturnNoDevice;
    std::uint32_t actualLength = 0;
    std::uint32_t frameCount = 0;
    std::uint64_t startFrame = 0;
    std::optional<std::vector<usbhost::IsocFrame>> frameList;  // isochronous only
    std::uint8_t* packetResults = nullptr;  // isochronous: the requester's 12-byte results
    bool in = false;
    std::vector<std::uint8_t> outCopy;
    // Set when the op thread carried the request out itself: the status to
    // deliver as it is.
    std::optional<std::int32_t> finalStatus;
};

// The status a host result is reported as: 0, -19 no device, -108 not
// open, -2 aborted, -32 stalled, -110 timed out, -1 anything else.
std::int32_t mapIOReturn(usbhost::IOReturn result);

// The completion queue and its thread, from the server's start to its stop.
void startCompletionThread();
void stopCompletionThread();

// Waits up to `timeout` until every completion queued so far has been
// answered; whether they were.
bool waitForCompletions(std::chrono::milliseconds timeout);

// Registers the Urb in the device's in-flight list and starts it. Every Urb
// reaches the completion queue exactly once, later or at once on failure.
void submitURB(std::unique_ptr<Urb> urb, std::uint32_t address);

// Queues a Urb whose outcome is already known (finalStatus set).
void completeUrbNow(std::unique_ptr<Urb> urb);

// Ends the transfers still registered for a device whose completions can no
// longer arrive (its run loop is no longer served): each is answered with
// kIOReturnNoDevice. Returns how many there were.
std::size_t sweepInFlight(std::uint32_t address);

// The interface slot and pipe of an endpoint among the opened interfaces.
usbhost::IOReturn findPipe(std::uint32_t address, std::uint8_t endpoint, std::uint32_t& slot,
                           std::uint8_t& pipeRef, std::uint8_t* transferType);

// The interface in a slot; null when the device is not listed or the slot
// is empty.
std::shared_ptr<usbhost::InterfaceInterface> getInterfaceSlot(std::uint32_t address, std::uint32_t slot);

// Configurations, interfaces and endpoints (statuses as mapIOReturn, or -1).
std::int32_t setConfigurationImpl(std::uint32_t address, std::uint32_t value);
void closeInterfaces(std::uint32_t address);
std::int32_t setInterfaceImpl(std::uint32_t address, std::uint32_t interfaceNumber, std::uint32_t alternate);
std::int32_t clearHaltImpl(std::uint32_t address, std::uint8_t endpoint);
// Clears a halted endpoint's pipe on the host side, and with bothEnds on the
// device too.
std::int32_t clearStall(std::uint32_t address, std::uint8_t endpoint, bool bothEnds);
std::int32_t abortEndpointImpl(std::uint32_t address, std::uint32_t endpoint);
