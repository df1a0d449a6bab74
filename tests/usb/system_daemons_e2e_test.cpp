// The competing system daemons, against recording stand-ins for ps and
// launchctl first on PATH: stopped at the start of a server running as
// root, started again at its stop when they are not running then, and left
// alone by a server without root rights.
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

const std::string kHeader = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
// Only the command line of an editor names it; that counts as running.
const std::string kUsbmuxdLine = "root 77 0.0 0.1 1234 567 ?? S 10:00 0:00 vim /tmp/usbmuxd.notes\n";
const std::string kPaceapLine = "root 78 0.0 0.1 1234 567 ?? S 10:00 0:00 /Library/PACEAntiPiracy/paceap\n";

const std::string kRemoveUsbmuxd = "launchctl remove com.apple.usbmuxd\n";
const std::string kRemovePaceap = "launchctl remove com.paceap.eden.licensed\n";
const std::string kLoadUsbmuxd = "launchctl load /System/Library/LaunchDaemons/com.apple.usbmuxd.plist\n";
const std::string kLoadPaceap = "launchctl load /Library/LaunchDaemons/com.paceap.eden.licensed.plist\n";

class CompetingDaemons : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
        std::filesystem::create_directories(bin.path());
        // ps prints what processes.txt lists; launchctl says two lines.
        writeTool("ps", "cat '" + (bin / "processes.txt") + "'\n");
        writeTool("launchctl", "echo \"launchctl says hello\"\necho \"launchctl done\"\n");
    }

    void writeTool(const std::string& name, const std::string& body)
    {
        writeFile(bin / name, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + (bin / "calls.txt") + "'\n" + body);
        chmod((bin / name).c_str(), 0755);
    }

    void processes(const std::string& lines) { writeFile(bin / "processes.txt", kHeader + lines); }
    std::string calls() { return readFile(bin / "calls.txt"); }
    std::string path() const { return bin.path() + ":/usr/bin:/bin"; }

    std::unique_ptr<ServerProcess> start(const std::string& path)
    {
        auto server = std::make_unique<ServerProcess>(ServerOptions{.env = {{"PATH", path}}});
        EXPECT_NE(server->port(), 0) << server->log();
        return server;
    }

    TempDir bin;
};

TEST_F(CompetingDaemons, AsRootTheRunningOnesStopAndAtStopThoseNotRunningStartAgain)
{
    processes(kUsbmuxdLine);
    auto server = start(path());
    const std::string log = server->log();
    EXPECT_EQ(calls(), "ps aux\n" + kRemoveUsbmuxd + "ps aux\n");
    // Before any service takes clients.
    const std::size_t disabled = log.find("LOG_INFO    Disabling usbmuxd\n");
    ASSERT_NE(disabled, std::string::npos) << log;
    EXPECT_LT(disabled, log.find("Listening on"));
    // Each line with the tool's own line break: an empty line follows.
    EXPECT_NE(log.find("LOG_INFO    runAsRoot=launchctl says hello\n\n"), std::string::npos) << log;
    EXPECT_NE(log.find("LOG_INFO    runAsRoot=launchctl done\n\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("paceap"), std::string::npos) << log;

    // Neither runs now: both are started, whoever stopped them.
    processes("");
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(calls(), "ps aux\n" + kRemoveUsbmuxd + "ps aux\n" + "ps aux\n" + kLoadUsbmuxd + "ps aux\n" + kLoadPaceap);
    EXPECT_NE(server->log().find("LOG_INFO    Re-enabling usbmuxd\n"), std::string::npos);
    EXPECT_NE(server->log().find("LOG_INFO    Re-enabling paceap (iLok)\n"), std::string::npos);
}

TEST_F(CompetingDaemons, DaemonsRunningAtStopAreLeftAlone)
{
    processes(kUsbmuxdLine + kPaceapLine);
    auto server = start(path());
    EXPECT_NE(server->log().find("LOG_INFO    Disabling paceap (iLok)\n"), std::string::npos);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(calls(), "ps aux\n" + kRemoveUsbmuxd + "ps aux\n" + kRemovePaceap + "ps aux\nps aux\n");
    EXPECT_EQ(server->log().find("Re-enabling"), std::string::npos);
}

TEST_F(CompetingDaemons, MissingToolsAreLoggedAndTheServerRunsOn)
{
    auto server = start(bin.path() + "/none");
    EXPECT_NE(server->log().find("LOG_ERR     Error 2 (No such file or directory) determining usbmuxd status\n"),
              std::string::npos)
        << server->log();
    EXPECT_NE(server->log().find("determining paceap status"), std::string::npos);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_NE(server->log().find("LOG_ERR     Error 2 (No such file or directory) in runAsRoot\n"), std::string::npos)
        << server->log();
}

TEST_F(CompetingDaemons, WithoutRootRightsNothingIsAskedOrRun)
{
    processes(kUsbmuxdLine);
    // Without -o the server starts, finds no front end in this build and
    // stops again: a whole run, as an ordinary user.
    TempDir home;
    TempDir root;
    std::filesystem::create_directories(root / "etc");
    writeFile(root / "etc/machine-id", std::string(kTestSerial) + "\n");
    writeFile(home / "config.ini", "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\n");
    for (const std::string& folder : {home.path(), root.path(), bin.path()})
        ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((home / "config.ini").c_str(), kNobody, kNobody), 0);
    ProcessOptions o;
    o.arguments = {TLUSBD_EXECUTABLE};
    o.env = {{"HOME", home.path()}, {"TLUSBD_SYSTEM_ROOT", root.path()}, {"PATH", path()}};
    o.workingDirectory = home.path();
    o.uid = kNobody;
    auto process = runToEnd(o);
    const std::string log = readFile(home / "tlusbd_log.txt");
    EXPECT_EQ(process->exitCode(), 0) << log << process->err();
    EXPECT_NE(log.find("Listening on"), std::string::npos) << log;
    EXPECT_NE(log.find(">>> Shutdown <<<"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(bin / "calls.txt")) << calls();
    EXPECT_EQ(log.find("abling"), std::string::npos) << log;
}

} // namespace
