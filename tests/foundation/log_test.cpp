/*
 * Tests the logger's sinks, line format and escaping. openLogFile chooses where lines go: a file
 * path, a bare name placed beside the executable, or "stdout". logMessage and its variants format
 * and write each line. After closeLog, lines go to the syslog writer, which setSyslogWriter
 * replaces here. The sink is process-wide state, so each LogSinks test opens or closes it itself
 * rather than relying on what an earlier test left.
 */
#include "foundation/log.h"
#include "foundation/platform.h"
#include "support/regex.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

// std::getline drops each '\n', and a final line without one still counts, so "a\nb\n" and "a\nb"
// both give two lines and line counts equal the number of log entries.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "%c" in the C locale: "Sun Dec 13 08:23:14 2026".
const std::string kTime = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})";

// Each test gets a fresh log file in its own temporary folder, opened before the body runs, so
// every line read back was written by that test.
class LogFile : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openLogFile(path)); }
    TempDir dir;
    // Initialised from dir, so it must stay declared after dir: members are built in declaration
    // order.
    std::string path = dir / "log.txt";
};

TEST_F(LogFile, OnlyItsOwnerMayReadIt)
{
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // A file the logger creates gets mode 0600 regardless of the umask.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const std::string older = dir / "older.txt";
    writeFile(older, "kept\n");
    ASSERT_EQ(chmod(older.c_str(), 0644), 0);
    ASSERT_TRUE(openLogFile(older));
    logMessage(LOG_INFO, "more");
    ASSERT_EQ(stat(older.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The existing 0644 file is narrowed to 0600 but not truncated: rfind with position 0 checks
    // that the old "kept\n" still starts the file.
    EXPECT_EQ(readFile(older).rfind("kept\n", 0), 0u);
}

TEST_F(LogFile, EachLineIsTimeLevelNameAndMessage)
{
    logMessage(LOG_ERR, "error %d", 3);
    logMessage(LOG_WARNING, "warning %s", "text");
    logMessage(LOG_INFO, "information");
    logMessage(LOG_DEBUG, "debug");
    const auto lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 4u);
    // Each level name is padded to the 11 characters of "LOG_WARNING" plus one blank, so messages
    // start in the same column, e.g. "LOG_ERR" plus 5 blanks.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTime + " LOG_ERR     error 3"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTime + " LOG_WARNING warning text"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(kTime + " LOG_INFO    information"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(kTime + " LOG_DEBUG   debug"))) << lines[3];
    EXPECT_EQ(logFilePath(), path);
}

TEST_F(LogFile, LongMessagesAreCutTo511Bytes)
{
    logMessage(LOG_INFO, "%s", std::string(600, 'x').c_str());
    const auto lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 1u);
    // 12 is the length of "LOG_INFO    ", so the substring is the message alone.
    const std::string message = lines[0].substr(lines[0].find("LOG_INFO    ") + 12);
    EXPECT_EQ(message, std::string(511, 'x'));
}

TEST_F(LogFile, ControlCharactersCannotForgeLines)
{
    logMessage(LOG_INFO, "Found device \"%s\"", "Pad\nSun Dec 13 08:23:14 2026 LOG_ERR     forged\r\x1b[2J");
    const auto lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 1u);
    // '\n', '\r' and ESC are written as \x0a, \x0d and \x1b, so the fake timestamp and level stay
    // inside one line.
    EXPECT_NE(lines[0].find("Found device \"Pad\\x0aSun Dec 13 08:23:14 2026 LOG_ERR     forged\\x0d\\x1b[2J\""),
              std::string::npos)
        << lines[0];
}

TEST_F(LogFile, AToolsLineKeepsItsFinalLineBreakAndNothingElse)
{
    std::string escapes;
    // 300 tabs would escape to 1200 bytes; "runAsRoot=" (10 bytes) plus 125 escapes of 4 bytes
    // plus the kept break make 511, and a 126th escape would reach 515, so the cut falls between
    // whole escapes.
    for (int i = 0; i < 125; ++i)
        escapes += "\\x09";
    struct Case {
        std::string line;
        std::string written;  // what follows the level name in the file
    } cases[] = {
        {"done\n", "runAsRoot=done\n\n"},
        {"no break", "runAsRoot=no break\n"},
        {"two\n\n", "runAsRoot=two\\x0a\n\n"},
        {"a\rforged\n", "runAsRoot=a\\x0dforged\n\n"},
        {"crlf\r\n", "runAsRoot=crlf\n\n"},
        // Escapes that fill the message leave room for the break.
        {std::string(300, '\t') + "\n", "runAsRoot=" + escapes + "\n\n"},
    };
    for (const Case& c : cases) {
        writeFile(path, "");
        // Only one final "\n" (or "\r\n", written as "\n") is kept as a real break, and the logger
        // then ends the line with its own "\n"; every other control character is escaped as in
        // logMessage.
        logMessageKeepingLineBreak(LOG_INFO, "runAsRoot=%s", c.line.c_str());
        const std::string text = readFile(path);
        const std::size_t level = text.find("LOG_INFO    ");
        ASSERT_NE(level, std::string::npos) << text;
        EXPECT_EQ(text.substr(level + 12), c.written);
    }
}

