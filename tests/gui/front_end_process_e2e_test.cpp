// The real executable started without -o, as a user starts the desktop
// front end.
#include "foundation/process_state.h"
#include "gui/relaunch.h"
#include "support/display_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kShutdownLine = ">>> Shutdown <<<\n";
constexpr const char* kLoopbackConfig = "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\n";

class FrontEndProcess : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(systemRoot / "etc");
        writeFile(systemRoot / "etc/machine-id", "TESTSERIAL0123456789\n");
        writeFile(home / "config.ini", kLoopbackConfig);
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

    // The front end at executable, started in runHome as a user without
    // administrator rights: nobody when the test runs as root (runHome is
    // then handed to nobody), else the test's own user.
    ProcessOptions unprivileged(const TempDir& runHome, const std::string& executable)
    {
        if (runningAsRoot()) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(runHome.path()))
                EXPECT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
            EXPECT_EQ(chown(runHome.path().c_str(), kNobody, kNobody), 0);
        }
        ProcessOptions o = options(executable);
        o.env["HOME"] = runHome.path();
        o.workingDirectory = runHome.path();
        if (runningAsRoot())
            o.uid = kNobody;
        return o;
    }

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

// Waits until the process shows count top-level windows of the product's
// title, the newest mapped (the main window; then the question over it);
// empty when it never does.
std::vector<DisplayClient::TopLevel> shownWindows(DisplayClient& desktop, const Process& process, std::size_t count)
{
    std::vector<DisplayClient::TopLevel> windows;
    const bool shown = waitUntil(
        [&] {
            windows = desktop.windowsOf(process.pid(), kProductName);
            return windows.size() == count && windows.back().mapped;
        },
        std::chrono::seconds(60));
    return shown ? windows : std::vector<DisplayClient::TopLevel>{};
}

// Closes the main window as its close box does, and answers the question
// that follows (the server runs) with its default, Yes. True when the
// front end was there to ask it and then ended.
bool closeAnsweringYes(DisplayClient& desktop, Process& process, unsigned long mainWindow)
{
    if (!desktop.close(mainWindow))
        return false;
    const std::vector<DisplayClient::TopLevel> windows = shownWindows(desktop, process, 2);
    return !windows.empty() && desktop.pressReturn(windows[1].id) && process.wait(60);
}

// How a run names its install folder and files, and the arguments the
// stand-in for pkexec must receive for its relaunch.
struct RelaunchCase {
    const char* name;
    const char* folder;                 // in the home folder
    std::vector<std::string> options;   // the run's own, relative to the home folder
    std::vector<std::string> expected;  // after "env" and the settings; "~" is the home folder, "@" the executable
};

const RelaunchCase kRelaunchCases[] = {
    // A folder whose name a shell would split and unquote; default files.
    {"shell characters", "Tallisk \"USB\" it's $HOME", {}, {"@"}},
    // A folder whose name env would take for a setting, and the run's own
    // configuration and log, given relative to where it was started.
    {"equals sign and own files", "Tallisk=USB v2",
     {"-c", "my config.ini", "-r", "logs/run log.txt"},
     {"/bin/sh", "-c", "exec \"$0\" \"$@\"", "@", "-c", "~/my config.ini", "-r", "~/logs/run log.txt"}},
};

