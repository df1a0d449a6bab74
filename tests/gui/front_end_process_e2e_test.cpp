// The real executable started without -o, as a user starts the desktop
// front end.
#include "gui/relaunch.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kShutdownLine = ">>> Shutdown <<<\n";

class FrontEndProcess : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(systemRoot / "etc");
        writeFile(systemRoot / "etc/machine-id", "TESTSERIAL0123456789\n");
        writeFile(home / "config.ini", "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\n");
    }

    ProcessOptions options(const std::string& executable)
    {
        ProcessOptions o;
        o.arguments = {executable};
        o.env = {{"HOME", home.path()}, {"TLUSBD_SYSTEM_ROOT", systemRoot.path()}, {"NO_AT_BRIDGE", "1"}};
        o.workingDirectory = home.path();
        return o;
    }

    std::string log() { return readFile(home / "tlusbd_log.txt"); }

    TempDir home;
    TempDir systemRoot;
};

TEST_F(FrontEndProcess, WithoutADisplayTheRunIsLoggedAndTheServerStoppedWith0)
{
    auto process = runToEnd(options(TLUSBD_EXECUTABLE));
    EXPECT_EQ(process->exitCode(), 0) << process->err();
    const std::string text = log();
    EXPECT_NE(text.find("Listening on 127.0.0.1 at TCP port"), std::string::npos) << text;
    EXPECT_NE(text.find("Desktop front end could not start (no display?), use -o to run headless"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - std::string(kShutdownLine).size()), kShutdownLine);
}

TEST_F(FrontEndProcess, WithoutAdministratorRightsItRelaunchesThroughPkexecWithoutAShell)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root to run the server as another user";
    auto display = VirtualDisplay::start(false);
    if (!display)
        GTEST_SKIP() << "no virtual display: Xvfb is needed";

    // An install folder whose name a shell would split and unquote.
    const std::string folder = home / "Tallisk \"USB\" it's $HOME";
    std::filesystem::create_directories(folder);
    const std::string executable = folder + "/tlusbd";
    std::filesystem::copy_file(TLUSBD_EXECUTABLE, executable);
    const std::string bin = home / "bin";
    std::filesystem::create_directories(bin);
    const std::string record = home / "pkexec-arguments.txt";
    writeFile(bin + "/pkexec", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$PKEXEC_RECORD\"\n");
    chmod((bin + "/pkexec").c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
        ASSERT_EQ(chown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
    chmod(home.path().c_str(), 0755);

    ProcessOptions o = options(executable);
    o.uid = kNobody;
    o.env["DISPLAY"] = display->name();
    o.env["PATH"] = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    o.env["PKEXEC_RECORD"] = record;
    auto process = runToEnd(o, 60);
    EXPECT_EQ(process->exitCode(), 0) << process->err() << log();
    EXPECT_TRUE(waitUntil([&] { return fileExists(record); }));
    EXPECT_EQ(readFile(record), "env\nDISPLAY=" + display->name() + "\nHOME=" + home.path() + "\n" + executable + "\n");
    const std::string text = log();
    EXPECT_EQ(text.substr(text.size() - std::string(kShutdownLine).size()), kShutdownLine);
}

} // namespace

namespace {

TEST(AdministratorRelaunch, PassesTheDisplayAndHomeOnUnlessThePathWouldReadAsASetting)
{
    setenv("DISPLAY", ":42", 1);
    unsetenv("XAUTHORITY");
    setenv("HOME", "/home/some one", 1);
    const ProcessLaunch plain = administratorRelaunch("/opt/Tallisk USB/tlusbd");
    EXPECT_EQ(plain.program, "pkexec");
    EXPECT_EQ(plain.arguments, (std::vector<std::string>{"pkexec", "env", "DISPLAY=:42", "HOME=/home/some one",
                                                         "/opt/Tallisk USB/tlusbd"}));
    // env would take "/opt/a=b/tlusbd" for a setting and start nothing.
    const ProcessLaunch odd = administratorRelaunch("/opt/a=b/tlusbd");
    EXPECT_EQ(odd.arguments, (std::vector<std::string>{"pkexec", "/opt/a=b/tlusbd"}));
}

} // namespace
