// Starts other programs: the system tools (launchctl, xattr, diskutil, ps)
// and the shells of the event hooks. A child starts as a program started by
// hand would, not with the state of this server: every signal at its
// default disposition and none blocked (the server ignores SIGPIPE, and a
// tool that inherited that would meet EPIPE errors it never expects instead
// of ending quietly when its reader goes), and only standard input, output
// and error open (the server's sockets and device handles stay with it).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct ProcessLaunch {
    // A path, or a bare name looked up on this process's PATH.
    std::string program;
    // The whole argument vector; its first entry is the name the program
    // sees as its own.
    std::vector<std::string> arguments;
    // NAME=value entries added to this process's environment.
    std::vector<std::string> extraEnvironment;
    // Inherited variables whose names start with this are left out; empty
    // keeps them all.
    std::string withoutInheritedPrefix;
};

struct ProcessOutcome {
    int startError = 0;  // not 0: the program could not be started
    int waitError = 0;   // not 0: it started, but waiting for its end failed
    int waitStatus = 0;  // how it ended, as waitpid reports it
};

// Runs the program and waits for it to end (no time-out). With readOutput,
// the program's standard output is a pipe that readOutput reads while the
// program runs (reading to the end, or the program may be stopped by
// SIGPIPE); without it the program shares this process's standard output.
// Standard input and error are always shared.
ProcessOutcome runProcess(const ProcessLaunch& launch, const std::function<void(std::FILE* output)>& readOutput = {});

// Starts the program and leaves it running: for the one program main starts
// as its very last act (a relaunch), which outlives this process and is
// adopted by the system when it ends. Returns 0, or the error that kept it
// from starting.
int startProcess(const ProcessLaunch& launch);
