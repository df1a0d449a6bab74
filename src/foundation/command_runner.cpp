/*
 * Wraps runProcess for running a system tool: it builds the launch from an argument list whose
 * first entry names the program. With a callback, it reads the child's output in fgets-sized
 * pieces. It then turns the spawn and wait outcome into a CommandResult.
 */
#include "foundation/command_runner.h"

#include "foundation/process_spawner.h"

#include <cstdio>
#include <sys/wait.h>

namespace {

constexpr int kOutputChunk = 255;  // at most 254 bytes per piece, as fgets reads them

} // namespace

CommandResult runCommand(const std::vector<std::string>& arguments,
                         const std::function<void(const std::string&)>& onOutput)
{
    CommandResult result;
    ProcessLaunch launch;
    // An empty argument list gives an empty program name, left for runProcess to fail on.
    launch.program = arguments.empty() ? std::string() : arguments.front();
    launch.arguments = arguments;
    std::function<void(std::FILE*)> readOutput;
    if (onOutput) {
        readOutput = [&](std::FILE* output) {
            char piece[kOutputChunk];
            while (std::fgets(piece, sizeof piece, output))
                onOutput(piece);
        };
    } else {
        std::fflush(stdout);  // keep our own output ahead of the tool's
    }
    const ProcessOutcome outcome = runProcess(launch, readOutput);
    if (outcome.startError != 0) {
        result.error = outcome.startError;
        return result;
    }
    result.started = true;
    result.waitError = outcome.waitError;
    // exitStatus stays -1 unless the wait succeeded and the child exited normally, for instance
    // rather than being killed by a signal.
    if (outcome.waitError == 0 && WIFEXITED(outcome.waitStatus))
        result.exitStatus = WEXITSTATUS(outcome.waitStatus);
    return result;
}
