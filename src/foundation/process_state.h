// Process-wide values that several parts of the server read: the server
// state and the front end's hooks, the configuration path, the machine
// serial, the exit command and the start options. All access is
// thread-safe; text values are copied out.
#pragma once

#include "foundation/process_spawner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace version {
constexpr unsigned major = 4;
constexpr unsigned minor = 7;
constexpr unsigned patch = 7;
} // namespace version

constexpr const char* kProductName = "Tallisk USB Server";
constexpr const char* kRightsLine = "Copyright (c) 2026 Tallisk. All rights reserved.";
constexpr const char* kWebAddress = "https://tallisk.example";

// The default server name, which depends on the processor the build is for.
#if defined(__aarch64__) || defined(__arm64__)
constexpr const char* platformHubName = "DED Ivivozi Zoz";
#else
constexpr const char* platformHubName = "ZUV Uvi";
#endif

enum ServerState : std::uint32_t {
    kServerStarting = 0,
    kServerInitializing = 1,
    kServerRunning = 4,
    kServerStopped = 5,
    kServerError = 6,
};

// Hooks the desktop front end sets; the core calls them from its own threads.
using FrontEndHook = void (*)();

std::uint32_t serverState();
// Sets the state, then calls stateChangedHook (if set) on this thread.
void setServerState(std::uint32_t state);

FrontEndHook stateChangedHook();
void setStateChangedHook(FrontEndHook hook);
FrontEndHook bonjourErrorHook();
void setBonjourErrorHook(FrontEndHook hook);
FrontEndHook askSudoHook();
void setAskSudoHook(FrontEndHook hook);

std::string configFilePath();
void setConfigFilePath(std::string path);

// Null until read at network server initialisation.
std::optional<std::string> serverSerial();
void setServerSerial(std::optional<std::string> serial);
// Fills serverSerial from the machine (left empty when it reports none).
void readServerSerial();

// A configuration file main copies over configFilePath() after shutdown,
// after the last save of the store, so the copy is what the next run loads
// (set by the front end's restore); empty when there is none.
std::optional<std::string> exitRestoreSource();
void setExitRestoreSource(std::optional<std::string> source);

// A program main starts, without a shell and without waiting for it, after
// shutdown (set by the front end to relaunch itself, with administrator
// rights or after a restore); empty when there is none.
std::optional<ProcessLaunch> exitLaunch();
void setExitLaunch(std::optional<ProcessLaunch> launch);

// The options that name this run's own files ("-c" and "-r" with their
// paths, each its own entry), which a relaunch passes on so that the new
// process uses the same configuration and log; empty for a run on the
// default paths. Each path is absolute, for a process started in another
// folder, except one whose absolute form does not fit its option: that
// stays as given and is also kept as relativeRunFile (the first such path;
// empty when there is none). Set by main once the options are read.
std::vector<std::string> runFileOptions();
std::string relativeRunFile();
void setRunFileOptions(std::vector<std::string> options, std::string relativeFile = {});

// What main does last, after the log is closed: the restore copy, then the
// exit launch. A failed copy still starts the launch (the next run then
// loads the configuration as it was). Failures go to standard error.
void runExitActions();

bool preferIpv6();
void setPreferIpv6(bool prefer);
