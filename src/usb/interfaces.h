// Configurations, interfaces and endpoints: what the op thread and the
// release of a device do to a captured device's configuration and to the
// interfaces opened for it. Setting a configuration opens its interfaces
// into the device's slots, where transfers find their pipes.
#pragma once

#include "usb/host/usb_host.h"

#include <cstdint>
#include <memory>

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
