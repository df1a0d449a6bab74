// Start-up of the USB host on this platform: the simulated bus, set up from
// the environment.
//
//   TLUSBD_SIM_BUS=<file>       the bus file of the devices present at start
//                               (device_description.h); unset or empty: an
//                               empty bus
//   TLUSBD_SIM_CONTROL=<path>   where the control socket listens; unset or
//                               empty: no control socket
#pragma once

#include "usb/host/usb_host.h"

#include <memory>
#include <string>

struct UsbHostStart {
    std::unique_ptr<usbhost::UsbHost> host;  // null on failure
    std::string error;                       // on failure: names the file or socket and the fault
};

// Reads the bus file and opens the control socket. On a bad bus file or a
// socket that cannot be made, the result has no host and an error such as
// "/etc/bus.json: devices[1]: \"speed\" must be one of ..."; the server must
// not start then.
UsbHostStart createUsbHostFromEnvironment();
