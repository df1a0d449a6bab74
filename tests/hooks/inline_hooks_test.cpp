// The in-line hook runners (authorization, kick, ignore, rename, event
// scripts) and the client connect and disconnect commands, with real shells.
#include "hook_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace hooktest;

// ---------------------------------------------------------------------------
// In-line hooks

// How a command ends, produced for real where a shell can do it: exit codes,
// a signal, a start that fails (a value too long for exec). No shell run by
// waiting without WUNTRACED reports a stopped command, so that one ending
// comes from a replaced runner.
enum class Ending { Exit0, Exit1, Exit2, Exit3, Exit4, Exit5, Exit255, Signal, NotStarted, Stopped };

struct EndingCase {
    Ending ending;
    int expected;             // the runner's answer, as a number
    const char* line;         // the LOG_ERR line, nullptr for none
};

class InlineHooks : public Hooks {
protected:
    // The command and the value to pass as a placeholder for an ending.
    std::pair<std::string, std::string> setUpEnding(Ending ending)
    {
        // Resets to the default runner before every case, so a Stopped replacement installed by an
        // earlier case cannot carry over into the cases that follow it in the same table.
        setHookCommandRunner({});
        switch (ending) {
        case Ending::Exit0: return {"exit 0", "v"};
        case Ending::Exit1: return {"exit 1", "v"};
        case Ending::Exit2: return {"exit 2", "v"};
        case Ending::Exit3: return {"exit 3", "v"};
        case Ending::Exit4: return {"exit 4", "v"};
        case Ending::Exit5: return {"exit 5", "v"};
        case Ending::Exit255: return {"exit 255", "v"};
        // The shell kills itself with SIGKILL, which is why every expected signal line ends in
        // ":9".
        case Ending::Signal: return {"kill -KILL $$", "v"};
        // The command is harmless. Only the placeholder value makes the start fail, and it fails
        // with E2BIG, which the expected lines show as error 7 with "Argument list too long".
        case Ending::NotStarted: return {"exit 1", kTooLong};
        case Ending::Stopped:
            // No real shell is run here. The replaced runner hands back a Stopped status carrying
            // EINTR, and the expected lines show that as error 4 with "Interrupted system call".
            setHookCommandRunner([](const PreparedHookCommand&) {
                return ShellStatus{ShellStatus::Kind::Stopped, EINTR, 0, 0x13, 0};
            });
            return {"exit 1", "v"};
        }
        // Reached only for a value outside the enumerators. The empty pair keeps every path
        // returning.
        return {};
    }

    // For each row, this prepares the ending, clears the log and compares the runner's answer. It
    // then requires either an empty log or exactly one line that contains the row's LOG_ERR text.
    // The runner lambda must return its result as an int, so decisions and bind results can share
    // this one table format.
    void check(const std::vector<EndingCase>& cases, const std::function<int(const std::string&, const std::string&)>& run)
    {
        for (const EndingCase& c : cases) {
            // The trace shows the enumerator's position (Exit0 is 0, Stopped is 9), which
            // identifies a failing row.
            SCOPED_TRACE(static_cast<int>(c.ending));
            const auto [command, value] = setUpEnding(c.ending);
            // Clearing the log first means each row's log assertions see only that row's own
            // output.
            clearLog();
            EXPECT_EQ(run(command, value), c.expected);
            if (c.line) {
                const std::string text = log();
                EXPECT_TRUE(logged("LOG_ERR", c.line)) << text;
                // One newline means a failure produces its error line and nothing else, so no
                // extra info or debug line may appear.
                EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            } else {
                EXPECT_EQ(log(), "");
            }
        }
    }
};

// Decisions become ints so they can sit in EndingCase::expected beside numeric bind results.
constexpr int kAllow = static_cast<int>(HookDecision::Allow);
constexpr int kRefuse = static_cast<int>(HookDecision::Refuse);
constexpr int kNotice = static_cast<int>(HookDecision::RefuseWithNotice);

// The names stand for the bind results clients know by number.
static_assert(kBindBound == 1 && kBindError == -1 && kBindUnauthorized == -4 && kBindPasswordRequired == -7 &&
              kBindUnknownError == -8);