TEST_F(LogFile, WritesGoToTheEndAfterTheFileWasTruncated)
{
    logMessage(LOG_INFO, "first");
    // Truncating behind the logger's back must not leave its write position past the new end, or
    // the gap would read back as NUL bytes.
    writeFile(path, "");  // as the log viewer's clear does
    logMessage(LOG_INFO, "second");
    const std::string text = readFile(path);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "no hole before the new line";
    EXPECT_NE(text.find("second"), std::string::npos);
}

TEST(LogSinks, StandardOutputKeepsNoPath)
{
    testing::internal::CaptureStdout();
    ASSERT_TRUE(openLogFile("stdout"));
    logMessage(LOG_INFO, "to stdout");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LOG_INFO    to stdout\n"), std::string::npos);
    EXPECT_EQ(logFilePath(), "");
}

TEST(LogSinks, ABareNameGoesBesideTheExecutable)
{
    const std::string exe = executablePath();
    const std::string exeDir = exe.substr(0, exe.find_last_of('/'));
    const std::string besideExe = exeDir + "/tlusbd_log_test_bare.txt";
    // Both the bare and the "./" form resolve beside the executable, and logFilePath keeps the
    // name as given after exeDir, "./" included.
    for (const std::string name : {"tlusbd_log_test_bare.txt", "./tlusbd_log_test_bare.txt"}) {
        std::remove(besideExe.c_str());
        ASSERT_TRUE(openLogFile(name)) << name;
        logMessage(LOG_INFO, "beside");
        EXPECT_EQ(logFilePath(), exeDir + "/" + name);
        EXPECT_NE(readFile(besideExe).find("beside"), std::string::npos) << name;
    }
    // Closing releases the file before it is removed, so later tests do not write into it.
    closeLog();
    std::remove(besideExe.c_str());
}

TEST(LogSinks, AnUnwritablePathIsReportedAndStillRemembered)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(openLogFile("/nonexistent-tlusbd-dir/log.txt"));
    // Error 2 is ENOENT; the message is followed by an empty line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR, Cannot write to log file /nonexistent-tlusbd-dir/log.txt, error 2 (No such file or directory)\n\n");
    // A failed open still replaces the remembered path.
    EXPECT_EQ(logFilePath(), "/nonexistent-tlusbd-dir/log.txt");
}

TEST(LogSinks, WithoutAFileInformationAndDebugBecomeNotices)
{
    closeLog();
    std::vector<std::pair<int, std::string>> sent;
    setSyslogWriter([&](int priority, const std::string& message) { sent.emplace_back(priority, message); });
    logMessage(LOG_ERR, "e");
    logMessage(LOG_WARNING, "w");
    logMessage(LOG_INFO, "i");
    logMessage(LOG_DEBUG, "d");
    setSyslogWriter({});
    // With no file open, information and debug lines reach the syslog writer as LOG_NOTICE, while
    // errors and warnings keep their level.
    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_ERR, "e"}, {LOG_WARNING, "w"}, {LOG_NOTICE, "i"}, {LOG_NOTICE, "d"}};
    EXPECT_EQ(sent, expected);
}

TEST(LogSinks, AFatalSignalReportDoesNotWaitForAHeldLogLock)
{
    // A signal that lands while a thread is inside logMessage (here: this
    // thread, through the syslog writer) must not deadlock the report.
    closeLog();
    // Starts true, so false proves the callback ran and that tryLogMessageFromSignal gave up
    // instead of blocking on the lock logMessage held.
    bool reported = true;
    setSyslogWriter([&](int, const std::string&) { reported = tryLogMessageFromSignal(LOG_ERR, "from handler"); });
    logMessage(LOG_INFO, "holding the lock");
    setSyslogWriter({});
    EXPECT_FALSE(reported);
}

} // namespace
