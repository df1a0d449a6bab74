// The event-hook runners, with real shells: which command a device event
// finds, what each exit code, signal and start failure means, what is
// logged, and that placeholder values reach a command only as data.
#include "hook_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace hooktest;

// ---------------------------------------------------------------------------
// How tokens become references

TEST(HookCommandText, TokensBecomeReferencesQuotedForWhereTheyStand)
{
    // CLIENT_ID's value "x" is not a number and CONNECTION_ID's "7" is; the arithmetic cases below
    // are rewritten differently for each of the two.
    const HookPlaceholders placeholders{{"CLIENT_ID", "x"}, {"CONNECTION_ID", "7"}, {"ID", "7"}};
    // Each $CLIENT_ID$ token becomes this parameter expansion of an environment variable with the
    // TLUSBD_HOOK_ prefix, so the value itself never enters the script text.
    const std::string id = "${TLUSBD_HOOK_CLIENT_ID}";
    const std::string cid = "${TLUSBD_HOOK_CONNECTION_ID}";
    // Each case pairs a configured command with the script expected after rewriting. Outside
    // quotes the reference is wrapped in double quotes. Inside double quotes it stands bare.
    // Inside single quotes the quote is closed, the quoted reference inserted and the quote
    // reopened, so 'id=$CLIENT_ID$.' becomes 'id='"${...}"'.', which is still one word.
    const struct {
        const char* command;
        std::string script;
    } cases[] = {
        {"echo $CLIENT_ID$", "echo \"" + id + "\""},
        {"echo x$CLIENT_ID$y", "echo x\"" + id + "\"y"},
        {"echo \"id=$CLIENT_ID$.\"", "echo \"id=" + id + ".\""},
        {"echo 'id=$CLIENT_ID$.'", "echo 'id='\"" + id + "\"'.'"},
        {"echo \"it's $CLIENT_ID$\"", "echo \"it's " + id + "\""},
        {"echo 'a\"b' $CLIENT_ID$", "echo 'a\"b' \"" + id + "\""},
        {"echo \"$(echo $CLIENT_ID$)\"", "echo \"$(echo \"" + id + "\")\""},
        {"echo \"$( (echo $CLIENT_ID$) ) $CLIENT_ID$\"", "echo \"$( (echo \"" + id + "\") ) " + id + "\""},
        {"echo `echo $CLIENT_ID$` $CLIENT_ID$", "echo `echo \"" + id + "\"` \"" + id + "\""},
        {"echo \"`echo $CLIENT_ID$`\"", "echo \"`echo \"" + id + "\"`\""},
        {"echo $(( $CONNECTION_ID$ + 1 )) $CLIENT_ID$", "echo $(( " + cid + " + 1 )) \"" + id + "\""},
        {"echo $(( ($CONNECTION_ID$) * 2 ))", "echo $(( (" + cid + ") * 2 ))"},
        {"echo $(( $CLIENT_ID$ + 1 ))", "echo $(( ${TLUSBD_HOOK_CLIENT_ID_NOT_A_NUMBER:?} + 1 ))"},
        {"echo \\\"$CLIENT_ID$", "echo \\\"\"" + id + "\""},
        {"echo \\$CLIENT_ID$", "echo \\$CLIENT_ID$"},
        {"echo \"\\$CLIENT_ID$\"", "echo \"\\$CLIENT_ID$\""},
        {"true # it's $CLIENT_ID$\necho $CLIENT_ID$", "true # it's $CLIENT_ID$\necho \"" + id + "\""},
        {"echo a#$CLIENT_ID$", "echo a#\"" + id + "\""},
        {"echo $ID$$CLIENT_ID$", "echo \"${TLUSBD_HOOK_ID}\"\"" + id + "\""},
        {"echo $OTHER$ $client_id$ $CLIENT_ID", "echo $OTHER$ $client_id$ $CLIENT_ID"},
        {"exit 0 #continue", "exit 0 #continue"},
        {"", ""},
    };
    // The other cases leave tokens as text: after a backslash, inside a comment, with a lower-case
    // or unknown name, or with no closing dollar. An apostrophe inside a comment or inside double
    // quotes opens no quote. Two adjacent tokens, as in $ID$$CLIENT_ID$, become two quoted
    // references.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(prepareHookCommand(c.command, placeholders).script, c.script);
    }
}

