/*
 * Tests PropertyStore's loading, lookup, change, environment expansion, number parsing and saving,
 * plus the ConfigFlushThread that saves the process-wide store. The Store fixture opens a log file
 * first, so messages the store logs can be found with log(). It writes text to a file and loads it
 * into a fresh store before most checks. Changes go through setProperty, modifyProperty and
 * removeProperty, and the results are read back with getProperty or by saving and reading the
 * file.
 */
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace {

class Store : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openLogFile(logPath)); }

    // Loads text as a configuration file into the fresh store.
    void load(const std::string& text)
    {
        writeFile(configPath, text);
        int error = 0;
        // Anything but Loaded stops the test here, since every later check assumes the text was
        // read.
        ASSERT_EQ(store.loadConfigFile(configPath, &error), PropertyStore::LoadResult::Loaded);
    }

    std::string get(const char* key, bool expand = false)
    {
        // Maps a missing property to "<absent>", so it differs from a present but empty value.
        return store.getProperty(key, std::nullopt, expand).value_or("<absent>");
    }

    std::string log() { return readFile(logPath); }

    TempDir dir;
    std::string configPath = dir / "config.ini";
    std::string logPath = dir / "log.txt";
    PropertyStore store;
};

TEST_F(Store, LinesAreSplitAtTheFirstEqualsAndKeptVerbatim)
{
    // The key is everything before the first "=" and the value everything after, with blanks and a
    // "\r" kept. "no equals sign" yields no entry, and "=empty key" gives the empty key.
    load("A=b=c\n"
         "Crlf=value\r\n"
         " Spaced = v \n"
         "no equals sign\n"
         "=empty key\n"
         "Empty=\n"
         "Last=no line feed");
    EXPECT_EQ(get("A"), "b=c");
    EXPECT_EQ(get("Crlf"), "value\r");
    EXPECT_EQ(get(" Spaced "), " v ");
    EXPECT_EQ(get("Spaced"), "<absent>");
    EXPECT_EQ(get(""), "empty key");
    EXPECT_EQ(get("Empty"), "");
    EXPECT_EQ(get("Last"), "no line feed");
    // Loading alone does not mark the store as changed.
    EXPECT_FALSE(store.configDirty());
}

TEST_F(Store, KeysAreCaseInsensitiveAndTheFirstDuplicateWins)
{
    load("TCPPort=1\ntcpport=2\n");
    // Keys match regardless of case; with duplicates, getProperty returns the first, so "1".
    EXPECT_EQ(get("TCPPORT"), "1");
    EXPECT_EQ(store.getProperty("Missing", "fallback", false), "fallback");
    EXPECT_EQ(store.getProperty("Missing", std::nullopt, false), std::nullopt);
}

TEST_F(Store, SetPropertyLeavesOneEntryAtTheEndInTheCallersCase)
{
    load("TCPPort=1\nOther=x\ntcpport=2\n");
    // Every case variant of the key is removed, and one entry in the caller's spelling is appended
    // at the end.
    ASSERT_TRUE(store.setProperty("TcpPort", "3"));
    store.saveConfigFile(configPath);
    EXPECT_EQ(readFile(configPath), "Other=x\nTcpPort=3\n");
    ASSERT_TRUE(store.setProperty("Null", std::nullopt));
    // A value of nullopt is stored as an empty value.
    EXPECT_EQ(get("Null"), "");
}

TEST_F(Store, ModifyPropertyStartsFromTheLastDuplicate)
{
    load("Flag=0\nX=y\nflag=1\n");
    // The last duplicate "flag=1" is toggled to "0"; all duplicates go and "Flag=0" is appended at
    // the end.
    store.modifyProperty("Flag", toggleBooleanValue);
    store.saveConfigFile(configPath);
    EXPECT_EQ(readFile(configPath), "X=y\nFlag=0\n");
}

