// The USB host the device layer works on: made once at network server
// initialisation (from the environment on this platform) and kept until the
// teardown.
#pragma once

#include "usb/host/usb_host.h"

#include <cstddef>
#include <string>

// False with the reason in error when the host cannot be made.
bool openUsbHost(std::string& error);
void closeUsbHost();

// The open host; only between openUsbHost and closeUsbHost.
usbhost::UsbHost& usbHost();

// What the open host holds for one pending transfer
// (UsbHost::pendingTransferCost); 0 while none is open.
std::size_t hostTransferCost(bool control, std::size_t outBytes, std::size_t frames);
// What it holds for one finished transfer whose completion waits
// (UsbHost::finishedTransferCost); 0 while none is open.
std::size_t hostFinishedTransferCost();
