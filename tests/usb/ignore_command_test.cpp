// The ignore command's poster may stop waiting (its connection is going,
// and that connection's removal may be queued before the command and wait
// for the very thread that posted it); the command still runs in its turn.
#include "foundation/property_store.h"
#include "support/temp_dir.h"
#include "usb/device_manager.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::shared_ptr<DeviceManagerCommand> ignoreCommand(std::uint16_t productId)
{
    auto command = std::make_shared<DeviceManagerCommand>();
    command->kind = kCommandIgnoreDevice;
    command->vendorId = 0x424;
    command->productId = productId;
    return command;
}

bool done(DeviceManagerCommand& command)
{
    std::lock_guard lock(command.mutex);
    return command.done;
}

TEST(IgnoreCommand, APosterThatStopsWaitingLeavesTheCommandToRun)
{
    TempDir dir;
    const std::string go = dir / "go";
    // Every ignore holds the DeviceManager thread until the test lets it go.
    propertyStore().setProperty("OnDeviceIgnore", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 1");
    propertyStore().removeProperty("IgnoredDevices");
    ASSERT_TRUE(startDeviceManager());

    const auto held = ignoreCommand(1);
    std::thread holder([&] { postDeviceManagerCommand(held, [] { return true; }); });
    const auto abandoned = ignoreCommand(2);
    int asked = 0;
    postDeviceManagerCommand(abandoned, [&] { return ++asked < 3; });
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(done(*abandoned));

    writeFile(go, "");
    holder.join();
    stopDeviceManager();  // runs what is queued before it ends
    EXPECT_TRUE(done(*held));
    EXPECT_TRUE(done(*abandoned));
    const std::string ignored = propertyStore().getPropertyRaw("IgnoredDevices").value_or("");
    EXPECT_NE(ignored.find("424/1"), std::string::npos) << ignored;
    EXPECT_NE(ignored.find("424/2"), std::string::npos) << ignored;
    propertyStore().removeProperty("OnDeviceIgnore");
    propertyStore().removeProperty("IgnoredDevices");
}

} // namespace
