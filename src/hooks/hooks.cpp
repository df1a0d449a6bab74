#include "hooks/hooks.h"

#include "foundation/log.h"
#include "foundation/process_spawner.h"
#include "foundation/property_store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr std::string_view kEnvironmentPrefix = "TLUSBD_HOOK_";
constexpr std::string_view kPowerCyclePort = "power_cycle_port";
constexpr std::string_view kContinueMarker = "#continue";
constexpr int kNoHubFound = -19;

// ---------------------------------------------------------------------------
// Small text helpers

std::string hex4(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string decimal(std::uint32_t value) { return std::to_string(value); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

bool containsIgnoringCase(std::string_view text, std::string_view word)
{
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           }) != text.end();
}

// Values are C texts where they come from: nothing after a NUL counts (and
// an environment entry could not hold it).
std::string_view asText(std::string_view value) { return value.substr(0, value.find('\0')); }

bool isPlaceholderName(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The placeholders a runner can use: well-formed names only, first value of
// a name wins.
HookPlaceholders usablePlaceholders(const HookPlaceholders& placeholders)
{
    HookPlaceholders usable;
    for (const HookPlaceholder& placeholder : placeholders) {
        if (!isPlaceholderName(placeholder.name)) {
            logMessage(LOG_ERR, "Hook placeholder name \"%s\" is not valid, not replaced", placeholder.name.c_str());
            continue;
        }
        const bool seen = std::any_of(usable.begin(), usable.end(),
                                      [&](const HookPlaceholder& p) { return p.name == placeholder.name; });
        if (!seen)
            usable.push_back({placeholder.name, std::string(asText(placeholder.value))});
    }
    return usable;
}

// The placeholder whose token "$NAME$" starts at text[pos], if any.
const HookPlaceholder* placeholderAt(std::string_view text, std::size_t pos, const HookPlaceholders& placeholders)
{
    if (text[pos] != '$')
        return nullptr;
    for (const HookPlaceholder& placeholder : placeholders) {
        const std::size_t end = pos + 1 + placeholder.name.size();
        if (end < text.size() && text[end] == '$' && text.substr(pos + 1, placeholder.name.size()) == placeholder.name)
            return &placeholder;
    }
    return nullptr;
}

std::size_t tokenLength(const HookPlaceholder& placeholder) { return placeholder.name.size() + 2; }

// ---------------------------------------------------------------------------
// Where a token stands in the shell text. A small lexer that follows the
// quoting of a POSIX shell command: quotes, backslashes, comments, command
// substitutions ($(...) and `...`) with their own quoting inside, and
// arithmetic expansions. It does not follow here-documents or case
// patterns; wherever it misreads, the reference it writes still expands to
// the value as data, at worst split into words or with quote characters
// around it. (What the command itself does with a value is its own affair:
// eval, sh -c or bash's (( )), let and [[ -eq ]] evaluate text.)
class ShellQuoting {
public:
    enum class Context { Plain, DoubleQuoted, SingleQuoted, Arithmetic, Comment };

    Context context() const
    {
        if (inComment_)
            return Context::Comment;
        switch (frames_.back().kind) {
        case Kind::DoubleQuote: return Context::DoubleQuoted;
        case Kind::SingleQuote: return Context::SingleQuoted;
        case Kind::Arithmetic: return Context::Arithmetic;
        default: return Context::Plain;
        }
    }

    // Reads the text at pos (not a token) and returns how many characters
    // that step covers: 2 for an escape or "$(", 3 for "$((", else 1.
    std::size_t advance(std::string_view text, std::size_t pos)
    {
        const char c = text[pos];
        const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
        if (inComment_) {
            inComment_ = c != '\n';
            return 1;
        }
        Frame& top = frames_.back();
        if (top.kind == Kind::SingleQuote) {
            if (c == '\'')
                pop();
            return 1;
        }
        if (c == '\\')
            return next ? 2 : 1;
        if (c == '$' && next == '(') {
            const bool arithmetic = pos + 2 < text.size() && text[pos + 2] == '(';
            push(arithmetic ? Kind::Arithmetic : Kind::Substitution);
            return arithmetic ? 3 : 2;
        }
        if (c == '`') {
            if (top.kind == Kind::Backquote)
                pop();
            else
                push(Kind::Backquote);
            return 1;
        }
        if (top.kind == Kind::DoubleQuote) {
            if (c == '"')
                pop();
            return 1;
        }
        if (top.kind == Kind::Arithmetic)
            return arithmeticStep(c, next);
        switch (c) {
        case '\'': push(Kind::SingleQuote); break;
        case '"': push(Kind::DoubleQuote); break;
        case '(': ++top.parentheses; break;
        case ')':
            if (top.parentheses > 0)
                --top.parentheses;
            else if (top.kind == Kind::Substitution)
                pop();
            break;
        case '#':
            inComment_ = pos == 0 || std::string_view(" \t\n;&|()<>").find(text[pos - 1]) != std::string_view::npos;
            break;
        default: break;
        }
        return 1;
    }

private:
    enum class Kind { Top, Substitution, Backquote, Arithmetic, DoubleQuote, SingleQuote };
    struct Frame {
        Kind kind;
        int parentheses = 0;
    };

    // Inside $(( )): parentheses nest; "))" at the outer level ends it.
    std::size_t arithmeticStep(char c, char next)
    {
        Frame& top = frames_.back();
        if (c == '(') {
            ++top.parentheses;
        } else if (c == ')') {
            if (top.parentheses > 0) {
                --top.parentheses;
            } else if (next == ')') {
                pop();
                return 2;
            }
        }
        return 1;
    }

    void push(Kind kind) { frames_.push_back({kind}); }
    void pop()
    {
        if (frames_.size() > 1)
            frames_.pop_back();
    }

    std::vector<Frame> frames_{{Kind::Top}};
    bool inComment_ = false;
};

// A number as shell arithmetic reads it, and nothing else: the only kind of
// value that may stand in an arithmetic expansion, where some shells would
// evaluate an expression hidden in a value (array subscripts run commands).
bool isIntegerLiteral(std::string_view value)
{
    if (!value.empty() && (value.front() == '-' || value.front() == '+'))
        value.remove_prefix(1);
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    if (hex)
        value.remove_prefix(2);
    return !value.empty() && std::all_of(value.begin(), value.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
}

std::string environmentName(const HookPlaceholder& placeholder)
{
    return std::string(kEnvironmentPrefix) + placeholder.name;
}

std::string reference(const HookPlaceholder& placeholder, ShellQuoting::Context context)
{
    const std::string expansion = "${" + environmentName(placeholder) + "}";
    switch (context) {
    case ShellQuoting::Context::DoubleQuoted: return expansion;
    case ShellQuoting::Context::SingleQuoted: return "'\"" + expansion + "\"'";
    case ShellQuoting::Context::Arithmetic:
        // Anything but a number names a variable that is never set, so the
        // shell stops with an error instead of evaluating the value.
        return isIntegerLiteral(placeholder.value) ? expansion
                                                   : "${" + environmentName(placeholder) + "_NOT_A_NUMBER:?}";
    case ShellQuoting::Context::Comment: return "$" + placeholder.name + "$";
    case ShellQuoting::Context::Plain: break;
    }
    return "\"" + expansion + "\"";
}

// Replaces every token in one left-to-right pass with what replacement()
// gives; the rest of the text is copied as it is.
template <typename Replacement>
std::string replaceTokens(std::string_view command, const HookPlaceholders& placeholders, Replacement&& replacement)
{
    std::string result;
    ShellQuoting quoting;
    std::size_t pos = 0;
    while (pos < command.size()) {
        if (const HookPlaceholder* placeholder = placeholderAt(command, pos, placeholders)) {
            result += replacement(*placeholder, quoting.context());
            pos += tokenLength(*placeholder);
            continue;
        }
        const std::size_t length = quoting.advance(command, pos);
        result.append(command.substr(pos, length));
        pos += length;
    }
    return result;
}

std::string shownValue(const HookPlaceholder& placeholder)
{
    if (placeholder.name == "PASSWORD")
        return "********";
    std::string shown;
    for (const char c : placeholder.value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

// ---------------------------------------------------------------------------
// Running a prepared command

// Every command runs through the one spawner of the server, which gives it
// default signal handling and no descriptor beyond 0, 1 and 2; inherited
// TLUSBD_HOOK_ variables are left out, so a command sees only its event's.
ShellStatus runWithShell(const PreparedHookCommand& prepared)
{
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {"sh", "-c", prepared.script};
    spec.extraEnvironment = prepared.environment;
    spec.withoutInheritedPrefix = kEnvironmentPrefix;
    const ProcessOutcome outcome = runProcess(spec);
    if (outcome.startError != 0)
        return {ShellStatus::Kind::NotStarted, outcome.startError};
    if (outcome.waitError != 0)
        return {ShellStatus::Kind::NotStarted, outcome.waitError};
    return shellStatusFromWait(outcome.waitStatus, 0);
}

std::mutex& runnerMutex()
{
    static std::mutex mutex;
    return mutex;
}

HookCommandRunner& replacedRunner()
{
    static HookCommandRunner runner;
    return runner;
}

ShellStatus runPrepared(const PreparedHookCommand& prepared)
{
    HookCommandRunner runner;
    {
        std::lock_guard lock(runnerMutex());
        runner = replacedRunner();
    }
    return runner ? runner(prepared) : runWithShell(prepared);
}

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
    std::this_thread::sleep_for(portPower.offTime);
    return portPower.setPortPower(deviceAddress, true);
}

// ---------------------------------------------------------------------------
// runHook's command search

struct FoundCommand {
    std::string key;
    std::string command;
};

// The built-in command of the event for such a device, if any: onReset
// does nothing for wheels and a controller that a host reset upsets, and
// onUnbind power-cycles the port of vendor 0x088e devices. A product name
// that is given but empty takes vendors 0x046d and 0x044f past every
// built-in.
std::optional<std::string> builtInCommand(std::string_view event, std::uint32_t vendorId, std::uint32_t productId,
                                          std::optional<std::string_view> productName)
{
    const bool reset = event == hook_key::onReset;
    if (vendorId == 0x046d && productName) {
        if (productName->empty())
            return std::nullopt;
        if (reset && (containsIgnoringCase(*productName, "wheel") || containsIgnoringCase(*productName, "driving")))
            return "";
    }
    if (vendorId == 0x044f && productName) {
        if (productName->empty())
            return std::nullopt;
        if (reset && containsIgnoringCase(*productName, "wheel"))
            return "";
    }
    if (vendorId == 0x9886 && productId == 0x0001 && reset)
        return "";
    if (vendorId == 0x088e && event == hook_key::onUnbind)
        return std::string(kPowerCyclePort);
    return std::nullopt;
}

std::optional<FoundCommand> findDeviceHookCommand(std::string_view event, std::uint32_t vendorId,
                                                  std::uint32_t productId,
                                                  std::optional<std::string_view> productName)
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

// ---------------------------------------------------------------------------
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
    const char* errorText = std::strerror(status.error);
    switch (status.kind) {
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

ShellStatus runPlaceholders(std::string_view command, const HookPlaceholders& placeholders)
{
    return runPrepared(prepareHookCommand(command, placeholders));
}

} // namespace

// ---------------------------------------------------------------------------
// Building blocks

PreparedHookCommand prepareHookCommand(std::string_view command, const HookPlaceholders& placeholders)
{
    const HookPlaceholders usable = usablePlaceholders(placeholders);
    PreparedHookCommand prepared;
    prepared.script = replaceTokens(command, usable, reference);
    for (const HookPlaceholder& placeholder : usable)
        prepared.environment.push_back(environmentName(placeholder) + "=" + placeholder.value);
    return prepared;
}

std::string describeHookCommand(std::string_view command, const HookPlaceholders& placeholders)
{
    const HookPlaceholders usable = usablePlaceholders(placeholders);
    return replaceTokens(command, usable, [](const HookPlaceholder& placeholder, ShellQuoting::Context) {
        return shownValue(placeholder);
    });
}

ShellStatus shellStatusFromWait(int waitStatus, int error)
{
    ShellStatus status;
    status.error = error;
    status.statusHigh = waitStatus >> 8;
    const int low = waitStatus & 0x7f;
    if (low == 0) {
        status.kind = ShellStatus::Kind::Exited;
        status.exitCode = (waitStatus >> 8) & 0xff;
    } else if (low == 0x7f) {
        status.kind = ShellStatus::Kind::Stopped;
    } else {
        status.kind = ShellStatus::Kind::Signalled;
        status.signal = low;
    }
    return status;
}

ShellStatus runHookCommand(std::string_view command, const HookPlaceholders& placeholders)
{
    return runWithShell(prepareHookCommand(command, placeholders));
}

void setHookCommandRunner(HookCommandRunner runner)
{
    std::lock_guard lock(runnerMutex());
    replacedRunner() = std::move(runner);
}

void setHookPortPower(HookPortPower portPower)
{
    std::lock_guard lock(portPowerMutex());
    portPowerSetting() = std::move(portPower);
}

// ---------------------------------------------------------------------------
// Device-event hooks

HookResult runHook(std::string_view event, std::uint32_t vendorId, std::uint32_t productId,
                   std::optional<std::string_view> productName, std::string_view devicePath,
                   std::uint32_t deviceAddress, const HookPlaceholders& placeholders, int* exitCode)
{
    const std::optional<FoundCommand> found = findDeviceHookCommand(event, vendorId, productId, productName);
    if (!found)
        return HookResult::NotConfigured;

    // The built-in is recognised in the command as configured: no value
    // filled in later can turn a command into it.
    if (equalsIgnoringCase(found->command, kPowerCyclePort)) {
        const int powerOn = powerCyclePort(deviceAddress);
        if (exitCode)
            *exitCode = powerOn;
        return HookResult::Ran;
    }

    HookPlaceholders all{{"DEVPATH", std::string(devicePath)},
                         {"ADDRESS", decimal(deviceAddress)},
                         {"VENDOR_ID", hex4(vendorId)},
                         {"PRODUCT_ID", hex4(productId)}};
    all.insert(all.end(), placeholders.begin(), placeholders.end());

    const std::string shown = describeHookCommand(found->command, {all.front()});
    const char* key = found->key.c_str();
    const ShellStatus status = runPlaceholders(found->command, all);
    if (status.kind == ShellStatus::Kind::NotStarted) {
        logMessage(LOG_ERR, "Error %d executing hook \"%s\" for %s", status.error, shown.c_str(), key);
        return HookResult::NotStarted;
    }
    if (found->command.find(kContinueMarker) != std::string::npos) {
        logMessage(LOG_INFO, "Executed \"%s\" for %s, continuing", shown.c_str(), key);
        return HookResult::RanAndContinue;
    }
    logMessage(LOG_INFO, "Executed \"%s\" for %s", shown.c_str(), key);
    if (exitCode) {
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

// ---------------------------------------------------------------------------
// In-line hooks

std::optional<std::string> hookCommand(std::string_view key)
{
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
    constexpr std::size_t kPasswordLength = 32;
    constexpr std::size_t kClientIdLength = 63;
    password = asText(password);
    if (password.size() > kPasswordLength)
        return std::string(password.substr(kPasswordLength, kClientIdLength));
    return std::string(asText(clientId));
}

int runClientAuthorization(std::string_view command, const ClientAuthorizationFacts& facts)
{
    const std::string_view password = asText(facts.password);
    const ShellStatus status = runPlaceholders(command, {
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
    });
    const std::optional<int> code = exitCodeOf(status, kAuthorizationTexts);
    if (!code)
        return -1;
    switch (*code) {
    case 0: return -4;
    case 1: return 1;
    case 2: return -7;
    case 3: return -8;
    default:
        logMessage(LOG_ERR, "Unknown return value %d from %s", *code, kAuthorizationTexts.unknown);
        return -1;
    }
}

void runClientDeauthorization(std::string_view command, const ClientDeauthorizationFacts& facts)
{
    const ShellStatus status = runPlaceholders(command, {
        {"VENDOR_ID", hex4(facts.vendorId)},
        {"PRODUCT_ID", hex4(facts.productId)},
        {"CLIENT_ID", facts.clientId},
        {"CLIENT_IP", facts.clientIp},
        {"PRODUCT_SERIAL", facts.productSerial},
        {"DEVPATH", facts.devicePath},
        {"NICKNAME", facts.nickname},
    });
    exitCodeOf(status, kDeauthorizationTexts);
}

HookDecision runOnDeviceKick(std::string_view command, const DeviceKickFacts& facts)
{
    const ShellStatus status = runPlaceholders(command, {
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
    HookPlaceholders placeholders{{"VENDOR_ID", hex4(facts.vendorId)}, {"PRODUCT_ID", hex4(facts.productId)}};
    if (facts.serial)
        placeholders.push_back({"SERIAL", *facts.serial});
    placeholders.push_back({"CLIENT_ID", facts.clientId});
    placeholders.push_back({"CLIENT_IP", facts.clientIp});
    placeholders.push_back({"CLIENT_HOSTNAME", facts.clientHostname});
    return permissionDecision(runPlaceholders(command, placeholders), kIgnoreTexts);
}

HookDecision runOnDeviceUnignore(std::string_view command, const DeviceUnignoreFacts& facts)
{
    const ShellStatus status = runPlaceholders(command, {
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
    const ShellStatus status = runPlaceholders(command, placeholders);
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
    return status.exitCode == 2 ? HookDecision::RefuseWithNotice : HookDecision::Refuse;
}

bool runEventScript(std::string_view name, std::string_view command, std::string_view clientId,
                    std::string_view clientIp)
{
    const ShellStatus status = runPlaceholders(command, {
        {"CLIENT_ID", std::string(clientId)},
        {"CLIENT_IP", std::string(clientIp)},
    });
    const std::string hookName(name);
    const std::string scriptName = hookName + " script";
    const InlineHookTexts texts{hookName.c_str(), scriptName.c_str(), hookName.c_str(), hookName.c_str()};
    const std::optional<int> code = exitCodeOf(status, texts);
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
    const ShellStatus status = runPlaceholders(command, placeholders);
    const std::string shown = describeHookCommand(command, placeholders);
    const char* errorText = std::strerror(status.error);
    if (status.kind == ShellStatus::Kind::NotStarted) {
        logMessage(LOG_ERR, "Error %d starting \"%s\", %s", status.error, shown.c_str(), errorText);
        return;
    }
    logMessage(LOG_INFO, "%s '%s'", hookName, shown.c_str());
    if (status.kind != ShellStatus::Kind::Exited)
        logMessage(LOG_ERR, "Error %d running \"%s\", %s", status.error, shown.c_str(), errorText);
}

} // namespace

void clientConnectScriptThread(ClientConnectScript script)
{
    const std::string id = decimal(script.connectionId);
    runClientScript("onClientConnect", script.command, {
        {"ADDRESS", script.clientIp},
        {"CLIENT_IP", script.clientIp},
        {"ID", id},
        {"CONNECTION_ID", id},
    });
}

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
