#include "hooks/hook_command.h"

#include "foundation/log.h"
#include "foundation/process_spawner.h"
#include "foundation/secret_text.h"
#include "hooks/hook_support.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

using hook_support::asText;

namespace {

constexpr std::string_view kEnvironmentPrefix = "TLUSBD_HOOK_";

// ---------------------------------------------------------------------------
// Placeholders and their tokens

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
    ProcessLaunch launch;
    launch.program = "/bin/sh";
    launch.arguments = {"sh", "-c", prepared.script};
    launch.extraEnvironment = prepared.environment;
    launch.withoutInheritedPrefix = kEnvironmentPrefix;
    const ProcessOutcome outcome = runProcess(launch);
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

// The values (a device password among them) leave no copy behind.
void wipeEnvironment(PreparedHookCommand& prepared)
{
    for (std::string& entry : prepared.environment)
        wipeText(entry);
}

} // namespace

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
    PreparedHookCommand prepared = prepareHookCommand(command, placeholders);
    const ShellStatus status = runWithShell(prepared);
    wipeEnvironment(prepared);
    return status;
}

void setHookCommandRunner(HookCommandRunner runner)
{
    std::lock_guard lock(runnerMutex());
    replacedRunner() = std::move(runner);
}

ShellStatus hook_support::runHookCommandAsSet(std::string_view command, const HookPlaceholders& placeholders)
{
    PreparedHookCommand prepared = prepareHookCommand(command, placeholders);
    const ShellStatus status = runPrepared(prepared);
    wipeEnvironment(prepared);
    return status;
}
