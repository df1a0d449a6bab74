#include "app/server_main.h"

#include "foundation/command_line.h"
#include "foundation/launchd.h"
#include "foundation/platform.h"
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "foundation/signals.h"
#include "gui/front_end.h"
#include "net/network_server.h"
#include "relay/relay_service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum ExitCode {
    kExitOk = 0,
    kExitConfigUnreadable = 1,
    kExitNotRoot = 2,
    kExitStartFailed = 5,
    kExitBadOption = 6,
    kExitSignalSetup = 8,
    kExitInitFailed = 9,
};

constexpr std::size_t kLogPathLimit = 255;
constexpr std::size_t kConfigPathLimit = 267;

std::string inFolder(const char* folder, const char* name, std::size_t limit)
{
    std::string path = std::string(folder) + '/' + name;
    if (path.size() >= limit)
        path.resize(limit - 1);
    return path;
}

bool openDefaultLogFile()
{
    if (const char* home = std::getenv("HOME"))
        return openLogFile(inFolder(home, "tlusbd_log.txt", kLogPathLimit));
    if (const char* tmp = std::getenv("TMPDIR"))
        return openLogFile(inFolder(tmp, "tlusbd_log.txt", kLogPathLimit));
    return openLogFile("tlusbd_log.txt");
}

std::string chooseConfigPath(const CommandLine& commandLine)
{
    if (commandLine.configPath)
        return *commandLine.configPath;
    if (const char* home = std::getenv("HOME"))
        return inFolder(home, "config.ini", kConfigPathLimit);
    logMessage(LOG_WARNING,
               "Warning, tried finding HOME directory but that also failed, config.ini will be loaded from pwd");
    return "config.ini";
}

// A path as the relaunched process must be given it: that process may start
// in another folder (pkexec starts it in root's home). One that would grow
// past the option's limit (or whose folder cannot be told) stays as given
// and is noted in relativeFile, if that is still empty.
std::string fromAnywhere(const std::string& path, std::size_t limit, std::string& relativeFile)
{
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(path, error).string();
    if (!error && absolute.size() < limit)
        return absolute;
    if (relativeFile.empty())
        relativeFile = path;
    return path;
}

// What a relaunch passes on so that the new process keeps this run's files.
void setRunFileOptionsOf(const CommandLine& commandLine)
{
    std::vector<std::string> options;
    std::string relativeFile;
    if (commandLine.configPath) {
        options.emplace_back("-c");
        options.push_back(fromAnywhere(*commandLine.configPath, kConfigPathLimit, relativeFile));
    }
    if (commandLine.logFile) {
        // The resolved file (a bare name lives beside the executable); a
        // standard stream has none and goes on as named.
        const std::string resolved = logFilePath();
        options.emplace_back("-r");
        options.push_back(resolved.empty() ? *commandLine.logFile
                                           : fromAnywhere(resolved, kLogPathLimit, relativeFile));
    }
    setRunFileOptions(std::move(options), std::move(relativeFile));
}

void showStartFailure()
{
    char message[512];
    std::snprintf(message, sizeof message, "Error starting the Tallisk USB Server. Please see:\n\n%s\n\nfor more infomation.",
                  logFilePath().c_str());
    showStartFailureAlert("Server Startup Problem", message);
}

// From the loaded configuration to the end of the run; the caller saves
// the configuration afterwards, whatever happened here.
int runServer(const CommandLine& commandLine, bool frontEndMode, std::unique_ptr<ConfigFlushThread>& flushThread)
{
    if ((commandLine.headless || commandLine.launchd) && geteuid() != 0) {
        std::fputs("Permission denied, did you run with sudo?\n", stderr);
        return kExitNotRoot;
    }
    if (commandLine.launchd)
        return toggleLaunchDaemon();

    if (!installSignalHandlers())
        return kExitSignalSetup;

    // Before any server thread exists: the toolkit's start writes the
    // environment that those threads read.
    if (frontEndMode)
        startFrontEndToolkit();
    setRelayServiceFactory(&makeRelayService);
    initNetworkServer();
    if (serverState() != kServerInitializing)
        return kExitInitFailed;

    int exitCode = kExitOk;
    if (!startServer()) {
        showStartFailure();
        exitCode = kExitStartFailed;
    } else {
        flushThread = std::make_unique<ConfigFlushThread>();
        if (frontEndMode) {
            runFrontEnd();
        } else {
            std::fputs("Tallisk USB Server is running...press CTRL-C to stop\n", stdout);
            std::fflush(stdout);
            waitForTerminateSignal();
            std::fputs("Stopping...\n", stdout);
            std::fflush(stdout);
        }
        stopServer();
    }
    teardownNetworkServer();
    return exitCode;
}

} // namespace

int serverMain(int argc, char** argv)
{
    CommandLine commandLine;
    int exitCode = kExitOk;
    bool leave = false;  // -h, -l, -u, an option error or no log: straight to the shutdown line

    const bool fromFinder = argc >= 2 && std::strstr(argv[1], "-psn") != nullptr;
    if (fromFinder) {
        logMessage(LOG_INFO, "Opening from finder, skipping arg parsing...");
    } else {
        switch (parseCommandLine(argc, argv, commandLine)) {
        case CommandLineOutcome::Run:
            break;
        case CommandLineOutcome::Done:
            leave = true;
            break;
        case CommandLineOutcome::OptionError:
            leave = true;
            exitCode = kExitBadOption;
            break;
        }
        if (!commandLine.logFile && !openDefaultLogFile() && !leave) {
            leave = true;
            exitCode = kExitBadOption;
        }
        setRunFileOptionsOf(commandLine);
    }

    logMessage(LOG_INFO, ">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", kProductName, version::major, version::minor,
               version::patch, __DATE__, __TIME__);

    if (!leave) {
        setConfigFilePath(chooseConfigPath(commandLine));
        const std::string configPath = configFilePath();
        int error = 0;
        switch (propertyStore().loadConfigFile(configPath, &error)) {
        case PropertyStore::LoadResult::Loaded:
            logMessage(LOG_INFO, "Using configuration %s", configPath.c_str());
            break;
        case PropertyStore::LoadResult::Missing:
            logMessage(LOG_INFO, "Creating default configuration %s", configPath.c_str());
            break;
        case PropertyStore::LoadResult::Unreadable:
            logMessage(LOG_ERR, "Error %d loading config file %s, (%s)", error, configPath.c_str(), std::strerror(error));
            std::fputs("Failed to load configuration\n", stderr);
            leave = true;
            exitCode = kExitConfigUnreadable;
            break;
        }
    }

    if (!leave) {
        std::unique_ptr<ConfigFlushThread> flushThread;
        exitCode = runServer(commandLine, fromFinder || !commandLine.headless, flushThread);
        // The flush thread ends before the last save, so the two never overlap.
        flushThread.reset();
        propertyStore().saveConfigFile(configFilePath());
    }

    // Every run ends here, including one that never loaded a configuration.
    logMessage(LOG_INFO, ">>> Shutdown <<<");
    closeLog();
    // The log is closed by now: a failure can only go to standard error.
    runExitActions();
    return exitCode;
}
