/*
 * Writes a config.ini into a temporary HOME and a machine-id file under a separate system root,
 * then starts the server executable with -o and the caller's arguments. By default the constructor
 * blocks until the log names the port the server listens on. Later calls read that log from HOME
 * or signal and reap the child through Process.
 */
#include "support/server_process.h"
#include "support/regex.h"

#include <csignal>
#include <filesystem>

ServerProcess::ServerProcess(ServerOptions options)
{
    std::map<std::string, std::string> settings = {
        {"NetworkInterface", "127.0.0.1"},
        {"TCPPort", "0"},
        {"UseAVAHI", "0"},
        {"PingInterval", "1"},
        // Clients of the tests wait for binds, transfers and devices without
        // keeping themselves alive, and a sanitizer build on a busy machine
        // can take many seconds over one of them: a test of the time-out
        // sets its own.
        {"PingTimeout", "60"},
    };
    // Caller settings replace defaults that have the same key.
    for (const auto& [key, value] : options.settings)
        settings[key] = value;
    std::string config;
    for (const auto& [key, value] : settings) {
        // A key with an empty value is left out of the file; this is how a test removes a default.
        // The map writes the keys in sorted order.
        if (!value.empty())
            config += key + "=" + value + "\n";
    }
    writeFile(home_ / "config.ini", config);

    std::filesystem::create_directories(systemRoot_ / "etc");
    writeFile(systemRoot_ / "etc/machine-id", std::string(kTestSerial) + "\n");

    ProcessOptions process;
    process.arguments = {TLUSBD_EXECUTABLE, "-o"};
    process.arguments.insert(process.arguments.end(), options.arguments.begin(), options.arguments.end());
    process.env = {{"HOME", home_.path()}, {"TLUSBD_SYSTEM_ROOT", systemRoot_.path()}};
    // The caller's env entries can replace HOME and TLUSBD_SYSTEM_ROOT as well.
    for (const auto& [name, value] : options.env)
        process.env[name] = value;
    process.workingDirectory = home_.path();
    process.taskLimit = options.taskLimit;
    process.resolvConf = options.resolvConf;
    process_ = std::make_unique<Process>(process);

    if (!options.waitForListening)
        return;
    // Matches a line such as "Listening on ... at TCP SSL port 40123 " and captures 40123; the
    // optional group covers the plain and the SSL forms.
    const std::regex listening("Listening on .* at TCP (?:SSL )?port ([0-9]+) ");
    std::smatch match;
    waitUntil([&] {
        const std::string text = log();
        if (std::regex_search(text, match, listening)) {
            port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
            return true;
        }
        // A child that ended before logging also ends the wait, leaving port_ at 0. Otherwise
        // waitUntil gives up after kConditionWait.
        return process_->wait(0);
    });
}

std::string ServerProcess::log() const
{
    return readFile(home_ / "tlusbd_log.txt");
}

bool ServerProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) const
{
    return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
}

int ServerProcess::stop()
{
    process_->signal(SIGTERM);
    process_->wait();
    // The result is -1 when the child ended by a signal or had not ended when wait returned.
    return process_->exited() ? process_->exitCode() : -1;
}

std::optional<double> ServerProcess::stopCleanlyWithin(int seconds)
{
    const auto stopped = std::chrono::steady_clock::now();
    process_->signal(SIGTERM);
    if (!process_->wait(seconds) || !process_->exited() || process_->exitCode() != 0)
        return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
}
