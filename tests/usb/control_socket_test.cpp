/*
 * Tests the simulated bus's control socket and the host that the server builds from two
 * environment variables. A bus listens on a Unix socket path, and a separate helper program,
 * SIM_CONTROL_CLIENT, sends it command lines; the test compares the answers, one line per command,
 * and, through a notification port served on a loop thread, the arrivals that a plug causes.
 * Further tests cover the socket file's lifetime and the errors for paths that cannot be sockets.
 * The SimEnvironment fixture sets TLUSBD_SIM_BUS and TLUSBD_SIM_CONTROL for one test, and
 * createUsbHostFromEnvironment reads them into a host or an error naming the cause.
 */
#include "usb/sim/host_from_environment.h"
#include "usb/sim/sim_bus.h"
#include "usb_test_support.h"

#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

using namespace usbhost;
using namespace usbtest;

// lstat looks at the path itself, so a symbolic link to a socket does not count.
bool isSocket(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Runs the helper with the socket path and each line as an argument, expects it to exit with 0 and
// returns its standard output, one answer line for each command.
std::string askFromAnotherProcess(const std::string& socket, const std::vector<std::string>& lines)
{
    ProcessOptions options;
    options.arguments = {SIM_CONTROL_CLIENT, socket};
    options.arguments.insert(options.arguments.end(), lines.begin(), lines.end());
    const auto client = runToEnd(options);
    EXPECT_TRUE(client->exited());
    EXPECT_EQ(client->exitCode(), 0) << client->err();
    return client->out();
}

TEST(SimControlSocket, CommandsFromAnotherProcessAreAnsweredAndActedOn)
{
    TempDir dir;
    const std::string socket = dir / "control.sock";
    // A bus with no devices; every device in the test comes from a plug command.
    usbsim::SimulatedBus bus({});
    std::string error;
    ASSERT_TRUE(bus.listen(socket, error)) << error;

    LoopThread loop;
    const auto port = bus.createNotificationPort();
    loop.loop()->addSource(port->runLoopSource());
    // Registered before the plug, so the plug's arrival is reported; the callback drains the
    // iterator and records each location.
    std::shared_ptr<ServiceIterator> arrivals;
    Recorder<std::uint32_t> arrived;
    ASSERT_EQ(port->addFirstMatchNotification(
                  kIOUSBDeviceClassName,
                  [&](ServiceIterator& iterator) {
                      while (Service service = iterator.next())
                          arrived.add(locationOf(service));
                  },
                  arrivals),
              kIOReturnSuccess);

    // Each command gets one answer line in order; an unknown command's error quotes it, and the
    // others are acted on.
    EXPECT_EQ(askFromAnotherProcess(socket, {"plug " + deviceJson(0x14200000, "loopback"),
                                             "busy 0x14200000 10", "fail 0x14200000 resetDevice kIOReturnBusy",
                                             "stall 0x14200000 0x81", "frobnicate"}),
              "ok\nok\nok\nok\nerror unknown command \"frobnicate\"\n");
    EXPECT_EQ(arrived.waitFor(1), std::vector<std::uint32_t>{0x14200000});

    // The second unplug finds nothing; the address in the error is written as eight hex digits.
    EXPECT_EQ(askFromAnotherProcess(socket, {"unplug 0x14200000", "unplug 0x14200000"}),
              "ok\nerror no device at 0x14200000\n");
    EXPECT_EQ(findDevice(bus, 0x14200000), nullptr);
}

TEST(SimControlSocket, TheSocketFileLivesAsLongAsTheBus)
{
    TempDir dir;
    const std::string socket = dir / "control.sock";
    std::string error;
    {
        usbsim::SimulatedBus stale({});
        ASSERT_TRUE(stale.listen(socket, error)) << error;
        EXPECT_TRUE(isSocket(socket));
    }
    // Destroying the bus removes its socket file.
    EXPECT_FALSE(fileExists(socket));

    // A socket file left behind by an earlier run is replaced.
    const int leftOver = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(bind(leftOver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(leftOver);
    usbsim::SimulatedBus bus({});
    ASSERT_TRUE(bus.listen(socket, error)) << error;
    EXPECT_EQ(askFromAnotherProcess(socket, {"unplug 1"}), "error no device at 0x00000001\n");
}

TEST(SimControlSocket, APathThatCannotBeASocketIsRefused)
{
    TempDir dir;
    writeFile(dir / "plain", "not a socket");
    // Each path with the start its error text must have; the checks below compare only that
    // prefix, and the 120-character name is longer than a socket path can hold.
    const std::pair<std::string, std::string> cases[] = {
        {dir / "plain", dir / "plain" + ": exists and is not a socket"},
        {dir / "missing/control.sock", dir / "missing/control.sock" + ": No such file or directory"},
        {dir / std::string(120, 'x'), dir / std::string(120, 'x') + ": not usable as a socket path"},
    };
    for (const auto& [path, fault] : cases) {
        usbsim::SimulatedBus bus({});
        std::string error;
        EXPECT_FALSE(bus.listen(path, error));
        EXPECT_EQ(error.rfind(fault, 0), 0u) << error;
    }
}

// Sets the two variables for one test and clears them afterwards.
class SimEnvironment : public ::testing::Test {
protected:
    // Clears the variables, so what one test sets does not reach the next.
    ~SimEnvironment() override
    {
        unsetenv("TLUSBD_SIM_BUS");
        unsetenv("TLUSBD_SIM_CONTROL");
    }
    TempDir dir;
};

TEST_F(SimEnvironment, NothingSetGivesAnEmptyBus)
{
    // Cleared here too, in case the process was started with them set.
    unsetenv("TLUSBD_SIM_BUS");
    unsetenv("TLUSBD_SIM_CONTROL");
    UsbHostStart start = createUsbHostFromEnvironment();
    ASSERT_TRUE(start.host) << start.error;
    EXPECT_TRUE(start.host->getMatchingServices(kIOUSBDeviceClassName)->empty());
}

TEST_F(SimEnvironment, TheBusFileAndControlSocketAreTakenFromTheEnvironment)
{
    const std::string socket = dir / "control.sock";
    setenv("TLUSBD_SIM_BUS", TLUSBD_SOURCE_DIR "/resources/sim/bus.json", 1);
    setenv("TLUSBD_SIM_CONTROL", socket.c_str(), 1);
    UsbHostStart start = createUsbHostFromEnvironment();
    ASSERT_TRUE(start.host) << start.error;
    std::size_t devices = 0;
    for (auto iterator = start.host->getMatchingServices(kIOUSBDeviceClassName); iterator->next();)
        ++devices;
    // The bus file in the source tree lists five devices.
    EXPECT_EQ(devices, 5u);
    EXPECT_EQ(askFromAnotherProcess(socket, {"unplug 0x14100000"}), "ok\n");
    EXPECT_EQ(findDevice(*start.host, 0x14110000), nullptr);  // below the hub
    // Destroying the host removes the control socket it listened on.
    start.host.reset();
    EXPECT_FALSE(fileExists(socket));
}

TEST_F(SimEnvironment, ABadBusFileIsAnErrorNamingTheFile)
{
    const std::string busFile = dir / "bus.json";
    writeFile(busFile, R"({"devices": [{"locationID": "0x14100000"}]})");
    setenv("TLUSBD_SIM_BUS", busFile.c_str(), 1);
    UsbHostStart start = createUsbHostFromEnvironment();
    EXPECT_FALSE(start.host);
    // The error names the file, the device's index and the missing field.
    EXPECT_EQ(start.error, busFile + ": devices[0]: \"vendorId\" is missing");
}

TEST_F(SimEnvironment, AnUnusableControlPathIsAnError)
{
    setenv("TLUSBD_SIM_CONTROL", (dir / "missing/control.sock").c_str(), 1);
    UsbHostStart start = createUsbHostFromEnvironment();
    EXPECT_FALSE(start.host);
    // Only the start of the error is checked: it must be the unusable path.
    EXPECT_EQ(start.error.rfind(dir / "missing/control.sock", 0), 0u) << start.error;
}

} // namespace
