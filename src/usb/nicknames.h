// Device nicknames: names that clients give devices, shown to every client
// in MSG_DEVICE_INFO, handed to hooks as $NICKNAME$ and kept across restarts
// in the DeviceNicknames setting. A nickname belongs either to a device
// identity (vendor id, product id and device address, where address 0 means
// any address and ids 0xffff/0xffff mean whatever device is at the address)
// or to a serial number.
//
// DeviceNicknames holds the records in list order, each as four
// comma-terminated fields (the last comma dropped): the nickname followed
// by the serial (serial records) or the nickname alone, the vendor id and
// the product id as "%04x" (0000 for serial records), and the serial's
// length or the device address in decimal. So "Printer,04b8,0005,123" names
// 04b8:0005 at address 123 and "CamA1B2,0000,0000,4" the serial A1B2. A
// nickname or serial holding a comma would shift every later field, so
// changeNickname never stores one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct DeviceInfoFields;

struct NicknameRecord {
    std::uint32_t vendorId = 0;       // 0 for a serial record
    std::uint32_t productId = 0;      // 0 for a serial record
    std::uint32_t deviceAddress = 0;  // 0: any address; a parsed serial record keeps the serial's length here
    std::string serial;               // at most 127 characters; empty for an address record
    std::string nickname;             // at most 63 characters

    bool isSerialRecord() const { return vendorId == 0; }
};

constexpr std::size_t kNicknameLimit = 63;
constexpr std::size_t kNicknameSerialLimit = 127;

// Reads DeviceNicknames into the (emptied) list. A corrupt value is never
// partly used: it is logged, every nickname is dropped and the setting is
// emptied. Runs once at initialisation, before any device is announced.
void loadDeviceNicknames();
// Forgets every nickname (teardown).
void clearDeviceNicknames();

// The nickname of the first record that matches the device, or "": a serial
// record matches a device with that (non-empty) serial; a 0xffff/0xffff
// record a device at its address; any other record a device with its ids
// whose address equals the record's, or any address when either is 0.
std::string lookupDeviceNickname(std::uint32_t deviceAddress, std::uint16_t productId, std::uint16_t vendorId,
                                 std::string_view serial);
std::string deviceNickname(const DeviceInfoFields& device);

// Appends the record's four fields, each followed by a comma.
void appendNicknameEntry(const NicknameRecord& record, std::string& value);
// The DeviceNicknames value of the current list.
std::string deviceNicknamesValue();

// Which records a MSG_SET_NICKNAME concerns: with a serial, the records of
// that serial and the 0xffff/0xffff record of the address; otherwise the
// record with exactly these ids and address.
struct NicknameKey {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint32_t deviceAddress = 0;
    std::optional<std::string> serial;  // set only when the request carries a non-empty one
};

// The nickname of the first record the key concerns, or "".
std::string currentNickname(const NicknameKey& key);

// Removes every record the key concerns and, unless nickname is empty,
// appends the new one (keyed by serial when the key has one); then stores
// DeviceNicknames. Changes are serialised with one another.
void changeNickname(const NicknameKey& key, std::string_view nickname);
