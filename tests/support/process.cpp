#include "support/process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kSanitizerLog = "sanitizer";
// Long enough for a sanitizer build on a loaded machine to end its
// connections and run its exit reports.
constexpr int kStopSeconds = 30;

// In the child between fork and exec.
bool limitTasks(const TaskLimit& limit)
{
    // The capabilities go from the bounding and inheritable sets, which
    // are what a root program receives at exec.
    for (const int capability : {CAP_SYS_ADMIN, CAP_SYS_RESOURCE}) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int capability : {CAP_SYS_ADMIN, CAP_SYS_RESOURCE})
        data[capability / 32].inheritable &= ~(1u << (capability % 32));
    const rlimit tasks{limit.tasks, limit.tasks};
    return syscall(SYS_capset, &header, data) == 0 && setrlimit(RLIMIT_NPROC, &tasks) == 0 &&
           setresuid(limit.realUid, 0, 0) == 0;
}

} // namespace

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
    // Sanitizer settings reach the child too, and its reports go to files
    // of their own beside its output (the sanitizer adds ".<pid>"): its
    // standard error stays what the program wrote, and the destructor finds
    // every report, whatever the test checked.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        env[name] = std::string(value ? value : "") + " log_path=" + options_.outputDirectory + "/" + kSanitizerLog;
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

    // A child that is another user must be able to write its reports there.
    if (options_.uid && chown(options_.outputDirectory.c_str(), *options_.uid, *options_.uid) != 0)
        throw std::runtime_error("cannot hand the output folder to the child's user");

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
        if (options_.privateRun || !options_.resolvConf.empty()) {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(126);
            if (options_.privateRun && mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
                _exit(126);
            if (!options_.resolvConf.empty() &&
                mount(options_.resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                _exit(126);
        }
        if (options_.taskLimit && !limitTasks(*options_.taskLimit))
            _exit(126);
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
    // SIGTERM lets the program end as it would for a user, and only a
    // program that ends runs LeakSanitizer and ThreadSanitizer's exit
    // reports. SIGKILL is the way out of a hang, which is a fault too.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGTERM);
        if (!wait(kStopSeconds)) {
            ADD_FAILURE() << options_.arguments[0] << " (pid " << pid_ << ") did not end within " << kStopSeconds
                          << " s of SIGTERM";
            ::kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    const std::string reports = sanitizerReports();
    if (!reports.empty())
        ADD_FAILURE() << "sanitizer report from " << options_.arguments[0] << " (pid " << pid_ << "):\n" << reports;
}

std::string Process::sanitizerReports() const
{
    std::string reports;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(options_.outputDirectory, error)) {
        if (entry.path().filename().string().starts_with(std::string(kSanitizerLog) + "."))
            reports += readFile(entry.path());
    }
    return reports;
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

unsigned long tasksOf(pid_t pid)
{
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    return error ? 0 : static_cast<unsigned long>(std::distance(tasks, std::filesystem::directory_iterator()));
}

std::unique_ptr<Process> runToEnd(ProcessOptions options, int seconds)
{
    auto process = std::make_unique<Process>(std::move(options));
    process->wait(seconds);
    return process;
}
