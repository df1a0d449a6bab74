// A program started to outlive this process under a parent of its own (as
// pkexec is, which refuses to run once its parent has gone).
#include "foundation/process_spawner.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string procText(pid_t pid, const std::string& name)
{
    return readFileIfExists("/proc/" + std::to_string(pid) + "/" + name).value_or("");
}

// A signal-set line of /proc/<pid>/status ("SigIgn:\t0000000000001000"),
// as a mask with bit n-1 for signal n.
std::uint64_t signalSet(pid_t pid, const std::string& name)
{
    std::istringstream status(procText(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no " << name << " line for " << pid;
    return ~std::uint64_t{0};
}

// The signals a program can set itself: the C library keeps those between
// 32 and SIGRTMIN for its own use, and whatever disposition they come with
// from the process's starter is passed on untouched.
std::uint64_t settableSignals()
{
    std::uint64_t settable = 0;
    for (int signalNumber = 1; signalNumber < NSIG && signalNumber <= 64; ++signalNumber) {
        if (signalNumber < 32 || signalNumber >= SIGRTMIN)
            settable |= std::uint64_t{1} << (signalNumber - 1);
    }
    return settable;
}

std::vector<std::string> openDescriptors(pid_t pid)
{
    std::vector<std::string> descriptors;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        descriptors.push_back(entry.path().filename().string());
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

pid_t parentOf(pid_t pid)
{
    // "pid (name) state ppid ...": the name may hold blanks, not a ")".
    const std::string stat = procText(pid, "stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos ? 0 : std::stoi(stat.substr(end + 4));
}

// What /proc/<pid>/<name> links to ("exe", "cwd").
std::string procLink(pid_t pid, const std::string& name)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name, error).string();
}

TEST(StartProcess, WithALivingParentItReturnsAtOnceAndTheProgramsParentWaitsForItsEnd)
{
    TempDir folder;
    const std::string pidFile = folder / "pid";
    const std::string go = folder / "go";
    // As the server runs: SIGPIPE ignored; blocked here too, and a
    // descriptor open without close-on-exec.
    const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t pipe, previousMask;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previousMask);
    const int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);

    ProcessLaunch launch;
    launch.program = "sh";  // looked up on PATH
    launch.arguments = {"sh", "-c", "echo $$ > \"$0.part\"; mv \"$0.part\" \"$0\"; "
                                    "while [ ! -e \"$1\" ]; do sleep 0.05; done; exit 7",
                        pidFile, go};
    launch.needsLivingParent = true;
    const int error = startProcess(launch);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    std::signal(SIGPIPE, previousPipe);
    close(stray);
    ASSERT_EQ(error, 0);

    // Returned while the program waits for its go.
    ASSERT_TRUE(waitUntil([&] { return fileExists(pidFile); }, 60s));
    const pid_t program = std::stoi(readFile(pidFile));
    const pid_t parent = parentOf(program);
    EXPECT_NE(parent, getpid());
    EXPECT_EQ(parentOf(parent), getpid());
    EXPECT_EQ(procLink(parent, "exe"), procLink(getpid(), "exe")) << "a copy of this process";
    // The parent is as a program started by hand would be, and the program
    // inherits that (a shell blocks signals of its own while it waits, so
    // its mask tells nothing).
    EXPECT_EQ(signalSet(parent, "SigIgn") & settableSignals(), 0u);
    EXPECT_EQ(signalSet(parent, "SigBlk") & settableSignals(), 0u);
    EXPECT_EQ(signalSet(program, "SigIgn") & (std::uint64_t{1} << (SIGPIPE - 1)), 0u);
    for (const pid_t pid : {program, parent})
        EXPECT_EQ(openDescriptors(pid), (std::vector<std::string>{"0", "1", "2"})) << pid;
    // The program starts in this process's folder; its parent keeps none busy.
    EXPECT_EQ(procLink(program, "cwd"), std::filesystem::current_path().string());
    EXPECT_EQ(procLink(parent, "cwd"), "/");

    // The parent ends with the program, with its exit status.
    writeFile(go, "");
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(StartProcess, WithALivingParentAProgramThatCannotStartIsReportedAndLeavesNoProcess)
{
    TempDir folder;
    const std::string notExecutable = folder / "not-executable";
    writeFile(notExecutable, "#!/bin/sh\n");
    chmod(notExecutable.c_str(), 0644);
    // A folder of PATH this user may not search would make the lookup's
    // answer EACCES, as it is for execvp: PATH here holds readable folders.
    const std::string emptyFolder = folder / "empty";
    std::filesystem::create_directory(emptyFolder);
    struct Case {
        const char* name;
        std::string program;
        int error;
    };
    const Case cases[] = {
        {"missing path", folder / "missing", ENOENT},
        {"name on no folder of PATH", "tlusbd-no-such-program", ENOENT},
        {"not executable", notExecutable, EACCES},
    };
    const std::string previousPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLaunch launch;
        launch.program = c.program;
        launch.arguments = {c.program};
        launch.needsLivingParent = true;
        setenv("PATH", (emptyFolder + ":/usr/bin:/bin").c_str(), 1);
        const int error = startProcess(launch);
        setenv("PATH", previousPath.c_str(), 1);
        EXPECT_EQ(error, c.error);
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "the parent made for it was collected";
    }
}

} // namespace