// Builds the environment from the placeholder list, not from the tokens the command uses.
TEST(HookCommandText, EveryValueGoesIntoTheEnvironmentOnce)
{
    // A repeated CLIENT_ID, and a SERIAL whose third byte is a NUL.
    const HookPlaceholders placeholders{
        {"NICKNAME", "desk"}, {"CLIENT_ID", "first"}, {"CLIENT_ID", "second"}, {"SERIAL", std::string("ab\0cd", 5)}};
    const PreparedHookCommand prepared = prepareHookCommand("echo $CLIENT_ID$", placeholders);
    // Only the first CLIENT_ID is kept. The serial stops at its NUL, where an environment string
    // ends. Entries follow the placeholders' order, and NICKNAME and SERIAL are exported although
    // the command uses neither.
    EXPECT_EQ(prepared.environment, (std::vector<std::string>{"TLUSBD_HOOK_NICKNAME=desk",
                                                              "TLUSBD_HOOK_CLIENT_ID=first", "TLUSBD_HOOK_SERIAL=ab"}));
}

TEST_F(Hooks, AMalformedPlaceholderNameIsLoggedAndLeftOut)
{
    // A lower-case name, a name with a space and an empty name are all rejected.
    const PreparedHookCommand prepared =
        prepareHookCommand("echo $client_id$ $A B$", {{"client_id", "x"}, {"A B", "y"}, {"", "z"}});
    // The rejected tokens stay as literal text and nothing is exported for them.
    EXPECT_EQ(prepared.script, "echo $client_id$ $A B$");
    EXPECT_TRUE(prepared.environment.empty());
    // Each of the first two names gets its own LOG_ERR line; the empty name's log line is not
    // checked.
    EXPECT_TRUE(logged("LOG_ERR", "Hook placeholder name \"client_id\" is not valid, not replaced"));
    EXPECT_TRUE(logged("LOG_ERR", "Hook placeholder name \"A B\" is not valid, not replaced"));
}

// describeHookCommand builds the text that is logged, not the text that is run.
TEST(HookCommandText, TheShownCommandFillsInOnePassMasksPasswordsAndEscapesControlCharacters)
{
    // In the first case CLIENT_ID's value is itself a token, and it stays as text because
    // substitution makes one pass over the command. PASSWORD shows as eight asterisks. A newline
    // and 0x7f show as \x0a and \x7f, so a value cannot start a forged log line. An unknown token
    // stays as it is.
    const struct {
        const char* command;
        HookPlaceholders placeholders;
        const char* shown;
    } cases[] = {
        {"notify $CLIENT_ID$ $CLIENT_IP$", {{"CLIENT_ID", "$CLIENT_IP$"}, {"CLIENT_IP", "10.0.0.1"}},
         "notify $CLIENT_IP$ 10.0.0.1"},
        {"auth '$PASSWORD$' $CLIENT_ID$", {{"PASSWORD", "hunter2"}, {"CLIENT_ID", "me"}}, "auth '********' me"},
        {"log $CLIENT_ID$", {{"CLIENT_ID", "evil\nLOG_ERR     forged\x7f"}}, "log evil\\x0aLOG_ERR     forged\\x7f"},
        {"log $OTHER$", {{"CLIENT_ID", "x"}}, "log $OTHER$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(describeHookCommand(c.command, c.placeholders), c.shown);
    }
}

// These values follow the usual wait-status layout. The low seven bits hold a signal, 0x7f in the
// low byte means stopped, and 0 in the low seven bits means an exit with its code in the next
// byte.
TEST(HookStatus, WaitStatusesAreClassifiedByTheirLowSevenBits)
{
    using Kind = ShellStatus::Kind;
    // Traces: 0x0100 exits with code 1. 0xff00 exits with 255. 0x0086 has the 0x80 bit outside the
    // seven bits, so it is signal 6. 0x137f is Stopped, with statusHigh 0x13 and exitCode 0.
    // 0x007e counts as signal 126.
    const struct {
        int waitStatus;
        Kind kind;
        int exitCode;
        int statusHigh;
        int signal;
    } cases[] = {
        {0x0000, Kind::Exited, 0, 0, 0},      {0x0100, Kind::Exited, 1, 1, 0},
        {0xff00, Kind::Exited, 255, 255, 0},  {0x0009, Kind::Signalled, 0, 0, 9},
        {0x0086, Kind::Signalled, 0, 0, 6},   {0x137f, Kind::Stopped, 0, 0x13, 0},
        {0x007e, Kind::Signalled, 0, 0, 126},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitStatus);
        // The second argument is copied into error unchanged, whatever the status.
        const ShellStatus status = shellStatusFromWait(c.waitStatus, 4);
        EXPECT_EQ(status.kind, c.kind);
        EXPECT_EQ(status.exitCode, c.exitCode);
        EXPECT_EQ(status.statusHigh, c.statusHigh);
        EXPECT_EQ(status.signal, c.signal);
        EXPECT_EQ(status.error, 4);
    }
}

// ---------------------------------------------------------------------------
// Values are data

