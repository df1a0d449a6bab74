// The real executable, started with a temporary HOME, as a user would.
#include "support/process.h"
#include "support/regex.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Written to standard output once the headless server is up; startHeadless and
// LogLinesCanGoToStandardOutput poll for it.
constexpr const char* kRunning = "Tallisk USB Server is running...press CTRL-C to stop\n";
// The log's last line on every orderly exit, checked with endsWith.
constexpr const char* kShutdownLine = " LOG_INFO    >>> Shutdown <<<\n";
// GTEST_SKIP() returns only from the function it stands in, so each
// root-only test skips in its own body.
constexpr const char* kNeedsRoot = "needs root: -o and -b check for administrator rights";

// The exact usage text on standard output, with name in both the first line and the usage line.
std::string usageFor(const std::string& name)
{
    return name + " v4.7.7\n"
                  "Tallisk USB Server for OSX\n"
                  "Use USB Devices over the network\n"
                  "Copyright (c) 2026 Tallisk. All rights reserved.\n"
                  "https://tallisk.example\n"
                  "\n"
                  "usage: " +
           name +
           " [-bhliqnu] [-c <configuration file>] [-r <log file>]\n"
           "\n"
           "options:\n"
           "   -b install/uninstall as a launchd background daemon\n"
           "   -c configuration file\n"
           "   -h display this usage\n"
           "   -l display license text\n"
           "   -i prefer ipv6 (dual/stack)\n"
           "   -r log to file instead of syslog\n"
           "   -u uninstall server driver\n"
           "\n";
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs the built executable with HOME and the working folder in the temporary folder, so the
// default configuration and log land there and log() reads them.
class Server : public testing::Test {
protected:
    ProcessOptions options(std::vector<std::string> arguments)
    {
        ProcessOptions o;
        // argv[0] is the executable itself, followed by the test's arguments.
        o.arguments = {TLUSBD_EXECUTABLE};
        o.arguments.insert(o.arguments.end(), arguments.begin(), arguments.end());
        o.env = {{"HOME", home.path()}};
        o.workingDirectory = home.path();
        return o;
    }

    std::unique_ptr<Process> run(std::vector<std::string> arguments) { return runToEnd(options(std::move(arguments))); }

    // Prepends -o and waits for kRunning. The check is EXPECT rather than ASSERT, so the caller
    // still gets the process to signal and wait on.
    std::unique_ptr<Process> startHeadless(std::vector<std::string> extra = {})
    {
        extra.insert(extra.begin(), "-o");
        auto server = std::make_unique<Process>(options(extra));
        const bool running = waitUntil([&] { return server->out().find(kRunning) != std::string::npos; });
        EXPECT_TRUE(running) << server->err() << log();
        return server;
    }

    std::string log() { return readFile(home / "tlusbd_log.txt"); }

    TempDir home;
};

TEST_F(Server, InformationOptionsPrintLogAndReadNoConfiguration)
{
    // An unreadable configuration would end the run with 1: these options
    // never look at it.
    ASSERT_EQ(symlink("loop.ini", (home / "loop.ini").c_str()), 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string expectedOut;
    };
    // loop.ini links to itself, so any attempt to read it would fail; argument 2 is the option
    // under test. "-x" after -h or -l is never read, and -u accepts the following "-s -d 7".
    const Case cases[] = {
        {{"-c", "loop.ini", "-h", "-x"}, usageFor("tlusbd")},  // -h and -l end the option reading
        {{"-c", "loop.ini", "-l", "-x"}, ""},
        {{"-c", "loop.ini", "-u", "-s", "-d", "7"}, ""},
    };
    for (const Case& c : cases) {
        const char* option = c.arguments[2].c_str();
        auto process = run(c.arguments);
        EXPECT_EQ(process->exitCode(), 0) << option;
        EXPECT_EQ(process->err(), "") << option;
        if (!c.expectedOut.empty()) {
            EXPECT_EQ(process->out(), c.expectedOut);
        }
        // Even these short runs write the banner and end with the shutdown line.
        EXPECT_TRUE(endsWith(log(), kShutdownLine)) << option;
    }
    EXPECT_NE(run({"-l"})->out().find("Copyright (c) 2026 Tallisk. All rights reserved.\n"), std::string::npos);
    // No default configuration is created and none is mentioned in the log.
    EXPECT_FALSE(fileExists(home / "config.ini"));
    EXPECT_EQ(log().find("configuration"), std::string::npos);
}

TEST_F(Server, TheLogStartsWithTheBannerInTheFileFormat)
{
    run({"-h"});
    const std::string text = log();
    // The banner is the log's first line, in the same timestamp format as the logger's file lines.
    const std::string firstLine = text.substr(0, text.find('\n'));
    const std::regex banner(
        R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} LOG_INFO    )"
        R"(>>> Starting Tallisk USB Server v4\.7\.7 \(Built: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}\)<<<)");
    EXPECT_TRUE(std::regex_match(firstLine, banner)) << firstLine;
}

