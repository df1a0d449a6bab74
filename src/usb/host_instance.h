// The USB host the device layer works on: made once at network server
// initialisation (from the environment on this platform) and kept until the
// teardown.
#pragma once

#include "usb/host/usb_host.h"

#include <string>

// False with the reason in error when the host cannot be made.
bool openUsbHost(std::string& error);
void closeUsbHost();

// The open host; only between openUsbHost and closeUsbHost.
usbhost::UsbHost& usbHost();
