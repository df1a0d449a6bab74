/*
 * Finds and runs the command for a device event. findDeviceHookCommand tries configured settings
 * and built-ins by event, vendor and product; runDeviceHook then either power-cycles the device's
 * port through the installed HookPortPower callbacks or hands the command, with placeholders for
 * the device's facts, to the hook command runner. deviceEventPlaceholders picks each event's extra
 * placeholders from kDeviceFactSources. The port-power setting is mutex-guarded shared state that
 * setHookPortPower may replace at any time.
 */
#include "hooks/hooks.h"

#include "foundation/log.h"
#include "foundation/property_store.h"
#include "hooks/hook_support.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

using namespace hook_support;

namespace {

// A command equal to this, ignoring case, power-cycles the port instead of running a shell; the
// onUnbind built-in for vendor 0x088e returns it.
constexpr std::string_view kPowerCyclePort = "power_cycle_port";
// Anywhere in a command's text, this makes a started command report RanAndContinue instead of Ran.
constexpr std::string_view kContinueMarker = "#continue";
constexpr int kNoHubFound = kStatusNoDevice;

HookPortPower& portPowerSetting()
{
    static HookPortPower portPower;
    return portPower;
}

std::mutex& portPowerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Copies the setting under the lock and works on the copy, so the off pause never holds the mutex
// and a concurrent setHookPortPower cannot swap the callbacks mid-cycle. The result is the
// power-on call's return.
int powerCyclePort(std::uint32_t deviceAddress)
{
    HookPortPower portPower;
    {
        std::lock_guard lock(portPowerMutex());
        portPower = portPowerSetting();
    }
    if (!portPower.setPortPower)
        return kNoHubFound;
    portPower.setPortPower(deviceAddress, false);
    if (portPower.pause)
        portPower.pause(portPower.offTime);
    else
        std::this_thread::sleep_for(portPower.offTime);
    return portPower.setPortPower(deviceAddress, true);
}

// Where each placeholder of a device event beyond the four every one has
// takes its value from.
struct DeviceFactSource {
    std::string_view name;
    std::string (*value)(const DeviceHookFacts&);
};
// deviceEventPlaceholders looks each name up here without checking for a miss, so every name it
// lists must have a row.
constexpr DeviceFactSource kDeviceFactSources[] = {
    {"CLIENT_ID", [](const DeviceHookFacts& f) { return f.clientId; }},
    {"CLIENT_IP", [](const DeviceHookFacts& f) { return f.clientIp; }},
    {"CLIENT_HOSTNAME", [](const DeviceHookFacts& f) { return f.clientHostname; }},
    {"CONNECTION_ID", [](const DeviceHookFacts& f) { return decimal(f.connectionId); }},
    {"NICKNAME", [](const DeviceHookFacts& f) { return f.nickname; }},
    {"SERIAL", [](const DeviceHookFacts& f) { return f.productSerial; }},
    {"PRODUCT", [](const DeviceHookFacts& f) { return f.productName; }},
    {"SURPRISE_UNBOUND", [](const DeviceHookFacts& f) { return std::string(f.surpriseUnbound ? "1" : "0"); }},
};

// ---------------------------------------------------------------------------
// runHook's command search

struct FoundCommand {
    std::string key;
    std::string command;
};

// The built-in command of the event for such a device, if any: onReset
// does nothing for wheels and a controller that a host reset upsets, and
// onUnbind power-cycles the port of vendor 0x088e devices. An empty product
// name takes vendors 0x046d and 0x044f past every built-in.
std::optional<std::string> builtInCommand(std::string_view event, std::uint32_t vendorId, std::uint32_t productId,
                                          std::string_view productName)
{
    // Example: onReset for vendor 0x044f with product name "Racing Wheel" yields the empty
    // command, which still counts as found; the same device on any other event falls through to
    // nullopt.
    const bool reset = event == hook_key::onReset;
    if (vendorId == 0x046d) {
        if (productName.empty())
            return std::nullopt;
        if (reset && (containsIgnoringCase(productName, "wheel") || containsIgnoringCase(productName, "driving")))
            return "";
    }
    if (vendorId == 0x044f) {
        if (productName.empty())
            return std::nullopt;
        if (reset && containsIgnoringCase(productName, "wheel"))
            return "";
    }
    if (vendorId == 0x9886 && productId == 0x0001 && reset)
        return "";
    if (vendorId == 0x088e && event == hook_key::onUnbind)
        return std::string(kPowerCyclePort);
    return std::nullopt;
}

// Search order: the exact event.vendor.product setting, then a built-in filed under that exact
// key, then event.vendor, then the bare event; the first hit wins, and an empty built-in still
// ends the search.
std::optional<FoundCommand> findDeviceHookCommand(std::string_view event, std::uint32_t vendorId,
                                                  std::uint32_t productId, std::string_view productName)
{
    const std::string eventText(event);
    const std::string fullKey = eventText + "." + hex4(vendorId) + "." + hex4(productId);
    if (auto command = propertyStore().getPropertyRaw(fullKey))
        return FoundCommand{fullKey, std::move(*command)};
    if (auto command = builtInCommand(event, vendorId, productId, productName))
        return FoundCommand{fullKey, std::move(*command)};
    const std::string vendorKey = eventText + "." + hex4(vendorId);
    if (auto command = propertyStore().getPropertyRaw(vendorKey))
        return FoundCommand{vendorKey, std::move(*command)};
    if (auto command = propertyStore().getPropertyRaw(eventText))
        return FoundCommand{eventText, std::move(*command)};
    return std::nullopt;
}

} // namespace

