// The filter lists and the nickname setting, in process: how entries match
// devices, how the ignore list is edited, and how DeviceNicknames is read.
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "usb/device_filters.h"
#include "usb/nicknames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The settings these tests use, cleared around each.
class Settings : public testing::Test {
protected:
    // Starting from none of the four keys, so a value left by an earlier test cannot change a
    // result.
    void SetUp() override { clear(); }
    void TearDown() override
    {
        // Besides the keys, clears the loaded nicknames and the server serial, which some tests
        // change and which outlive the property store entries.
        clear();
        clearDeviceNicknames();
        setServerSerial(std::nullopt);
    }

    static void clear()
    {
        // Every key any test here sets.
        for (const char* key : {"IgnoredDevices", "IgnoredBuses", "AllowedDevices", "DeviceNicknames"})
            propertyStore().removeProperty(key);
    }

    static void set(const char* key, const std::string& value) { propertyStore().setProperty(key, value); }
    // Returns nullopt when the key is absent, which the tests distinguish from an empty string.
    static std::optional<std::string> value(const char* key) { return propertyStore().getPropertyRaw(key); }
};

// The same class triple is passed in every isDeviceIgnored call, so only ids, path and serial vary
// between cases.
constexpr char kClass[] = "0000/0000/0000";

// One setting value, one device, and whether isDeviceIgnored is expected to report it ignored.
struct FilterCase {
    const char* key;
    const char* value;
    const char* ids;   // "%04x/%04x/%04x" of vendor, product, release
    const char* path;  // not digits, so no registry look-up
    const char* serial;
    bool ignored;
};

TEST_F(Settings, FilterEntriesMatchDevices)
{
    const std::vector<FilterCase> cases = {
        {"IgnoredDevices", "424/*", "0424/ec00/0100", "p", "", true},
        {"IgnoredDevices", "424/0", "0424/ec00/0100", "p", "", true},
        {"IgnoredDevices", "424", "0424/ec00/0100", "p", "", true},
        {"IgnoredDevices", "425", "0424/ec00/0100", "p", "", false},
        {"IgnoredDevices", "46d/c52b/ABC", "046d/c52b/0100", "p", "ABC", true},
        {"IgnoredDevices", "46d/c52b/ABC", "046d/c52b/0100", "p", "", true},
        {"IgnoredDevices", "46d/c52b/ABC", "046d/c52b/0100", "p", "XYZ", false},
        {"IgnoredDevices", "1/2,46D/C52B", "046d/c52b/0100", "p", "", true},
        {"AllowedDevices", "46d", "046d/1234/0100", "p", "", false},
        {"AllowedDevices", "46d/*", "046d/1234/0100", "p", "", false},
        {"AllowedDevices", "46d/c52b", "046d/1234/0100", "p", "", true},
        {"AllowedDevices", "46d/c52b", "046d/c52b/0100", "p", "", false},
        {"AllowedDevices", "", "1209/7002/0100", "p", "", false},
        {"IgnoredBuses", "usb2", "1209/7002/0100", "/a/USB2/b", "", true},
        {"IgnoredBuses", "usb2", "1209/7002/0100", "/a/usb2", "", true},
        {"IgnoredBuses", "usb2", "1209/7002/0100", "/a/usb20/b", "", false},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value + " " + c.ids + " " + c.serial);
        // Clearing inside the loop keeps each case to exactly one key set.
        clear();
        set(c.key, c.value);
        EXPECT_EQ(isDeviceIgnored(kClass, c.ids, c.path, c.serial), c.ignored);
    }
}

// A registry entry with a class name and a parent, and nothing else.
class Entry : public usbhost::RegistryEntry {
public:
    Entry(std::string className, usbhost::Service parent) : className_(std::move(className)), parent_(std::move(parent)) {}
    usbhost::IOReturn getRegistryEntryID(std::uint64_t& id) const override
    {
        // Every Entry reports the same ID, 1.
        id = 1;
        return usbhost::kIOReturnSuccess;
    }
    std::string className() const override { return className_; }
    std::optional<usbhost::PropertyValue> createProperty(std::string_view) const override { return std::nullopt; }
    std::optional<usbhost::PropertyValue> searchProperty(std::string_view, usbhost::Plane, bool) const override
    {
        return std::nullopt;
    }
    // The plane is ignored: every plane gives the one parent, and a top entry built with nullptr
    // has none.
    usbhost::Service parentEntry(usbhost::Plane) const override { return parent_; }
    bool isAttached() const override { return true; }

private:
    std::string className_;
    usbhost::Service parent_;
};

TEST(UserSpaceController, ADeviceBelowOneIsNeverShared)
{
    // Builds controller, hub, device and returns the device, so the controller's class sits two
    // parents up and the check must look past the hub to find it.
    const auto chain = [](const std::string& controller) {
        auto top = std::make_shared<Entry>(controller, nullptr);
        auto hub = std::make_shared<Entry>("IOUSBHostDevice", top);
        return std::make_shared<Entry>("IOUSBHostDevice", hub);
    };
    EXPECT_TRUE(hasUserSpaceControllerAbove(chain("AppleUSBUserHCIPort")));
    EXPECT_FALSE(hasUserSpaceControllerAbove(chain("AppleUSBXHCI")));
}