// The relaunch outlives the front end, and pkexec's parent lives while it
// runs (pkexec refuses to run once its parent has gone): the stand-in
// waits until the front end has ended, then records its arguments and what
// its parent is.
TEST_F(FrontEndProcess, WithoutAdministratorRightsItRelaunchesThroughPkexecWithItsDisplayAndFiles)
{
    auto display = VirtualDisplay::start(false);
    if (!display)
        GTEST_SKIP() << "no virtual display: Xvfb is needed";

    for (const RelaunchCase& c : kRelaunchCases) {
        SCOPED_TRACE(c.name);
        TempDir runHome;
        const std::string folder = runHome / c.folder;
        std::filesystem::create_directories(folder);
        const std::string executable = folder + "/tlusbd";
        std::filesystem::copy_file(TLUSBD_EXECUTABLE, executable);
        writeFile(runHome / "config.ini", kLoopbackConfig);
        writeFile(runHome / "my config.ini", kLoopbackConfig);
        std::filesystem::create_directories(runHome / "logs");
        const std::string bin = runHome / "bin";
        std::filesystem::create_directories(bin);
        const std::string record = runHome / "pkexec-arguments.txt";
        // The record appears whole or not at all.
        writeFile(bin + "/pkexec",
                  "#!/bin/sh\nwhile [ ! -e \"$PKEXEC_RECORD.go\" ]; do sleep 0.05; done\n"
                  "parent=$(cut -d ' ' -f 4 /proc/$$/stat)\n"
                  "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                  "  printf 'parent %s\\n' \"$(readlink /proc/$parent/exe)\"; } > \"$PKEXEC_RECORD.part\"\n"
                  "mv \"$PKEXEC_RECORD.part\" \"$PKEXEC_RECORD\"\n");
        chmod((bin + "/pkexec").c_str(), 0755);

        ProcessOptions o = unprivileged(runHome, executable);
        o.arguments.insert(o.arguments.end(), c.options.begin(), c.options.end());
        o.env["DISPLAY"] = display->name();
        o.env["PATH"] = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        o.env["PKEXEC_RECORD"] = record;
        // Ends while pkexec still waits: main never waits for the relaunch.
        auto process = runToEnd(o, 60);
        const std::string logPath = c.options.empty() ? runHome / "tlusbd_log.txt" : runHome / "logs/run log.txt";
        EXPECT_EQ(process->exitCode(), 0) << process->err() << readFile(logPath);
        writeFile(record + ".go", "");
        EXPECT_TRUE(waitUntil([&] { return fileExists(record); }, std::chrono::seconds(60)));
        std::string expected = "env\nDISPLAY=" + display->name() + "\nHOME=" + runHome.path() + "\n";
        for (std::string argument : c.expected) {
            if (argument == "@")
                argument = executable;
            else if (argument.front() == '~')
                argument = runHome.path() + argument.substr(1);
            expected += argument + "\n";
        }
        // The parent is the copy of the front end that waits for pkexec.
        expected += "parent " + executable + "\n";
        EXPECT_EQ(readFile(record), expected);
        const std::string text = readFile(logPath);
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::string(kShutdownLine).size())), kShutdownLine);
    }
}

// Debian's own pkexec, as a user without administrator rights meets it: it
// refuses a caller whose parent has gone ("Refusing to render service to
// dead parents."), and only past that check asks polkit. polkit is never
// reached: as root the front end gets a /run of its own, without the
// system bus; a test user whose machine has a system bus skips, or polkit
// might ask the desktop's user for a password.
TEST_F(FrontEndProcess, WithoutAdministratorRightsTheRealPkexecFindsItsParentAlive)
{
    const std::string pkexec = "/usr/bin/pkexec";
    if (!fileExists(pkexec))
        GTEST_SKIP() << "no " << pkexec << ": the package pkexec is needed";
    if (!runningAsRoot() &&
        (fileExists("/run/dbus/system_bus_socket") || fileExists("/var/run/dbus/system_bus_socket")))
        GTEST_SKIP() << "a system bus runs here: polkit would ask for a password";
    auto display = VirtualDisplay::start(false);
    if (!display)
        GTEST_SKIP() << "no virtual display: Xvfb is needed";
    TempDir runHome;
    const std::string executable = runHome / "tlusbd";
    std::filesystem::copy_file(TLUSBD_EXECUTABLE, executable);
    writeFile(runHome / "config.ini", kLoopbackConfig);
    ProcessOptions o = unprivileged(runHome, executable);
    o.env["DISPLAY"] = display->name();
    o.env["PATH"] = "/usr/bin:/bin";
    o.privateRun = runningAsRoot();
    auto process = runToEnd(o, 60);
    EXPECT_EQ(process->exitCode(), 0) << process->err() << readFile(runHome / "tlusbd_log.txt");

    // pkexec writes to the standard error it shares with the front end.
    const std::string refused = "Refusing to render service to dead parents.";
    const std::string pastTheCheck = "Error getting authority";
    const std::string notSetuid = "pkexec must be setuid root";
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string err = process->err();
            return err.find(refused) != std::string::npos || err.find(pastTheCheck) != std::string::npos ||
                   err.find(notSetuid) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << process->err();
    if (process->err().find(notSetuid) != std::string::npos)
        GTEST_SKIP() << "pkexec cannot take root's rights here (a nosuid mount or no_new_privs)";
    EXPECT_EQ(process->err().find(refused), std::string::npos) << process->err();
    EXPECT_NE(process->err().find(pastTheCheck), std::string::npos) << process->err();
}

