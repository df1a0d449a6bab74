// The building blocks of the event hooks: how a command and the values of
// its $NAME$ placeholders become a shell command, how it is run, and how
// its ending is read.
//
// Placeholders. A command may contain $NAME$ tokens (such as $CLIENT_ID$).
// Their values come from clients and devices, so they never become part of
// the command text: each value is put into the command's environment as
// TLUSBD_HOOK_NAME, and the token is replaced by a quoted reference to that
// variable, chosen for where the token stands (plain: "${TLUSBD_HOOK_NAME}",
// inside double quotes: ${TLUSBD_HOOK_NAME}, inside single quotes:
// '"${TLUSBD_HOOK_NAME}"'). The shell therefore sees every value as one word
// of data, whatever characters it holds. All tokens are replaced in one pass,
// so a value that looks like another token stays as it is. Log lines that
// show a command never show a password ($PASSWORD$ reads "********") and
// show control characters of values as \xNN.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One $NAME$ token and the value it stands for. name is the bare word
// (CLIENT_ID for $CLIENT_ID$): upper-case letters, digits and '_'. When a
// name occurs more than once in a list, its first value counts.
struct HookPlaceholder {
    std::string name;
    std::string value;
};
using HookPlaceholders = std::vector<HookPlaceholder>;

// A command ready for the shell: the script with every token replaced by a
// reference, and the NAME=value entries to add to the environment.
struct PreparedHookCommand {
    std::string script;
    std::vector<std::string> environment;
};
PreparedHookCommand prepareHookCommand(std::string_view command, const HookPlaceholders& placeholders);

// The command as log lines show it: tokens replaced by their values (one
// pass), control characters of values as \xNN, $PASSWORD$ as "********".
std::string describeHookCommand(std::string_view command, const HookPlaceholders& placeholders);

// How a command run ended.
struct ShellStatus {
    enum class Kind { NotStarted, Exited, Signalled, Stopped };
    Kind kind = Kind::NotStarted;
    int error = 0;       // the start error for NotStarted, else errno after the wait
    int exitCode = 0;    // Exited: 0 to 255
    int statusHigh = 0;  // the wait status shifted right by 8, shown by the signal lines
    int signal = 0;      // Signalled: 1 to 126
};

// Classifies a wait status: low 7 bits 0 exited, 0x7f stopped, else signal.
ShellStatus shellStatusFromWait(int waitStatus, int error);

// Runs the command with /bin/sh -c and waits for it. The shell gets this
// process's environment (less any inherited TLUSBD_HOOK_ variables) plus
// the placeholder values, default signal dispositions and an empty signal
// mask, and none of this process's descriptors beyond 0, 1 and 2.
ShellStatus runHookCommand(std::string_view command, const HookPlaceholders& placeholders);

// Replaces how prepared commands are run, for tests that need an outcome
// no real shell gives (a stopped command); an empty function restores the
// shell.
using HookCommandRunner = std::function<ShellStatus(const PreparedHookCommand&)>;
void setHookCommandRunner(HookCommandRunner runner);
