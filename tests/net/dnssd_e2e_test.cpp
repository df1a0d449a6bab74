// DNS-SD against a real avahi-daemon with its own D-Bus, both started by the
// test inside the test's private network namespace on a veth pair of its
// own, with a private /run: nothing is announced on the machine's network.
#include "support/protocol_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace {

class DnsSd : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "needs root for the network namespace and the daemons";
        for (const std::vector<std::string>& command : {
                 std::vector<std::string>{"/usr/sbin/ip", "link", "add", "tlsd0", "type", "veth", "peer", "name", "tlsd1"},
                 {"/usr/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "tlsd0"},
                 {"/usr/sbin/ip", "addr", "add", "10.77.0.2/24", "dev", "tlsd1"},
                 {"/usr/sbin/ip", "link", "set", "tlsd0", "up"},
                 {"/usr/sbin/ip", "link", "set", "tlsd1", "up"},
             }) {
            ASSERT_EQ(runToEnd({.arguments = command})->exitCode(), 0) << command[1];
        }
        busAddress = "unix:path=" + dir / "bus";
        writeFile(dir / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>" + busAddress + "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        writeFile(dir / "avahi.conf", "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=tlsd0\nenable-dbus=yes\n"
                                      "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        bus = std::make_unique<Process>(ProcessOptions{.arguments = {"/usr/bin/dbus-daemon", "--config-file=" + dir / "bus.conf", "--nofork"}});
        ASSERT_TRUE(waitUntil([&] { return fileExists(dir / "bus"); }));
        avahi = std::make_unique<Process>(ProcessOptions{
            .arguments = {"/usr/sbin/avahi-daemon", "-f", dir / "avahi.conf", "--no-drop-root", "--no-chroot", "--no-rlimits"},
            .env = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}},
            .privateRun = true});
        ASSERT_TRUE(waitUntil([&] { return avahi->err().find("Server startup complete") != std::string::npos; }))
            << avahi->err();
    }

    // The resolved services of the type, one line each, as avahi-browse
    // prints them ("=;iface;IPv4;name;type;domain;host;address;port;txt").
    std::vector<std::string> browse(const std::string& type)
    {
        auto browser = runToEnd({.arguments = {"/usr/bin/avahi-browse", "-r", "-t", "-p", type},
                                 .env = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}}});
        std::vector<std::string> resolved;
        std::istringstream lines(browser->out());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("=;", 0) == 0)
                resolved.push_back(line);
        }
        return resolved;
    }

    ServerOptions withAvahi(const std::string& useAvahi)
    {
        return {.settings = {{"UseAVAHI", useAvahi}, {"DNSFriendlyName", "Test Sharing"}},
                .env = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}}};
    }

    TempDir dir;
    std::string busAddress;
    std::unique_ptr<Process> bus;
    std::unique_ptr<Process> avahi;
};

TEST_F(DnsSd, TheServerIsAnnouncedWithItsPortAndSerialOnlyWhenAsked)
{
    // A server that is not to announce itself runs all along; once the other
    // one shows up, the quiet one has had every chance to show up too.
    ServerProcess quiet(withAvahi("0"));
    ServerProcess server(withAvahi("1"));
    std::vector<std::string> found;
    ASSERT_TRUE(waitUntil([&] { return !(found = browse("_tlusb._tcp")).empty(); }, std::chrono::seconds(20)))
        << server.log() << avahi->err();
    ASSERT_EQ(found.size(), 1u);
    const std::string& line = found.front();
    EXPECT_NE(line.find(";Test\\032Sharing;_tlusb._tcp;local;"), std::string::npos) << line;  // the blank escaped
    EXPECT_NE(line.find(";" + std::to_string(server.port()) + ";\"" + kTestSerial + "\""), std::string::npos) << line;
    EXPECT_EQ(server.log().find("Registration returned an error"), std::string::npos);
    EXPECT_EQ(quiet.log().find("Registration"), std::string::npos);

    // Withdrawn at the stop.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(waitUntil([&] { return browse("_tlusb._tcp").empty(); }, std::chrono::seconds(10)));
}

} // namespace