TEST_F(Hooks, HostileValuesReachTheCommandAsOneWordAndRunNothing)
{
    writeFile(dir / "other", "");  // something for a glob to find
    // Every command first changes into the temporary folder, so a stray 'touch pwned' or a glob
    // acts where fileExists looks.
    const std::string cd = "cd " + quoted(dir.path()) + " && ";
    // The places cover every quoting context the rewriting handles. The apostrophe in "don't" must
    // not be taken as opening a quote that would swallow the next line.
    const struct {
        const char* where;
        std::string command;
        std::string before, after;  // around the value in the output
    } places[] = {
        {"plain", cd + "printf '%s|' $CLIENT_ID$ > out", "", "|"},
        {"double quotes", cd + "printf '%s|' \"<$CLIENT_ID$>\" > out", "<", ">|"},
        {"single quotes", cd + "printf '%s|' '<$CLIENT_ID$>' > out", "<", ">|"},
        {"command substitution", cd + "printf '%s|' \"$(printf '%s' $CLIENT_ID$)\" > out", "", "|"},
        {"backquotes", cd + "printf '%s|' \"`printf '%s' $CLIENT_ID$`\" > out", "", "|"},
        {"after a comment", cd + "true # don't\nprintf '%s|' $CLIENT_ID$ > out", "", "|"},
    };
    // Runs every hostile value in every place: thirteen values times six places.
    for (const auto& place : places) {
        for (const std::string& value : kHostileValues) {
            SCOPED_TRACE(std::string(place.where) + ": " + value);
            // Removed before each run, so a command that fails to write cannot pass on the
            // previous run's output.
            unlink((dir / "out").c_str());
            const ShellStatus status =
                runHookCommand(place.command, {{"CLIENT_ID", value}, {"CLIENT_IP", "10.0.0.1"}});
            EXPECT_EQ(status.kind, ShellStatus::Kind::Exited);
            EXPECT_EQ(status.exitCode, 0);
            // The output must hold the value byte for byte between its markers. That rules out
            // word splitting, globbing "* ?" against the file "other", and further expansion. The
            // empty value still yields one empty argument.
            EXPECT_EQ(out(), place.before + value + place.after);
            EXPECT_FALSE(fileExists(dir / "pwned"));
        }
    }
}

