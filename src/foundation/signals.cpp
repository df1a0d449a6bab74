/*
 * Installs the process's signal handlers and lets the main thread sleep until a stop is asked for.
 * SIGTERM and SIGINT go through one pipe, created on the first install: the handler writes a byte
 * and waitForTerminateSignal polls for it and reads it. installSignalHandlers must therefore run
 * before the wait. Fatal signals build a report, log it when they can, copy it to standard error,
 * then re-raise under the default action.
 */
#include "foundation/signals.h"

#include "foundation/log.h"
#include "foundation/process_state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr const char* kSupportContact = "support@tallisk.example";

// The terminate pipe: written by the handler, read by the wait.
int terminatePipe[2] = {-1, -1};

void onTerminateSignal(int)
{
    // errno is saved and restored because the handler may interrupt code that is about to read it.
    const int savedErrno = errno;
    if (terminatePipe[1] >= 0) {
        const char byte = 1;
        // A failed write, such as on a full pipe, is ignored: one byte already waiting is enough
        // to end the wait.
        [[maybe_unused]] ssize_t ignored = ::write(terminatePipe[1], &byte, 1);
    }
    errno = savedErrno;
}

bool install(int signalNumber, void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    // The empty mask blocks no other signals while the handler runs; on failure errno stays set
    // for the caller to report.
    return sigaction(signalNumber, &action, nullptr) == 0;
}

void restoreDefault(int signalNumber)
{
    install(signalNumber, SIG_DFL, 0);
}

} // namespace

void onFatalSignal(int signalNumber)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "Tallisk %u.%u.%u caught signal %d (%s) and must exit. Sorry for the inconvenience, please contact "
                  "%s for help",
                  version::major, version::minor, version::patch, signalNumber, strsignal(signalNumber),
                  kSupportContact);
    tryLogMessageFromSignal(LOG_ERR, text);
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    ignored = ::write(STDERR_FILENO, "\n", 1);
    // With the default action back in place, the re-raised signal ends the process in the usual
    // way instead of running this handler again.
    restoreDefault(signalNumber);
    raise(signalNumber);
}

bool installSignalHandlers()
{
    // O_NONBLOCK keeps the handler from ever blocking on a full pipe.
    if (terminatePipe[0] < 0 && pipe2(terminatePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        std::fprintf(stderr, "Error %d setting SIGTERM, %s\n", error, std::strerror(error));
        return false;
    }

    struct Step {
        int signalNumber;
        void (*handler)(int);
        int flags;
        const char* name;  // null: failure is not checked
    };
    // A failure stops the loop, so the steps after the failing one are never installed. SIGINT
    // lacks SA_RESTART, so the calls it interrupts return EINTR.
    const Step steps[] = {
        {SIGTERM, onTerminateSignal, SA_RESTART, "SIGTERM"},
        {SIGINT, onTerminateSignal, 0, "SIGINT"},
        {SIGILL, onFatalSignal, SA_RESTART, nullptr},
        {SIGBUS, onFatalSignal, SA_RESTART, nullptr},
        {SIGSEGV, onFatalSignal, SA_RESTART, "SIGSEGV"},
        {SIGABRT, onFatalSignal, SA_RESTART, "SIGABRT"},
        {SIGPIPE, SIG_IGN, SA_RESTART, "SIGPIPE"},
    };
    for (const Step& step : steps) {
        // A step without a name never stops the loop, even when install fails.
        if (install(step.signalNumber, step.handler, step.flags) || !step.name)
            continue;
        const int error = errno;
        std::fprintf(stderr, "Error %d setting %s, %s\n", error, step.name, std::strerror(error));
        // Only the terminate handlers are put back; fatal handlers installed earlier stay.
        restoreDefault(SIGTERM);
        restoreDefault(SIGINT);
        return false;
    }
    return true;
}

void waitForTerminateSignal()
{
    pollfd wait{terminatePipe[0], POLLIN, 0};
    for (;;) {
        // EINTR repeats the poll, but any other poll error returns without a byte having been
        // read. Because the pipe is non-blocking, a wake-up with nothing to read loops back to
        // poll.
        if (poll(&wait, 1, -1) < 0 && errno != EINTR)
            return;
        char byte;
        if (::read(terminatePipe[0], &byte, 1) == 1)
            return;
    }
}
