// The administrator-rights rule of a bind, in process: the test drops its
// effective user id for the bind, as a server without root rights runs.
// The device layer alone: a client port of the test's own stands in for the
// network server and keeps the bind's answer.
#include "foundation/byte_order.h"
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "support/temp_dir.h"
#include "usb/binding.h"
#include "usb/client_port.h"
#include "usb/device_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>
#include <vector>

namespace {

// Counts the calls to the hook installed with setAskSudoHook; each case expects exactly one more
// call for its refused bind.
std::atomic<int> askedForRights{0};

// One client, connection 1, whose bind answers are kept.
class OneClientPort final : public ClientPort {
public:
    // Only connection 1 is known: any other id gets no facts.
    std::optional<ClientFacts> clientFacts(std::uint16_t connectionId) override
    {
        if (connectionId != 1)
            return std::nullopt;
        return ClientFacts{};
    }
    std::string takeDevicePassword(std::uint16_t, std::uint32_t) override { return {}; }
    // The counter starts at 1, so the first binding id handed out is 2, then 3.
    std::uint16_t nextBindingId() override { return ++lastBindingId_; }
    // Keeps just the status of each answer, in order; bindWithoutRoot compares the count before
    // and after a bind to tell whether it was answered.
    void sendBindResult(std::uint16_t, std::uint32_t, std::int32_t status, const std::optional<DeviceInfoFields>&) override
    {
        bindResults.push_back(status);
    }
    void sendDeviceUnbound(std::uint16_t, std::uint32_t, UnboundReason) override {}
    void deviceChanged(const DeviceInfoFields&, const std::optional<BoundClient>&) override {}
    void sendNotice(std::uint16_t, const char*) override {}
    bool streamOpen(std::uint16_t connectionId) override { return connectionId == 1; }
    bool flushConnection(std::uint16_t, std::chrono::milliseconds) override { return true; }
    void removeConnection(std::uint16_t, const char*) override {}

    std::vector<std::int32_t> bindResults;

private:
    std::uint16_t lastBindingId_ = 1;
};

void countAsk()
{
    ++askedForRights;
}

class BindRights : public testing::Test {
protected:
    // Skips unless run as root, since the test has to give up its effective user id and take it
    // back; then opens the log that the last check reads, points the device layer at the port and
    // installs the counting hook.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to drop and regain its rights";
        ASSERT_TRUE(openLogFile(dir / "log.txt"));
        setClientPort(&port);
        setAskSudoHook(countAsk);
    }
    // Undoes SetUp, so the next test finds no port, no managed device and no hook.
    void TearDown() override
    {
        setClientPort(nullptr);
        deviceList().clear();
        setAskSudoHook(nullptr);
        closeLog();
    }

    // Adds a device record whose 18-byte descriptor holds only its length byte and the vendor and
    // product ids, little-endian at offsets 8 and 10, as in a USB device descriptor.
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

    // Binds for connection 1 under an unprivileged effective user id and restores root before
    // anything is checked; returns the new status, or 0 when the bind was not answered exactly
    // once.
    std::int32_t bindWithoutRoot(std::uint32_t address)
    {
        EXPECT_EQ(seteuid(65534), 0);
        const std::size_t answered = port.bindResults.size();
        executeBind(1, address);
        EXPECT_EQ(seteuid(0), 0);
        return port.bindResults.size() == answered + 1 ? port.bindResults.back() : 0;
    }

    TempDir dir;
    OneClientPort port;
};

TEST_F(BindRights, ListedDevicesNeedAdministratorRights)
{
    struct Case {
        std::uint16_t vendor;
        std::uint16_t product;
    };
    std::uint32_t address = 100;
    // Each pair gets a fresh address, 101, 102 and 103, and each bind must be refused with -4
    // after asking once for rights.
    for (const Case& c : {Case{0x05ac, 0x12a8}, Case{0x05ac, 0x1300}, Case{0x088e, 0x0001}}) {
        manage(++address, c.vendor, c.product);
        const int asked = askedForRights;
        EXPECT_EQ(bindWithoutRoot(address), -4) << std::hex << c.vendor << ":" << c.product;
        EXPECT_EQ(askedForRights, asked + 1);
    }
    // The third pair was bound at address 103, so its refusal is the log line looked for.
    EXPECT_NE(readFile(dir / "log.txt").find("Error binding device 103 [088e:0001] to connection 1, BIND_UNAUTHORIZED"),
              std::string::npos);
}

} // namespace