// Only the arithmetic context lets a value be evaluated rather than printed, so it gets its own
// cases.
TEST_F(Hooks, InArithmeticOnlyNumbersStand)
{
    const std::string cd = "cd " + quoted(dir.path()) + " && ";
    const struct {
        const char* value;
        int exitCode;
        const char* output;
    } cases[] = {
        {"7", 0, "8"},
        {"-3", 0, "-2"},
        {"0x10", 0, "17"},
        {"a[$(touch pwned)]", 2, ""},
        {"1+$(touch pwned)", 2, ""},
        {"x", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        unlink((dir / "out").c_str());
        // exec 2>/dev/null hides the shell's error text. A number is evaluated, including a
        // negative one or hex: 0x10 + 1 = 17. An array subscript, an expression with a
        // substitution or a plain name gives exit code 2 and no output.
        const ShellStatus status =
            runHookCommand(cd + "exec 2>/dev/null; printf '%s' $(( $CONNECTION_ID$ + 1 )) > out", {{"CONNECTION_ID", c.value}});
        EXPECT_EQ(status.exitCode, c.exitCode);
        EXPECT_EQ(out(), c.output);
        // The two cases with touch show that even a failed evaluation never ran the substitution.
        EXPECT_FALSE(fileExists(dir / "pwned"));
    }
}

TEST_F(Hooks, AHostileClientIdRunsNothingThroughAnyRunner)
{
    const std::string cd = "cd " + quoted(dir.path()) + " && ";
    // The command records the value and then exits 1, so every runner sees a failing command while
    // out still shows what it was given.
    const std::string record = cd + "printf '%s' $CLIENT_ID$ > out; exit 1";
    for (const std::string& value : kHostileValues) {
        SCOPED_TRACE(value);
        // Nine runners: the device hook, the six fact-based runners, the event script and the
        // disconnect script thread. Each gets the same value as its client id.
        const std::function<void()> runners[] = {
            [&] { configure("onBind", record); runDeviceHook("onBind", deviceFacts(1, 2, "9", 3), {{"CLIENT_ID", value}}); },
            [&] { runClientAuthorization(record, with(&ClientAuthorizationFacts::clientId, value)); },
            [&] { runClientDeauthorization(record, with(&ClientDeauthorizationFacts::clientId, value)); },
            [&] { runOnDeviceKick(record, with(&DeviceKickFacts::clientId, value)); },
            [&] { runOnDeviceIgnore(record, with(&DeviceIgnoreFacts::clientId, value)); },
            [&] { runOnDeviceUnignore(record, with(&DeviceUnignoreFacts::clientId, value)); },
            [&] { runOnServerRename(record, with(&ServerRenameFacts::clientId, value)); },
            [&] { runEventScript("OnAddReverseClient", record, value, "10.0.0.1"); },
            [&] { clientDisconnectScriptThread({0, "timeout", record, value, "10.0.0.1"}); },
        };
        // out is removed before each runner so that every runner proves its own result.
        for (const auto& run : runners) {
            unlink((dir / "out").c_str());
            run();
            EXPECT_EQ(out(), value);
            EXPECT_FALSE(fileExists(dir / "pwned"));
        }
    }
}

TEST_F(Hooks, TheCommandSeesEveryValueOfItsEventAndNoInheritedOne)
{
    // The variable is set in this process's environment; the expected output lacks it, so no
    // TLUSBD_HOOK_ variable of the caller's reaches the hook.
    setenv("TLUSBD_HOOK_PASSWORD", "inherited", 1);
    configure("onBind", "env | grep '^TLUSBD_HOOK_' | sort > " + outPath());
    // ADDRESS, DEVPATH, VENDOR_ID and PRODUCT_ID come from the facts, with the IDs as lower-case
    // hex (0xabcd gives abcd). No PRODUCT line appears for the empty product name.
    runDeviceHook("onBind", deviceFacts(0x1234, 0xabcd, "42", 5), {{"CLIENT_ID", "c"}, {"NICKNAME", "n"}});
    // Removed at once, so later tests run without it.
    unsetenv("TLUSBD_HOOK_PASSWORD");
    EXPECT_EQ(out(), "TLUSBD_HOOK_ADDRESS=5\n"
                     "TLUSBD_HOOK_CLIENT_ID=c\n"
                     "TLUSBD_HOOK_DEVPATH=42\n"
                     "TLUSBD_HOOK_NICKNAME=n\n"
                     "TLUSBD_HOOK_PRODUCT_ID=abcd\n"
                     "TLUSBD_HOOK_VENDOR_ID=1234\n");
}

TEST_F(Hooks, EachDeviceEventGetsItsOwnPlaceholders)
{
    DeviceHookFacts facts = deviceFacts(0x1234, 0xabcd, "42", 5, "Board");
    facts.productSerial = "SER";
    facts.clientId = "c";
    facts.clientIp = "10.0.0.1";
    facts.clientHostname = "host";
    facts.connectionId = 7;
    facts.surpriseUnbound = true;
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Enumeration and unplug share this list. NICKNAME is present with an empty value, and SERIAL
    // and PRODUCT come from the facts.
    const Pairs device{{"NICKNAME", ""}, {"SERIAL", "SER"}, {"PRODUCT", "Board"}};
    const struct {
        const char* event;
        Pairs placeholders;
    } cases[] = {
        {"onBind",
         {{"CLIENT_ID", "c"}, {"CLIENT_IP", "10.0.0.1"}, {"CLIENT_HOSTNAME", "host"}, {"CONNECTION_ID", "7"},
          {"NICKNAME", ""}, {"SERIAL", "SER"}, {"PRODUCT", "Board"}}},
        {"onUnbind",
         {{"SURPRISE_UNBOUND", "1"}, {"CLIENT_ID", "c"}, {"CLIENT_IP", "10.0.0.1"}, {"CONNECTION_ID", "7"},
          {"NICKNAME", ""}}},
        {"onEnumeration", device},
        {"onDeviceUnplug", device},
        {"onPassToKernel", {}},
        {"onClearHalt", {}},
        {"onResetEp", {}},
        {"onReset", {}},
        {"onChangeNickname", {}},
    };
    // The list is compared in order, so each event's placeholders must also keep their order. The
    // last five events get no placeholders of their own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        Pairs placeholders;
        for (const HookPlaceholder& placeholder : deviceEventPlaceholders(c.event, facts))
            placeholders.emplace_back(placeholder.name, placeholder.value);
        EXPECT_EQ(placeholders, c.placeholders);
    }
    // With surpriseUnbound false, onUnbind's first placeholder becomes "0" instead of "1".
    facts.surpriseUnbound = false;
    EXPECT_EQ(deviceEventPlaceholders("onUnbind", facts).front().value, "0");

    configure("onBind", "env | grep '^TLUSBD_HOOK_' | sort > " + outPath());
    // runHook derives the placeholders itself. The sorted env output shows the facts joined with
    // onBind's list, the hostname included and NICKNAME exported empty.
    EXPECT_EQ(runHook("onBind", facts), HookResult::Ran);
    EXPECT_EQ(out(), "TLUSBD_HOOK_ADDRESS=5\n"
                     "TLUSBD_HOOK_CLIENT_HOSTNAME=host\n"
                     "TLUSBD_HOOK_CLIENT_ID=c\n"
                     "TLUSBD_HOOK_CLIENT_IP=10.0.0.1\n"
                     "TLUSBD_HOOK_CONNECTION_ID=7\n"
                     "TLUSBD_HOOK_DEVPATH=42\n"
                     "TLUSBD_HOOK_NICKNAME=\n"
                     "TLUSBD_HOOK_PRODUCT=Board\n"
                     "TLUSBD_HOOK_PRODUCT_ID=abcd\n"
                     "TLUSBD_HOOK_SERIAL=SER\n"
                     "TLUSBD_HOOK_VENDOR_ID=1234\n");
}

