// Follows the log file while the log viewer is open: a thread of its own
// waits for writes to the file (inotify) and reports each burst of them.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class LogWatcher {
public:
    // Starts the thread; onWrite runs on it once the watch is in place and
    // after each time the file was written to (or truncated). A file that
    // cannot be watched ends the thread at once and reports nothing; a
    // thread the system refuses is logged and nothing is reported either.
    LogWatcher(std::string path, std::function<void()> onWrite);
    // Stops the thread and waits for it: no thread, watch or descriptor of
    // the watcher is left afterwards.
    ~LogWatcher();

    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;

private:
    void logWatchThread();

    const std::string path;
    const std::function<void()> onWrite;
    // Wakes the thread for its stop at once, so that closing the viewer
    // never waits for the half-second poll.
    int wakeFd = -1;
    std::atomic<bool> watcherStop{false};
    std::thread watcherThread;
};
