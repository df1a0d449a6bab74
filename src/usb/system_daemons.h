// Daemons of other parties that work with USB devices (the system's usbmuxd
// and the iLok daemon "paceap") are stopped while the server serves devices
// and started again when the device layer stops. Only a server running as
// root does either; `ps` and `launchctl` are found on PATH and run without a
// shell (foundation/command_runner.h).
#pragma once

#include <string>
#include <vector>

// Whether a line of "ps aux" contains the name (anywhere in the line).
bool isProcessRunning(const std::string& name);

// Runs the tool and logs each line of its output as "runAsRoot=<line>",
// the line's own line break kept; its exit status is not looked at. The
// caller runs as root.
void runAsRoot(const std::vector<std::string>& arguments);

// At server start, as root: removes the launchd job of each of the two that
// is running.
void stopCompetingDaemons();

// At the device layer's stop, as root: loads the launchd job of each of the
// two that is not running then, whether or not this server stopped it.
void restartCompetingDaemons();
