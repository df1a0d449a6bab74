#pragma once

#include <string>

// Sends one command line to the simulated bus's control socket and returns
// its answer line ("ok" or "error <reason>"), or "" when it cannot connect.
std::string simCommand(const std::string& socketPath, const std::string& command);