TEST_F(Store, AValueWithALineFeedIsRefused)
{
    // It would come back as a second, forged entry at the next load.
    load("Name=old\n");
    // setProperty returns false, and modifyProperty drops a result holding "\n", so the old value
    // stays and nothing new is stored.
    EXPECT_FALSE(store.setProperty("Name", "new\nRemoteAdmin=1"));
    store.modifyProperty("Name", [](std::string& v) { v = "x\nRemoteAdmin=1"; });
    EXPECT_EQ(get("Name"), "old");
    EXPECT_EQ(get("RemoteAdmin"), "<absent>");
    EXPECT_NE(log().find("refused a value with a line feed for property \"Name\""), std::string::npos);
}

TEST_F(Store, RemovePropertyTakesEveryEntry)
{
    load("Ev=1\nev=2\nKeep=3\n");
    // Every case variant goes, and the removal marks the store as changed.
    store.removeProperty("EV");
    EXPECT_TRUE(store.configDirty());
    store.saveConfigFile(configPath);
    EXPECT_EQ(readFile(configPath), "Keep=3\n");
}

TEST_F(Store, EnvironmentReferencesExpandOnlyWhenAsked)
{
    setenv("TLUSBD_TEST_OUTER", "[${TLUSBD_TEST_INNER}]", 1);
    setenv("TLUSBD_TEST_INNER", "in", 1);
    unsetenv("TLUSBD_TEST_UNSET");
    load("Home=${HOME}/x\n"
         "Nested=${TLUSBD_TEST_OUTER}\n"
         "Twice=${TLUSBD_TEST_INNER}${TLUSBD_TEST_INNER}\n"
         "Unset=a${TLUSBD_TEST_UNSET}b\n"
         "NoBraces=$HOME\n");
    // Only ${NAME} is expanded, and only with expand true. Expanded text is expanded again, so
    // Nested gives "[in]". An unset variable becomes empty and logs a warning. The default given
    // to getProperty is expanded too.
    EXPECT_EQ(get("Home", true), std::string(std::getenv("HOME")) + "/x");
    EXPECT_EQ(get("Home", false), "${HOME}/x");
    EXPECT_EQ(get("Nested", true), "[in]");
    EXPECT_EQ(get("Twice", true), "inin");
    EXPECT_EQ(get("Unset", true), "ab");
    EXPECT_NE(log().find("LOG_WARNING Did not find environment variable 'TLUSBD_TEST_UNSET' for property 'Unset'"),
              std::string::npos);
    EXPECT_EQ(get("NoBraces", true), "$HOME");
    EXPECT_EQ(store.getProperty("Absent", "${TLUSBD_TEST_INNER}", true), "in");
}

TEST_F(Store, AnUnclosedReferenceStopsTheExpansion)
{
    load("V=${HOME/x\nW=${HOME${TLUSBD_TEST_UNSET_TOO\n");
    // An unclosed "${" ends the expansion, and the text from it onward stays as it was.
    EXPECT_EQ(get("V", true), "${HOME/x");
    EXPECT_EQ(get("W", true), "${HOME${TLUSBD_TEST_UNSET_TOO");
}

TEST_F(Store, SelfReferringVariablesEnd)
{
    setenv("TLUSBD_TEST_SELF", "${TLUSBD_TEST_SELF}", 1);
    setenv("TLUSBD_TEST_DOUBLING", "${TLUSBD_TEST_DOUBLING}${TLUSBD_TEST_DOUBLING}", 1);
    setenv("TLUSBD_TEST_PING", "${TLUSBD_TEST_PONG}", 1);
    setenv("TLUSBD_TEST_PONG", "${TLUSBD_TEST_PING}", 1);
    load("Self=${TLUSBD_TEST_SELF}\nDoubling=${TLUSBD_TEST_DOUBLING}\nPing=${TLUSBD_TEST_PING}\n");
    // A variable that expands to itself is left as the reference and logged. The doubling one must
    // stay within 4u << 20 = 4194304 characters. The ping-pong pair only has to end.
    EXPECT_EQ(get("Self", true), "${TLUSBD_TEST_SELF}");
    EXPECT_LE(get("Doubling", true).size(), 4u << 20);
    get("Ping", true);
    EXPECT_NE(log().find("Stopped expanding property 'Self'"), std::string::npos);
}

