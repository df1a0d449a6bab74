/*
 * Stops and restarts two other daemons that also work with USB devices, using `ps` to test whether
 * each is running and `launchctl` to remove or load its launchd job. A static table gives each
 * daemon its `ps` name, its log lines and both argument lists. The stop and restart routines walk
 * that table in the same order, and each does nothing unless the effective user is root. Tool
 * output is read line by line through runCommand, and failures are only logged.
 */
#include "usb/system_daemons.h"

#include "foundation/command_runner.h"
#include "foundation/log.h"

#include <cstring>
#include <unistd.h>

namespace {

struct CompetingDaemon {
    const char* process;  // as "ps aux" shows it
    const char* stopping;
    // The full argument list for removing the job; its first element is the tool to run.
    std::vector<std::string> remove;
    const char* restarting;
    std::vector<std::string> load;
};

const std::vector<CompetingDaemon>& competingDaemons()
{
    // This function-local static is built once, on the first call, and then shared by the stop and
    // restart routines.
    static const std::vector<CompetingDaemon> daemons = {
        {"usbmuxd", "Disabling usbmuxd", {"launchctl", "remove", "com.apple.usbmuxd"}, "Re-enabling usbmuxd",
         {"launchctl", "load", "/System/Library/LaunchDaemons/com.apple.usbmuxd.plist"}},
        {"paceap", "Disabling paceap (iLok)", {"launchctl", "remove", "com.paceap.eden.licensed"},
         "Re-enabling paceap (iLok)", {"launchctl", "load", "/Library/LaunchDaemons/com.paceap.eden.licensed.plist"}},
    };
    return daemons;
}

bool runningAsRoot()
{
    // Checks the effective user ID, so a set-user-ID root binary also counts as root.
    return geteuid() == 0;
}

} // namespace

bool isProcessRunning(const std::string& name)
{
    bool found = false;
    const CommandResult result = runCommand({"ps", "aux"}, [&](const std::string& piece) {
        // Any output line that contains the name counts, so a process whose command line merely
        // contains it also counts as running.
        if (piece.find(name) != std::string::npos)
            found = true;
    });
    // When `ps` could not be started, the daemon is treated as not running.
    if (!result.started) {
        logMessage(LOG_ERR, "Error %d (%s) determining %s status", result.error, std::strerror(result.error),
                   name.c_str());
        return false;
    }
    // A failure to reap `ps` is logged, but whatever was already seen in its output still decides
    // the result.
    if (result.waitError != 0)
        logMessage(LOG_ERR, "Error %d (%s) closing process after determining %s status", result.waitError,
                   std::strerror(result.waitError), name.c_str());
    return found;
}

void runAsRoot(const std::vector<std::string>& arguments)
{
    // Each line as the tool wrote it, its line break included.
    const CommandResult result = runCommand(arguments, [](const std::string& line) {
        logMessageKeepingLineBreak(LOG_INFO, "runAsRoot=%s", line.c_str());
    });
    if (!result.started)
        logMessage(LOG_ERR, "Error %d (%s) in runAsRoot", result.error, std::strerror(result.error));
    else if (result.waitError != 0)
        logMessage(LOG_ERR, "Error %d (%s) closing process after running as root", result.waitError,
                   std::strerror(result.waitError));
}

void stopCompetingDaemons()
{
    if (!runningAsRoot())
        return;
    for (const CompetingDaemon& daemon : competingDaemons()) {
        // Only a daemon seen running has its job removed.
        if (!isProcessRunning(daemon.process))
            continue;
        logMessage(LOG_INFO, "%s", daemon.stopping);
        runAsRoot(daemon.remove);
    }
}

void restartCompetingDaemons()
{
    if (!runningAsRoot())
        return;
    for (const CompetingDaemon& daemon : competingDaemons()) {
        // A daemon that is already running is left alone, so calling this twice loads nothing
        // twice.
        if (isProcessRunning(daemon.process))
            continue;
        logMessage(LOG_INFO, "%s", daemon.restarting);
        runAsRoot(daemon.load);
    }
}
