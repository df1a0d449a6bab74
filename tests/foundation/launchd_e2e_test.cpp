// -b against recording stand-ins for launchctl and xattr and a temporary
// system root; nothing is written outside the test's folders.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

// The exact launchd job file that -b is expected to write.
const std::string kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "\t<dict>\n"
    "\t\t<key>Label</key>\n"
    "\t\t<string>com.tallisk.tlusbd</string>\n"
    "\t\t<key>ProgramArguments</key>\n"
    "\t\t<array>\n"
    "\t\t\t<string>/Applications/TalliskServerUniversal.app/Contents/MacOS/tlusbdosx</string>\n"
    "\t\t\t<string>-o</string>\n"
    "\t\t\t<string>-r</string>\n"
    "\t\t\t<string>/var/log/tlusbd.log</string>\n"
    "\t\t\t<string>-c</string>\n"
    "\t\t\t<string>/Library/tlusbd.ini</string>\n"
    "\t\t</array>\n"
    "\t\t<key>RunAtLoad</key>\n"
    "\t\t<true/>\n"
    "\t</dict>\n"
    "</plist>\n";

class LaunchDaemon : public testing::Test {
protected:
    void SetUp() override
    {
        // The test is skipped unless the process runs as root.
        if (!runningAsRoot())
            GTEST_SKIP() << "-b needs administrator rights";
        std::filesystem::create_directories(root / "Library/LaunchDaemons");
        std::filesystem::create_directories(bin.path());
        // Each stand-in records its arguments and prints two lines.
        for (const char* tool : {"launchctl", "xattr"}) {
            const std::string script = bin / tool;
            writeFile(script, std::string("#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '") + (bin / "calls.txt") +
                                  "'\necho \"" + tool + " says hello\"\necho \"" + tool + " done\"\n");
            chmod(script.c_str(), 0755);
        }
    }

    std::unique_ptr<Process> toggle(const std::string& path = "")
    {
        ProcessOptions o;
        o.arguments = {TLUSBD_EXECUTABLE, "-b"};
        o.env = {{"HOME", home.path()},
                 {"TLUSBD_SYSTEM_ROOT", root.path()},
                 {"PATH", path.empty() ? bin.path() + ":/usr/bin:/bin" : path}};
        // The server runs to completion before this returns.
        return runToEnd(o);
    }

    std::string calls() { return readFile(bin / "calls.txt"); }
    std::string plistPath() { return root / "Library/LaunchDaemons/com.tallisk.tlusbd.plist"; }

    TempDir home;
    TempDir root;
    TempDir bin;
};

TEST_F(LaunchDaemon, InstallsRemovesAndInstallsAgain)
{
    // No job file exists yet, so this first run installs it.
    auto install = toggle();
    EXPECT_EQ(install->exitCode(), 0) << install->err();
    EXPECT_EQ(install->out(), "Installing com.tallisk.tlusbd launchd script...\n"
                              "Successfully installed the com.tallisk.tlusbd launchd daemon\n"
                              "xattr says hello\n"
                              "xattr done\n"
                              "Starting the com.tallisk.tlusbd launchd daemon...\n"
                              "launchctl says hello\n"
                              "launchctl done\n"
                              "com.tallisk.tlusbd service successfully started\n"
                              "Log file can be found at /var/log/tlusbd.log\n");
    EXPECT_EQ(readFile(plistPath()), kPlist);
    // The quarantine attribute is cleared under the temporary system root before the job is
    // bootstrapped.
    EXPECT_EQ(calls(), "xattr -dr com.apple.quarantine " + root.path() + "/Applications/TalliskServerUniversal.app\n"
                       "launchctl bootstrap system " + plistPath() + "\n");

    // The job file now exists, so the same command removes the daemon.
    auto remove = toggle();
    EXPECT_EQ(remove->exitCode(), 0);
    EXPECT_EQ(remove->out(), "Uninstalling daemon com.tallisk.tlusbd\n"
                             "launchctl says hello\n"
                             "launchctl done\n"
                             "com.tallisk.tlusbd service stopped\n"
                             "Successfully removed the com.tallisk.tlusbd daemoncom.tallisk.tlusbd service stopped\n");
    EXPECT_FALSE(fileExists(plistPath()));
    // Removal boots the job out by label and does not use the file path.
    EXPECT_NE(calls().find("launchctl bootout system/com.tallisk.tlusbd\n"), std::string::npos);

    // A third run installs the daemon again and writes the same file.
    EXPECT_EQ(toggle()->exitCode(), 0);
    EXPECT_EQ(readFile(plistPath()), kPlist);

    // The run also writes a log file under the temporary HOME.
    const std::string log = readFile(home / "tlusbd_log.txt");
    EXPECT_NE(log.find(">>> Starting Tallisk USB Server"), std::string::npos);
    EXPECT_NE(log.find(">>> Shutdown <<<\n"), std::string::npos);
}

TEST_F(LaunchDaemon, FailuresEndWith7)
{
    // Without the LaunchDaemons folder the job file cannot be created, and the run fails with
    // error 2.
    std::filesystem::remove_all(root / "Library/LaunchDaemons");
    auto noFolder = toggle();
    EXPECT_EQ(noFolder->exitCode(), 7);
    EXPECT_EQ(noFolder->err(), "Failed creating launchd script, error 2 (No such file or directory)\n");

    std::filesystem::create_directories(root / "Library/LaunchDaemons");
    // A PATH holding only a folder that does not exist means launchctl cannot be found.
    auto noLaunchctl = toggle("/nonexistent-tlusbd-bin");
    EXPECT_EQ(noLaunchctl->exitCode(), 7);
    EXPECT_EQ(noLaunchctl->err(), "Failed to execute launchctl, error 2 (No such file or directory)\n");

    // The file was written before launchctl failed, so the daemon counts as
    // installed and the next run tries to remove it.
    auto noLaunchctlForRemoval = toggle("/nonexistent-tlusbd-bin");
    EXPECT_EQ(noLaunchctlForRemoval->exitCode(), 7);
    EXPECT_EQ(noLaunchctlForRemoval->err(), "Failed to run launchd stop " + plistPath() +
                                                ", error 2 (No such file or directory)\n");
}

} // namespace