struct NumberCase {
    const char* value;
    std::int32_t expected;
    bool logsError;
};

TEST_F(Store, NumbersFollowTheCLibraryConversion)
{
    // Leading blanks, a sign and trailing text are accepted as the C conversion does. Only "abc"
    // and "" log an error, and they return 0, not the default 5. 4294967297 is 2^32 + 1, whose low
    // 32 bits give 1.
    const NumberCase cases[] = {
        {"7575", 7575, false},  {"  42", 42, false},     {"-9", -9, false},       {"+3", 3, false},
        {"12abc", 12, false},   {"abc", 0, true},        {"", 0, true},           {"4294967297", 1, false},
    };
    for (const NumberCase& c : cases) {
        ASSERT_TRUE(store.setProperty("N", c.value));
        EXPECT_EQ(store.getNumberProperty("N", 5), c.expected) << c.value;
        const bool logged = log().find("Error, property \"N\" is not a number \"" + std::string(c.value) + "\"") !=
                            std::string::npos;
        EXPECT_EQ(logged, c.logsError) << c.value;
    }
    // The default is returned only when the property is absent.
    EXPECT_EQ(store.getNumberProperty("Absent", 9), 9);
    EXPECT_EQ(store.getNumberProperty("Absent", -1), -1);
}

TEST(ToggleBooleanValue, OnlyOneBecomesZero)
{
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"1", "0"}, {"0", "1"}, {"", "1"}, {"yes", "1"}, {"1\r", "1"}}) {
        std::string value = before;
        // Only the exact text "1" becomes "0"; anything else, "1\r" included, becomes "1".
        toggleBooleanValue(value);
        EXPECT_EQ(value, after) << before;
    }
}