TEST_F(Hooks, TheCommandGetsNoDescriptorOfTheServerAndDefaultSignals)
{
    // O_CREAT without O_CLOEXEC, so a plain fork and exec would pass this descriptor on.
    const int descriptor = open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable
    // At least 3, so the number cannot be stdin, stdout or stderr, which the shell does hold.
    ASSERT_GE(descriptor, 3);
    const std::string fd = std::to_string(descriptor);
    // $$ is the shell's own pid, so the test asks whether the shell itself has that descriptor
    // open; "closed" means it was not passed on.
    ShellStatus status = runHookCommand("[ -e /proc/$$/fd/" + fd + " ] && echo open > " + outPath() +
                                            " || echo closed > " + outPath(),
                                        {});
    close(descriptor);
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(out(), "closed\n");

    // A signal this process ignores or blocks still ends the command.
    const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t term, previousMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Only this thread's mask is changed. Each kill must end the shell before its exit 0, so the
    // child starts with SIGTERM unblocked and SIGPIPE at its default.
    pthread_sigmask(SIG_BLOCK, &term, &previousMask);
    const ShellStatus pipe = runHookCommand("kill -PIPE $$; exit 0", {});
    const ShellStatus terminate = runHookCommand("kill -TERM $$; exit 0", {});
    // The mask and the SIGPIPE handler go back first, so later tests keep the process's earlier
    // settings.
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    std::signal(SIGPIPE, previousPipe);
    EXPECT_EQ(pipe.kind, ShellStatus::Kind::Signalled);
    EXPECT_EQ(pipe.signal, SIGPIPE);
    EXPECT_EQ(terminate.kind, ShellStatus::Kind::Signalled);
    EXPECT_EQ(terminate.signal, SIGTERM);
}

TEST_F(Hooks, CommandsOfDifferentThreadsRunAtTheSameTime)
{
    // The reader blocks until the writer has run: both must be running.
    const std::string fifo = dir / "fifo";
    // Opening a fifo blocks until the other end is opened too, which is what makes the two
    // commands depend on each other.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ShellStatus reader, writer;
    std::thread readerThread([&] { reader = runHookCommand("cat " + quoted(fifo) + " > " + outPath(), {}); });
    std::thread writerThread([&] { writer = runHookCommand("echo both > " + quoted(fifo), {}); });
    // If runHookCommand ran one command at a time, the first to start would wait forever on the
    // fifo and the test would hang rather than fail.
    readerThread.join();
    writerThread.join();
    EXPECT_EQ(reader.exitCode, 0);
    EXPECT_EQ(writer.exitCode, 0);
    EXPECT_EQ(out(), "both\n");
}

// ---------------------------------------------------------------------------
// runHook: finding the command