TEST_F(Server, OptionErrorsPrintTheirTextAndTheUsageAndExitWith6)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string expectedErr;
    };
    // Each case exits with 6, prints its error followed by an empty line on standard error, and
    // prints the usage on standard output. With "-x -h", the error comes before -h is reached. A
    // 300-character -c path is refused by length.
    const Case cases[] = {
        {{"-x"}, "ERROR, Unrecognized option: -x\n\n"},
        {{"-x", "-h"}, "ERROR, Unrecognized option: -x\n\n"},
        {{"-u", "-x"}, "ERROR, Unrecognized option: -x\n\n"},
        {{"-c"}, "ERROR, Option -c requires an operand\n\n"},
        {{"-r", "/nonexistent-tlusbd-dir/log.txt"},
         "ERROR, Cannot write to log file /nonexistent-tlusbd-dir/log.txt, error 2 (No such file or directory)\n\n"},
        {{"-c", std::string(300, 'c')}, "ERROR, Configuration file path too long: " + std::string(300, 'c') + "\n\n"},
    };
    for (const Case& c : cases) {
        auto process = run(c.arguments);
        EXPECT_EQ(process->exitCode(), 6) << c.arguments[0];
        EXPECT_EQ(process->err(), c.expectedErr);
        EXPECT_EQ(process->out(), usageFor("tlusbd"));
    }
}

TEST_F(Server, AnUnusableDefaultLogEndsWith6WithoutUsage)
{
    ProcessOptions o = options({"-o"});
    // The default log goes to HOME; a missing folder makes it unwritable, which exits with 6 and,
    // unlike an option error, prints no usage.
    o.env["HOME"] = home / "missing";
    auto process = runToEnd(o);
    EXPECT_EQ(process->exitCode(), 6);
    EXPECT_EQ(process->out(), "");
    EXPECT_NE(process->err().find("ERROR, Cannot write to log file " + home.path() + "/missing/tlusbd_log.txt"),
              std::string::npos);
}

TEST_F(Server, WithoutHomeTheLogGoesToTmpdir)
{
    ProcessOptions o = options({"-h"});
    // With only TMPDIR in the environment, the log file appears in that folder.
    o.env = {{"TMPDIR", home.path()}};
    EXPECT_EQ(runToEnd(o)->exitCode(), 0);
    EXPECT_TRUE(endsWith(log(), kShutdownLine));
}

TEST_F(Server, AFinderLaunchSkipsOptionsAndLogsToTheSystemLog)
{
    // An argument starting with -psn_ makes the rest ignored, so "-x" is not an error and "-h"
    // prints nothing, and no log file is made in HOME.
    auto process = run({"-psn_0_12345", "-x", "-h"});
    EXPECT_EQ(process->exitCode(), 0);
    EXPECT_EQ(process->out(), "");
    EXPECT_FALSE(fileExists(home / "tlusbd_log.txt"));
}

TEST_F(Server, AdministratorOptionsNeedRootAfterTheConfigurationIsLoaded)
{
    writeFile(home / "config.ini", "A=1\n");
    ProcessOptions base = options({});
    // As root, the run is switched to kNobody, and the folder is handed to that user so the log
    // can still be written there.
    if (runningAsRoot()) {
        base.uid = kNobody;
        ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
    }
    for (const char* option : {"-o", "-b"}) {
        ProcessOptions o = base;
        o.arguments.push_back(option);
        auto process = runToEnd(o);
        // Exit 2 comes only after the configuration was loaded and logged, and the file is left as
        // written.
        EXPECT_EQ(process->exitCode(), 2) << option;
        EXPECT_EQ(process->err(), "Permission denied, did you run with sudo?\n");
        EXPECT_NE(log().find("Using configuration " + home.path() + "/config.ini"), std::string::npos);
        EXPECT_TRUE(endsWith(log(), kShutdownLine));
    }
    EXPECT_EQ(readFile(home / "config.ini"), "A=1\n");
}

