#include "gui/log_watcher.h"

#include "foundation/thread_start.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

LogWatcher::LogWatcher(std::string path_, std::function<void()> onWrite_)
    : path(std::move(path_)), onWrite(std::move(onWrite_)), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (const int error = tryStartThread(watcherThread, &LogWatcher::logWatchThread, this))
        logThreadFailure("logWatchThread", error);
}

LogWatcher::~LogWatcher()
{
    watcherStop.store(true);
    if (wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(wakeFd, &one, sizeof one);
    }
    if (watcherThread.joinable())
        watcherThread.join();
    if (wakeFd >= 0)
        close(wakeFd);
}

void LogWatcher::logWatchThread()
{
    const int queue = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (queue < 0)
        return;
    // Truncation (Clear Log) reports as a modification too.
    if (inotify_add_watch(queue, path.c_str(), IN_MODIFY) < 0) {
        close(queue);
        return;
    }
    // What was written between the viewer's first reading and the watch
    // being in place reports nothing; one report now picks it up. The
    // cost is one more reading of the file per opening.
    onWrite();
    while (!watcherStop.load()) {
        pollfd waits[2] = {{queue, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // Without a wake descriptor the stop is still seen within the poll's
        // half second.
        const int ready = poll(waits, wakeFd >= 0 ? 2 : 1, 500);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "Error %d getting kevent to update log view\n", errno);
            break;
        }
        if (ready == 0 || !(waits[0].revents & POLLIN))
            continue;
        // One report for everything written since the last: the viewer
        // reads the whole file each time anyway.
        alignas(inotify_event) char events[4096];
        while (read(queue, events, sizeof events) > 0) {
        }
        onWrite();
    }
    close(queue);
}
