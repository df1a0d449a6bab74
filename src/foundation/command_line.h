// The server's command line.
#pragma once

#include <optional>
#include <string>

struct CommandLine {
    bool headless = false;                  // -o
    bool launchd = false;                   // -b
    std::optional<std::string> configPath;  // -c
    std::optional<std::string> logFile;     // -r, as given (already opened while parsing)
};

enum class CommandLineOutcome {
    Run,          // go on starting
    Done,         // -h, -l or -u: exit 0
    OptionError,  // reported with the usage text: exit 6
};

// Reads the options. -r opens the log at once; -h, -l and every error end
// the reading (later options are not looked at). Texts for the user are
// written here.
CommandLineOutcome parseCommandLine(int argc, char** argv, CommandLine& commandLine);

// The licence terms, as -l prints them and the About box shows them.
const char* licenceText();

// The usage text for the executable named by argv0.
std::string usageText(const char* argv0);
