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
    // The program refuses to run once its parent has gone (pkexec does:
    // polkit asks about the parent). startProcess then starts it under a
    // process of its own that waits for it and ends with it. runProcess
    // needs nothing more: it waits for the program anyway.
    bool needsLivingParent = false;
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
// adopted by the system when it ends. Returns once the program has been
// executed, without waiting for its end: 0, or the error that kept it from
// starting.
//
// With needsLivingParent the program's parent is a copy of this process
// that only waits for the program and then ends with its exit status. The
// copy holds no descriptor beyond 0, 1 and 2 and no folder (it waits in
// "/"), but it keeps this process's memory as it was at the start (copy on
// write) for as long as the program runs: for pkexec, which becomes the
// program it authorises, that is the whole run of that program. Should
// this process still run when the copy ends, the copy is its child to
// collect.
int startProcess(const ProcessLaunch& launch);
