// Restarting the program with administrator rights. The system's
// authentication helper (pkexec) asks the user for an administrator's
// password and then starts the program as root.
#pragma once

#include "foundation/process_spawner.h"

#include <string>

// The launch that starts the executable at this path with administrator
// rights, each value its own argument: no shell sees the path. The new
// process keeps this one's display and home folder, so it opens its window
// where this one was and uses the same configuration and log.
ProcessLaunch administratorRelaunch(const std::string& executable);
