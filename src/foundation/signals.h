// Signal handling of the process.
//
// SIGTERM and SIGINT end the headless wait. Their handler only writes a byte
// into a pipe that the wait reads, so a signal that arrives on any thread, or
// before the wait has begun, is never lost. SIGPIPE is ignored. SIGILL,
// SIGBUS, SIGSEGV and SIGABRT are reported and re-raised with the default
// action.
#pragma once

// Installs every handler. On failure writes the error text to standard
// error, restores SIGTERM and SIGINT installed so far, and returns false.
bool installSignalHandlers();

// Blocks until SIGTERM or SIGINT has been received since the handlers were
// installed.
void waitForTerminateSignal();

// The fatal-signal report: logged when the log lock is free, always written
// to standard error.
void onFatalSignal(int signalNumber);
