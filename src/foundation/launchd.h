// Installs the server as a launchd daemon that runs headless at system
// start, or removes it when it is installed (the property-list file's
// presence decides). Progress goes to standard output, failures to standard
// error. Returns the process exit code: 0 done, 7 failed.
#pragma once

#include <string>

constexpr const char* daemonLabel = "com.tallisk.tlusbd";

// The property list's exact text.
std::string launchDaemonPropertyList();

int toggleLaunchDaemon();
