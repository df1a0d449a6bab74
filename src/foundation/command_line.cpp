/*
 * Parses the server's options with getopt, fills a CommandLine, and prints usage, licence and
 * error texts itself. Some options act at once rather than being recorded: -i sets the IPv6
 * preference and -r opens the log file while parsing goes on. The outcome tells the caller whether
 * to start the server, exit quietly, or exit on an error already reported along with the usage
 * text.
 */
#include "foundation/command_line.h"

#include "foundation/log.h"
#include "foundation/process_state.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// A leading "+" stops at the first non-option as the BSD getopt does; the
// ":" after it reports a missing operand apart from an unknown option.
constexpr const char* kOptions = "+:hliboud:c:r:s";
// A -c path of 267 characters or more is refused with the usage text.
constexpr std::size_t kConfigPathLimit = 267;

constexpr const char* kLicence =
    "Tallisk USB Server\n"
    "Copyright (c) 2026 Tallisk. All rights reserved.\n"  // kRightsLine
    "\n"
    "This software is licensed, not sold. You may install and use it on the computers you own or\n"
    "control to share their USB devices with your own client computers. You may not sell, rent,\n"
    "sublicense or redistribute it, or reverse engineer it except where the law allows this.\n"
    "The software is provided \"as is\", without warranty of any kind; in no event shall Tallisk be\n"
    "liable for any claim, damages or other liability arising from its use.";

// "/usr/bin/tlusbd" gives "tlusbd"; a name without a slash is returned whole.
const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Flushed at once so the usage comes out before any later output or exit.
void printUsage(const char* argv0)
{
    const std::string usage = usageText(argv0);
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
}

} // namespace

const char* licenceText()
{
    return kLicence;
}

std::string usageText(const char* argv0)
{
    const char* name = baseName(argv0);
    // snprintf cuts a longer text to fit the buffer rather than overrunning it.
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer,
                  "%s v%u.%u.%u\n"
                  "Tallisk USB Server for %s\n"
                  "Use USB Devices over the network\n"
                  "%s\n"
                  "%s\n"
                  "\n"
                  "usage: %s [-bhliqnu] [-c <configuration file>] [-r <log file>]\n"
                  "\n"
                  "options:\n"
                  "   -b install/uninstall as a launchd background daemon\n"
                  "   -c configuration file\n"
                  "   -h display this usage\n"
                  "   -l display license text\n"
                  "   -i prefer ipv6 (dual/stack)\n"
                  "   -r log to file instead of syslog\n"
                  "   -u uninstall server driver\n"
                  "\n",
                  name, version::major, version::minor, version::patch, "OSX", kRightsLine, kWebAddress, name);
    return buffer;
}

CommandLineOutcome parseCommandLine(int argc, char** argv, CommandLine& commandLine)
{
    // opterr 0 keeps getopt from printing its own messages, since the cases below print theirs;
    // optind 1 restarts the scan so the parser can run more than once.
    opterr = 0;
    optind = 1;
    bool uninstall = false;  // nothing to uninstall on this system: -u only ends the run
    int option;
    // optopt holds the offending option character for both error cases below.
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'h':
            printUsage(argv[0]);
            return CommandLineOutcome::Done;
        case 'l':
            std::printf("%s\n", kLicence);
            std::fflush(stdout);
            return CommandLineOutcome::Done;
        case 'u':
            uninstall = true;
            break;
        case 'i':
            setPreferIpv6(true);
            break;
        case 'b':
            commandLine.launchd = true;
            break;
        case 'o':
            commandLine.headless = true;
            break;
        // -d takes an operand and -s takes none; both are accepted and otherwise ignored.
        case 'd':
        case 's':
            break;
        case 'c':
            if (std::strlen(optarg) >= kConfigPathLimit) {
                std::fprintf(stderr, "ERROR, Configuration file path too long: %s\n\n", optarg);
                printUsage(argv[0]);
                return CommandLineOutcome::OptionError;
            }
            commandLine.configPath = optarg;
            break;
        case 'r':
            commandLine.logFile = optarg;
            // The log is switched on the spot, so messages written while the remaining options are
            // read already go to the new file.
            if (!openLogFile(optarg)) {
                printUsage(argv[0]);
                return CommandLineOutcome::OptionError;
            }
            break;
        case ':':
            std::fprintf(stderr, "ERROR, Option -%c requires an operand\n\n", optopt);
            printUsage(argv[0]);
            return CommandLineOutcome::OptionError;
        default:
            std::fprintf(stderr, "ERROR, Unrecognized option: -%c\n\n", optopt);
            printUsage(argv[0]);
            return CommandLineOutcome::OptionError;
        }
    }
    // -u is only acted on after every option has been read, so options such as -r or -i given
    // alongside it still take effect before the Done exit.
    return uninstall ? CommandLineOutcome::Done : CommandLineOutcome::Run;
}
