/*
 * Checks the simulated bus's location arithmetic and its bus-file loader. Location IDs are tested
 * for depth, parent, port, faults and hub containment. loadBusFile is then fed JSON written to
 * temporary files, and either the DeviceDescription fields it returns or its error text, which
 * begins with the file path, are compared. The last test loads the example bus file from the
 * source tree and checks which models it holds.
 */
#include "usb/sim/device_description.h"
#include "usb/sim/location.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace usbsim;

// One location with its expected depth, parent location and port; a parent of 0 marks a device on
// a root port.
struct LocationCase {
    std::uint32_t location;
    int depth;
    std::uint32_t parent;
    std::uint8_t port;
};

TEST(Location, DepthParentAndPort)
{
    // The top byte is the bus, and each following hex digit is one port, read until the first
    // zero. So 0x141f2000 is bus 0x14 with ports 1, f, 2: depth 3, port 2, parent 0x141f0000.
    const LocationCase cases[] = {
        {0x14100000, 1, 0, 1},
        {0x14130000, 2, 0x14100000, 3},
        {0x141f2000, 3, 0x141f0000, 2},
        {0x20123456, 6, 0x20123450, 6},
    };
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(locationText(c.location));
        EXPECT_EQ(locationDepth(c.location), c.depth);
        EXPECT_EQ(parentLocation(c.location), c.parent);
        EXPECT_EQ(portOf(c.location), c.port);
        EXPECT_EQ(locationFault(c.location), "");
    }
    // A location with no port digit and one with a port after a zero digit both carry a fault.
    EXPECT_NE(locationFault(0x14000000), "");
    EXPECT_NE(locationFault(0x14101000), "");
}

