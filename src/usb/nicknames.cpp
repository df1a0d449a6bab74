/*
 * Keeps the device nickname list in memory, loads it from the DeviceNicknames setting, answers
 * look-ups by device or by key, and stores the whole list again after each change. parseNicknames
 * splits the stored text at commas and reads the pieces four at a time; valueOf rebuilds the text
 * with appendNicknameEntry. Look-ups take only the list mutex. changeNickname holds changeMutex
 * through both the edit and the store, and takes the list mutex only while it edits and
 * serialises. loadDeviceNicknames empties the list first and installs records only when the whole
 * value parsed.
 */
#include "usb/nicknames.h"

#include "foundation/log.h"
#include "foundation/property_store.h"
#include "usb/client_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr char kSettingKey[] = "DeviceNicknames";
// A record whose vendor and product ids both equal this is matched by device address alone, in
// matchesDevice and in concerns.
constexpr std::uint32_t kAnyDevice = 0xffff;

struct NicknameList {
    std::mutex mutex;  // guards records; held for a whole look-up
    std::vector<NicknameRecord> records;
    std::mutex changeMutex;  // serialises whole changes (remove, add, store)
};

NicknameList& nicknames()
{
    static auto* list = new NicknameList;  // looked up by threads that may outlive main's objects
    return *list;
}

// A serial record never matches a device with an empty serial. For other records, address 0 on
// either side is a wildcard: a record for 04b8:0005 at address 0 matches that device at any
// address.
bool matchesDevice(const NicknameRecord& record, std::uint32_t address, std::uint16_t productId,
                   std::uint16_t vendorId, std::string_view serial)
{
    if (record.isSerialRecord())
        return !serial.empty() && record.serial == serial;
    if (record.vendorId == kAnyDevice && record.productId == kAnyDevice)
        return record.deviceAddress == address;
    return record.vendorId == vendorId && record.productId == productId &&
           (record.deviceAddress == address || record.deviceAddress == 0 || address == 0);
}

// Unlike matchesDevice there is no wildcard here, so a record at address 0 concerns only a key
// whose address is also 0.
bool concerns(const NicknameRecord& record, const NicknameKey& key)
{
    if (key.serial)
        return (record.isSerialRecord() && record.serial == *key.serial) ||
               (record.deviceAddress == key.deviceAddress && record.vendorId == kAnyDevice &&
                record.productId == kAnyDevice);
    return record.vendorId == key.vendorId && record.productId == key.productId &&
           record.deviceAddress == key.deviceAddress;
}

