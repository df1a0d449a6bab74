#include "foundation/log.h"

#include "foundation/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <locale.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMessageBuffer = 512;  // a message is cut to 511 bytes
constexpr std::size_t kTimeBuffer = 64;
constexpr std::size_t kResolvedPathLimit = 255;

const char* const kLevelNames[] = {"LOG_ERR    ", "LOG_WARNING", "LOG_       ", "LOG_INFO   ", "LOG_DEBUG  "};

struct LogState {
    std::mutex mutex;          // the log lock; everything below is guarded by it
    FILE* stream = nullptr;    // null: the system log is used
    bool ownsStream = false;   // false for stdout/stderr
    std::string filePath;      // resolved path, empty for stdout/stderr/syslog
    bool syslogOpened = false;
    std::string syslogIdent;   // openlog keeps the pointer, so it must live on
    SyslogWriter syslogWriter; // empty: the real system log
};

LogState& state()
{
    static LogState* s = new LogState;  // never destroyed: threads may log during exit
    return *s;
}

const char* levelName(int level)
{
    const int index = std::clamp(level, LOG_ERR, LOG_DEBUG) - LOG_ERR;
    return kLevelNames[index];
}

// The C locale's "%c" form, whatever locale another component may set.
void formatNow(char (&buffer)[kTimeBuffer])
{
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (strftime_l(buffer, sizeof buffer, "%c", &local, cLocale) == 0)
        buffer[0] = '\0';
}

void writeLocked(LogState& s, int level, const char* message)
{
    if (s.stream) {
        char now[kTimeBuffer];
        formatNow(now);
        std::fprintf(s.stream, "%s %s %s\n", now, levelName(level), message);
        std::fflush(s.stream);
        return;
    }
    const int priority = std::min(level, LOG_NOTICE);
    if (s.syslogWriter) {
        s.syslogWriter(priority, message);
        return;
    }
    if (!s.syslogOpened) {
        const std::string exe = executablePath();
        s.syslogIdent = exe.substr(exe.find_last_of('/') + 1);
        openlog(s.syslogIdent.c_str(), LOG_PID | LOG_CONS, LOG_USER);
        s.syslogOpened = true;
    }
    syslog(priority, "%s", message);
}

void closeStreamLocked(LogState& s)
{
    if (s.stream && s.ownsStream)
        std::fclose(s.stream);
    s.stream = nullptr;
    s.ownsStream = false;
}

// Device strings, client ids and other outside text end up in messages:
// control characters in them are written as \xNN, so they can neither start
// a forged line nor hide part of one. The result is cut like any message.
void escapeControlCharacters(char (&message)[kMessageBuffer])
{
    const std::size_t length = std::strlen(message);
    if (std::none_of(message, message + length, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return;
    std::string escaped;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c < 0x20 || c == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            escaped += code;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    const std::size_t kept = std::min(escaped.size(), kMessageBuffer - 1);
    std::memcpy(message, escaped.data(), kept);
    message[kept] = '\0';
}

__attribute__((format(printf, 3, 0))) void logFormatted(int level, bool keepLineBreak, const char* format,
                                                         va_list args)
{
    char message[kMessageBuffer];
    std::vsnprintf(message, sizeof message, format, args);
    const std::size_t length = std::strlen(message);
    const bool lineBreak = keepLineBreak && length > 0 && message[length - 1] == '\n';
    if (lineBreak) {
        // A CR before it belongs to the break, not to the text.
        const std::size_t textLength = length > 1 && message[length - 2] == '\r' ? length - 2 : length - 1;
        message[textLength] = '\0';
    }
    escapeControlCharacters(message);
    if (lineBreak) {
        // The break stays even when the escapes filled the message.
        const std::size_t kept = std::min(std::strlen(message), kMessageBuffer - 2);
        message[kept] = '\n';
        message[kept + 1] = '\0';
    }

    LogState& s = state();
    std::lock_guard lock(s.mutex);
    writeLocked(s, level, message);
}

} // namespace

void logMessage(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logFormatted(level, false, format, args);
    va_end(args);
}

void logMessageKeepingLineBreak(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logFormatted(level, true, format, args);
    va_end(args);
}

bool tryLogMessageFromSignal(int level, const char* message)
{
    LogState& s = state();
    // Another thread writing a line lets go of the lock within moments; a
    // lock held by the interrupted thread itself never comes free, so the
    // wait is short and bounded.
    bool locked = s.mutex.try_lock();
    for (int attempt = 0; !locked && attempt < 100; ++attempt) {
        const timespec pause{0, 1000000};  // 1 ms
        nanosleep(&pause, nullptr);
        locked = s.mutex.try_lock();
    }
    if (!locked)
        return false;
    writeLocked(s, level, message);
    s.mutex.unlock();
    return true;
}

namespace {

// The log holds what only the administrator may read (the relay PIN among
// it): a new file is the owner's alone, and one of ours that others could
// read is closed to them.
FILE* openPrivately(const std::string& path, int& error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) != 0)
        ::fchmod(fd, status.st_mode & 0700);
    FILE* file = ::fdopen(fd, "a");
    if (!file) {
        error = errno;
        ::close(fd);
    }
    return file;
}

} // namespace

bool openLogFile(std::string_view path)
{
    LogState& s = state();
    const std::string requested(path);

    if (requested == "stdout" || requested == "stderr") {
        std::lock_guard lock(s.mutex);
        closeStreamLocked(s);
        s.stream = requested == "stdout" ? stdout : stderr;
        s.filePath.clear();
        return true;
    }

    // A bare file name (also "./name") goes beside the executable.
    std::string resolved;
    const std::size_t slash = requested.find_last_of('/');
    const bool bareName = slash == std::string::npos || (slash == 1 && requested[0] == '.');
    int openError = 0;
    if (bareName) {
        const std::string exe = executablePath();
        const std::string exeDir = exe.substr(0, exe.find_last_of('/'));
        resolved = exeDir + "/" + requested;
        if (resolved.size() >= kResolvedPathLimit)
            resolved.resize(kResolvedPathLimit - 1);
    } else {
        resolved = requested;
        if (resolved.size() >= kResolvedPathLimit)
            openError = ENAMETOOLONG;
    }

    FILE* file = nullptr;
    if (!openError) {
        file = openPrivately(resolved, openError);
    }

    std::lock_guard lock(s.mutex);
    s.filePath = resolved;
    if (!file) {
        std::fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", requested.c_str(), openError,
                     std::strerror(openError));
        return false;
    }
    closeStreamLocked(s);
    s.stream = file;
    s.ownsStream = true;
    return true;
}

std::string logFilePath()
{
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.filePath;
}

void closeLog()
{
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    closeStreamLocked(s);
    if (s.syslogOpened) {
        closelog();
        s.syslogOpened = false;
    }
}

void setSyslogWriter(SyslogWriter writer)
{
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.syslogWriter = std::move(writer);
}
