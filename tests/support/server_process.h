// The real build/tlusbd started headless (-o) for an end-to-end test, on a
// temporary HOME with its own config.ini, log and machine serial, listening
// on 127.0.0.1 at a port the system chooses.
#pragma once

#include "support/patience.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr const char* kTestSerial = "TESTSERIAL0123456789";

struct ServerOptions {
    // Settings on top of the test defaults (loopback, port 0, no DNS-SD,
    // PingInterval 1, PingTimeout 60); an empty value removes a default.
    std::map<std::string, std::string> settings = {};
    std::map<std::string, std::string> env = {};
    std::vector<std::string> arguments = {};  // beyond -o
    bool waitForListening = true;
    std::optional<TaskLimit> taskLimit = {};  // see process.h
    std::string resolvConf = {};  // the name servers it asks (see ProcessOptions)
};

class ServerProcess {
public:
    explicit ServerProcess(ServerOptions options = {});

    std::uint16_t port() const { return port_; }
    Process& process() { return *process_; }
    std::string log() const;
    const TempDir& home() const { return home_; }
    // The folder that stands in for "/" (TLUSBD_SYSTEM_ROOT).
    const TempDir& systemRoot() const { return systemRoot_; }
    // Waits until the log holds text (from the start of the run).
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = kConditionWait) const;
    // SIGTERM, then waits for the end; returns the exit code (-1 on a signal).
    int stop();
    // SIGTERM, then waits up to `seconds` for the end: the seconds the stop
    // took when the server exited with code 0 within them, else nothing.
    std::optional<double> stopCleanlyWithin(int seconds);

private:
    TempDir home_;
    TempDir systemRoot_;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};
