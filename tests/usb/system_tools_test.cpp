// The system tools the device layer runs go through runCommand with an
// argument list; a stand-in first on PATH sees exactly those arguments.
#include "foundation/command_runner.h"
#include "foundation/log.h"
#include "usb/system_daemons.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Puts recording scripts named diskutil, ps and launchctl in a temporary folder ahead of the rest
// of PATH, so every tool the code under test runs by name is one of them; each script appends its
// own name and then each argument in brackets, one per line, to a shared calls file, and prints
// the single line "output of <name>".
class RecordingTools : public ::testing::Test {
protected:
    // getenv returns null when PATH is unset, and building a std::string from null is undefined,
    // so an unset PATH is kept as an empty string.
    RecordingTools() : savedPath_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        for (const char* tool : {"diskutil", "ps", "launchctl"}) {
            const std::string path = dir_ / tool;
            // Records its name and each argument on a line of its own.
            writeFile(path, "#!/bin/sh\n{ echo \"$(basename \"$0\")\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> \"" +
                                (dir_ / "calls") + "\"\necho output of $(basename \"$0\")\n");
            chmod(path.c_str(), 0755);
        }
        // The remaining PATH stays behind the folder, so the scripts still find sh and basename.
        setenv("PATH", (dir_.path() + ":" + savedPath_).c_str(), 1);
    }
    // Putting PATH back keeps later tests in the same process from running the recording scripts.
    ~RecordingTools() override { setenv("PATH", savedPath_.c_str(), 1); }

    std::string calls() const { return readFile(dir_ / "calls"); }

private:
    TempDir dir_;
    std::string savedPath_;
};

// The brackets show where each argument begins and ends; the last case has a space and a
// semicolon, and it arrives as one argument rather than being split or run as a second command.
TEST_F(RecordingTools, EachArgumentReachesTheToolWhole)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string recorded;
    } cases[] = {
        {{"diskutil", "unmountDisk", "/dev/disk4"}, "diskutil\n[unmountDisk]\n[/dev/disk4]\n"},
        {{"ps", "aux"}, "ps\n[aux]\n"},
        {{"launchctl", "remove", "com.apple.usbmuxd"}, "launchctl\n[remove]\n[com.apple.usbmuxd]\n"},
        {{"diskutil", "unmountDisk", "/dev/disk 5; echo x"}, "diskutil\n[unmountDisk]\n[/dev/disk 5; echo x]\n"},
    };
    std::string expected;
    for (const Case& c : cases) {
        std::vector<std::string> output;
        // Each output line reaches the callback with its line break, so the only line is "output
        // of diskutil\n" and so on.
        const CommandResult result = runCommand(c.arguments, [&](const std::string& line) { output.push_back(line); });
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(output, std::vector<std::string>{"output of " + c.arguments[0] + "\n"});
        expected += c.recorded;
    }
    EXPECT_EQ(calls(), expected);
}

// Ignoring SIGCHLD makes the system reap the children itself, so waiting for them fails with
// ECHILD, errno 10 here; the tool's output is used anyway and the failed wait is logged with what
// was being done.
TEST_F(RecordingTools, ToolOutputKeepsItsLineBreaksAndAnEndNotWaitedForIsLogged)
{
    TempDir logs;
    ASSERT_TRUE(openLogFile(logs / "log.txt"));
    runAsRoot({"launchctl", "load", "some.plist"});
    // Children the system reaps itself cannot be waited for (ECHILD).
    const auto previous = std::signal(SIGCHLD, SIG_IGN);
    // The ps script prints "output of ps", which contains the searched name, so the result is true
    // even though the wait failed.
    const bool running = isProcessRunning("output of ps");
    runAsRoot({"launchctl", "remove", "some.label"});
    std::signal(SIGCHLD, previous);
    openLogFile("stderr");

    EXPECT_TRUE(running) << "what the output showed stands";
    const std::string log = readFile(logs / "log.txt");
    const std::string lines[] = {
        "LOG_INFO    runAsRoot=output of launchctl\n\n",
        "LOG_ERR     Error 10 (No child processes) closing process after determining output of ps status\n",
        "LOG_INFO    runAsRoot=output of launchctl\n\n",
        "LOG_ERR     Error 10 (No child processes) closing process after running as root\n",
    };
    // Each search starts after the previous match, so the four lines must appear in this order;
    // the empty line after each runAsRoot line comes from the tool's own line break plus the
    // log's.
    std::size_t at = 0;
    for (const std::string& line : lines) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "in\n" << log;
        at += line.size();
    }
}

} // namespace
