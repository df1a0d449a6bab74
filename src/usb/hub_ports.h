// Hub ports: a device's port status, switching the power of the hub port a
// device hangs on, and class requests sent to a hub. The network layer
// fills one request record per client message and submits it; the work runs
// on the hub workers (never on the caller's thread), which call the record's
// callback exactly once with the result.
//
// Port power goes to the physical hub with the hub class requests
// SET_FEATURE / CLEAR_FEATURE(PORT_POWER). A USB 3 hub shows itself as two
// hub devices (its USB 2 and SuperSpeed halves) with the same Container ID,
// so the request also goes to the first other hub with that ID. A device
// whose port was switched off leaves the device list; the hub and port of
// every device ever switched are remembered (PortPowerMemo), so that the
// same device address can be switched on again.
//
// The hub workers are started with the device layer and end before it is
// gone: at most kHubWorkers requests run at once (a flood of requests waits
// its turn instead of taking a thread each), and requests still waiting
// when the device layer stops are answered -19.
#pragma once

#include "usb/host/usb_host.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Called once with the result, on a hub worker (or, for a request that
// comes while the device layer is not running, on the submitter's thread).
using HubCallback = std::function<void(std::int32_t result)>;

struct PortStatusRequest {
    std::uint32_t address = 0;
    std::uint8_t* status = nullptr;  // 2 bytes, the port status word (little-endian)
    HubCallback callback;
};

struct PortPowerRequest {
    std::uint32_t address = 0;
    std::uint8_t on = 0;  // non-zero: on
    HubCallback callback;
};

struct HubControlRequest {
    std::uint32_t address = 0;
    usbhost::DeviceRequest setup;  // the five SETUP fields; the rest is filled when it is sent
    std::vector<std::uint8_t> outData;  // the wLength bytes of a host-to-device request
    std::uint8_t* inBuffer = nullptr;   // room for wLength bytes of a device-to-host request
    HubCallback callback;
};

inline constexpr std::size_t kHubWorkers = 16;

// Port status words (USB 2.0 hub layout): connection, enable and power, with
// the speed bit of the device.
inline constexpr std::uint16_t kPortStatusLowSpeed = 0x0303;
inline constexpr std::uint16_t kPortStatusFullSpeed = 0x0103;
inline constexpr std::uint16_t kPortStatusHighSpeed = 0x0503;

// The three requests, each run on a hub worker. The port status is 0 with
// the word written (a device that is not listed counts as high speed); port
// power gives setPortPower's result; a hub request gives the bytes moved, -5
// when the hub refused it, -19 when the address is no listed hub, or for a
// port-power request (0x23, SET/CLEAR_FEATURE, PORT_POWER, wLength 0) 0 or 1
// as setHubPortFeature.
void submitPortStatus(std::unique_ptr<PortStatusRequest> request);
void submitPortPower(std::unique_ptr<PortPowerRequest> request);
void submitHubRequest(std::unique_ptr<HubControlRequest> request);

// The memory the hub workers hold for a submitted request of `recordSize`
// bytes (sizeof its record) until its callback has run: the record, the
// shared count it is kept with, and its job in the queue with the job's
// captures; each allocation as the heap rounds it. The data the record
// carries and its callback's captures are the submitter's to count. Jobs
// wait while every worker is busy (a hub that does not answer holds one
// for its time-out), so a flood of requests queues up here.
std::size_t hubRequestCost(std::size_t recordSize);

// The bodies of the three, on the calling thread.
void getPortStatusImpl(PortStatusRequest& request);
void portPowerThread(PortPowerRequest& request);
void hubRequest(HubControlRequest& request);

// Switches the port of the device's parent hub: 0 switched, 1 the hub
// request failed, -19 when no hub, port or hub service is found for it.
std::int32_t setPortPower(std::uint32_t address, std::uint8_t on);

// request: 3 SET_FEATURE, 1 CLEAR_FEATURE of PORT_POWER on the port, to the
// hub and then to its companion with the same Container ID. 0 when the last
// request sent succeeded, else 1.
std::int32_t setHubPortFeature(const usbhost::Service& hub, std::uint8_t request, std::uint8_t port);

// A request on a hub's (or any device's) default pipe without opening it;
// a failure is logged at level 6.
bool hubDeviceRequest(const usbhost::Service& service, usbhost::DeviceRequest& request);

// The Container ID of the device's BOS descriptor, when it has one.
std::optional<std::array<std::uint8_t, 16>> getContainerId(const usbhost::Service& service);

// The port-power list: the hub and port of each device address switched
// while it was listed. An entry is added once and never changed.
struct PortPowerMemo {
    std::uint32_t address = 0;
    std::uint32_t hubAddress = 0;
    std::uint8_t port = 0;
};
void rememberPortOf(std::uint32_t address, std::uint32_t hubAddress, std::uint8_t port);
std::optional<PortPowerMemo> rememberedPortOf(std::uint32_t address);

// With the device layer: startHubPorts makes the port-power list afresh,
// starts taking requests and lets "power_cycle_port" hooks reach the hubs;
// stopHubPorts answers what still waits, ends the workers and forgets the
// list. endPortPowerWaits cuts short the pause of a power cycle that is
// waiting, and of every later one until the next start, so a server stop
// does not wait for it (the port is switched on again at once).
void startHubPorts();
void endPortPowerWaits();
void stopHubPorts();

// How long "power_cycle_port" keeps a port off.
inline constexpr std::chrono::milliseconds kPowerCycleOffTime{3000};
