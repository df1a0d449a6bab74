#include "foundation/process_spawner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

class SpawnAttributes {
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&attributes_);
        sigset_t noSignals;
        sigemptyset(&noSignals);
        posix_spawnattr_setsigmask(&attributes_, &noSignals);
        // Ignored signals stay ignored across exec; handled ones are reset
        // by exec anyway, so asking for every one costs nothing.
        sigset_t everySignal;
        sigfillset(&everySignal);
        posix_spawnattr_setsigdefault(&attributes_, &everySignal);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

class SpawnFileActions {
public:
    // outputFd, when not -1, becomes the child's standard output.
    explicit SpawnFileActions(int outputFd)
    {
        posix_spawn_file_actions_init(&actions_);
        // Before the closing below, which would take the pipe with it.
        if (outputFd >= 0)
            posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addinherit_np(&actions_, fd);
#endif
    }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A pipe whose ends close when it goes, unless handed on.
class Pipe {
public:
    int open() { return pipe2(fds_, O_CLOEXEC) == 0 ? 0 : errno; }
    ~Pipe()
    {
        closeWriteEnd();
        if (fds_[0] >= 0)
            close(fds_[0]);
    }
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeWriteEnd()
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        fds_[1] = -1;
    }
    // The read end as a stream that owns it; nullptr when that fails, and
    // the read end is closed all the same, so that a child with more to
    // write than the pipe holds is not left waiting for a reader.
    std::FILE* takeReadEnd()
    {
        std::FILE* stream = fdopen(fds_[0], "r");
        if (!stream)
            close(fds_[0]);
        fds_[0] = -1;
        return stream;
    }

private:
    int fds_[2] = {-1, -1};
};

std::vector<std::string> childEnvironment(const ProcessLaunch& launch)
{
    const std::string_view prefix = launch.withoutInheritedPrefix;
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (prefix.empty() || std::string_view(*entry).substr(0, prefix.size()) != prefix)
            entries.emplace_back(*entry);
    }
    entries.insert(entries.end(), launch.extraEnvironment.begin(), launch.extraEnvironment.end());
    return entries;
}

// A null-terminated vector of the texts, for exec; the texts must outlive it.
std::vector<char*> execVector(std::vector<std::string>& texts)
{
    std::vector<char*> vector;
    for (std::string& text : texts)
        vector.push_back(text.data());
    vector.push_back(nullptr);
    return vector;
}

// The argument and environment vectors of a launch, for exec.
class ExecVectors {
public:
    explicit ExecVectors(const ProcessLaunch& launch)
        : arguments_(launch.arguments), environment_(childEnvironment(launch)), argv_(execVector(arguments_)),
          envp_(execVector(environment_))
    {
    }
    ExecVectors(const ExecVectors&) = delete;
    ExecVectors& operator=(const ExecVectors&) = delete;
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    const std::vector<char*> argv_;  // point into the two above
    const std::vector<char*> envp_;
};

// Starts the program with outputFd (when not -1) as its standard output.
int spawn(const ProcessLaunch& launch, int outputFd, pid_t& pid)
{
    if (launch.program.empty() || launch.arguments.empty())
        return EINVAL;
    const ExecVectors vectors(launch);
    const SpawnAttributes attributes;
    const SpawnFileActions actions(outputFd);
    return posix_spawnp(&pid, launch.program.c_str(), actions.get(), attributes.get(), vectors.argv(),
                        vectors.envp());
}

// The paths that execvp would try for the program, in its order: the
// program itself when it names a folder, else each folder of PATH (an empty
// entry is the working folder).
std::vector<std::string> programCandidates(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return {program};
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    for (;;) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        candidates.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + program);
        if (colon == std::string_view::npos)
            return candidates;
        folders.remove_prefix(colon + 1);
    }
}

// The functions from here to waitingParent run in a copy of this process
// made by fork while other threads may have held locks (the allocator's
// among them): only async-signal-safe calls, on values made before the fork.

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define TLUSBD_ASYNC_SAFE_FORK_AND_CLOSE 1
#endif

pid_t forkFromCopy()
{
#ifdef TLUSBD_ASYNC_SAFE_FORK_AND_CLOSE
    return _Fork();  // unlike fork, runs no handlers registered with pthread_atfork
#else
    return fork();
#endif
}