void setHookPortPower(HookPortPower portPower)
{
    std::lock_guard lock(portPowerMutex());
    portPowerSetting() = std::move(portPower);
}

// ---------------------------------------------------------------------------
// Device-event hooks

HookPlaceholders deviceEventPlaceholders(std::string_view event, const DeviceHookFacts& facts)
{
    // An event outside these four gets no extra placeholders, only the four common ones
    // runDeviceHook adds.
    std::vector<std::string_view> names;
    if (event == hook_key::onBind)
        names = {"CLIENT_ID", "CLIENT_IP", "CLIENT_HOSTNAME", "CONNECTION_ID", "NICKNAME", "SERIAL", "PRODUCT"};
    else if (event == hook_key::onUnbind)
        names = {"SURPRISE_UNBOUND", "CLIENT_ID", "CLIENT_IP", "CONNECTION_ID", "NICKNAME"};
    else if (event == hook_key::onEnumeration || event == hook_key::onDeviceUnplug)
        names = {"NICKNAME", "SERIAL", "PRODUCT"};
    HookPlaceholders placeholders;
    for (const std::string_view name : names) {
        const auto source = std::find_if(std::begin(kDeviceFactSources), std::end(kDeviceFactSources),
                                         [&](const DeviceFactSource& s) { return s.name == name; });
        placeholders.push_back({std::string(name), source->value(facts)});
    }
    return placeholders;
}

HookResult runHook(std::string_view event, const DeviceHookFacts& facts, int* exitCode)
{
    return runDeviceHook(event, facts, deviceEventPlaceholders(event, facts), exitCode);
}

HookResult runDeviceHook(std::string_view event, const DeviceHookFacts& facts, const HookPlaceholders& placeholders,
                         int* exitCode)
{
    const std::optional<FoundCommand> found =
        findDeviceHookCommand(event, facts.vendorId, facts.productId, facts.productName);
    if (!found)
        return HookResult::NotConfigured;

    // The built-in is recognised in the command as configured: no value
    // filled in later can turn a command into it.
    if (equalsIgnoringCase(found->command, kPowerCyclePort)) {
        // powerCyclePort's result, kNoHubFound when no setter is installed, goes to exitCode; no
        // shell runs.
        const int powerOn = powerCyclePort(facts.address);
        if (exitCode)
            *exitCode = powerOn;
        return HookResult::Ran;
    }

    // The four common placeholders go first: prepareHookCommand keeps the first value of a name,
    // so an event placeholder of the same name cannot replace them.
    HookPlaceholders all{{"DEVPATH", facts.devicePath},
                         {"ADDRESS", decimal(facts.address)},
                         {"VENDOR_ID", hex4(facts.vendorId)},
                         {"PRODUCT_ID", hex4(facts.productId)}};
    all.insert(all.end(), placeholders.begin(), placeholders.end());

    // The logged form fills in only DEVPATH; every other token, client details among them, stays
    // as written.
    const std::string shown = describeHookCommand(found->command, {all.front()});
    const char* key = found->key.c_str();
    const ShellStatus status = runHookCommandAsSet(found->command, all);
    // NotStarted covers a failed start and a failed wait; exitCode is left untouched.
    if (status.kind == ShellStatus::Kind::NotStarted) {
        logMessage(LOG_ERR, "Error %d executing hook \"%s\" for %s", status.error, shown.c_str(), key);
        return HookResult::NotStarted;
    }
    // The marker is looked for after the run, so the command's exit status, even a signal, is
    // neither checked nor reported.
    if (found->command.find(kContinueMarker) != std::string::npos) {
        logMessage(LOG_INFO, "Executed \"%s\" for %s, continuing", shown.c_str(), key);
        return HookResult::RanAndContinue;
    }
    logMessage(LOG_INFO, "Executed \"%s\" for %s", shown.c_str(), key);
    if (exitCode) {
        // A stopped child leaves exitCode untouched; a signal reports -1.
        if (status.kind == ShellStatus::Kind::Exited) {
            *exitCode = status.exitCode;
        } else if (status.kind == ShellStatus::Kind::Signalled) {
            logMessage(LOG_ERR, "Error %d (%s) unhandled signal %d:%d running hook", status.error,
                       std::strerror(status.error), status.statusHigh, status.signal);
            *exitCode = -1;
        }
    }
    return HookResult::Ran;
}