TEST(Location, BelowMeansTheHubsPathIsAProperPrefixOnTheSameBus)
{
    // A device is below a hub only on the same bus, when the hub's ports begin the device's and
    // are fewer. Equal locations, a sibling branch, another bus and a hub deeper than the device
    // all give false.
    struct Case {
        std::uint32_t device, hub;
        bool below;
    } cases[] = {
        {0x14130000, 0x14100000, true},  {0x14132000, 0x14100000, true},  {0x14100000, 0x14100000, false},
        {0x14230000, 0x14100000, false}, {0x15130000, 0x14100000, false}, {0x14100000, 0x14130000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isBelow(c.device, c.hub), c.below) << locationText(c.device) << " / " << locationText(c.hub);
    // portBelow gives the digit just past the hub's ports, here 3 for 0x14132000 under 0x14100000.
    EXPECT_EQ(portBelow(0x14132000, 0x14100000), 3);
}

// loadBusFile reads only from a path, so each JSON text is first written to bus.json in the given
// directory.
std::string writeBus(const TempDir& dir, const std::string& devices)
{
    const std::string path = dir / "bus.json";
    writeFile(path, "{\"devices\": [" + devices + "]}");
    return path;
}

// The object is left without its closing brace so that a test can append keys before closing it.
// Its vendorId is a plain number, not a hex string.
const char* const kLoopback =
    R"({"locationID": "0x14100000", "vendorId": 4617, "productId": "0x0001", "bcdDevice": "0x0100", "speed": "full", "model": "loopback")";

TEST(BusFile, ReadsEveryFieldAndLeavesMissingStringsOut)
{
    TempDir dir;
    std::string error;
    // Numbers are accepted in place of hex strings, for ids and for locationID alike: 337641472
    // loads as 0x14200000.
    const auto devices = loadBusFile(
        writeBus(dir, std::string(kLoopback) + R"(, "manufacturer": "M", "serial": "S"},
                      {"locationID": 337641472, "vendorId": "0x1", "productId": 2, "bcdDevice": 3,
                       "speed": "super", "model": "hub", "ports": 7, "containerId": "00112233445566778899AABBCCDDEEff"},
                      {"locationID": "0x14210000", "vendorId": 1, "productId": 2, "bcdDevice": 3,
                       "speed": "low", "model": "mass-storage", "bsdName": "disk5"})"),
        error);
    ASSERT_TRUE(devices) << error;
    ASSERT_EQ(devices->size(), 3u);
    const DeviceDescription& loopback = (*devices)[0];
    EXPECT_EQ(loopback.locationID, 0x14100000u);
    EXPECT_EQ(loopback.vendorId, 4617);
    EXPECT_EQ(loopback.speed, Speed::Full);
    EXPECT_EQ(loopback.manufacturer, "M");
    // No product key was given, so the optional stays empty rather than holding an empty string.
    EXPECT_FALSE(loopback.product);
    EXPECT_EQ(loopback.serial, "S");
    EXPECT_EQ((*devices)[1].locationID, 0x14200000u);
    EXPECT_EQ((*devices)[1].ports, 7);
    // The container ID's hex digits are read in either case.
    EXPECT_EQ((*devices)[1].containerId, (std::array<std::uint8_t, 16>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    EXPECT_FALSE(loopback.containerId);
    EXPECT_EQ((*devices)[2].bsdName, "disk5");
}

// Several expected texts are only the start of the full message.
struct FaultCase {
    const char* name;
    std::string content;  // the whole file
    const char* fault;    // expected after "<path>: "
};

TEST(BusFile, AFaultyFileIsRefusedWithItsPathAndFault)
{
    const std::string good = kLoopback;
    // The bad-speed case also leaves its hub without ports, and the vendor case repeats the first
    // location. Each still expects only its own fault, so those faults are reported first.
    const FaultCase cases[] = {
        {"not JSON", "{\"devices\": [", "not valid JSON"},
        {"no devices array", "{\"device\": []}", "must be a JSON object with a \"devices\" array"},
        {"missing field", R"({"devices": [{"locationID": 1}]})", "devices[0]: locationID 0x00000001 has no port"},
        {"bad speed", "{\"devices\": [" + good.substr(0, good.find("\"full\"")) + "\"fast\", \"model\": \"hub\"}]}",
         "devices[0]: \"speed\" must be one of \"low\", \"full\", \"high\", \"super\", not \"fast\""},
        {"unknown model", "{\"devices\": [" + good.substr(0, good.find("\"loopback\"")) + "\"printer\"}]}",
         "devices[0]: \"model\" must be one of"},
        {"unknown key", "{\"devices\": [" + good + ", \"colour\": \"red\"}]}", "devices[0]: unknown key \"colour\""},
        {"vendor too big", "{\"devices\": [" + good + "}, " + good.substr(0, good.find("4617")) +
                               "70000, \"productId\": 1, \"bcdDevice\": 1, \"speed\": \"low\", \"model\": \"loopback\"}]}",
         "devices[1]: \"vendorId\" must be a number from 0 to 65535"},
        {"hub without ports",
         R"({"devices": [{"locationID": "0x14100000", "vendorId": 1, "productId": 1, "bcdDevice": 1, "speed": "high", "model": "hub"}]})",
         "devices[0]: \"ports\" is missing"},
        {"ports on a loopback", "{\"devices\": [" + good + ", \"ports\": 2}]}",
         "devices[0]: \"ports\" is only for the hub model"},
        {"containerId on a loopback", "{\"devices\": [" + good + ", \"containerId\": \"00112233445566778899aabbccddeeff\"}]}",
         "devices[0]: \"containerId\" is only for the hub model"},
        {"containerId too short",
         R"({"devices": [{"locationID": "0x14100000", "vendorId": 1, "productId": 1, "bcdDevice": 1, "speed": "high", "model": "hub", "ports": 2, "containerId": "0011"}]})",
         "devices[0]: \"containerId\" must be a string of 32 hexadecimal digits, not \"0011\""},
        {"containerId not hex",
         R"({"devices": [{"locationID": "0x14100000", "vendorId": 1, "productId": 1, "bcdDevice": 1, "speed": "high", "model": "hub", "ports": 2, "containerId": "0011223344556677889xaabbccddeeff"}]})",
         "devices[0]: \"containerId\" must be a string of 32 hexadecimal digits"},
        {"containerId a number",
         R"({"devices": [{"locationID": "0x14100000", "vendorId": 1, "productId": 1, "bcdDevice": 1, "speed": "high", "model": "hub", "ports": 2, "containerId": 5}]})",
         "devices[0]: \"containerId\" must be a string of 32 hexadecimal digits, not 5"},
        {"storage without a BSD name",
         R"({"devices": [{"locationID": "0x14100000", "vendorId": 1, "productId": 1, "bcdDevice": 1, "speed": "high", "model": "mass-storage"}]})",
         "devices[0]: \"bsdName\" is missing"},
        {"same location twice", "{\"devices\": [" + good + "}, " + good + "}]}", "two devices at 0x14100000"},
        {"no hub above",
         R"({"devices": [{"locationID": "0x14230000", "vendorId": 1, "productId": 1, "bcdDevice": 1, "speed": "high", "model": "loopback"}]})",
         "device at 0x14230000 lies below 0x14200000, where there is no hub"},
        {"port the hub lacks",
         R"({"devices": [{"locationID": "0x14200000", "vendorId": 1, "productId": 1, "bcdDevice": 1, "speed": "high", "model": "hub", "ports": 2},
                         {"locationID": "0x14230000", "vendorId": 1, "productId": 1, "bcdDevice": 1, "speed": "high", "model": "loopback"}]})",
         "device at 0x14230000 is on port 3 of the hub at 0x14200000, which has 2 ports"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "bus.json";
        writeFile(path, c.content);
        std::string error;
        EXPECT_FALSE(loadBusFile(path, error));
        // rfind at position 0 matches only at the start, which makes this a prefix test.
        EXPECT_EQ(error.rfind(path + ": " + c.fault, 0), 0u) << error;
    }
}

TEST(BusFile, AMissingFileIsNamed)
{
    std::string error;
    EXPECT_FALSE(loadBusFile("/nonexistent/bus.json", error));
    EXPECT_EQ(error, "/nonexistent/bus.json: cannot be read");
}

TEST(BusFile, TheExampleFileHasOneDeviceOfEachModel)
{
    std::string error;
    // TLUSBD_SOURCE_DIR points into the source tree, so this checks the example file kept there.
    const auto devices = loadBusFile(TLUSBD_SOURCE_DIR "/resources/sim/bus.json", error);
    ASSERT_TRUE(devices) << error;
    std::set<Model> models;
    for (const DeviceDescription& device : *devices)
        models.insert(device.model);
    // Each of these five models must appear at least once, and no other model may appear.
    EXPECT_EQ(models, (std::set<Model>{Model::Loopback, Model::Interrupt, Model::Isochronous, Model::Hub,
                                       Model::MassStorage}));
}

} // namespace