// Exit codes map to bind results: 0 gives -4 (unauthorized), 1 gives 1 (bound), 2 gives -7
// (password required) and 3 gives -8. Any other code, a signal, a failed start or a stop gives -1
// and one error line. A zero exit therefore refuses the bind.
TEST_F(InlineHooks, ClientAuthorizationGivesTheBindResult)
{
    check({{Ending::Exit0, -4, nullptr},
           {Ending::Exit1, 1, nullptr},
           {Ending::Exit2, -7, nullptr},
           {Ending::Exit3, -8, nullptr},
           {Ending::Exit4, -1, "Unknown return value 4 from clientAuthorization"},
           {Ending::Exit5, -1, "Unknown return value 5 from clientAuthorization"},
           {Ending::Exit255, -1, "Unknown return value 255 from clientAuthorization"},
           {Ending::Signal, -1, "Error 0 unhandled signal 0:9 running client authorization, Success"},
           {Ending::NotStarted, -1, "Error 7 starting client authorization, Argument list too long"},
           {Ending::Stopped, -1, "Error 4 running client authorization, Interrupted system call"}},
          [](const std::string& command, const std::string& value) {
              return runClientAuthorization(command, with(&ClientAuthorizationFacts::clientHostname, value));
          });
}

// The runner returns nothing, so the lambda returns a constant 0 and only the log is checked. Exit
// 5 logs nothing, because exit codes are not judged here: only a signal, a failed start or a stop
// is reported.
TEST_F(InlineHooks, ClientDeauthorizationOnlyLogsFailures)
{
    check({{Ending::Exit0, 0, nullptr},
           {Ending::Exit5, 0, nullptr},
           {Ending::Signal, 0, "Error 0 unhandled signal 0:9 running client deauthorization, Success"},
           {Ending::NotStarted, 0, "Error 7 starting client deauthorization, Argument list too long"},
           {Ending::Stopped, 0, "Error 4 running client deauthorization, Interrupted system call"}},
          [](const std::string& command, const std::string& value) {
              runClientDeauthorization(command, with(&ClientDeauthorizationFacts::nickname, value));
              return 0;
          });
}

// All three device hooks share one mapping: 0 refuses, 1 allows, 2 refuses with a notice, and
// anything else refuses and logs. stoppedName exists because the stopped message spells the hook
// in lower camel case and adds " script", while the other messages use the configuration key.
TEST_F(InlineHooks, DeviceKickIgnoreAndUnignoreDecide)
{
    const struct {
        const char* name;
        const char* stoppedName;
        std::function<HookDecision(const std::string&, const std::string&)> run;
    } hooks[] = {
        {"OnDeviceKick", "onDeviceKick",
         [](const std::string& c, const std::string& v) { return runOnDeviceKick(c, with(&DeviceKickFacts::kickerId, v)); }},
        {"OnDeviceIgnore", "onDeviceIgnore",
         [](const std::string& c, const std::string& v) { return runOnDeviceIgnore(c, with(&DeviceIgnoreFacts::clientHostname, v)); }},
        {"OnDeviceUnignore", "onDeviceUnignore",
         [](const std::string& c, const std::string& v) { return runOnDeviceUnignore(c, with(&DeviceUnignoreFacts::unignore, v)); }},
    };
    for (const auto& hook : hooks) {
        SCOPED_TRACE(hook.name);
        const std::string name = hook.name;
        const std::string lines[] = {
            "Unknown return value 3 from " + name,
            "Unknown return value 255 from " + name,
            "Error 0 unhandled signal 0:9 running " + name + ", Success",
            "Error 7 starting " + name + ", Argument list too long",
            "Error 4 running " + std::string(hook.stoppedName) + " script, Interrupted system call",
        };
        // Exit 3 and 255 stand for any unrecognised code. Exit 4 and 5 are not exercised for these
        // hooks.
        check({{Ending::Exit0, kRefuse, nullptr},
               {Ending::Exit1, kAllow, nullptr},
               {Ending::Exit2, kNotice, nullptr},
               {Ending::Exit3, kRefuse, lines[0].c_str()},
               {Ending::Exit255, kRefuse, lines[1].c_str()},
               {Ending::Signal, kRefuse, lines[2].c_str()},
               {Ending::NotStarted, kRefuse, lines[3].c_str()},
               {Ending::Stopped, kRefuse, lines[4].c_str()}},
              [&](const std::string& command, const std::string& value) {
                  // The lambda captures hook by reference. That is sound only because check calls
                  // it within this loop iteration.
                  return static_cast<int>(hook.run(command, value));
              });
    }
}

