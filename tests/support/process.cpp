#include "support/process.h"

#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

Process::Process(ProcessOptions options) : options_(std::move(options))
{
    if (options_.outputDirectory.empty()) {
        ownOutput_ = std::make_unique<TempDir>();
        options_.outputDirectory = ownOutput_->path();
    }
    // A clean environment: PATH, no way to a system D-Bus (so no DNS-SD
    // daemon of the machine is ever asked to announce anything), then the
    // test's own variables.
    std::map<std::string, std::string> env = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent-tlusbd-test-dbus"},
    };
    // Sanitizer settings reach the server too, so a report there fails the test.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            env[name] = value;
    }
    for (const auto& [name, value] : options_.env)
        env[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : env)
        envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : options_.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const std::string outPath = options_.outputDirectory + "/stdout.txt";
    const std::string errPath = options_.outputDirectory + "/stderr.txt";

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (!options_.workingDirectory.empty() && chdir(options_.workingDirectory.c_str()) != 0)
            _exit(126);
        if (options_.privateRun) {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
                _exit(126);
        }
        if (options_.uid) {
            if (setgroups(0, nullptr) != 0 || setgid(*options_.uid) != 0 || setuid(*options_.uid) != 0)
                _exit(126);
        }
        // A test process that dies (a time-out, a crash) takes what it
        // started with it. Set after the user change, which clears it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

Process::~Process()
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

void Process::signal(int signalNumber)
{
    if (pid_ > 0 && !status_)
        ::kill(pid_, signalNumber);
}

bool Process::wait(int seconds)
{
    if (status_)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Process::exited() const { return status_ && WIFEXITED(*status_); }
int Process::exitCode() const { return exited() ? WEXITSTATUS(*status_) : -1; }
int Process::termSignal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

std::string Process::out() const { return readFile(options_.outputDirectory + "/stdout.txt"); }
std::string Process::err() const { return readFile(options_.outputDirectory + "/stderr.txt"); }

long Process::residentKiB() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

std::unique_ptr<Process> runToEnd(ProcessOptions options, int seconds)
{
    auto process = std::make_unique<Process>(std::move(options));
    process->wait(seconds);
    return process;
}
