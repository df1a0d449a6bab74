// What a simulated device looks like from the bus: its descriptors, built
// from its DeviceDescription, and the layout of interfaces and endpoints that
// the bus serves transfers on.
//
// The models:
// - loopback: device and interface class 0xff; bulk OUT 0x01 and bulk IN 0x81.
// - interrupt: a HID interface (class 3) with interrupt IN 0x83, 8-byte reports.
// - isochronous: interface class 0xff; alternate setting 0 without endpoints,
//   alternate setting 1 with isochronous IN 0x82 and OUT 0x02 (192 bytes, one
//   packet a frame).
// - hub: device class 9 with its status-change interrupt IN 0x81.
// - mass-storage: device class 0, interface class 8 (SCSI, bulk-only) with
//   bulk IN 0x81 and bulk OUT 0x02.
// Every device has one configuration (value 1). Devices of bcdUSB 0x0201 or
// later (high and super speed) have a BOS descriptor with a Container ID of
// their own; a hub given a containerId has one with that ID at any speed.
#pragma once

#include "usb/sim/device_description.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace usbsim {

struct EndpointLayout {
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;  // transfer type in bits 0-1
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;
};

struct AlternateLayout {
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::vector<EndpointLayout> endpoints;
};

struct InterfaceLayout {
    std::vector<AlternateLayout> alternates;  // index = bAlternateSetting
};

struct DeviceLayout {
    std::uint16_t bcdUSB = 0;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::uint8_t maxPacketSize0 = 0;
    std::uint8_t manufacturerIndex = 0;
    std::uint8_t productIndex = 0;
    std::uint8_t serialIndex = 0;
    std::vector<InterfaceLayout> interfaces;  // index = bInterfaceNumber

    std::vector<std::uint8_t> deviceDescriptor;  // 18 bytes
    std::vector<std::uint8_t> configuration;     // configuration 1 with everything below it
    std::vector<std::uint8_t> bos;               // empty when the device has none
    std::array<std::uint8_t, 16> containerId{};  // in the BOS, when there is one

    // The endpoint of an alternate setting, or null.
    const EndpointLayout* findEndpoint(std::uint8_t interfaceNumber, std::uint8_t alternate,
                                       std::uint8_t address) const;
    // Whether any alternate setting of any interface has the endpoint.
    bool hasEndpoint(std::uint8_t address) const;
};

DeviceLayout buildLayout(const DeviceDescription& description);

// String descriptor `index` (0: the language list), or empty when the device
// has no such string.
std::optional<std::vector<std::uint8_t>> stringDescriptor(const DeviceDescription& description,
                                                          const DeviceLayout& layout, std::uint8_t index);

// The hub class descriptor (type 0x29, or 0x2a for a SuperSpeed hub).
std::vector<std::uint8_t> hubDescriptor(const DeviceDescription& description);

// The HID report descriptor of the interrupt model.
std::vector<std::uint8_t> reportDescriptor();

// The bytes an isochronous IN endpoint offers in a bus frame: a length that
// cycles 192, 176, 160, 144 with the frame number, byte i being
// (frame + i) & 0xff.
std::vector<std::uint8_t> isochronousInFrame(std::uint64_t frame);

inline constexpr std::uint16_t kIsochronousPacketSize = 192;
inline constexpr std::uint8_t kLoopbackOut = 0x01;
inline constexpr std::uint8_t kLoopbackIn = 0x81;
inline constexpr std::uint8_t kInterruptIn = 0x83;
inline constexpr std::uint8_t kIsochronousIn = 0x82;
inline constexpr std::uint8_t kIsochronousOut = 0x02;
inline constexpr std::uint8_t kReportLength = 8;

} // namespace usbsim