// Rename decides like the device hooks, but unrecognised codes and a stop are not logged. Its
// signal line also has its own layout, with "(Success)" before "unhandled" and the name
// onRenameServer.
TEST_F(InlineHooks, ServerRenameDecidesAndLogsOnlyFailuresToRun)
{
    const std::string notStarted =
        "Error 7 starting onServerRename \"exit 1\", Argument list too long";  // no token: the value is not shown
    check({{Ending::Exit0, kRefuse, nullptr},
           {Ending::Exit1, kAllow, nullptr},
           {Ending::Exit2, kNotice, nullptr},
           {Ending::Exit3, kRefuse, nullptr},
           {Ending::Exit255, kRefuse, nullptr},
           {Ending::Signal, kRefuse, "Error 0 (Success) unhandled signal 0:9 running onRenameServer"},
           {Ending::NotStarted, kRefuse, notStarted.c_str()},
           {Ending::Stopped, kRefuse, nullptr}},
          [](const std::string& command, const std::string& value) {
              return static_cast<int>(runOnServerRename(command, with(&ServerRenameFacts::newName, value)));
          });
}

// An event script reports true only for exit 1. Exit 0 is a silent false, and every other ending
// is false with one error line.
TEST_F(InlineHooks, EventScriptsAllowOnlyWithExitCodeOne)
{
    check({{Ending::Exit0, 0, nullptr},
           {Ending::Exit1, 1, nullptr},
           {Ending::Exit2, 0, "Unknown return value 2 from OnAddReverseClient"},
           {Ending::Exit255, 0, "Unknown return value 255 from OnAddReverseClient"},
           {Ending::Signal, 0, "Error 0 unhandled signal 0:9 running OnAddReverseClient, Success"},
           {Ending::NotStarted, 0, "Error 7 starting OnAddReverseClient, Argument list too long"},
           {Ending::Stopped, 0, "Error 4 running OnAddReverseClient script, Interrupted system call"}},
          [](const std::string& command, const std::string& value) {
              // The third and fourth arguments feed $CLIENT_ID$ and $CLIENT_IP$, as the
              // runEventScript placeholder case below shows.
              return runEventScript("OnAddReverseClient", command, value, "::") ? 1 : 0;
          });
}