TEST_F(Settings, IgnoredDevicesHasADefaultOnlyOnSomeMachines)
{
    // With this serial a default list exists, and the device 0424/7800 is ignored through it
    // although the key was never set.
    setServerSerial("b827eb001122");
    EXPECT_EQ(ignoredDevicesValue(), "424/ec00,424/7800");
    EXPECT_TRUE(isDeviceIgnored(kClass, "0424/7800/0100", "p", ""));
    setServerSerial("00b827eb");
    EXPECT_EQ(ignoredDevicesValue(), std::nullopt);
    // Unignoring with no value present leaves the key absent rather than writing an empty list.
    unignoreDevice("424/ec00");  // no value: nothing at all
    EXPECT_EQ(value("IgnoredDevices"), std::nullopt);
}

TEST_F(Settings, IgnoringAndUnignoringEditTheList)
{
    // Trace: "424/ec00/123" first, then "424/ec00" appended. "456" adds nothing because the
    // serial-less entry covers it, and the empty serial counts as none, so no duplicate appears.
    ignoreDevice(0x424, 0xec00, std::string("123"));
    ignoreDevice(0x424, 0xec00, std::nullopt);
    ignoreDevice(0x424, 0xec00, std::string("456"));  // covered by the entry without a serial
    ignoreDevice(0x424, 0xec00, std::string(""));     // an empty serial is none
    EXPECT_EQ(value("IgnoredDevices"), "424/ec00/123,424/ec00");
    unignoreDevice("424/ec00");
    EXPECT_EQ(value("IgnoredDevices"), "424/ec00/123");
    // Removal matches regardless of case and leaves an empty string, not an absent key.
    unignoreDevice("424/EC00/123");
    EXPECT_EQ(value("IgnoredDevices"), "");
}

TEST_F(Settings, NicknamesAreReadFromTheSetting)
{
    set("DeviceNicknames", "Printer,04b8,0005,123,CamA1B2,0000,0000,4,Any,1209,7002,0,Slot,ffff,ffff,77");
    loadDeviceNicknames();
    EXPECT_EQ(lookupDeviceNickname(123, 0x0005, 0x04b8, ""), "Printer");
    EXPECT_EQ(lookupDeviceNickname(124, 0x0005, 0x04b8, ""), "");
    EXPECT_EQ(lookupDeviceNickname(124, 0x0005, 0x04b8, "A1B2"), "Cam");
    EXPECT_EQ(lookupDeviceNickname(5, 0x7002, 0x1209, ""), "Any");
    EXPECT_EQ(lookupDeviceNickname(77, 0x1, 0x2, ""), "Slot");
    EXPECT_EQ(deviceNicknamesValue(), "Printer,04b8,0005,123,CamA1B2,0000,0000,4,Any,1209,7002,0,Slot,ffff,ffff,77");

    const std::string longName(60, 'n');
    const std::string serial(20, 's');
    set("DeviceNicknames", longName + serial + ",0000,0000,20");
    loadDeviceNicknames();
    EXPECT_EQ(lookupDeviceNickname(1, 2, 3, serial), longName);
}

TEST_F(Settings, ACorruptNicknameSettingIsEmptiedWhole)
{
    // Failing cases: a serial length of 9 longer than the 3-character field, too few fields, a
    // name alone, five fields, and a bad vendor "zz" after a valid entry. Even the valid "Ok"
    // entry is lost.
    for (const char* corrupt : {"Cam,0000,0000,9", "Printer,04b8,0005", "Printer", "A,B,04b8,0005,123",
                                "Ok,04b8,0005,1,Bad,zz,0005,1"}) {
        SCOPED_TRACE(corrupt);
        set("DeviceNicknames", corrupt);
        loadDeviceNicknames();
        EXPECT_EQ(value("DeviceNicknames"), "");
        EXPECT_EQ(lookupDeviceNickname(1, 0x0005, 0x04b8, ""), "");
    }
}

TEST_F(Settings, ChangingANicknameRewritesTheSetting)
{
    // Arguments are vendor, product, location and optional serial; a serial entry is written with
    // 0000/0000 and its length, dropping the ids and location.
    changeNickname({0x04b8, 0x0005, 123, std::nullopt}, "Printer");
    changeNickname({0x1209, 0x7002, 9, std::string("A1B2")}, "Cam");
    EXPECT_EQ(value("DeviceNicknames"), "Printer,04b8,0005,123,CamA1B2,0000,0000,4");
    // Found by serial alone, with all ids zero.
    EXPECT_EQ(currentNickname({0, 0, 0, std::string("A1B2")}), "Cam");
    // An empty name removes that entry from the setting.
    changeNickname({0x04b8, 0x0005, 123, std::nullopt}, "");
    EXPECT_EQ(value("DeviceNicknames"), "CamA1B2,0000,0000,4");
    changeNickname({0x1209, 0x7002, 9, std::string("A1B2")}, "");
    EXPECT_EQ(value("DeviceNicknames"), "");
}

} // namespace