TEST_F(Hooks, DeviceEventsFindTheMostSpecificKeyThenTheBuiltInsThenTheVendorThenTheEvent)
{
    const std::string wheel = "G29 Driving Force Racing WHEEL";
    // Traces for 046d:c29b: onReset.046d.c29b beats every other key. Without it the wheel's empty
    // built-in beats onReset.046d. An empty product name skips the built-ins, so onReset.046d
    // runs. Keys match in any case but are logged in lower case. 9886:0001 has a built-in without
    // any product name.
    const struct {
        const char* name;
        std::map<std::string, std::string> keys;  // key -> what its command writes
        const char* event;
        std::uint32_t vendor, product;
        std::optional<std::string> productName;
        HookResult result;
        const char* ran;     // "" for the empty built-in, nullptr for nothing
        const char* logKey;  // the key in the "Executed" line
    } cases[] = {
        {"device key", {{"onReset.046d.c29b", "device"}, {"onReset.046d", "vendor"}, {"onReset", "event"}},
         "onReset", 0x046d, 0xc29b, wheel, HookResult::Ran, "device", "onReset.046d.c29b"},
        {"keys ignore case", {{"ONRESET.046D.C29B", "device"}}, "onReset", 0x046d, 0xc29b, wheel, HookResult::Ran,
         "device", "onReset.046d.c29b"},
        {"wheel built-in before vendor key", {{"onReset.046d", "vendor"}, {"onReset", "event"}}, "onReset", 0x046d,
         0xc29b, wheel, HookResult::Ran, "", "onReset.046d.c29b"},
        {"driving built-in", {{"onReset", "event"}}, "onReset", 0x046d, 0xc24f, "Driving Force GT",
         HookResult::Ran, "", "onReset.046d.c24f"},
        {"built-in with nothing configured", {}, "onReset", 0x046d, 0xc29b, "Wheel", HookResult::Ran, "",
         "onReset.046d.c29b"},
        {"empty product name skips built-ins", {{"onReset.046d", "vendor"}, {"onReset", "event"}}, "onReset",
         0x046d, 0xc29b, "", HookResult::Ran, "vendor", "onReset.046d"},
        {"empty product name, event key", {{"onReset", "event"}}, "onReset", 0x046d, 0xc29b, "", HookResult::Ran,
         "event", "onReset"},
        {"no product name given", {{"onReset", "event"}}, "onReset", 0x046d, 0xc29b, std::nullopt,
         HookResult::Ran, "event", "onReset"},
        {"not a wheel", {{"onReset.046d", "vendor"}}, "onReset", 0x046d, 0xc077, "USB Optical Mouse",
         HookResult::Ran, "vendor", "onReset.046d"},
        {"wheel, other event", {{"onClearHalt", "event"}}, "onClearHalt", 0x046d, 0xc29b, wheel, HookResult::Ran,
         "event", "onClearHalt"},
        {"0x044f wheel", {{"onReset", "event"}}, "onReset", 0x044f, 0xb66e, "T300RS Racing wheel",
         HookResult::Ran, "", "onReset.044f.b66e"},
        {"0x044f driving is no wheel", {{"onReset", "event"}}, "onReset", 0x044f, 0xb66e, "Driving",
         HookResult::Ran, "event", "onReset"},
        {"0x9886:0x0001 built-in", {{"onReset", "event"}}, "onReset", 0x9886, 0x0001, std::nullopt,
         HookResult::Ran, "", "onReset.9886.0001"},
        {"0x9886 other product", {{"onReset", "event"}}, "onReset", 0x9886, 0x0002, std::nullopt, HookResult::Ran,
         "event", "onReset"},
        {"nothing configured", {{"onResetEp", "other event"}}, "onReset", 0x1234, 0x5678, std::nullopt,
         HookResult::NotConfigured, nullptr, nullptr},
    };
    // Each case configures its own keys and expects exactly one result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, word] : c.keys)
            configure(key, "printf " + word + " > " + outPath());
        unlink((dir / "out").c_str());
        clearLog();
        // 42 is a sentinel that shows whether runHook wrote the exit code.
        int exitCode = 42;
        // A product name of nullopt turns into "", so "no product name given" feeds runHook the
        // same facts as the empty-name cases.
        EXPECT_EQ(runHook(c.event, deviceFacts(c.vendor, c.product, "77", 1, c.productName.value_or("")), &exitCode),
                  c.result);
        if (c.ran) {
            EXPECT_EQ(out(), c.ran);
            EXPECT_EQ(exitCode, 0);
            // A built-in is logged as an empty command, keyed by vendor and product.
            const std::string command = *c.ran ? "printf " + std::string(c.ran) + " > " + outPath() : "";
            EXPECT_TRUE(logged("LOG_INFO", "Executed \"" + command + "\" for " + c.logKey)) << log();
        } else {
            EXPECT_FALSE(fileExists(dir / "out"));
            EXPECT_EQ(exitCode, 42);
            EXPECT_EQ(log(), "");
        }
        // Called by hand so that one case's keys do not leak into the next. The later call by the
        // fixture finds configured_ already empty.
        TearDown();
    }
}