TEST_F(Hooks, InlineHooksFillTheirPlaceholders)
{
    // Each case prints its substituted placeholders one per line into the out file. It then exits
    // 1, so decision hooks allow and event scripts report true.
    const std::string print = "printf '%s\\n' ";
    const std::string to = " > " + outPath() + "; exit 1";
    const struct {
        const char* name;
        std::function<void()> run;
        const char* output;
    } cases[] = {
        {"ClientAuthorization",
         [&] {
             // The expected text shows the formatting. Vendor 0x5ac prints as zero-padded
             // lowercase hex "05ac". The 40-character password is split: $PASSWORD$ gets its first
             // 32 characters, and $CLIENT_ID$ gets the remainder "tail-id" instead of "conn-id".
             EXPECT_EQ(runClientAuthorization(
                           print + "$VENDOR_ID$ $PRODUCT_ID$ $CLIENT_ID$ $CLIENT_IP$ $PRODUCT_SERIAL$ $PASSWORD$ "
                                   "$DEVPATH$ $NICKNAME$ $NUM_BINDINGS$ $CLIENT_HOSTNAME$ $ADDRESS$" + to,
                           {0x5ac, 0x12a8, "conn-id", "10.0.0.2", "SER1", "0123456789abcdef0123456789ABCDEFtail-id",
                            "4295000123", "desk", 2, "host.local", 16}),
                       1);
         },
         "05ac\n12a8\ntail-id\n10.0.0.2\nSER1\n0123456789abcdef0123456789ABCDEF\n4295000123\ndesk\n2\nhost.local\n16\n"},
        {"ClientAuthorization without password",
         [&] {
             // With the password left empty, the client id stays "conn-id". The quotes keep the
             // empty $PASSWORD$ as an argument, so printf still emits an empty line.
             runClientAuthorization(print + "$CLIENT_ID$ \"$PASSWORD$\"" + to, with(&ClientAuthorizationFacts::clientId, "conn-id"));
         },
         "conn-id\n\n"},
        {"ClientDeauthorization",
         [&] {
             // Product id 1 pads to "0001", the same four-digit hex form used for vendor ids.
             runClientDeauthorization(print + "$VENDOR_ID$ $PRODUCT_ID$ $CLIENT_ID$ $CLIENT_IP$ $PRODUCT_SERIAL$ "
                                              "$DEVPATH$ $NICKNAME$" + to,
                                      {0x88e, 1, "c", "::1", "S", "42", "n"});
         },
         "088e\n0001\nc\n::1\nS\n42\nn\n"},
        {"OnDeviceKick",
         [&] {
             EXPECT_EQ(runOnDeviceKick(print + "$VENDOR_ID$ $PRODUCT_ID$ $KICKER_ID$ $KICKER_IP$ $CLIENT_ID$ "
                                               "$CLIENT_IP$ $PRODUCT_SERIAL$ $DEVPATH$ $NICKNAME$" + to,
                                       {1, 2, "kicker", "10.0.0.3", "owner", "10.0.0.4", "S", "42", "n"}),
                       HookDecision::Allow);
         },
         "0001\n0002\nkicker\n10.0.0.3\nowner\n10.0.0.4\nS\n42\nn\n"},
        {"OnDeviceIgnore with serial",
         [&] {
             // The serial is single-quoted, yet a present serial still appears as SER.
             // Substitution therefore happens before the shell sees the quotes.
             runOnDeviceIgnore(print + "$VENDOR_ID$ $PRODUCT_ID$ '$SERIAL$' $CLIENT_ID$ $CLIENT_IP$ $CLIENT_HOSTNAME$" +
                                   to,
                               {0xabcd, 0x1234, "SER", "c", "10.0.0.5", "h"});
         },
         "abcd\n1234\nSER\nc\n10.0.0.5\nh\n"},
        {"OnDeviceIgnore without serial",
         [&] { runOnDeviceIgnore(print + "'$SERIAL$'" + to, {0xabcd, 0x1234, std::nullopt, "c", "ip", "h"}); },
         "$SERIAL$\n"},
        {"OnDeviceUnignore",
         [&] {
             runOnDeviceUnignore(print + "$CLIENT_ID$ $CLIENT_IP$ $CLIENT_HOSTNAME$ $UNIGNORE$" + to,
                                 {"c", "10.0.0.6", "h", "046d/c29b/SER"});
         },
         "c\n10.0.0.6\nh\n046d/c29b/SER\n"},
        {"OnServerRename",
         [&] {
             // "New name" comes out as one line, so a value containing a space reaches the shell
             // as a single word. Connection id 65535 prints in decimal.
             runOnServerRename(print + "$NEW_NAME$ $CLIENT_IP$ $CLIENT_ID$ $CONNECTION_ID$" + to,
                               {"New name", "10.0.0.7", "c", 65535});
         },
         "New name\n10.0.0.7\nc\n65535\n"},
        {"runEventScript",
         [&] { EXPECT_TRUE(runEventScript("OnRemoveReverseClient", print + "$CLIENT_ID$ $CLIENT_IP$" + to, "c", "::")); },
         "c\n::\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first makes a case that writes nothing fail, rather than read the
        // previous case's output.
        unlink((dir / "out").c_str());
        c.run();
        EXPECT_EQ(out(), c.output);
    }
}

// Passwords of 32 characters or fewer leave the connection id in place. Longer ones give the
// characters after the 32nd, capped at 63: 32 + 70 'c' yields 63 'c'.
TEST(HookAuthorization, TheClientIdOfABindComesFromALongPassword)
{
    const std::string p32(32, 'p');
    const struct {
        std::string password;
        std::string clientId;
    } cases[] = {
        {"", "conn"},
        {"short", "conn"},
        {p32, "conn"},
        {p32 + "x", "x"},
        {p32 + "12345678", "12345678"},
        {p32 + std::string(70, 'c'), std::string(63, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(authorizationClientId(c.password, "conn"), c.clientId);
    }
}

TEST_F(Hooks, ThePasswordNeverReachesTheLog)
{
    // Three failing runs, each carrying the password in its command: a start too long (through the
    // hostname), a killed shell and unknown exit 9.
    const std::string password = "S3cret-Passw0rd";
    ClientAuthorizationFacts tooLong = with(&ClientAuthorizationFacts::password, password);
    tooLong.clientHostname = kTooLong;
    runClientAuthorization("echo $PASSWORD$ $CLIENT_HOSTNAME$", tooLong);
    runClientAuthorization("kill -KILL $$ # $PASSWORD$", with(&ClientAuthorizationFacts::password, password));
    runClientAuthorization("exit 9 # $PASSWORD$", with(&ClientAuthorizationFacts::password, password));
    // Something must have been logged, or the absence check below would pass trivially.
    EXPECT_NE(log(), "");
    EXPECT_EQ(log().find(password), std::string::npos) << log();
}

// ${VAR} is expanded from the environment for the ignore, unignore, reverse-client and client
// connect and disconnect keys. The authorization, deauthorization, kick and rename keys keep the
// text raw. An empty value is still a command (""), while an unset key gives nullopt.
TEST_F(Hooks, HookCommandsAreReadRawOrExpandedByKey)
{
    setenv("TLUSBD_TEST_HOOK_TOOL", "/opt/tool", 1);
    const struct {
        const char* key;
        const char* value;  // nullptr: absent
        std::optional<std::string> command;
    } cases[] = {
        {"OnDeviceIgnore", "${TLUSBD_TEST_HOOK_TOOL} x", "/opt/tool x"},
        {"ondeviceunignore", "${TLUSBD_TEST_HOOK_TOOL}", "/opt/tool"},
        {"OnAddReverseClient", "${TLUSBD_TEST_HOOK_TOOL}", "/opt/tool"},
        {"OnRemoveReverseClient", "${TLUSBD_TEST_HOOK_TOOL}", "/opt/tool"},
        {"onClientConnect", "${TLUSBD_TEST_HOOK_TOOL}", "/opt/tool"},
        {"onClientDisconnect", "${TLUSBD_TEST_HOOK_TOOL}", "/opt/tool"},
        {"ClientAuthorization", "${TLUSBD_TEST_HOOK_TOOL}", "${TLUSBD_TEST_HOOK_TOOL}"},
        {"ClientDeauthorization", "${TLUSBD_TEST_HOOK_TOOL}", "${TLUSBD_TEST_HOOK_TOOL}"},
        {"OnDeviceKick", "${TLUSBD_TEST_HOOK_TOOL}", "${TLUSBD_TEST_HOOK_TOOL}"},
        {"OnServerRename", "${TLUSBD_TEST_HOOK_TOOL}", "${TLUSBD_TEST_HOOK_TOOL}"},
        {"OnDeviceKick", "", ""},
        {"OnDeviceKick", nullptr, std::nullopt},
        {"OnDeviceIgnore", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (c.value)
            configure(c.key, c.value);
        EXPECT_EQ(hookCommand(c.key), c.command);
        // TearDown drops the configuration between rows, so the nullptr rows do not find a command
        // stored by an earlier row for the same key.
        TearDown();
    }
    // Unsetting the variable keeps it from leaking into later tests.
    unsetenv("TLUSBD_TEST_HOOK_TOOL");
}

TEST_F(Hooks, AnEmptyCommandIsConfiguredAndExitsZero)
{
    // As MSG_SET_CUSTOM_EVENT leaves a key: every kick refused, every bind
    // refused with -4, every reset reported done without resetting.
    configure("OnDeviceKick", "");
    configure("ClientAuthorization", "");
    configure("onReset", "");
    // hookCommand returns "" rather than nullopt for an empty value, so the dereference is valid.
    // Run as a shell, the empty command exits 0.
    EXPECT_EQ(runOnDeviceKick(*hookCommand("OnDeviceKick"), {}), HookDecision::Refuse);
    EXPECT_EQ(runClientAuthorization(*hookCommand("ClientAuthorization"), {}), -4);
    EXPECT_EQ(runHook("onReset", deviceFacts(1, 2, "7", 1, "Product")), HookResult::Ran);
}

// ---------------------------------------------------------------------------
// Client connect and disconnect

TEST_F(Hooks, ClientConnectAndDisconnectCommandsRunWithTheirFacts)
{
    const std::string print = "printf '%s\\n' ";
    clientConnectScriptThread({print + "$ADDRESS$ $CLIENT_IP$ $ID$ $CONNECTION_ID$ > " + outPath(), "10.1.2.3", 7});
    EXPECT_EQ(out(), "10.1.2.3\n10.1.2.3\n7\n7\n");
    EXPECT_TRUE(logged("LOG_INFO", "onClientConnect '" + print + "10.1.2.3 10.1.2.3 7 7 > " + outPath() + "'"))
        << log();

    // The fields are connection id 65535, reason, command, client id and IP. The client id holds a
    // newline followed by text shaped like a log line.
    clientDisconnectScriptThread(
        {65535, "timeout", print + "$REASON$ $CLIENT_IP$ $CLIENT_ID$ $ID$ $CONNECTION_ID$ > " + outPath(),
         "evil\nLOG_ERR     forged", "::ffff:1"});
    // The script receives the newline unchanged and prints the id across two lines.
    EXPECT_EQ(out(), "timeout\n::ffff:1\nevil\nLOG_ERR     forged\n65535\n65535\n");
    // In the log the same newline appears as \x0a, so the value cannot start a second log entry.
    EXPECT_TRUE(logged("LOG_INFO", "onClientDisconnect '" + print +
                                       "timeout ::ffff:1 evil\\x0aLOG_ERR     forged 65535 65535 > " + outPath() +
                                       "'"))
        << log();
    EXPECT_EQ(log().find("\nLOG_ERR     forged"), std::string::npos);
    const std::string text = log();
    // Two lines in all, the connect and disconnect info lines, confirm that no forged LOG_ERR line
    // was created.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(Hooks, ClientScriptFailuresAreLogged)
{
    // A killed client script logs the info line and then an error line that quotes the substituted
    // command.
    clientConnectScriptThread({"kill -KILL $$ # $ID$", "10.1.2.3", 7});
    EXPECT_TRUE(logged("LOG_INFO", "onClientConnect 'kill -KILL $$ # 7'")) << log();
    EXPECT_TRUE(logged("LOG_ERR", "Error 0 running \"kill -KILL $$ # 7\", Success")) << log();

    clearLog();
    // A nonzero exit from a client script is not an error: only the info line appears.
    clientDisconnectScriptThread({7, "server shutdown", "exit 3 # $REASON$", "c", "10.1.2.3"});
    EXPECT_TRUE(logged("LOG_INFO", "onClientDisconnect 'exit 3 # server shutdown'")) << log();
    EXPECT_EQ(log().find("LOG_ERR"), std::string::npos) << log();

    clearLog();
    // When the start fails there is no info line, only an error line beginning with the
    // substituted command.
    clientConnectScriptThread({"echo $CLIENT_IP$", kTooLong, 7});
    EXPECT_EQ(log().find("LOG_INFO"), std::string::npos) << log();
    EXPECT_NE(log().find("LOG_ERR     Error 7 starting \"echo vvvv"), std::string::npos) << log();

    clearLog();
    // The replacement stays in effect for the rest of this test, so only the disconnect below runs
    // through it.
    setHookCommandRunner([](const PreparedHookCommand&) {
        return ShellStatus{ShellStatus::Kind::Stopped, EINTR, 0, 0x13, 0};
    });
    clientDisconnectScriptThread({7, "timeout", "exit 0", "c", "ip"});
    EXPECT_TRUE(logged("LOG_INFO", "onClientDisconnect 'exit 0'")) << log();
    EXPECT_TRUE(logged("LOG_ERR", "Error 4 running \"exit 0\", Interrupted system call")) << log();
}

TEST_F(Hooks, TheConnectThreadRunsDetached)
{
    // The command writes to a temporary file and then renames it. The out file thus appears only
    // once it is complete, and the existence wait below never reads a partial value.
    std::thread(clientConnectScriptThread,
                ClientConnectScript{"printf '%s' $CONNECTION_ID$ > " + outPath() + ".tmp && mv " + outPath() +
                                        ".tmp " + outPath(),
                                    "10.1.2.3", 12})
        .detach();
    ASSERT_TRUE(waitUntil([&] { return fileExists(dir / "out"); }));
    EXPECT_EQ(out(), "12");
    // The file can appear before the thread logs, so the log line gets its own wait.
    ASSERT_TRUE(waitUntil([&] { return log().find("onClientConnect '") != std::string::npos; }));
}

} // namespace
