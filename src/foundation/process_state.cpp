#include "foundation/process_state.h"

#include "foundation/platform.h"

#include <atomic>
#include <mutex>

namespace {

struct ProcessState {
    std::atomic<std::uint32_t> serverState{kServerStarting};
    std::atomic<FrontEndHook> stateChangedHook{nullptr};
    std::atomic<FrontEndHook> bonjourErrorHook{nullptr};
    std::atomic<FrontEndHook> askSudoHook{nullptr};
    std::atomic<bool> preferIpv6{false};

    std::mutex textMutex;                     // guards the four values below
    std::string configFilePath;
    std::optional<std::string> serverSerial;
    std::string exitCommand;
    std::optional<ProcessLaunch> exitLaunch;
};

ProcessState& state()
{
    static ProcessState s;
    return s;
}

} // namespace

std::uint32_t serverState()
{
    return state().serverState.load();
}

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

std::string exitCommand()
{
    std::lock_guard lock(state().textMutex);
    return state().exitCommand;
}

void setExitCommand(std::string command)
{
    std::lock_guard lock(state().textMutex);
    state().exitCommand = std::move(command);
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

bool preferIpv6() { return state().preferIpv6.load(); }
void setPreferIpv6(bool prefer) { state().preferIpv6.store(prefer); }