// Closes every descriptor above standard error except keep; openLimit
// bounds the search where the system cannot close a range at once.
void closeDescriptorsExcept(int keep, int openLimit)
{
#ifdef TLUSBD_ASYNC_SAFE_FORK_AND_CLOSE
    const bool belowClosed = keep <= STDERR_FILENO + 1 ||
                             close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep) - 1, 0) == 0;
    if (belowClosed && close_range(static_cast<unsigned>(keep) + 1, ~0u, 0) == 0)
        return;
#endif
    for (int fd = STDERR_FILENO + 1; fd < openLimit; ++fd) {
        if (fd != keep)
            close(fd);
    }
}

// Every signal at its default disposition, then none blocked: as the
// spawn attributes above leave the other children.
void defaultSignals()
{
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP)
            sigaction(signalNumber, &byDefault, nullptr);  // fails harmlessly for the C library's own
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Tries each path as execvp does: a path that is missing or not a folder
// goes on to the next, a refused one too but its refusal is what is
// reported when none runs; any other failure ends the search. Returns the
// error (only when nothing ran).
int execFirst(char* const* paths, char* const* argv, char* const* envp)
{
    int error = ENOENT;
    bool refused = false;
    for (char* const* path = paths; *path; ++path) {
        execve(*path, argv, envp);
        error = errno;
        if (error == EACCES)
            refused = true;
        else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT)
            return error;
    }
    return refused ? EACCES : error;
}

[[noreturn]] void reportAndEnd(int report, int error)
{
    [[maybe_unused]] const ssize_t ignored = write(report, &error, sizeof error);
    _exit(127);
}

// The parent that stays: starts the program, waits for its end and ends
// with its status. An error that keeps the program from starting goes to
// report, which closes (it is close-on-exec) once the program has started.
[[noreturn]] void waitingParent(char* const* paths, char* const* argv, char* const* envp, int report, int openLimit)
{
    defaultSignals();
    closeDescriptorsExcept(report, openLimit);
    const pid_t program = forkFromCopy();
    if (program == 0)
        reportAndEnd(report, execFirst(paths, argv, envp));
    if (program < 0)
        reportAndEnd(report, errno);
    close(report);
    // Nor does it keep the folder it started in busy (a drive the user
    // would unmount) while it waits.
    [[maybe_unused]] const int ignored = chdir("/");
    int status = 0;
    while (waitpid(program, &status, 0) < 0) {
        if (errno != EINTR)
            _exit(127);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

int startUnderWaitingParent(const ProcessLaunch& launch)
{
    if (launch.program.empty() || launch.arguments.empty())
        return EINVAL;
    const ExecVectors vectors(launch);
    std::vector<std::string> candidates = programCandidates(launch.program);
    const std::vector<char*> paths = execVector(candidates);
    const long openMax = sysconf(_SC_OPEN_MAX);
    const int openLimit = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
    Pipe report;
    if (const int error = report.open())
        return error;

    // No signal reaches the copy before it has put the dispositions back to
    // their defaults.
    sigset_t every, previous;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &previous);
    const pid_t waiter = fork();
    if (waiter == 0)
        waitingParent(paths.data(), vectors.argv(), vectors.envp(), report.writeEnd(), openLimit);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    report.closeWriteEnd();
    if (waiter < 0)
        return forkError;

    // The end of the report, without an error in it, is the program's exec.
    int error = 0;
    ssize_t got;
    while ((got = read(report.readEnd(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error))
        return 0;
    // Not started: the waiting parent ends at once.
    while (waitpid(waiter, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
}

} // namespace

ProcessOutcome runProcess(const ProcessLaunch& launch, const std::function<void(std::FILE* output)>& readOutput)
{
    ProcessOutcome outcome;
    Pipe output;
    if (readOutput) {
        if (const int error = output.open()) {
            outcome.startError = error;
            return outcome;
        }
    }
    pid_t pid = 0;
    outcome.startError = spawn(launch, output.writeEnd(), pid);
    // Only the child may hold the write end, or the reader never sees the end.
    output.closeWriteEnd();
    if (outcome.startError != 0)
        return outcome;

    if (readOutput) {
        if (std::FILE* stream = output.takeReadEnd()) {
            readOutput(stream);
            std::fclose(stream);
        }
    }
    while (waitpid(pid, &outcome.waitStatus, 0) < 0) {
        if (errno != EINTR) {
            outcome.waitError = errno;
            break;
        }
    }
    return outcome;
}

int startProcess(const ProcessLaunch& launch)
{
    if (launch.needsLivingParent)
        return startUnderWaitingParent(launch);
    pid_t pid = 0;
    return spawn(launch, -1, pid);
}