TEST_F(Server, AnUnreadableConfigurationEndsWith1)
{
    ASSERT_EQ(symlink("loop.ini", (home / "loop.ini").c_str()), 0);
    auto process = run({"-c", home / "loop.ini"});
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_EQ(process->err(), "Failed to load configuration\n");
    // 40 is ELOOP from the self-linked file.
    EXPECT_NE(log().find("LOG_ERR     Error 40 loading config file " + home.path() +
                         "/loop.ini, (Too many levels of symbolic links)"),
              std::string::npos);
    EXPECT_TRUE(endsWith(log(), kShutdownLine));

    if (runningAsRoot()) {
        // Without read permission, as an ordinary user.
        TempDir userHome;
        writeFile(userHome / "config.ini", "A=1\n");
        // Mode 0 with the folder owned by kNobody: the file exists but that user cannot read it.
        ASSERT_EQ(chmod((userHome / "config.ini").c_str(), 0), 0);
        ASSERT_EQ(chown(userHome.path().c_str(), kNobody, kNobody), 0);
        ProcessOptions o = options({});
        o.env["HOME"] = userHome.path();
        o.uid = kNobody;
        auto asUser = runToEnd(o);
        EXPECT_EQ(asUser->exitCode(), 1);
        EXPECT_EQ(asUser->err(), "Failed to load configuration\n");
    }
}

TEST_F(Server, AConfigurationThatIsNoRegularFileOrTooLargeEndsWith1AtOnce)
{
    // Read as a configuration, these would block the start or fill the memory.
    const std::string fifo = home / "fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = home / "large.ini";
    writeFile(large, "");
    // 200 << 20 is 209715200 bytes, made as a sparse file by truncate.
    ASSERT_EQ(truncate(large.c_str(), 200 << 20), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", "Error 22 loading config file /dev/zero, (Invalid argument)"},
        {fifo, "Error 22 loading config file " + fifo + ", (Invalid argument)"},
        {large, "Error 27 loading config file " + large + ", (File too large)"},
    };
    for (const auto& [path, logged] : cases) {
        // A start that read the FIFO or the endless file would never end:
        // ending within the limit, and before reading (the log line), is
        // the check, whatever else loads the machine.
        auto process = runToEnd(options({"-c", path}), 10);
        // Ending within 10 means the server refused before reading: 22 (EINVAL) for the device and
        // the FIFO, 27 (EFBIG) for the large file.
        ASSERT_TRUE(process->exited()) << path;
        EXPECT_EQ(process->exitCode(), 1) << path;
        EXPECT_EQ(process->err(), "Failed to load configuration\n");
        EXPECT_NE(log().find("LOG_ERR     " + logged), std::string::npos) << log();
    }
}

TEST_F(Server, HeadlessRunOnDefaultsStoresOnlyTheRelayIdentityAndStopsOnEitherSignal)
{
    if (!runningAsRoot())
        GTEST_SKIP() << kNeedsRoot;
    // Both iterations share one HOME, so the second run starts with the configuration the first
    // one saved.
    for (int signalNumber : {SIGTERM, SIGINT}) {
        auto server = startHeadless();
        EXPECT_NE(log().find("Creating default configuration " + home.path() + "/config.ini"), std::string::npos);
        server->signal(signalNumber);
        ASSERT_TRUE(server->wait());
        EXPECT_EQ(server->exitCode(), 0) << signalNumber;
        EXPECT_EQ(server->out(), std::string(kRunning) + "Stopping...\n");
        EXPECT_TRUE(endsWith(log(), kShutdownLine));
        // The relay identity is made at the first start and kept.
        const std::string config = readFile(home / "config.ini");
        // After a run on defaults, the saved configuration holds exactly the RendaloId and
        // RendaloPin lines, each value from the regex's character set.
        EXPECT_TRUE(std::regex_match(config, std::regex("RendaloId=[1-9A-HJ-NP-Za-km-z]+\nRendaloPin=[1-9A-HJ-NP-Za-km-z]+\n")))
            << config;
    }
}

