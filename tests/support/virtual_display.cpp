/*
 * Finds programs on PATH and runs a private Xvfb server for one test, optionally with a trayer
 * panel and with screenshots taken by ImageMagick's import. start looks up Xvfb and tries
 * startServer up to five times. Only after a server is up does it start the tray, with DISPLAY set
 * to that server. startServer reads the display number through a pipe, which also shows that the
 * server accepts clients. The destructor ends the tray before the server it draws on.
 */
#include "support/virtual_display.h"

#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads the display number Xvfb writes once it accepts clients.
std::string readDisplayNumber(int fd, int seconds)
{
    // Reads until a newline, each poll waiting up to the full time. It returns empty on timeout,
    // on error or at end of file. End of file comes when Xvfb exits, because Xvfb then holds the
    // pipe's only write end.
    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, seconds * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char buffer[32];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

} // namespace

// Tries each PATH folder in order. An empty entry, such as the middle of "a::b" or a trailing
// colon (allowed by begin <= size), yields "/name".
std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        std::size_t end = folders.find(':', begin);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = folders.substr(begin, end - begin) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

bool VirtualDisplay::startServer(const std::string& xvfb)
{
    int fds[2];
    // O_CLOEXEC keeps both ends out of any other child; only this child clears it, on the write
    // end, just before exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // The descriptor keeps its number across fork, so this text names the write end Xvfb should
    // use.
    const std::string fdText = std::to_string(fds[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        // The display goes with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        fcntl(fds[1], F_SETFD, 0);  // Xvfb writes its display number here
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(xvfb.c_str(), "Xvfb", "-displayfd", fdText.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
              "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent drops its write end at once, so the read sees end of file if Xvfb dies.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    server_ = pid;
    const std::string number = readDisplayNumber(fds[0], 30);
    close(fds[0]);
    if (number.empty()) {
        // A server that reports no number, for example after losing a display number to another
        // test, is killed and reaped before the caller retries.
        stopServer();
        return false;
    }
    name_ = ":" + number;
    return true;
}

void VirtualDisplay::stopServer()
{
    // Does nothing before a start or after a stop, because server_ is then -1.
    if (server_ <= 0)
        return;
    kill(server_, SIGTERM);
    int status = 0;
    // Retries waitpid after EINTR so that the server is reaped.
    while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
    server_ = -1;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(bool withTray)
{
    const std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty())
        return nullptr;
    std::unique_ptr<VirtualDisplay> display(new VirtualDisplay);
    // Servers started at the same moment by parallel tests can pick the
    // same free display number; the loser gives up and tries again.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt)
        started = display->startServer(xvfb);
    if (!started)
        return nullptr;

    if (withTray) {
        const std::string trayer = findProgram("trayer");
        // Returning here destroys the display, which stops the server already started.
        if (trayer.empty())
            return nullptr;
        ProcessOptions tray;
        tray.arguments = {trayer, "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "80",
                          "--heighttype", "pixel", "--height", "40", "--SetDockType", "false"};
        tray.env = {{"DISPLAY", display->name_}};
        display->tray_ = std::make_unique<Process>(tray);
    }
    return display;
}

VirtualDisplay::~VirtualDisplay()
{
    // The tray ends first, while the server it draws on is still running.
    tray_.reset();
    stopServer();
}

bool VirtualDisplay::screenshot(const std::string& path, int x, int y, int width, int height) const
{
    const std::string import = findProgram("import");
    if (import.empty())
        return false;
    ProcessOptions o;
    const std::string geometry =
        std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    o.arguments = {import, "-display", name_, "-window", "root", "-crop", geometry, "+repage", path};
    auto process = runToEnd(o);
    // Success needs import to exit with code 0 and the file to exist afterwards.
    return process->exited() && process->exitCode() == 0 && fileExists(path);
}
