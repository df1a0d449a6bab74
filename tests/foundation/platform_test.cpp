/*
 * Checks how readMachineSerial picks a serial from files under TLUSBD_SYSTEM_ROOT and how
 * systemPath prefixes that root, each case building its own folder tree and pointing the variable
 * at it.
 */
#include "foundation/platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

struct SerialCase {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    std::optional<std::string> expected;
};

TEST(MachineSerial, TheFirstNonEmptySourceWins)
{
    const std::string machineId = "0123456789abcdef0123456789abcdef\n";
    const SerialCase cases[] = {
        {"dmi first", {{"sys/class/dmi/id/product_serial", "C02XYZ\n"}, {"etc/machine-id", machineId}}, "C02XYZ"},
        {"blank dmi skipped", {{"sys/class/dmi/id/product_serial", " \n"}, {"proc/device-tree/serial-number", std::string("10000000abcd\0", 13)}},
         "10000000abcd"},
        {"machine id", {{"etc/machine-id", machineId}}, "0123456789abcdef0123456789abcdef"},
        {"cut to 36", {{"etc/machine-id", std::string(50, '7') + "\n"}}, std::string(36, '7')},
        {"none", {}, std::nullopt},
    };
    for (const SerialCase& c : cases) {
        TempDir root;
        for (const auto& [path, content] : c.files) {
            std::filesystem::create_directories(std::filesystem::path(root / path).parent_path());
            writeFile(root / path, content);
        }
        // Set per case because each TempDir is removed at the end of its iteration.
        setenv("TLUSBD_SYSTEM_ROOT", root.path().c_str(), 1);
        EXPECT_EQ(readMachineSerial(), c.expected) << c.name;
    }
    // Unset so later tests read the real root.
    unsetenv("TLUSBD_SYSTEM_ROOT");
}

TEST(SystemPath, ARootStandsInForSlash)
{
    unsetenv("TLUSBD_SYSTEM_ROOT");
    EXPECT_EQ(systemPath("/Library/LaunchDaemons"), "/Library/LaunchDaemons");
    setenv("TLUSBD_SYSTEM_ROOT", "/tmp/root/", 1);
    // The root's trailing slash joins the absolute path without a doubled "/".
    EXPECT_EQ(systemPath("/Library/LaunchDaemons"), "/tmp/root/Library/LaunchDaemons");
    unsetenv("TLUSBD_SYSTEM_ROOT");
}

} // namespace
