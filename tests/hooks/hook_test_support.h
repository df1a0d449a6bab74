// What the hook-runner tests share: hostile values, device facts and a
// fixture with its own log file and configured keys that it removes again.
#pragma once

#include "hooks/hooks.h"

#include "foundation/log.h"
#include "foundation/property_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hooktest {

// A value that no exec accepts in an environment (longer than the kernel's
// limit for one string): the command cannot be started, a real E2BIG.
inline const std::string kTooLong(200000, 'v');

// Values a client could send to make a shell run something.
inline const std::vector<std::string> kHostileValues = {
    "$(touch pwned)",
    ";touch pwned",
    "`touch pwned`",
    "'; touch pwned; '",
    "\"; touch pwned; \"",
    "a b\ttouch pwned\n touch pwned &",
    "|touch pwned",
    "${IFS}touch${IFS}pwned",
    "\\\"$(touch pwned)\\\"",
    "* ?",
    "-n",
    "$CLIENT_IP$",
    "",
};

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A device as its event hooks see it.
inline DeviceHookFacts deviceFacts(std::uint32_t vendorId, std::uint32_t productId, const std::string& devicePath,
                            std::uint32_t address, const std::string& productName = "")
{
    DeviceHookFacts facts;
    facts.vendorId = vendorId;
    facts.productId = productId;
    facts.devicePath = devicePath;
    facts.address = address;
    facts.productName = productName;
    return facts;
}

// Facts with one field set.
template <typename Facts, typename Value>
Facts with(std::string Facts::*field, const Value& value)
{
    Facts facts;
    facts.*field = value;
    return facts;
}

class Hooks : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openLogFile(dir / "log.txt")); }

    void TearDown() override
    {
        for (const std::string& key : configured_)
            propertyStore().removeProperty(key);
        configured_.clear();
        setHookCommandRunner({});
        setHookPortPower({});
    }

    void configure(const std::string& key, const std::string& command)
    {
        propertyStore().setProperty(key, command);
        configured_.push_back(key);
    }

    std::string log() const { return readFile(dir / "log.txt"); }

    // A whole log line: level name padded to 11 characters, a space, the text.
    bool logged(const std::string& level, const std::string& text) const
    {
        std::string name = level;
        name.resize(11, ' ');
        return log().find(name + " " + text + "\n") != std::string::npos;
    }

    void clearLog() const { writeFile(dir / "log.txt", ""); }

    std::string out() const { return readFile(dir / "out"); }
    std::string outPath() const { return quoted(dir / "out"); }

    TempDir dir;

private:
    std::vector<std::string> configured_;
};

} // namespace hooktest
