// The administrator-rights rule of a bind, in process: the test drops its
// effective user id for the bind, as a server without root rights runs.
#include "foundation/byte_order.h"
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "net/connection.h"
#include "net/network_client_port.h"
#include "support/temp_dir.h"
#include "usb/binding.h"
#include "usb/device_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

namespace {

std::atomic<int> askedForRights{0};

void countAsk()
{
    ++askedForRights;
}

class BindRights : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to drop and regain its rights";
        ASSERT_TRUE(openLogFile(dir / "log.txt"));
        installNetworkClientPort();
        auto connection = std::make_unique<Connection>();
        connection->id = 1;
        connectionList().push(std::move(connection));
        setAskSudoHook(countAsk);
    }
    void TearDown() override
    {
        connectionList().clear();
        deviceList().clear();
        setAskSudoHook(nullptr);
        closeLog();
    }

    void manage(std::uint32_t address, std::uint16_t vendor, std::uint16_t product)
    {
        DeviceRecordFields fields;
        fields.address = address;
        fields.devicePath = "42";
        fields.descriptors.assign(18, 0);
        fields.descriptors[0] = 18;
        storeLE(fields.descriptors.data() + 8, vendor);
        storeLE(fields.descriptors.data() + 10, product);
        deviceList().push(createDeviceRecord(fields));
    }

    std::int32_t bindWithoutRoot(std::uint32_t address)
    {
        EXPECT_EQ(seteuid(65534), 0);
        executeBind(1, address);
        EXPECT_EQ(seteuid(0), 0);
        std::unique_ptr<Message> result;
        withConnection(1, [&](Connection& c) { result = c.transmitter->takeQueued(); });
        return result ? static_cast<std::int32_t>(loadLE<std::uint32_t>(result->payload().data())) : 0;
    }

    TempDir dir;
};

TEST_F(BindRights, ListedDevicesNeedAdministratorRights)
{
    struct Case {
        std::uint16_t vendor;
        std::uint16_t product;
    };
    std::uint32_t address = 100;
    for (const Case& c : {Case{0x05ac, 0x12a8}, Case{0x05ac, 0x1300}, Case{0x088e, 0x0001}}) {
        manage(++address, c.vendor, c.product);
        const int asked = askedForRights;
        EXPECT_EQ(bindWithoutRoot(address), -4) << std::hex << c.vendor << ":" << c.product;
        EXPECT_EQ(askedForRights, asked + 1);
    }
    EXPECT_NE(readFile(dir / "log.txt").find("Error binding device 103 [088e:0001] to connection 1, BIND_UNAUTHORIZED"),
              std::string::npos);
}

} // namespace
