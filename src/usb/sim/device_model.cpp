/*
 * Turns a DeviceDescription into the bytes a simulated device answers with. buildLayout picks the
 * class and string indices, gets the interfaces and endpoints for the model and speed from
 * interfacesFor, then serialises the device descriptor, the configuration set and, when there is a
 * Container ID, a BOS descriptor. buildConfiguration walks the same layout, so the configuration
 * bytes and the findEndpoint/hasEndpoint lookups describe the same endpoints. String, hub and
 * report descriptors and isochronous IN data are built on request from the description alone.
 */
#include "usb/sim/device_model.h"

namespace usbsim {
namespace {

// bmAttributes values for endpoint descriptors, with the transfer type in bits 0-1; the interface
// code masks those bits to tell the types apart.
constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;
constexpr std::uint8_t kIsochronousAsync = 0x05;  // isochronous, asynchronous synchronisation

// Appends low byte first, as descriptor fields are little-endian: 0x0210 becomes 0x10, 0x02.
void put16(std::vector<std::uint8_t>& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::uint16_t bulkPacketSize(Speed speed)
{
    switch (speed) {
    case Speed::Low: return 8;
    case Speed::Full: return 64;
    case Speed::High: return 512;
    case Speed::Super: return 1024;
    }
    return 64;
}

bool fast(Speed speed)
{
    return speed == Speed::High || speed == Speed::Super;
}

// Interval fields: frames at low and full speed, 2^(n-1) microframes above.
std::uint8_t intervalFor(Speed speed, std::uint8_t milliseconds)
{
    // At low and full speed the milliseconds are used as they are. Above that, the loop picks the
    // smallest exponent whose 2^(n-1) microframes cover the request, capped at 16. For 10 ms (80
    // microframes), exponents 4, 5, 6 and 7 give 8, 16, 32 and 64, and 8 gives 128, so 8 (16 ms)
    // is returned.
    if (!fast(speed))
        return milliseconds;
    std::uint8_t exponent = 4;  // 8 microframes = 1 ms
    while ((1u << (exponent - 1)) < milliseconds * 8u && exponent < 16)
        ++exponent;
    return exponent;
}

std::vector<InterfaceLayout> interfacesFor(const DeviceDescription& description)
{
    // Each model has a single interface, number 0. Bulk endpoints take the speed's packet size.
    const std::uint16_t bulk = bulkPacketSize(description.speed);
    switch (description.model) {
    case Model::Loopback:
        return {{{{0xff, 0, 0, {{kLoopbackOut, kBulk, bulk, 0}, {kLoopbackIn, kBulk, bulk, 0}}}}}};
    case Model::Interrupt:
        return {{{{3, 0, 0, {{kInterruptIn, kInterrupt, kReportLength, intervalFor(description.speed, 10)}}}}}};
    case Model::Isochronous: {
        // An interval of 4 at high and super speed is 2^3 microframes, one packet per 1 ms frame,
        // matching the value of 1 frame at lower speeds.
        const std::uint8_t everyFrame = fast(description.speed) ? 4 : 1;
        return {{{{0xff, 0, 0, {}},
                  {0xff, 0, 0,
                   {{kIsochronousIn, kIsochronousAsync, kIsochronousPacketSize, everyFrame},
                    {kIsochronousOut, kIsochronousAsync, kIsochronousPacketSize, everyFrame}}}}}};
    }
    case Model::Hub: {
        // One status-change bit for the hub plus one per port, rounded up to whole bytes: 4 ports
        // need 5 bits, so 1 byte, and 8 ports need 9 bits, so 2 bytes. The interval is 12 (2^11
        // microframes) at high and super speed and 255 frames otherwise.
        const auto statusBytes = static_cast<std::uint16_t>((description.ports + 1 + 7) / 8);
        return {{{{9, 0, 0, {{0x81, kInterrupt, statusBytes, fast(description.speed) ? std::uint8_t{12} : std::uint8_t{255}}}}}}};
    }
    case Model::MassStorage:
        return {{{{8, 6, 0x50, {{0x81, kBulk, bulk, 0}, {0x02, kBulk, bulk, 0}}}}}};
    }
    return {};
}

// Only high and super speed reach 0x0201, which buildLayout uses to decide on a BOS descriptor
// when no Container ID is given.
std::uint16_t bcdUSBFor(Speed speed)
{
    switch (speed) {
    case Speed::Low: return 0x0110;
    case Speed::Full: return 0x0200;
    case Speed::High: return 0x0210;
    case Speed::Super: return 0x0320;
    }
    return 0x0200;
}

std::vector<std::uint8_t> buildConfiguration(const DeviceLayout& layout, Model model)
{
    // wTotalLength stays 0 until everything below is appended. bNumInterfaces counts interfaces,
    // not alternates, and the configuration value is 1.
    std::vector<std::uint8_t> bytes = {9, 2, 0, 0, static_cast<std::uint8_t>(layout.interfaces.size()), 1, 0, 0x80, 50};
    for (std::size_t number = 0; number < layout.interfaces.size(); ++number) {
        const auto& alternates = layout.interfaces[number].alternates;
        for (std::size_t alternate = 0; alternate < alternates.size(); ++alternate) {
            const AlternateLayout& alt = alternates[alternate];
            bytes.insert(bytes.end(), {9, 4, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(alternate),
                                       static_cast<std::uint8_t>(alt.endpoints.size()), alt.interfaceClass,
                                       alt.interfaceSubClass, alt.interfaceProtocol, 0});
            // The interrupt model gets a HID descriptor between each interface descriptor and its
            // endpoints. Its last field is taken from reportDescriptor() itself, so the length
            // always matches the bytes served.
            if (model == Model::Interrupt) {
                // HID descriptor: HID 1.11, one report descriptor.
                bytes.insert(bytes.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22});
                put16(bytes, static_cast<std::uint16_t>(reportDescriptor().size()));
            }
            for (const EndpointLayout& endpoint : alt.endpoints) {
                bytes.insert(bytes.end(), {7, 5, endpoint.address, endpoint.attributes});
                put16(bytes, endpoint.maxPacketSize);
                bytes.push_back(endpoint.interval);
            }
        }
    }
    // The patched wTotalLength is 9 + 9 + 2×7 = 32 bytes for loopback, 9 + 9 + 9 + 7 = 34 for the
    // interrupt model, and 9 + 9 + 9 + 2×7 = 41 for the isochronous model.
    bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xff);
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

// A Container ID that stays the same for the same device at the same place.
std::array<std::uint8_t, 16> containerIdFor(const DeviceDescription& description)
{
    // Hashes one byte at a time, xor then multiply. Each value is mixed as eight little-endian
    // bytes, so every serial character adds eight bytes, seven of them zero. A missing serial
    // mixes like an empty one.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (value >> (8 * i)) & 0xff;
            hash *= 0x100000001b3ull;
        }
    };
    mix(description.vendorId);
    mix(description.productId);
    mix(description.locationID);
    for (char c : description.serial.value_or(""))
        mix(static_cast<unsigned char>(c));
    std::array<std::uint8_t, 16> id{};
    // Each output byte mixes in its own index first, then takes the top byte of the running hash,
    // so one hash state yields 16 different bytes.
    for (std::size_t i = 0; i < id.size(); ++i) {
        mix(i);
        id[i] = static_cast<std::uint8_t>(hash >> 56);
    }
    return id;
}

