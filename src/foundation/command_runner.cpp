#include "foundation/command_runner.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kOutputChunk = 255;  // at most 254 bytes per piece, as fgets reads them

int waitForExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

CommandResult runCommand(const std::vector<std::string>& arguments,
                         const std::function<void(const std::string&)>& onOutput)
{
    CommandResult result;
    if (arguments.empty()) {
        result.error = EINVAL;
        return result;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (onOutput) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            result.error = errno;
            posix_spawn_file_actions_destroy(&actions);
            return result;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        std::fflush(stdout);  // keep our own output ahead of the tool's
    }

    pid_t pid = 0;
    const int spawnError = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (onOutput)
        close(pipeFds[1]);
    if (spawnError != 0) {
        if (onOutput)
            close(pipeFds[0]);
        result.error = spawnError;
        return result;
    }
    result.started = true;

    if (onOutput) {
        FILE* output = fdopen(pipeFds[0], "r");
        if (output) {
            char piece[kOutputChunk];
            while (std::fgets(piece, sizeof piece, output))
                onOutput(piece);
            std::fclose(output);
        } else {
            close(pipeFds[0]);
        }
    }
    result.exitStatus = waitForExit(pid);
    return result;
}
