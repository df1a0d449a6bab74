#include "foundation/process_spawner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

// Starts the program with outputFd (when not -1) as its standard output.
int spawn(const ProcessLaunch& launch, int outputFd, pid_t& pid)
{
    if (launch.program.empty() || launch.arguments.empty())
        return EINVAL;
    std::vector<std::string> arguments = launch.arguments;
    const std::vector<char*> argv = execVector(arguments);
    std::vector<std::string> environment = childEnvironment(launch);
    const std::vector<char*> envp = execVector(environment);
    const SpawnAttributes attributes;
    const SpawnFileActions actions(outputFd);
    return posix_spawnp(&pid, launch.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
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
    pid_t pid = 0;
    return spawn(launch, -1, pid);
}