// A relative -c or -r path, given from a folder deep enough that its
// absolute form does not fit the option, cannot be passed to a process that
// starts in root's home: that relaunch is refused with a log line and the
// front end runs on, until its window is closed.
TEST_F(FrontEndProcess, ARunFileWithoutAnAbsolutePathThatFitsRefusesTheRelaunchAndRunsOn)
{
    auto display = VirtualDisplay::start(false);
    if (!display)
        GTEST_SKIP() << "no virtual display: Xvfb is needed";
    auto desktop = DisplayClient::connect(display->name());
    ASSERT_TRUE(desktop);
    struct Case {
        const char* option;
        std::size_t limit;  // the option's, for an absolute path
    };
    for (const Case& c : {Case{"-c", 267}, Case{"-r", 255}}) {
        SCOPED_TRACE(c.option);
        TempDir runHome;
        // Fits as given; the absolute form, in front of it, does not.
        const std::string name = c.option == std::string("-c") ? "config.ini" : "run log.txt";
        const std::size_t length = c.limit - 10;
        ASSERT_GE(runHome.path().size() + 1 + length, c.limit);
        const std::string relative = std::string(length - 1 - name.size(), 'x') + "/" + name;
        std::filesystem::create_directories(runHome / relative.substr(0, relative.find('/')));
        writeFile(runHome / "config.ini", kLoopbackConfig);
        writeFile(runHome / relative, kLoopbackConfig);
        ProcessOptions o = unprivileged(runHome, TLUSBD_EXECUTABLE);
        o.arguments.insert(o.arguments.end(), {c.option, relative});
        o.env["DISPLAY"] = display->name();
        // Keys sent through the display reach the toolkit as plain key events.
        o.env["GDK_CORE_DEVICE_EVENTS"] = "1";
        Process process(o);

        const std::string logPath = c.option == std::string("-r") ? runHome / relative : runHome / "tlusbd_log.txt";
        const std::string told =
            "Refused the restart with sudo: " + relative + " has no absolute path short enough to pass on";
        EXPECT_TRUE(waitUntil([&] { return readFile(logPath).find(told) != std::string::npos; },
                              std::chrono::seconds(60)))
            << readFile(logPath);
        const std::vector<DisplayClient::TopLevel> windows = shownWindows(*desktop, process, 1);
        ASSERT_EQ(windows.size(), 1u) << process.err();
        ASSERT_TRUE(closeAnsweringYes(*desktop, process, windows[0].id)) << process.err();
        EXPECT_EQ(process.exitCode(), 0) << process.err();
        const std::string text = readFile(logPath);
        EXPECT_EQ(text.find(told), text.rfind(told)) << "said once";
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::string(kShutdownLine).size())), kShutdownLine);
    }
}

// Without a system tray (a stock GNOME desktop has none) the window is never
// hidden where nothing could bring it back. SIGTERM and SIGINT leave the
// front end running; closing the window ends it with the orderly stop.
TEST_F(FrontEndProcess, WithoutATrayItStartsInTheWindowListAndEndsWhenTheWindowCloses)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root: without it the front end restarts itself at once";
    auto display = VirtualDisplay::start(false);
    if (!display)
        GTEST_SKIP() << "no virtual display: Xvfb is needed";
    auto desktop = DisplayClient::connect(display->name());
    ASSERT_TRUE(desktop);
    writeFile(home / "config.ini", "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nMinimizeOnStart=1\n");
    ProcessOptions o = options(TLUSBD_EXECUTABLE);
    o.env["DISPLAY"] = display->name();
    // Keys sent through the display reach the toolkit as plain key events.
    o.env["GDK_CORE_DEVICE_EVENTS"] = "1";
    Process process(o);
    const std::string told = "No system tray for the status item: the window minimizes to the window list";
    ASSERT_TRUE(waitUntil([&] { return log().find(told) != std::string::npos; }, std::chrono::seconds(60)))
        << log();

    const std::vector<DisplayClient::TopLevel> windows = shownWindows(*desktop, process, 1);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].startsIconic) << "in the window list, iconized";

    process.signal(SIGTERM);
    process.signal(SIGINT);
    // Still there to answer: the close box asks its question, as the
    // server runs.
    ASSERT_TRUE(closeAnsweringYes(*desktop, process, windows[0].id)) << process.err();
    EXPECT_TRUE(process.exited());
    EXPECT_EQ(process.exitCode(), 0) << process.err();
    const std::string text = log();
    EXPECT_EQ(text.find(told), text.rfind(told)) << "said once";
    EXPECT_EQ(text.substr(text.size() - std::string(kShutdownLine).size()), kShutdownLine);
}

} // namespace

