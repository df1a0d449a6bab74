/*
 * Keeps the process-wide server values in one ProcessState object made on first use. The state
 * number, the three front-end hooks and the IPv6 preference are atomics, read and written without
 * a lock. The path, serial, start options and exit actions share textMutex, and each getter
 * returns a copy taken under it. runExitActions reads the exit values through those getters and
 * acts on them in a fixed order: first the restore copy, then the launch.
 */
#include "foundation/process_state.h"

#include "foundation/platform.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace {

struct ProcessState {
    std::atomic<std::uint32_t> serverState{kServerStarting};
    std::atomic<FrontEndHook> stateChangedHook{nullptr};
    std::atomic<FrontEndHook> bonjourErrorHook{nullptr};
    std::atomic<FrontEndHook> askSudoHook{nullptr};
    std::atomic<bool> preferIpv6{false};

    std::mutex textMutex;                     // guards the six values below
    std::string configFilePath;
    std::vector<std::string> runFileOptions;
    std::string relativeRunFile;
    std::optional<std::string> serverSerial;
    std::optional<std::string> exitRestoreSource;
    std::optional<ProcessLaunch> exitLaunch;
};

ProcessState& state()
{
    // A function-local static, so it is built on the first call from any thread, before any hook
    // or value can be set.
    static ProcessState s;
    return s;
}

} // namespace

std::uint32_t serverState()
{
    return state().serverState.load();
}

// The new value is stored before the hook runs, so a hook that calls serverState() sees it. The
// hook is loaded once per call, so a hook set at the same moment takes effect at the next change.
void setServerState(std::uint32_t newState)
{
    state().serverState.store(newState);
    if (FrontEndHook hook = state().stateChangedHook.load())
        hook();
}

FrontEndHook stateChangedHook() { return state().stateChangedHook.load(); }
void setStateChangedHook(FrontEndHook hook) { state().stateChangedHook.store(hook); }
FrontEndHook bonjourErrorHook() { return state().bonjourErrorHook.load(); }
void setBonjourErrorHook(FrontEndHook hook) { state().bonjourErrorHook.store(hook); }
FrontEndHook askSudoHook() { return state().askSudoHook.load(); }
void setAskSudoHook(FrontEndHook hook) { state().askSudoHook.store(hook); }

std::string configFilePath()
{
    std::lock_guard lock(state().textMutex);
    return state().configFilePath;
}

void setConfigFilePath(std::string path)
{
    std::lock_guard lock(state().textMutex);
    state().configFilePath = std::move(path);
}

std::optional<std::string> serverSerial()
{
    std::lock_guard lock(state().textMutex);
    return state().serverSerial;
}

void setServerSerial(std::optional<std::string> serial)
{
    std::lock_guard lock(state().textMutex);
    state().serverSerial = std::move(serial);
}

void readServerSerial()
{
    setServerSerial(readMachineSerial());
}

std::optional<std::string> exitRestoreSource()
{
    std::lock_guard lock(state().textMutex);
    return state().exitRestoreSource;
}

void setExitRestoreSource(std::optional<std::string> source)
{
    std::lock_guard lock(state().textMutex);
    state().exitRestoreSource = std::move(source);
}

std::optional<ProcessLaunch> exitLaunch()
{
    std::lock_guard lock(state().textMutex);
    return state().exitLaunch;
}

void setExitLaunch(std::optional<ProcessLaunch> launch)
{
    std::lock_guard lock(state().textMutex);
    state().exitLaunch = std::move(launch);
}

std::vector<std::string> runFileOptions()
{
    std::lock_guard lock(state().textMutex);
    return state().runFileOptions;
}

std::string relativeRunFile()
{
    std::lock_guard lock(state().textMutex);
    return state().relativeRunFile;
}

void setRunFileOptions(std::vector<std::string> options, std::string relativeFile)
{
    std::lock_guard lock(state().textMutex);
    state().runFileOptions = std::move(options);
    state().relativeRunFile = std::move(relativeFile);
}

void runExitActions()
{
    // Each exit value is copied out under textMutex, so the copy and the launch below run without
    // holding the lock.
    if (const std::optional<std::string> source = exitRestoreSource()) {
        // A plain copy: the target keeps its owner and mode when it exists.
        std::error_code error;
        // overwrite_existing replaces a configuration that is already there. The error_code form
        // reports a failure instead of throwing, so the launch below still runs after a failed
        // copy.
        std::filesystem::copy_file(*source, configFilePath(), std::filesystem::copy_options::overwrite_existing,
                                   error);
        if (error)
            std::fprintf(stderr, "Cannot restore %s to %s: %s\n", source->c_str(), configFilePath().c_str(),
                         error.message().c_str());
    }
    if (const std::optional<ProcessLaunch> launch = exitLaunch()) {
        // startProcess returns once the program has started or failed to, so main is not held up
        // by the program's run.
        if (const int error = startProcess(*launch))
            std::fprintf(stderr, "Cannot start %s: %s\n", launch->program.c_str(), std::strerror(error));
    }
}

bool preferIpv6() { return state().preferIpv6.load(); }
void setPreferIpv6(bool prefer) { state().preferIpv6.store(prefer); }
