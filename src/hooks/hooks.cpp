/*
 * Runs the in-line hooks and the client connect and disconnect scripts: each runner turns its
 * facts record into a placeholder list, runs the command through runHookCommandAsSet and reads the
 * resulting ShellStatus. exitCodeOf logs every ending other than an exit, using the hook's own
 * InlineHookTexts. permissionDecision or a runner's own switch then maps the exit code to a
 * HookDecision, a BindStatus or a bool. The only shared state is the constant text tables; every
 * call builds its own placeholders.
 */
#include "hooks/hooks.h"

#include "foundation/log.h"
#include "foundation/property_store.h"
#include "foundation/secret_text.h"
#include "hooks/hook_support.h"

#include <algorithm>
#include <array>
#include <cstring>

using namespace hook_support;

namespace {

// Log texts of the in-line runners: each hook names itself in the same
// line shapes.
struct InlineHookTexts {
    const char* starting;   // "Error %d starting <starting>, <error text>"
    const char* running;    // "Error %d running <running>, <error text>" (a stopped command)
    const char* signalled;  // "Error %d unhandled signal %d:%d running <signalled>, <error text>"
    const char* unknown;    // "Unknown return value %d from <unknown>"
};

constexpr InlineHookTexts kAuthorizationTexts{"client authorization", "client authorization",
                                              "client authorization", "clientAuthorization"};
// unknown is nullptr because runClientDeauthorization discards the exit code, and exitCodeOf never
// reads unknown, so this field is never formatted.
constexpr InlineHookTexts kDeauthorizationTexts{"client deauthorization", "client deauthorization",
                                                "client deauthorization", nullptr};
constexpr InlineHookTexts kKickTexts{"OnDeviceKick", "onDeviceKick script", "OnDeviceKick", "OnDeviceKick"};
constexpr InlineHookTexts kIgnoreTexts{"OnDeviceIgnore", "onDeviceIgnore script", "OnDeviceIgnore",
                                       "OnDeviceIgnore"};
constexpr InlineHookTexts kUnignoreTexts{"OnDeviceUnignore", "onDeviceUnignore script", "OnDeviceUnignore",
                                         "OnDeviceUnignore"};

// The exit code of a command that exited; logs any other ending.
std::optional<int> exitCodeOf(const ShellStatus& status, const InlineHookTexts& texts)
{
    // The error text is looked up once for all branches; for an exit it goes unused.
    const char* errorText = std::strerror(status.error);
    switch (status.kind) {
    // An exit is returned without any log line, even a nonzero one; callers decide what each code
    // means.
    case ShellStatus::Kind::Exited: return status.exitCode;
    case ShellStatus::Kind::NotStarted:
        logMessage(LOG_ERR, "Error %d starting %s, %s", status.error, texts.starting, errorText);
        break;
    case ShellStatus::Kind::Stopped:
        logMessage(LOG_ERR, "Error %d running %s, %s", status.error, texts.running, errorText);
        break;
    case ShellStatus::Kind::Signalled:
        logMessage(LOG_ERR, "Error %d unhandled signal %d:%d running %s, %s", status.error, status.statusHigh,
                   status.signal, texts.signalled, errorText);
        break;
    }
    return std::nullopt;
}

// Exit 1 allows, 2 refuses with a notice, 0 refuses, anything else refuses
// and is logged.
HookDecision permissionDecision(const ShellStatus& status, const InlineHookTexts& texts)
{
    // Any ending other than an exit has already been logged by exitCodeOf and refuses here.
    const std::optional<int> code = exitCodeOf(status, texts);
    if (!code)
        return HookDecision::Refuse;
    switch (*code) {
    case 0: return HookDecision::Refuse;
    case 1: return HookDecision::Allow;
    case 2: return HookDecision::RefuseWithNotice;
    default:
        logMessage(LOG_ERR, "Unknown return value %d from %s", *code, texts.unknown);
        return HookDecision::Refuse;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// In-line hooks

std::optional<std::string> hookCommand(std::string_view key)
{
    // Keys are matched ignoring case, so "ondeviceignore" is read with expansion just like
    // "OnDeviceIgnore"; any key not in this list is read raw.
    static constexpr std::array<std::string_view, 6> expandedKeys = {
        hook_key::onDeviceIgnore,     hook_key::onDeviceUnignore,      hook_key::onAddReverseClient,
        hook_key::onRemoveReverseClient, hook_key::onClientConnect, hook_key::onClientDisconnect};
    const bool expand = std::any_of(expandedKeys.begin(), expandedKeys.end(),
                                    [&](std::string_view expanded) { return equalsIgnoringCase(key, expanded); });
    if (expand)
        return propertyStore().getProperty(key, std::nullopt, true);
    return propertyStore().getPropertyRaw(key);
}

std::string authorizationClientId(std::string_view password, std::string_view clientId)
{
    // Example: a 40-character password gives its characters 33 to 40 as the client id; a
    // 100-character one gives characters 33 to 95, cut by the 63 limit.
    constexpr std::size_t kPasswordLength = 32;
    constexpr std::size_t kClientIdLength = 63;
    // Cutting at the first NUL comes before the length test, so a NUL within the first 32
    // characters makes the password short and the connection's client id is used.
    password = asText(password);
    if (password.size() > kPasswordLength)
        return std::string(password.substr(kPasswordLength, kClientIdLength));
    return std::string(asText(clientId));
}

BindStatus runClientAuthorization(std::string_view command, const ClientAuthorizationFacts& facts)
{
    // The same NUL-cut password feeds both $PASSWORD$ and the derived client id, so the two stay
    // consistent.
    const std::string_view password = asText(facts.password);
    HookPlaceholders placeholders{
        {"VENDOR_ID", hex4(facts.vendorId)},
        {"PRODUCT_ID", hex4(facts.productId)},
        {"CLIENT_ID", authorizationClientId(password, facts.clientId)},
        {"CLIENT_IP", facts.clientIp},
        {"PRODUCT_SERIAL", facts.productSerial},
        {"PASSWORD", std::string(password.substr(0, 32))},
        {"DEVPATH", facts.devicePath},
        {"NICKNAME", facts.nickname},
        {"NUM_BINDINGS", decimal(facts.numBindings)},
        {"CLIENT_HOSTNAME", facts.clientHostname},
        {"ADDRESS", decimal(facts.address)},
    };
    // placeholders is not const so that its values can be wiped once the command has run; they
    // hold the password and, possibly, a client id taken from it.
    const ShellStatus status = runHookCommandAsSet(command, placeholders);
    for (HookPlaceholder& placeholder : placeholders)
        wipeText(placeholder.value);
    // A command that was not started, was signalled or was stopped maps to kBindError after
    // exitCodeOf has logged it.
    const std::optional<int> code = exitCodeOf(status, kAuthorizationTexts);
    if (!code)
        return kBindError;
    switch (*code) {
    case 0: return kBindUnauthorized;
    case 1: return kBindBound;
    case 2: return kBindPasswordRequired;
    case 3: return kBindUnknownError;
    default:
        logMessage(LOG_ERR, "Unknown return value %d from %s", *code, kAuthorizationTexts.unknown);
        return kBindError;
    }
}

void runClientDeauthorization(std::string_view command, const ClientDeauthorizationFacts& facts)
{
    const ShellStatus status = runHookCommandAsSet(command, {
        {"VENDOR_ID", hex4(facts.vendorId)},
        {"PRODUCT_ID", hex4(facts.productId)},
        {"CLIENT_ID", facts.clientId},
        {"CLIENT_IP", facts.clientIp},
        {"PRODUCT_SERIAL", facts.productSerial},
        {"DEVPATH", facts.devicePath},
        {"NICKNAME", facts.nickname},
    });
    // Only endings other than an exit are logged; whatever the command exits with is ignored.
    exitCodeOf(status, kDeauthorizationTexts);
}

HookDecision runOnDeviceKick(std::string_view command, const DeviceKickFacts& facts)
{
    const ShellStatus status = runHookCommandAsSet(command, {
        {"VENDOR_ID", hex4(facts.vendorId)},
        {"PRODUCT_ID", hex4(facts.productId)},
        {"KICKER_ID", facts.kickerId},
        {"KICKER_IP", facts.kickerIp},
        {"CLIENT_ID", facts.clientId},
        {"CLIENT_IP", facts.clientIp},
        {"PRODUCT_SERIAL", facts.productSerial},
        {"DEVPATH", facts.devicePath},
        {"NICKNAME", facts.nickname},
    });
    return permissionDecision(status, kKickTexts);
}

HookDecision runOnDeviceIgnore(std::string_view command, const DeviceIgnoreFacts& facts)
{
    // $SERIAL$ is added only when the request carries a serial; the other entries keep the same
    // relative order either way.
    HookPlaceholders placeholders{{"VENDOR_ID", hex4(facts.vendorId)}, {"PRODUCT_ID", hex4(facts.productId)}};
    if (facts.serial)
        placeholders.push_back({"SERIAL", *facts.serial});
    placeholders.push_back({"CLIENT_ID", facts.clientId});
    placeholders.push_back({"CLIENT_IP", facts.clientIp});
    placeholders.push_back({"CLIENT_HOSTNAME", facts.clientHostname});
    return permissionDecision(runHookCommandAsSet(command, placeholders), kIgnoreTexts);
}

HookDecision runOnDeviceUnignore(std::string_view command, const DeviceUnignoreFacts& facts)
{
    const ShellStatus status = runHookCommandAsSet(command, {
        {"CLIENT_ID", facts.clientId},
        {"CLIENT_IP", facts.clientIp},
        {"CLIENT_HOSTNAME", facts.clientHostname},
        {"UNIGNORE", facts.unignore},
    });
    return permissionDecision(status, kUnignoreTexts);
}

HookDecision runOnServerRename(std::string_view command, const ServerRenameFacts& facts)
{
    const HookPlaceholders placeholders{
        {"NEW_NAME", facts.newName},
        {"CLIENT_IP", facts.clientIp},
        {"CLIENT_ID", facts.clientId},
        {"CONNECTION_ID", decimal(facts.connectionId)},
    };
    // This runner does its own logging: a start failure shows the described command, with the
    // password masked and control characters escaped, and a stop refuses with no log line.
    const ShellStatus status = runHookCommandAsSet(command, placeholders);
    switch (status.kind) {
    case ShellStatus::Kind::NotStarted:
        logMessage(LOG_ERR, "Error %d starting onServerRename \"%s\", %s", status.error,
                   describeHookCommand(command, placeholders).c_str(), std::strerror(status.error));
        return HookDecision::Refuse;
    case ShellStatus::Kind::Signalled:
        logMessage(LOG_ERR, "Error %d (%s) unhandled signal %d:%d running onRenameServer", status.error,
                   std::strerror(status.error), status.statusHigh, status.signal);
        return HookDecision::Refuse;
    case ShellStatus::Kind::Stopped: return HookDecision::Refuse;
    case ShellStatus::Kind::Exited: break;
    }
    if (status.exitCode == 1)
        return HookDecision::Allow;
    // Exit 0, 3 or any other code refuses silently, unlike permissionDecision, which logs unknown
    // codes.
    return status.exitCode == 2 ? HookDecision::RefuseWithNotice : HookDecision::Refuse;
}

bool runEventScript(std::string_view name, std::string_view command, std::string_view clientId,
                    std::string_view clientIp)
{
    const ShellStatus status = runHookCommandAsSet(command, {
        {"CLIENT_ID", std::string(clientId)},
        {"CLIENT_IP", std::string(clientIp)},
    });
    // The names are copied into local strings because InlineHookTexts holds C strings, and a
    // string_view need not end in a NUL; texts must not outlive these locals.
    const std::string hookName(name);
    const std::string scriptName = hookName + " script";
    const InlineHookTexts texts{hookName.c_str(), scriptName.c_str(), hookName.c_str(), hookName.c_str()};
    const std::optional<int> code = exitCodeOf(status, texts);
    // A failed run and exit 0 both answer false; other codes besides 1 also answer false but are
    // logged first.
    if (!code || *code == 0)
        return false;
    if (*code == 1)
        return true;
    logMessage(LOG_ERR, "Unknown return value %d from %s", *code, texts.unknown);
    return false;
}

// ---------------------------------------------------------------------------
// Client connect and disconnect

namespace {

void runClientScript(const char* hookName, const std::string& command, const HookPlaceholders& placeholders)
{
    // The command is described only after the run has ended, so the info line below reports what
    // has already run instead of announcing a start.
    const ShellStatus status = runHookCommandAsSet(command, placeholders);
    const std::string shown = describeHookCommand(command, placeholders);
    const char* errorText = std::strerror(status.error);
    // A start failure gets only the error line; the info line is skipped.
    if (status.kind == ShellStatus::Kind::NotStarted) {
        logMessage(LOG_ERR, "Error %d starting \"%s\", %s", status.error, shown.c_str(), errorText);
        return;
    }
    // A signalled or stopped command still gets the info line, followed by the error line.
    logMessage(LOG_INFO, "%s '%s'", hookName, shown.c_str());
    if (status.kind != ShellStatus::Kind::Exited)
        logMessage(LOG_ERR, "Error %d running \"%s\", %s", status.error, shown.c_str(), errorText);
}

} // namespace

void clientConnectScriptThread(ClientConnectScript script)
{
    // The id text is built once and feeds both $ID$ and $CONNECTION_ID$.
    const std::string id = decimal(script.connectionId);
    // $ADDRESS$ and $CLIENT_IP$ both receive the peer address text.
    runClientScript("onClientConnect", script.command, {
        {"ADDRESS", script.clientIp},
        {"CLIENT_IP", script.clientIp},
        {"ID", id},
        {"CONNECTION_ID", id},
    });
}

// The record is taken by value, so the detached thread owns its strings after the caller returns.
void clientDisconnectScriptThread(ClientDisconnectScript script)
{
    const std::string id = decimal(script.connectionId);
    runClientScript("onClientDisconnect", script.command, {
        {"REASON", script.reason},
        {"CLIENT_IP", script.clientIp},
        {"CLIENT_ID", script.clientId},
        {"ID", id},
        {"CONNECTION_ID", id},
    });
}
