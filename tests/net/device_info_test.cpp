// The device information message built from record fields, in process.
#include "foundation/log.h"
#include "net/device_info.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// A descriptor block: device descriptor, a configuration descriptor, then
// the given descriptors.
std::vector<std::uint8_t> block(std::vector<std::vector<std::uint8_t>> after)
{
    // The 18-byte device descriptor has length 18 and type 1 in its first two bytes, and byte 17,
    // its configuration count, is set to 1.
    std::vector<std::uint8_t> bytes(18, 0);
    bytes[0] = 18;
    bytes[1] = 1;
    bytes[17] = 1;
    // This is a 9-byte configuration descriptor, type 2.
    std::vector<std::uint8_t> configuration{9, 2, 0, 0, 2, 1, 0, 0x80, 50};
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    for (const auto& descriptor : after)
        bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    // Zero padding follows the given descriptors, so the walk meets a zero length right after
    // them.
    bytes.resize(65553);
    return bytes;
}

std::array<std::uint8_t, 3> interfaceSummary(const std::vector<std::uint8_t>& descriptors)
{
    DeviceInfoFields fields;
    // Address 7 is the one named in the empty-descriptor log line.
    fields.address = 7;
    fields.descriptors = descriptors;
    // No bound client is given, only descriptor fields.
    auto message = buildDeviceInfoMessage(fields, std::nullopt, nullptr);
    const auto p = message->payload();
    return {p[223], p[224], p[225]};
}

TEST(DeviceInfo, TheInterfaceSummaryComesFromTheFirstInterfaceDescriptor)
{
    TempDir dir;
    // The log goes to a file in a temporary directory so the test can read its warning back.
    ASSERT_TRUE(openLogFile(dir / "log.txt"));
    // The association descriptor comes first; it is skipped, and the walk continues to the
    // interface descriptor.
    const std::vector<std::uint8_t> association{8, 11, 0, 2, 0xe0, 1, 1, 0};
    // Bytes 5 to 7 of this interface descriptor, 0x0e, 1 and 0, are the three values the summary
    // must report.
    const std::vector<std::uint8_t> interface{9, 4, 0, 0, 1, 0x0e, 1, 0, 0};
    EXPECT_EQ(interfaceSummary(block({interface})), (std::array<std::uint8_t, 3>{0x0e, 1, 0}));
    EXPECT_EQ(interfaceSummary(block({association, interface})), (std::array<std::uint8_t, 3>{0x0e, 1, 0}));

    // A zero length ends the walk where it stands, with a log line.
    EXPECT_EQ(interfaceSummary(block({})), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_NE(readFile(dir / "log.txt").find("Empty descriptor for device at address 7!"), std::string::npos);

    // Descriptors to the very end of the block without an interface: the
    // walk stops inside the block.
    std::vector<std::uint8_t> full(65553, 0xff);
    full[27] = 0xff;
    interfaceSummary(full);
    // An empty descriptor vector must also be handled.
    interfaceSummary({});
    closeLog();
}

TEST(DeviceInfo, ThePeerAddressGoesWhereItsFamilyBelongs)
{
    struct Case {
        const char* address;
        bool ipv4;
    };
    for (const Case& c : {Case{"10.0.0.5", true}, Case{"::ffff:10.0.0.5", true}, Case{"fd00::5", false}}) {
        BoundClient client;
        // An address without a colon is stored as an IPv4 sockaddr; one with a colon is stored as
        // IPv6.
        if (std::string(c.address).find(':') == std::string::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&client.peerAddress);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, c.address, &v4->sin_addr);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&client.peerAddress);
            v6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.address, &v6->sin6_addr);
        }
        client.clientId = "id";
        DeviceInfoFields fields;
        fields.descriptors = block({});
        auto message = buildDeviceInfoMessage(fields, client, nullptr);
        const auto p = message->payload();
        // The four-byte and sixteen-byte address fields are read from the payload and compared
        // separately.
        const std::vector<std::uint8_t> v4(p.begin() + 153, p.begin() + 157);
        const std::vector<std::uint8_t> v6(p.begin() + 290, p.begin() + 306);
        if (c.ipv4) {
            // An IPv4-mapped IPv6 address lands in the four-byte field just as a plain IPv4
            // address does, and the sixteen-byte field stays zero.
            EXPECT_EQ(v4, (std::vector<std::uint8_t>{10, 0, 0, 5})) << c.address;
            EXPECT_EQ(v6, std::vector<std::uint8_t>(16, 0)) << c.address;
        } else {
            EXPECT_EQ(v4, std::vector<std::uint8_t>(4, 0)) << c.address;
            EXPECT_EQ(v6[0], 0xfd) << c.address;
            EXPECT_EQ(v6[15], 5) << c.address;
        }
        // The client id appears in the message as text.
        EXPECT_EQ(message->payloadText(226, 63), "id");
    }
}

} // namespace
