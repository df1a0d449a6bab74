// Starts a program (normally the real build/tlusbd) as a child process with
// a clean environment, its standard output and error captured in files, and
// optionally as another user. Only the child it started is ever signalled.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

class TempDir;

// Runs a child that is otherwise root with this real user id, under
// RLIMIT_NPROC = tasks: the system then refuses any thread or process of
// that user beyond `tasks`. A user id that nothing else uses makes the
// child's own tasks the only ones counted. Root's exemption from the limit
// goes with two capabilities the child gives up (CAP_SYS_ADMIN and
// CAP_SYS_RESOURCE). Needs root.
struct TaskLimit {
    uid_t realUid;
    unsigned long tasks;
};

struct ProcessOptions {
    std::vector<std::string> arguments = {};    // arguments[0] is the program
    std::map<std::string, std::string> env = {}; // on top of PATH only
    std::optional<uid_t> uid = {};              // run as this user (needs root)
    std::string workingDirectory = {};          // empty: the test's own
    bool privateRun = false;                    // a fresh /run of its own (needs root)
    std::string resolvConf = {};                // bound over /etc/resolv.conf for it alone (needs root)
    std::string outputDirectory = {};           // where stdout.txt and stderr.txt go; empty: a folder of its own
    std::optional<TaskLimit> taskLimit = {};
};

class Process {
public:
    explicit Process(ProcessOptions options);
    // Ends the child with SIGTERM if it still runs (SIGKILL after a time,
    // failing the test); a sanitizer report of the child fails the test.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber);
    // Waits up to the limit; true when the child ended (status then known).
    bool wait(int seconds = 30);

    bool exited() const;        // ended by exit()
    int exitCode() const;       // its code
    int termSignal() const;     // the signal that ended it, or 0

    std::string out() const;    // standard output so far
    std::string err() const;    // standard error so far
    // Its resident memory (VmRSS) in KiB; 0 when it is not running.
    long residentKiB() const;

    // What the child's sanitizers reported so far; empty when clean.
    std::string sanitizerReports() const;

private:
    std::unique_ptr<TempDir> ownOutput_;
    ProcessOptions options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The threads of a process (its tasks in /proc); 0 when it is gone.
unsigned long tasksOf(pid_t pid);

// The unprivileged user tests run as when they need one.
constexpr uid_t kNobody = 65534;

// Runs to the end and returns the finished process.
std::unique_ptr<Process> runToEnd(ProcessOptions options, int seconds = 30);

inline bool runningAsRoot()
{
    return geteuid() == 0;
}
