// Starting the program again after the front end has ended: as it is (after
// a restore of the configuration) or with administrator rights, through the
// system's authentication helper (pkexec), which asks the user for an
// administrator's password and then starts the program as root.
#pragma once

#include "foundation/process_spawner.h"

#include <string>
#include <vector>

// The launch that starts the executable at this path again, followed by
// options (this run's file options, so that the new process uses the same
// configuration and log). Each value is its own argument: no shell parses
// the path or an option.
ProcessLaunch plainRelaunch(const std::string& executable, const std::vector<std::string>& options);

// The same with administrator rights. The new process keeps this one's
// display and home folder, so it opens its window where this one was.
ProcessLaunch administratorRelaunch(const std::string& executable, const std::vector<std::string>& options);
