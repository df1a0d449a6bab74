// The host layer's objects on a simulated device (device_interface.cpp) and
// on one of its interfaces (interface_interface.cpp), as a plug-in hands
// them out.
#pragma once

#include "usb/host/usb_host.h"

#include <memory>

namespace usbsim {

class BusCore;
class Entry;

// entry: a device's entry.
std::shared_ptr<usbhost::DeviceInterface> makeDeviceInterface(std::shared_ptr<BusCore> core,
                                                              std::shared_ptr<Entry> entry);
// entry: an interface's entry.
std::shared_ptr<usbhost::InterfaceInterface> makeInterfaceInterface(std::shared_ptr<BusCore> core,
                                                                    std::shared_ptr<Entry> entry);

} // namespace usbsim
