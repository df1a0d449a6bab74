/*
 * Installs or removes the launchd daemon. toggleLaunchDaemon picks one by whether the
 * property-list file already exists. Installing writes the plist, clears the bundle's quarantine
 * attribute and bootstraps the job with launchctl into the system domain. Uninstalling boots the
 * job out by its label and then deletes the plist. Both pass launchctl's output through to
 * standard output and return 7 only when a file cannot be written or launchctl cannot be started.
 */
#include "foundation/launchd.h"

#include "foundation/command_runner.h"
#include "foundation/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kLaunchDaemonsDir = "/Library/LaunchDaemons/";
constexpr const char* kApplicationBundle = "/Applications/TalliskServerUniversal.app";
constexpr const char* kInstalledExecutable = "/Applications/TalliskServerUniversal.app/Contents/MacOS/tlusbdosx";
constexpr const char* kDaemonLog = "/var/log/tlusbd.log";
constexpr const char* kDaemonConfig = "/Library/tlusbd.ini";

std::string propertyListPath()
{
    return systemPath(std::string(kLaunchDaemonsDir) + daemonLabel + ".plist");
}

void copyToStdout(const std::string& piece)
{
    std::fputs(piece.c_str(), stdout);
}

// Steps run in order: the plist must be complete on disk before launchctl bootstrap reads it.
int install(const std::string& plistPath)
{
    std::printf("Installing %s launchd script...\n", daemonLabel);
    FILE* file = std::fopen(plistPath.c_str(), "w");
    if (!file) {
        const int error = errno;
        std::fprintf(stderr, "Failed creating launchd script, error %d (%s)\n", error, std::strerror(error));
        return 7;
    }
    const std::string content = launchDaemonPropertyList();
    const std::size_t written = std::fwrite(content.data(), 1, content.size(), file);
    // A short write or a failing flush both count as failure; flushing surfaces buffered write
    // errors before success is reported.
    if (written < content.size() || std::fflush(file) != 0) {
        const int error = errno;
        std::fprintf(stderr, "Failed writing launchd script, error %d (%s)\n", error, std::strerror(error));
        std::fclose(file);
        return 7;
    }
    std::printf("Successfully installed the %s launchd daemon\n", daemonLabel);
    std::fclose(file);

    // Removes the download quarantine from the whole bundle; a failure is
    // not fatal, launchctl reports what it cannot start.
    runCommand({"xattr", "-dr", "com.apple.quarantine", systemPath(kApplicationBundle)});

    std::printf("Starting the %s launchd daemon...\n", daemonLabel);
    // Only whether launchctl could be started decides the result; its exit code is not examined.
    const CommandResult bootstrap = runCommand({"launchctl", "bootstrap", "system", plistPath}, copyToStdout);
    if (!bootstrap.started) {
        std::fprintf(stderr, "Failed to execute launchctl, error %d (%s)\n", bootstrap.error,
                     std::strerror(bootstrap.error));
        return 7;
    }
    std::printf("%s service successfully started\n", daemonLabel);
    std::printf("Log file can be found at %s\n", kDaemonLog);
    return 0;
}

int uninstall(const std::string& plistPath)
{
    std::printf("Uninstalling daemon %s\n", daemonLabel);
    // The job is addressed by the "system/" prefix and the label, not by the plist path.
    const CommandResult bootout =
        runCommand({"launchctl", "bootout", std::string("system/") + daemonLabel}, copyToStdout);
    if (!bootout.started) {
        std::fprintf(stderr, "Failed to run launchd stop %s, error %d (%s)\n", plistPath.c_str(), bootout.error,
                     std::strerror(bootout.error));
        return 7;
    }
    std::printf("%s service stopped\n", daemonLabel);
    // The result stays 0 even when the file cannot be removed, as the daemon is already stopped by
    // then.
    if (std::remove(plistPath.c_str()) == 0)
        std::printf("Successfully removed the %s daemon", daemonLabel);
    else
        std::fprintf(stderr, "Failed to remove %s, please do this manually to complete the uninstall\n",
                     plistPath.c_str());
    std::printf("%s service stopped\n", daemonLabel);
    return 0;
}

} // namespace

std::string launchDaemonPropertyList()
{
    std::string text;
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    text += "<plist version=\"1.0\">\n";
    text += "\t<dict>\n";
    text += "\t\t<key>Label</key>\n";
    text += std::string("\t\t<string>") + daemonLabel + "</string>\n";
    text += "\t\t<key>ProgramArguments</key>\n";
    text += "\t\t<array>\n";
    // The daemon runs headless (-o), logs to the fixed file (-r) and reads the fixed configuration
    // (-c), matching the options parseCommandLine accepts.
    for (const char* argument : {kInstalledExecutable, "-o", "-r", kDaemonLog, "-c", kDaemonConfig})
        text += std::string("\t\t\t<string>") + argument + "</string>\n";
    text += "\t\t</array>\n";
    text += "\t\t<key>RunAtLoad</key>\n";
    text += "\t\t<true/>\n";
    text += "\t</dict>\n";
    text += "</plist>\n";
    return text;
}

int toggleLaunchDaemon()
{
    const std::string plistPath = propertyListPath();
    struct stat info {};
    // Any stat failure, not only a missing file, leads to installing; a successful stat leads to
    // uninstalling.
    const int code = ::stat(plistPath.c_str(), &info) == 0 ? uninstall(plistPath) : install(plistPath);
    // Flushed so the progress text is out before the process exits with the returned code.
    std::fflush(stdout);
    return code;
}