TEST_F(Hooks, TheOnUnbindBuiltInPowerCyclesTheHubPort)
{
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, bool>> switched;
    int powerOnResult = 0;
    // The power function records each switch and returns powerOnResult only for power on. The
    // pause is 0 ms with no pause function given.
    const auto install = [&] {
        setHookPortPower({[&](std::uint32_t address, bool on) {
                              std::lock_guard lock(mutex);
                              switched.emplace_back(address, on);
                              return on ? powerOnResult : 0;
                          },
                          std::chrono::milliseconds(0), nullptr});
    };
    // 0x088e cycles the port without any key, and its built-in comes before onUnbind.088e, so a
    // power-on result of 1 becomes the exit code and "exit 3" never runs. A device key runs
    // instead of the built-in. power_cycle_port matches in any case. Without a power function the
    // exit code is -19 and nothing switches.
    const struct {
        const char* name;
        std::map<std::string, std::string> keys;
        std::uint32_t vendor;
        bool installed;
        int powerOn;
        bool cycled;
        int exitCode;
    } cases[] = {
        {"0x088e without a key", {}, 0x088e, true, 0, true, 0},
        {"built-in before the vendor key", {{"onUnbind.088e", "exit 3"}}, 0x088e, true, 1, true, 1},
        {"device key before the built-in", {{"onUnbind.088e.0001", "exit 3"}}, 0x088e, true, 0, false, 3},
        {"configured, any case", {{"onUnbind", "Power_Cycle_PORT"}}, 0x1234, true, 0, true, 0},
        {"no hub", {{"onUnbind", "power_cycle_port"}}, 0x1234, false, 0, false, -19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        switched.clear();
        powerOnResult = c.powerOn;
        // TearDown clears the power function, so the "no hub" case really has none.
        if (c.installed)
            install();
        for (const auto& [key, command] : c.keys)
            configure(key, command);
        int exitCode = 42;
        EXPECT_EQ(runHook("onUnbind", deviceFacts(c.vendor, 0x0001, "77", 9), &exitCode), HookResult::Ran);
        EXPECT_EQ(exitCode, c.exitCode);
        // Off, then on, for address 9 taken from the device facts.
        if (c.cycled)
            EXPECT_EQ(switched, (std::vector<std::pair<std::uint32_t, bool>>{{9, false}, {9, true}}));
        else
            EXPECT_TRUE(switched.empty());
        TearDown();
    }
}

TEST_F(Hooks, APowerCyclePausesBetweenOffAndOnThroughThePauseGiven)
{
    std::vector<std::string> steps;
    // The comma operator records the step and then returns 0 as the switch result. The pause
    // function receives the 3000 ms instead of sleeping.
    setHookPortPower({[&](std::uint32_t, bool on) { return steps.push_back(on ? "on" : "off"), 0; },
                      std::chrono::milliseconds(3000),
                      [&](std::chrono::milliseconds time) { steps.push_back("pause " + std::to_string(time.count())); }});
    configure("onUnbind", "power_cycle_port");
    EXPECT_EQ(runHook("onUnbind", deviceFacts(0x1234, 1, "7", 1)), HookResult::Ran);
    EXPECT_EQ(steps, (std::vector<std::string>{"off", "pause 3000", "on"}));
}

TEST_F(Hooks, AValueCannotTurnACommandIntoTheBuiltInOrMarkItToContinue)
{
    bool switched = false;
    setHookPortPower({[&](std::uint32_t, bool) { return switched = true, 0; }, std::chrono::milliseconds(0), nullptr});
    // The token is rewritten into a quoted reference, so the value cannot be matched as the
    // built-in's name.
    configure("onUnbind", "$NICKNAME$ 2>/dev/null");
    int exitCode = 0;
    EXPECT_EQ(runDeviceHook("onUnbind", deviceFacts(1, 1, "7", 1), {{"NICKNAME", "power_cycle_port"}}, &exitCode),
              HookResult::Ran);
    EXPECT_FALSE(switched);
    // The shell tried to run a command named power_cycle_port and found none. The port was never
    // switched.
    EXPECT_EQ(exitCode, 127);  // the shell found no such command

    configure("onReset", "printf '%s' $NICKNAME$ > " + outPath());
    // A value of "#continue" arrives as data: the result stays Ran, not RanAndContinue.
    EXPECT_EQ(runDeviceHook("onReset", deviceFacts(1, 1, "7", 1, "Product"), {{"NICKNAME", "#continue"}}), HookResult::Ran);
    EXPECT_EQ(out(), "#continue");
}

// ---------------------------------------------------------------------------
// runHook: running the command

TEST_F(Hooks, DeviceHookOutcomes)
{
    // Traces: the empty command runs and exits 0. A killed shell gives exitCode -1 and one LOG_ERR
    // line, but only when an exit code is asked for. A trailing #continue gives RanAndContinue,
    // leaves exitCode at 42 even after exit 5, and adds ", continuing" to the log line.
    const struct {
        const char* command;
        bool askExitCode;
        HookResult result;
        int exitCode;
        const char* line;  // logged after the "Executed" line, nullptr for none
    } cases[] = {
        {"exit 0", true, HookResult::Ran, 0, nullptr},
        {"exit 1", true, HookResult::Ran, 1, nullptr},
        {"exit 2", true, HookResult::Ran, 2, nullptr},
        {"exit 255", true, HookResult::Ran, 255, nullptr},
        {"", true, HookResult::Ran, 0, nullptr},
        {"kill -KILL $$", true, HookResult::Ran, -1, "Error 0 (Success) unhandled signal 0:9 running hook"},
        {"kill -KILL $$", false, HookResult::Ran, 42, nullptr},
        {"exit 5 #continue", true, HookResult::RanAndContinue, 42, nullptr},
        {"kill -KILL $$ #continue", true, HookResult::RanAndContinue, 42, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.askExitCode ? "" : " (no exit code asked)"));
        configure("onReset", c.command);
        clearLog();
        int exitCode = 42;
        // Passing nullptr asks for no exit code, so the sentinel must survive.
        EXPECT_EQ(runHook("onReset", deviceFacts(1, 2, "7", 1, "Product"), c.askExitCode ? &exitCode : nullptr), c.result);
        EXPECT_EQ(exitCode, c.exitCode);
        const std::string executed = "Executed \"" + std::string(c.command) + "\" for onReset";
        if (c.result == HookResult::RanAndContinue)
            EXPECT_TRUE(logged("LOG_INFO", executed + ", continuing")) << log();
        else
            EXPECT_TRUE(logged("LOG_INFO", executed)) << log();
        // The unhandled-signal line is the only LOG_ERR any case may produce.
        if (c.line)
            EXPECT_TRUE(logged("LOG_ERR", c.line)) << log();
        else
            EXPECT_EQ(log().find("LOG_ERR"), std::string::npos) << log();
    }
}