std::vector<std::uint8_t> buildBos(const std::array<std::uint8_t, 16>& containerId)
{
    // BOS header with two capabilities. Only the low byte of wTotalLength is patched, because the
    // total is 5 + 7 + 20 = 32.
    std::vector<std::uint8_t> bytes = {5, 0x0f, 0, 0, 2};
    bytes.insert(bytes.end(), {7, 0x10, 2, 0x02, 0, 0, 0});  // USB 2.0 extension: LPM
    bytes.insert(bytes.end(), {20, 0x10, 4, 0});             // Container ID
    bytes.insert(bytes.end(), containerId.begin(), containerId.end());
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

} // namespace

// Both indices are range-checked, so bad numbers give null. The pointer points into this layout's
// vectors and is valid only while they are unchanged.
const EndpointLayout* DeviceLayout::findEndpoint(std::uint8_t interfaceNumber, std::uint8_t alternate,
                                                 std::uint8_t address) const
{
    if (interfaceNumber >= interfaces.size() || alternate >= interfaces[interfaceNumber].alternates.size())
        return nullptr;
    for (const EndpointLayout& endpoint : interfaces[interfaceNumber].alternates[alternate].endpoints) {
        if (endpoint.address == address)
            return &endpoint;
    }
    return nullptr;
}

// Searches every alternate, so an endpoint that exists only in a non-selected alternate still
// counts.
bool DeviceLayout::hasEndpoint(std::uint8_t address) const
{
    for (std::size_t number = 0; number < interfaces.size(); ++number) {
        for (std::size_t alternate = 0; alternate < interfaces[number].alternates.size(); ++alternate) {
            if (findEndpoint(static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(alternate), address))
                return true;
        }
    }
    return false;
}