namespace {

TEST(AdministratorRelaunch, PassesTheDisplayHomeAndTheRunsFilesOnWhateverThePath)
{
    setenv("DISPLAY", ":42", 1);
    unsetenv("XAUTHORITY");
    setenv("HOME", "/home/some one", 1);
    const std::vector<std::string> options = {"-c", "/etc/a b.ini", "-r", "stdout"};
    struct Case {
        const char* executable;
        std::vector<std::string> launcher;  // between the settings and the path
    };
    const Case cases[] = {
        {"/opt/Tallisk USB/tlusbd", {}},
        // env would take "/opt/a=b/tlusbd" for one more setting and start nothing.
        {"/opt/a=b/tlusbd", {"/bin/sh", "-c", "exec \"$0\" \"$@\""}},
        {"/opt/USB/tl=usbd", {"/bin/sh", "-c", "exec \"$0\" \"$@\""}},
    };
    for (const Case& c : cases) {
        const ProcessLaunch launch = administratorRelaunch(c.executable, options);
        EXPECT_EQ(launch.program, "pkexec");
        std::vector<std::string> expected = {"pkexec", "env", "DISPLAY=:42", "HOME=/home/some one"};
        expected.insert(expected.end(), c.launcher.begin(), c.launcher.end());
        expected.push_back(c.executable);
        expected.insert(expected.end(), options.begin(), options.end());
        EXPECT_EQ(launch.arguments, expected) << c.executable;
    }
    const ProcessLaunch plain = plainRelaunch("/opt/a=b/tlusbd", options);
    EXPECT_EQ(plain.program, "/opt/a=b/tlusbd");
    EXPECT_EQ(plain.arguments, (std::vector<std::string>{"/opt/a=b/tlusbd", "-c", "/etc/a b.ini", "-r", "stdout"}));
}

// What pkexec runs after authenticating, without pkexec: the program at a
// path holding "=" starts with the display, the home folder and every option.
TEST(AdministratorRelaunch, TheProgramAtAPathWithAnEqualsSignStartsWithTheSettings)
{
    TempDir folder;
    const std::string programFolder = folder / "a=b $HOME";
    std::filesystem::create_directories(programFolder);
    const std::string program = programFolder + "/show=env";
    const std::string seen = folder / "seen.txt";
    writeFile(program, "#!/bin/sh\nprintf '%s|%s' \"$DISPLAY\" \"$HOME\" > \"" + seen +
                           "\"\nfor a in \"$@\"; do printf '|%s' \"$a\"; done >> \"" + seen + "\"\n");
    chmod(program.c_str(), 0755);
    setenv("DISPLAY", ":42", 1);
    setenv("HOME", "/home/some one", 1);
    const ProcessLaunch launch = administratorRelaunch(program, {"-c", "x=y.ini", "-r", "$HOME log"});
    ProcessLaunch withoutPkexec;
    withoutPkexec.program = launch.arguments.at(1);
    withoutPkexec.arguments.assign(launch.arguments.begin() + 1, launch.arguments.end());
    withoutPkexec.withoutInheritedPrefix = "DISPLAY";
    const ProcessOutcome outcome = runProcess(withoutPkexec);
    ASSERT_EQ(outcome.startError, 0);
    EXPECT_EQ(readFile(seen), ":42|/home/some one|-c|x=y.ini|-r|$HOME log");
}

} // namespace