TEST_F(Server, ATerminateSignalDeliveredToAnotherThreadEndsTheWait)
{
    if (!runningAsRoot())
        GTEST_SKIP() << kNeedsRoot;
    auto server = startHeadless();
    // A process-directed signal may land on any thread: send it to the
    // configuration flush thread, which the headless wait does not run on.
    pid_t flushThread = 0;
    // Each task folder's comm holds the thread name followed by "\n"; the folder name is the
    // thread id.
    const std::string taskDir = "/proc/" + std::to_string(server->pid()) + "/task";
    if (DIR* tasks = opendir(taskDir.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (readFile(taskDir + "/" + entry->d_name + "/comm") == "tlusbd-flush\n")
                flushThread = static_cast<pid_t>(std::atoi(entry->d_name));
        }
        closedir(tasks);
    }
    ASSERT_NE(flushThread, 0);
    // tgkill delivers to that one thread, unlike the process-directed server->signal.
    syscall(SYS_tgkill, server->pid(), flushThread, SIGTERM);
    ASSERT_TRUE(server->wait(10));
    EXPECT_EQ(server->exitCode(), 0);
}

TEST_F(Server, FatalSignalsAreReportedAndEndTheProcessWithThatSignal)
{
    if (!runningAsRoot())
        GTEST_SKIP() << kNeedsRoot;
    for (int signalNumber : {SIGSEGV, SIGABRT, SIGBUS}) {
        auto server = startHeadless();
        server->signal(signalNumber);
        ASSERT_TRUE(server->wait());
        // The process must end by the same signal it caught, not by exit. The report must appear
        // on standard error and in the log.
        EXPECT_EQ(server->termSignal(), signalNumber);
        const std::string report = "Tallisk 4.7.7 caught signal " + std::to_string(signalNumber) + " (" +
                                   strsignal(signalNumber) + ") and must exit.";
        EXPECT_NE(server->err().find(report), std::string::npos) << server->err();
        EXPECT_NE(log().find("LOG_ERR     " + report), std::string::npos);
    }
}

TEST_F(Server, NoMachineSerialFailsTheInitialisationWith9)
{
    if (!runningAsRoot())
        GTEST_SKIP() << kNeedsRoot;
    TempDir emptyRoot;
    ProcessOptions o = options({"-o"});
    // An empty root offers no serial source, so readMachineSerial finds nothing and the server
    // exits with 9.
    o.env["TLUSBD_SYSTEM_ROOT"] = emptyRoot.path();
    auto process = runToEnd(o);
    EXPECT_EQ(process->exitCode(), 9);
    EXPECT_EQ(process->err(), "Failed to load serial number\n");
    EXPECT_NE(log().find("LOG_ERR     Failed to load serial number"), std::string::npos);
    EXPECT_TRUE(endsWith(log(), kShutdownLine));
}

TEST_F(Server, LogLinesCanGoToStandardOutput)
{
    if (!runningAsRoot())
        GTEST_SKIP() << kNeedsRoot;
    // With -r stdout, log lines share standard output with kRunning, and no file is made in HOME.
    auto server = std::make_unique<Process>(options({"-o", "-r", "stdout"}));
    ASSERT_TRUE(waitUntil([&] { return server->out().find(kRunning) != std::string::npos; }));
    server->signal(SIGTERM);
    ASSERT_TRUE(server->wait());
    EXPECT_NE(server->out().find("LOG_INFO    >>> Starting Tallisk USB Server v4.7.7"), std::string::npos);
    EXPECT_TRUE(endsWith(server->out(), kShutdownLine));
    EXPECT_FALSE(fileExists(home / "tlusbd_log.txt"));
}

TEST_F(Server, ASettingWrittenBeforeStartIsKeptAsItWas)
{
    // A loaded, unchanged configuration is not rewritten at shutdown.
    if (!runningAsRoot())
        GTEST_SKIP() << kNeedsRoot;
    // Includes a line without "=" and a "\r\n" ending; both survive only because the file is never
    // rewritten.
    const std::string loaded = "B=2\nno equals\nA=1\r\nRendaloId=2\nRendaloPin=7YXq9G\n";
    writeFile(home / "config.ini", loaded);
    struct stat before {};
    ASSERT_EQ(stat((home / "config.ini").c_str(), &before), 0);
    auto server = startHeadless();
    server->signal(SIGTERM);
    ASSERT_TRUE(server->wait());
    EXPECT_EQ(server->exitCode(), 0);
    struct stat after {};
    ASSERT_EQ(stat((home / "config.ini").c_str(), &after), 0);
    // The same inode shows the file was not replaced by a save.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(home / "config.ini"), loaded);
}

} // namespace
