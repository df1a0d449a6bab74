// The simulated USB bus: the host layer's implementation on this platform.
//
// It holds the devices of their descriptions (device_description.h) behind
// their generated descriptors (device_model.h), gives each a registry entry
// while it is on the bus, and serves the host layer's calls on them. Control
// commands (command()) plug and unplug devices and arm faults while it runs;
// the control socket (control_socket.h) feeds it the same commands from
// other processes.
//
// Behaviour beyond usb_host.h:
// - A device on the bus is configured (configuration 1) until a capture
//   re-enumeration leaves it unconfigured for its new owner.
// - loopback: bytes written to 0x01 come back from 0x81 in order. An IN
//   transfer takes what is queued (at most its length) as soon as anything
//   is; with nothing queued it stays pending. At most 1 MiB waits in the
//   device; a write that does not fit waits for room. Vendor request
//   0x40/0x01 stores its data; 0xc0/0x01 answers the stored bytes, and is
//   not answered at all (so it times out) before anything was stored.
// - interrupt: each read of 0x83 takes the next 8-byte report, one per
//   bInterval; report n holds n as a little-endian u32 and four zero bytes.
//   HID GET_REPORT answers the last report sent.
// - isochronous: IN frames carry isochronousInFrame(frame number); OUT
//   frames are taken whole. A transfer completes when its last frame has
//   passed on the bus clock.
// - hub: answers GET_DESCRIPTOR of its hub descriptor, GET_STATUS of the
//   hub (four zero bytes) and of a port, and SET_FEATURE/CLEAR_FEATURE
//   (PORT_POWER) of a port; every other class request stalls. Switching a
//   port off takes the devices below it off the bus; they come back (new
//   entry, new session id, same location) when the port is powered again.
//   GET_STATUS of a port answers connection, enable, power and speed bits
//   (USB 2 layout). Its status-change endpoint never reports. A hub with a
//   containerId has a BOS descriptor with that Container ID.
// - mass-storage: bulk OUT is taken and dropped; bulk IN never answers.
// - Any request a device does not know stalls. SET_CONFIGURATION and
//   SET_INTERFACE sent as plain requests stall: they go through
//   setConfiguration and setAlternateInterface.
//
// Threads: one bus thread runs the bus clock (time-outs, interrupt reports,
// isochronous frames). One mutex, the bus lock, guards every device's state
// and the registry; callbacks never run under it and nothing a callback owns
// is destroyed under it.
#pragma once

#include "usb/host/usb_host.h"
#include "usb/sim/device_description.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim {

class BusCore;
class ControlSocket;

class SimulatedBus : public usbhost::UsbHost {
public:
    // Starts the bus with these devices on it (they must pass
    // topologyFault) and its clock thread.
    explicit SimulatedBus(const std::vector<DeviceDescription>& devices);
    ~SimulatedBus() override;

    std::unique_ptr<usbhost::NotificationPort> createNotificationPort() override;
    std::shared_ptr<usbhost::ServiceIterator> getMatchingServices(std::string_view className) override;
    usbhost::Service getMatchingServiceByEntryID(std::uint64_t entryID) override;
    usbhost::IOReturn createPlugInInterfaceForService(const usbhost::Service& service, usbhost::PlugInType type,
                                                      std::unique_ptr<usbhost::PlugIn>& plugIn) override;
    std::size_t pendingTransferCost(bool control, std::size_t outBytes, std::size_t frames) const override;
    std::size_t finishedTransferCost() const override;

    // Runs one control command line and answers "ok" or "error <reason>":
    //   plug <device JSON on one line>
    //   unplug <locationID>            (with every device below it)
    //   stall <locationID> <endpoint>  (the endpoint halts; endpoint 0 stalls the next request)
    //   busy <locationID> <milliseconds>  (seizing fails with kIOReturnExclusiveAccess until then)
    //   fail <locationID> <operation> <result>  (the next call of that name fails with it)
    // Numbers may be decimal or 0x hex; a result may also be a constant's
    // name. Blocks: no. Thread-safe.
    std::string command(std::string_view line);

    // Starts answering commands on a Unix-domain socket at path (see
    // control_socket.h). False with error set when the socket cannot be
    // made. Blocks: no.
    bool listen(const std::string& path, std::string& error);

    // 0, or the error number with which the system refused the clock
    // thread: timed work (time-outs, isochronous frames) never runs then.
    int clockError() const { return clockError_; }

private:
    std::shared_ptr<BusCore> core_;
    int clockError_ = 0;
    std::unique_ptr<ControlSocket> control_;
};

// The names the "fail" command accepts: the host layer's calls on a device,
// as failable_operation.h lists them.
const std::vector<std::string>& failableOperations();

} // namespace usbsim