DeviceLayout buildLayout(const DeviceDescription& description)
{
    DeviceLayout layout;
    layout.bcdUSB = bcdUSBFor(description.speed);
    // At super speed this byte is an exponent, with 9 meaning 512 bytes.
    layout.maxPacketSize0 = description.speed == Speed::Low ? 8 : description.speed == Speed::Super ? 9 : 64;
    switch (description.model) {
    case Model::Loopback: layout.deviceClass = 0xff; break;
    case Model::Hub:
        layout.deviceClass = 9;
        // Models other than loopback and hub keep device class 0, leaving the class to each
        // interface.
        layout.deviceProtocol = description.speed == Speed::Super ? 3 : description.speed == Speed::High ? 1 : 0;
        break;
    default: break;
    }
    // Indices go in order only to strings that are present, so with no manufacturer the product
    // gets 1 and the serial 2. An absent string keeps index 0.
    std::uint8_t nextString = 1;
    if (description.manufacturer)
        layout.manufacturerIndex = nextString++;
    if (description.product)
        layout.productIndex = nextString++;
    if (description.serial)
        layout.serialIndex = nextString++;
    layout.interfaces = interfacesFor(description);

    std::vector<std::uint8_t>& d = layout.deviceDescriptor;
    d = {18, 1};
    put16(d, layout.bcdUSB);
    d.insert(d.end(), {layout.deviceClass, layout.deviceSubClass, layout.deviceProtocol, layout.maxPacketSize0});
    put16(d, description.vendorId);
    put16(d, description.productId);
    put16(d, description.bcdDevice);
    d.insert(d.end(), {layout.manufacturerIndex, layout.productIndex, layout.serialIndex, 1});

    // Runs after the interfaces are set, because buildConfiguration reads them from the layout.
    layout.configuration = buildConfiguration(layout, description.model);
    // A given Container ID produces a BOS at any speed. Otherwise only high and super speed get
    // one, with an ID derived from the description. Low and full speed keep an empty bos and an
    // all-zero containerId.
    if (description.containerId) {
        layout.containerId = *description.containerId;
        layout.bos = buildBos(layout.containerId);
    } else if (layout.bcdUSB >= 0x0201) {
        layout.containerId = containerIdFor(description);
        layout.bos = buildBos(layout.containerId);
    }
    return layout;
}

std::optional<std::vector<std::uint8_t>> stringDescriptor(const DeviceDescription& description,
                                                          const DeviceLayout& layout, std::uint8_t index)
{
    if (index == 0)
        return std::vector<std::uint8_t>{4, 3, 0x09, 0x04};  // English (United States)
    const std::optional<std::string>* text = nullptr;
    // Absent strings have index 0, which was answered above, so they never match here.
    if (index == layout.manufacturerIndex)
        text = &description.manufacturer;
    else if (index == layout.productIndex)
        text = &description.product;
    else if (index == layout.serialIndex)
        text = &description.serial;
    if (!text || !*text)
        return std::nullopt;
    // Plain ASCII is widened to UTF-16LE; anything else becomes '?'. At most
    // 126 characters fit.
    std::vector<std::uint8_t> bytes = {0, 3};
    for (char c : (*text)->substr(0, 126)) {
        const auto code = static_cast<unsigned char>(c);
        bytes.push_back(code < 0x80 ? code : '?');
        bytes.push_back(0);
    }
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

std::vector<std::uint8_t> hubDescriptor(const DeviceDescription& description)
{
    // Individual port power switching and over-current protection; ports
    // reach good power 100 ms after they are switched on.
    constexpr std::uint16_t kCharacteristics = 0x0009;
    std::vector<std::uint8_t> bytes;
    // The SuperSpeed form is a fixed 12 bytes. The USB 2.0 form below grows with the port count.
    if (description.speed == Speed::Super) {
        bytes = {12, 0x2a, description.ports};
        put16(bytes, kCharacteristics);
        bytes.insert(bytes.end(), {50, 100, 0});
        put16(bytes, 0);  // wHubDelay
        put16(bytes, 0);  // DeviceRemovable
        return bytes;
    }
    // One bit per port plus bit 0, rounded up to bytes: 4 ports give 1 byte for each map and a
    // 9-byte descriptor.
    const std::size_t mapBytes = (description.ports + 1 + 7) / 8;
    bytes = {0, 0x29, description.ports};
    put16(bytes, kCharacteristics);
    bytes.insert(bytes.end(), {50, 100});
    bytes.insert(bytes.end(), mapBytes, 0x00);  // DeviceRemovable: all removable
    bytes.insert(bytes.end(), mapBytes, 0xff);  // PortPwrCtrlMask
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

std::vector<std::uint8_t> reportDescriptor()
{
    // Vendor-defined usage page, one 8-byte input report.
    return {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00,
            0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xc0};
}

std::vector<std::uint8_t> isochronousInFrame(std::uint64_t frame)
{
    // Drops 16 bytes a frame and repeats every 4 frames: frame 5 gives 176 bytes reading 5, 6, 7
    // and so on, wrapping at 256.
    const std::size_t length = kIsochronousPacketSize - 16 * (frame % 4);
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>((frame + i) & 0xff);
    return bytes;
}

} // namespace usbsim
