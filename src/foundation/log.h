// The process-wide logger.
//
// Every thread logs through logMessage with a syslog level (3 error,
// 4 warning, 6 information, 7 debug). Lines go to the sink chosen once at
// start-up by openLogFile (a file, standard output or standard error), or to
// the system log when no sink was chosen. Each file line is
// "<%c time> <11-character level name> <message cut to 511 bytes>" and is
// flushed at once. The log lock is always the last lock taken: logMessage
// calls nothing that logs, so it may be called under any other lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <syslog.h>

void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// As logMessage, for a line of another program's output that keeps its
// line break: a line feed at the very end of the message stays one (an
// empty line follows in the file) instead of showing as \x0a. It cannot
// start a forged line, as nothing follows it; every other control
// character is shown as \xNN as always.
void logMessageKeepingLineBreak(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Chooses the file sink: "stdout", "stderr", a bare file name (placed beside
// the executable) or a path. On failure writes the open-failure text to
// standard error and returns false; later lines then go to the system log.
bool openLogFile(std::string_view path);

// The resolved path of the log file; empty for stdout, stderr and syslog.
std::string logFilePath();

// Ends logging at the very end of the process: closes the file sink and the
// system-log connection. Nothing logs afterwards.
void closeLog();

// For a fatal-signal handler: writes the line only if the log lock comes
// free within about 100 ms, so a signal that interrupted a thread inside
// logMessage cannot deadlock. Returns whether the line was written.
bool tryLogMessageFromSignal(int level, const char* message);

// Where syslog-bound lines go. The default calls openlog/syslog; tests
// replace it to see the priority and text.
using SyslogWriter = std::function<void(int priority, const std::string& message)>;
void setSyslogWriter(SyslogWriter writer);