TEST_F(Hooks, ADeviceHookThatCannotStartIsLogged)
{
    configure("onEnumeration.1234", "echo $PRODUCT$ $DEVPATH$");
    int exitCode = 42;
    // kTooLong exported as PRODUCT makes exec fail, so the result is NotStarted and the exit code
    // is untouched. The logged command shows $DEVPATH$ filled in and $PRODUCT$ left as its token.
    EXPECT_EQ(runDeviceHook("onEnumeration", deviceFacts(0x1234, 0x0001, "4295000123", 7), {{"PRODUCT", kTooLong}},
                            &exitCode),
              HookResult::NotStarted);
    EXPECT_EQ(exitCode, 42);
    EXPECT_TRUE(logged("LOG_ERR", "Error 7 executing hook \"echo $PRODUCT$ 4295000123\" for onEnumeration.1234"))
        << log();
}

TEST_F(Hooks, DeviceHookPlaceholdersAndTheirLogLine)
{
    configure("onUnbind", "printf '%s\\n' $DEVPATH$ $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ $SURPRISE_UNBOUND$ "
                          "'$CLIENT_ID$' \"$NICKNAME$\" > " + outPath());
    // The facts win: $ADDRESS$ prints 16 from deviceFacts, not this value.
    const HookPlaceholders extra{{"SURPRISE_UNBOUND", "1"},
                                 {"CLIENT_ID", "it's me"},
                                 {"ADDRESS", "not the address"},  // the device's own facts come first
                                 {"NICKNAME", "my \"desk\" hub"}};
    // Vendor 0x46d and product 0xc2b print as 046d and 0c2b, padded to four hex digits. The
    // apostrophe and quotes inside values reach printf unchanged.
    EXPECT_EQ(runDeviceHook("onUnbind", deviceFacts(0x46d, 0xc2b, "4295000123", 16), extra), HookResult::Ran);
    EXPECT_EQ(out(), "4295000123\n16\n046d\n0c2b\n1\nit's me\nmy \"desk\" hub\n");
    // In the log line only DEVPATH is filled in; the other tokens stay as text.
    EXPECT_TRUE(logged("LOG_INFO", "Executed \"printf '%s\\n' 4295000123 $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ "
                                   "$SURPRISE_UNBOUND$ '$CLIENT_ID$' \"$NICKNAME$\" > " + outPath() +
                                       "\" for onUnbind"))
        << log();
}

TEST_F(Hooks, TheChangeNicknameExitCodeStartsWhereTheCallerSetIt)
{
    // onChangeNickname: no command, or one that cannot start, leaves the
    // caller's 0 so the change goes on.
    int exitCode = 0;
    EXPECT_EQ(runHook("onChangeNickname", deviceFacts(1, 2, "", 3), &exitCode), HookResult::NotConfigured);
    EXPECT_EQ(exitCode, 0);
    configure("onChangeNickname", "exit 2 # $NEW_NICKNAME$");
    // The token sits in a shell comment, yet its value is still exported, and that is why the
    // too-long value stops the start.
    EXPECT_EQ(runDeviceHook("onChangeNickname", deviceFacts(1, 2, "", 3), {{"NEW_NICKNAME", kTooLong}}, &exitCode),
              HookResult::NotStarted);
    EXPECT_EQ(exitCode, 0);
    // Only a run writes the exit code, so exit 2 replaces the caller's 0 here.
    EXPECT_EQ(runDeviceHook("onChangeNickname", deviceFacts(1, 2, "", 3), {{"NEW_NICKNAME", "desk"}}, &exitCode),
              HookResult::Ran);
    EXPECT_EQ(exitCode, 2);
}

} // namespace