// A number field, or nothing when it holds no digit of the base.
std::optional<std::uint32_t> numberField(const std::string& field, int base)
{
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    // strtoul reads the leading digits and ignores the rest, so "12x" reads as 12. Only a field
    // with no leading digit or an out-of-range number fails.
    const unsigned long value = std::strtoul(begin, &end, base);
    if (end == begin || errno != 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::vector<std::string> nonEmptyFields(const std::string& value)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    // The loop runs while start <= size so the last piece is reached, with comma clamped to size
    // when none is left. Empty pieces are skipped: "a,,b" gives two fields, and a trailing comma
    // adds nothing.
    while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start)
            fields.push_back(value.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

// The records of a DeviceNicknames value, or the reason it is corrupt.
std::vector<NicknameRecord> parseNicknames(const std::string& value, std::string& error)
{
    const std::vector<std::string> fields = nonEmptyFields(value);
    std::vector<NicknameRecord> records;
    // Each group holds the name, the vendor id and product id in hex, then the address or serial
    // length in decimal. With five fields, the second group has only a name: at i = 4 and f = 0, 5
    // >= 5 gives "1st comma missing".
    for (std::size_t i = 0; i < fields.size(); i += 4) {
        NicknameRecord record;
        const std::string& name = fields[i];
        record.nickname = name.substr(0, kNicknameLimit);
        const char* missing[] = {"1st comma missing", "2nd comma missing", "3rd comma missing"};
        const char* names[] = {"vendorId", "productId", "address"};
        std::uint32_t* targets[] = {&record.vendorId, &record.productId, &record.deviceAddress};
        for (std::size_t f = 0; f < 3; ++f) {
            if (i + 1 + f >= fields.size()) {
                error = missing[f];
                return {};
            }
            const std::string& field = fields[i + 1 + f];
            const auto number = numberField(field, f < 2 ? 16 : 10);
            if (!number) {
                error = std::string("invalid ") + names[f] + " " + field;
                return {};
            }
            *targets[f] = *number;
        }
        // Here the fourth number is the serial's length and the serial is the name's tail. For
        // "CamA1B2,0000,0000,4" this gives serial "A1B2" and nickname "Cam", while deviceAddress
        // keeps 4.
        if (record.isSerialRecord()) {
            const std::size_t length = record.deviceAddress;
            if (name.size() < length) {
                char text[64];
                std::snprintf(text, sizeof text, "serial nickname length wrong %zu %zu", name.size(), length);
                error = text;
                return {};
            }
            record.serial = name.substr(name.size() - length).substr(0, kNicknameSerialLimit);
            record.nickname = name.substr(0, name.size() - length).substr(0, kNicknameLimit);
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::string valueOf(const std::vector<NicknameRecord>& records)
{
    std::string value;
    for (const NicknameRecord& record : records)
        appendNicknameEntry(record, value);
    // This drops only the comma after the last record, so the result splits back into the same
    // fields.
    if (value.size() >= 2 && value.back() == ',')
        value.pop_back();
    return value;
}

} // namespace

void loadDeviceNicknames()
{
    clearDeviceNicknames();
    const std::optional<std::string> value = propertyStore().getProperty(kSettingKey, std::nullopt, true);
    if (!value)
        return;
    std::string error;
    std::vector<NicknameRecord> records = parseNicknames(*value, error);
    // On any error the list stays empty from clearDeviceNicknames, and the setting is emptied so
    // the bad text is not read at the next start.
    if (!error.empty()) {
        logMessage(LOG_ERR, "Corrupt nicknames in server configuration (%s), deleting...", error.c_str());
        propertyStore().setProperty(kSettingKey, "");
        return;
    }
    std::lock_guard lock(nicknames().mutex);
    nicknames().records = std::move(records);
}

void clearDeviceNicknames()
{
    std::lock_guard lock(nicknames().mutex);
    nicknames().records.clear();
}

std::string lookupDeviceNickname(std::uint32_t deviceAddress, std::uint16_t productId, std::uint16_t vendorId,
                                 std::string_view serial)
{
    // The serial is cut to the limit records are stored with, so a longer serial still matches its
    // truncated record.
    serial = serial.substr(0, kNicknameSerialLimit);
    std::lock_guard lock(nicknames().mutex);
    for (const NicknameRecord& record : nicknames().records) {
        if (matchesDevice(record, deviceAddress, productId, vendorId, serial))
            return record.nickname;
    }
    return {};
}

std::string deviceNickname(const DeviceInfoFields& device)
{
    return lookupDeviceNickname(device.address, device.productId, device.vendorId, device.serial);
}

void appendNicknameEntry(const NicknameRecord& record, std::string& value)
{
    const bool bySerial = !record.serial.empty();
    char numbers[48];
    // A serial record writes zero ids and the serial's length in place of the address, so parsing
    // can split the serial off the name. Nickname "Cam" with serial "A1B2" gives
    // "CamA1B2,0000,0000,4,".
    std::snprintf(numbers, sizeof numbers, ",%04x,%04x,%u,", bySerial ? 0u : record.vendorId,
                  bySerial ? 0u : record.productId,
                  bySerial ? static_cast<unsigned>(record.serial.size()) : record.deviceAddress);
    value += record.nickname;
    value += record.serial;
    value += numbers;
}

std::string deviceNicknamesValue()
{
    std::lock_guard lock(nicknames().mutex);
    return valueOf(nicknames().records);
}

std::string currentNickname(const NicknameKey& key)
{
    std::lock_guard lock(nicknames().mutex);
    for (const NicknameRecord& record : nicknames().records) {
        if (concerns(record, key))
            return record.nickname;
    }
    return {};
}

void changeNickname(const NicknameKey& key, std::string_view nickname)
{
    NicknameList& list = nicknames();
    std::lock_guard change(list.changeMutex);
    std::string value;
    {
        std::lock_guard lock(list.mutex);
        // The removal and the append happen under one hold of the list mutex, so a look-up never
        // sees the old record gone and the new one not yet added. The new record goes last, so
        // older records that also match are found first.
        std::erase_if(list.records, [&](const NicknameRecord& record) { return concerns(record, key); });
        if (!nickname.empty()) {
            NicknameRecord record;
            record.vendorId = key.vendorId;
            record.productId = key.productId;
            record.deviceAddress = key.deviceAddress;
            record.nickname = std::string(nickname.substr(0, kNicknameLimit));
            if (key.serial) {
                // Zero ids make isSerialRecord true. deviceAddress keeps the key's address in
                // memory until a reload replaces it with the serial's length.
                record.vendorId = 0;
                record.productId = 0;
                record.serial = key.serial->substr(0, kNicknameSerialLimit);
            }
            list.records.push_back(std::move(record));
        }
        // The text is built under the list mutex, but the store runs after it is released, so
        // look-ups are not held up while the setting is written.
        value = valueOf(list.records);
    }
    // The list in memory is the source: the stored text is replaced whole,
    // in one step of the store, while changeMutex keeps the writes in the
    // order of the changes.
    propertyStore().modifyProperty(kSettingKey, [&](std::string& stored) { stored = std::move(value); });
}