TEST_F(Store, SavingWritesOnlyAChangedStore)
{
    load("A=1\nline without equals\n");
    struct stat before {};
    ASSERT_EQ(stat(configPath.c_str(), &before), 0);
    // The pause lets a rewrite show up as a different modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store.saveConfigFile(configPath);
    struct stat after {};
    ASSERT_EQ(stat(configPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);

    store.setProperty("B", "2");
    store.saveConfigFile(configPath);
    // After a change the file is rebuilt from entries, so the line without "=" is dropped.
    EXPECT_EQ(readFile(configPath), "A=1\nB=2\n");
}

TEST_F(Store, SavingReplacesTheFileWholeAndKeepsItsPermissions)
{
    load("A=1\n");
    ASSERT_EQ(chmod(configPath.c_str(), 0600), 0);
    store.setProperty("A", "2");
    store.saveConfigFile(configPath);
    struct stat info {};
    ASSERT_EQ(stat(configPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(configPath), "A=2\n");
    // Nothing is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // Only the two files remain, so the save leaves no helper file beside the configuration.
    EXPECT_EQ(entries, 2);  // config.ini and log.txt
}

// The file holds the relay PIN and the hook commands: one the server makes
// is its owner's alone, while one that exists keeps the mode it was given.
struct SavedModeCase {
    const char* name;
    std::optional<mode_t> existing;  // nothing: the save creates the file
    mode_t expected;
};

TEST_F(Store, ACreatedFileIsTheOwnersAloneAndAnExistingOneKeepsItsMode)
{
    const SavedModeCase cases[] = {
        {"created", std::nullopt, 0600},
        {"existing, readable by all", 0644, 0644},
        {"existing, readable by the group", 0640, 0640},
        {"existing, the owner's", 0600, 0600},
    };
    // With umask 022 a plain create would give 0644, so an expected 0600 comes from the store. The
    // previous mask is restored after the loop.
    const mode_t previousMask = umask(022);  // the usual mask, whatever the test runner has
    for (const SavedModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array names its file, e.g. "mode-2.ini".
        const std::string path = dir / (std::string("mode-") + std::to_string(&c - cases) + ".ini");
        if (c.existing) {
            writeFile(path, "A=1\n");
            ASSERT_EQ(chmod(path.c_str(), *c.existing), 0);
        }
        PropertyStore saved;
        saved.setProperty("RendaloPin", "secret");
        saved.saveConfigFile(path);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.expected);
        EXPECT_EQ(readFile(path), "RendaloPin=secret\n");
    }
    umask(previousMask);
}

TEST_F(Store, ASymlinkedConfigurationStaysASymlink)
{
    const std::string real = dir / "real.ini";
    writeFile(real, "A=1\n");
    ASSERT_EQ(symlink(real.c_str(), configPath.c_str()), 0);
    int error = 0;
    ASSERT_EQ(store.loadConfigFile(configPath, &error), PropertyStore::LoadResult::Loaded);
    store.setProperty("A", "2");
    store.saveConfigFile(configPath);
    struct stat info {};
    // lstat checks the link itself; the save wrote through it into real.ini.
    ASSERT_EQ(lstat(configPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(readFile(real), "A=2\n");
}

TEST_F(Store, AFailedSaveIsLoggedAndRetriedOnlyAfterTheNextChange)
{
    const std::string unwritable = dir / "missing-dir/config.ini";
    store.setProperty("A", "1");
    store.saveConfigFile(unwritable);
    EXPECT_NE(log().find("LOG_ERR     Error 2 updating " + unwritable + ", No such file or directory"),
              std::string::npos);
    // The failure clears the dirty flag, so the save is not tried again until the next change.
    EXPECT_FALSE(store.configDirty());
}

TEST_F(Store, LoadReportsAMissingAndAnUnreadableFileApart)
{
    int error = 0;
    EXPECT_EQ(store.loadConfigFile(dir / "absent.ini", &error), PropertyStore::LoadResult::Missing);
    // A folder exists but cannot be read as a file: Unreadable with EISDIR, while an absent file
    // is Missing.
    EXPECT_EQ(store.loadConfigFile(dir.path(), &error), PropertyStore::LoadResult::Unreadable);
    EXPECT_EQ(error, EISDIR);
}

TEST_F(Store, LoadReadsAFileUpToTheLimitAndRefusesALargerOne)
{
    // Each line is 4 + 1019 + 1 = 1024 bytes, and the loop adds lines until the text is no shorter
    // than kMaxConfigFileSize.
    const std::string line = "Key=" + std::string(1019, 'v') + "\n";  // 1 KiB
    std::string text;
    for (off_t size = 0; size < PropertyStore::kMaxConfigFileSize; size += static_cast<off_t>(line.size()))
        text += line;
    writeFile(dir / "limit.ini", text);
    int error = 0;
    EXPECT_EQ(store.loadConfigFile(dir / "limit.ini", &error), PropertyStore::LoadResult::Loaded);
    writeFile(dir / "over.ini", text + "\n");
    // One byte more is refused with EFBIG; /dev/null, which is not a regular file, is refused with
    // EINVAL.
    EXPECT_EQ(store.loadConfigFile(dir / "over.ini", &error), PropertyStore::LoadResult::Unreadable);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(store.loadConfigFile("/dev/null", &error), PropertyStore::LoadResult::Unreadable);
    EXPECT_EQ(error, EINVAL);
}

TEST(ConfigFlush, AChangeReachesTheFileWithinSecondsAndStoppingSavesOnceMore)
{
    TempDir dir;
    const std::string path = dir / "config.ini";
    // The path must be set before the thread starts, since the thread saves the process-wide store
    // to it.
    setConfigFilePath(path);
    ConfigFlushThread flush;
    propertyStore().setProperty("FlushTest", "1");
    EXPECT_TRUE(waitUntil([&] { return readFile(path).find("FlushTest=1\n") != std::string::npos; },
                          std::chrono::seconds(8)));
    propertyStore().setProperty("FlushTest", "2");
    // stop saves once more, so the last change is in the file without waiting for the next
    // periodic save.
    flush.stop();
    EXPECT_NE(readFile(path).find("FlushTest=2\n"), std::string::npos);
}

} // namespace
