// Runs a system tool (launchctl, xattr, diskutil, ps, ...) from an argument
// list, without a shell: no argument is ever parsed as shell syntax. The
// tool is looked up on PATH, so tests can put recording stand-ins first. It
// starts as runProcess starts every child (foundation/process_spawner.h):
// default signal handling, and no descriptor of the server beyond 0, 1, 2.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CommandResult {
    bool started = false;  // false: the tool could not be run at all
    int error = 0;         // the error number when not started
    int waitError = 0;     // not 0: it started, but waiting for its end failed (exitStatus is -1)
    int exitStatus = -1;   // the tool's exit code, or -1 when it did not exit normally
};

// Blocks until the tool ends. With onOutput, the tool's standard output is
// read through a pipe and handed over line by line (a line longer than 254
// bytes in pieces); without it the tool writes to this process's standard
// output directly. Standard error is always shared.
CommandResult runCommand(const std::vector<std::string>& arguments,
                         const std::function<void(const std::string&)>& onOutput = {});
