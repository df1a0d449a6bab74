// The relay identity: made once, kept, decoded from what is stored, made
// anew (with its log line) only when the stored text cannot be decoded.
#include "foundation/base58.h"
#include "foundation/log.h"
#include "foundation/property_store.h"
#include "relay/relay_identity.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class Identity : public testing::Test {
protected:
    // The log goes to a file in the test's temporary directory, so log() can later search what
    // loadRelayIdentity wrote there.
    void SetUp() override { ASSERT_TRUE(openLogFile(dir / "log.txt")); }
    void TearDown() override
    {
        closeLog();
        // Both keys are removed after each test, so every test's first loadRelayIdentity starts
        // from whatever it stored itself.
        for (const char* key : {"RendaloId", "RendaloPin"})
            propertyStore().removeProperty(key);
    }
    std::string log() { return readFile(dir / "log.txt"); }
    // A missing key reads as "-", which keeps it apart from a stored empty string.
    std::string stored(const char* key) { return propertyStore().getProperty(key, std::nullopt, false).value_or("-"); }

    TempDir dir;
};

TEST_F(Identity, MadeOnceThenKept)
{
    const RelayIdentity first = loadRelayIdentity();
    const std::string id = stored("RendaloId");
    const std::string pin = stored("RendaloPin");
    // Both stored texts must decode to the returned bytes: 16 for the id and 4 for the PIN.
    EXPECT_EQ(base58Decode(id, 16), std::vector<std::uint8_t>(first.id.begin(), first.id.end()));
    EXPECT_EQ(base58Decode(pin, 4), std::vector<std::uint8_t>(first.pin.begin(), first.pin.end()));
    EXPECT_FALSE(std::all_of(first.pin.begin(), first.pin.end(), [](auto b) { return b == 0; }));

    const RelayIdentity second = loadRelayIdentity();
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.pin, first.pin);
    EXPECT_EQ(stored("RendaloId"), id);
    // No "regenerating" line shows that the second load decoded the stored texts rather than
    // making new ones.
    EXPECT_EQ(log().find("regenerating"), std::string::npos);
}

TEST_F(Identity, StoredTextsDecodeRightAligned)
{
    // In base58 the digit "1" is zero and "2" is one. So "2" becomes value 1 in the last of 16
    // bytes, and "1111" becomes a zero PIN.
    propertyStore().setProperty("RendaloId", "2");
    propertyStore().setProperty("RendaloPin", "1111");
    RelayIdentity identity = loadRelayIdentity();
    layout::relay::ServerId one{};
    one[15] = 1;
    EXPECT_EQ(identity.id, one);
    EXPECT_EQ(identity.pin, (layout::relay::Pin{}));  // a stored zero PIN stays
    EXPECT_EQ(stored("RendaloId"), "2");
    EXPECT_EQ(stored("RendaloPin"), "1111");

    propertyStore().setProperty("RendaloId", "");
    identity = loadRelayIdentity();
    EXPECT_EQ(identity.id, (layout::relay::ServerId{}));
    EXPECT_EQ(stored("RendaloId"), "");
    EXPECT_EQ(log().find("regenerating"), std::string::npos);
}

TEST_F(Identity, UndecodableValuesAreMadeAnewAndLogged)
{
    // "0" is not a base58 digit, so this id cannot be decoded at all.
    propertyStore().setProperty("RendaloId", "0");
    propertyStore().setProperty("RendaloPin", "7YXq9H");  // 2^32: one byte too many
    const RelayIdentity identity = loadRelayIdentity();
    EXPECT_NE(stored("RendaloId"), "0");
    EXPECT_NE(stored("RendaloPin"), "7YXq9H");
    // The new id is written back, and its stored text decodes to the bytes that were returned.
    EXPECT_EQ(base58Decode(stored("RendaloId"), 16), std::vector<std::uint8_t>(identity.id.begin(), identity.id.end()));
    const std::string text = log();
    EXPECT_NE(text.find("LOG_ERR     Your RendaloId could not be decoded, regenerating..."), std::string::npos) << text;
    EXPECT_NE(text.find("LOG_ERR     Your RendaloPin could not be decoded, regenerating..."), std::string::npos) << text;
}

} // namespace
