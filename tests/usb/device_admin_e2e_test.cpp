// Which devices are shared and what clients call them, end to end: the
// filter settings, ignoring and un-ignoring devices, nicknames, and the
// bound and idle times of a device.
#include "admin_fixture.h"

namespace {

using namespace admintest;

// The entry is given as text in the vendor/product form that the ignored-devices list shows.
std::unique_ptr<Message> unignore(const std::string& text)
{
    return layout::TextRequest{text}.encode(MSG_UNIGNORE_DEVICE);
}

// With a serial, the record is keyed by it and saved with vendor and product 0000, as the saved
// value in the nickname test shows.
std::unique_ptr<Message> nickname(const std::string& name, const std::string& serial = "")
{
    return layout::SetNickname{0x1209, 0x7002, kLoopback, name, serial}.encode();
}

class DeviceAdministration : public TwoDevices {};

// Settings for one server start, and the addresses expected in its list in list order.
struct FilterCase {
    std::map<std::string, std::string> settings;
    std::vector<std::uint32_t> shared;
};

TEST_F(DeviceAdministration, TheFilterSettingsDecideWhichDevicesAreShared)
{
    // Each case runs its own server. The third case keeps the loopback board because its serial,
    // LB-0001, is not OTHER. In the last case, IgnoredBuses usb still leaves both devices listed.
    const std::vector<FilterCase> cases = {
        {{{"IgnoredDevices", "1209/7002"}}, {kInterrupt}},
        {{{"IgnoredDevices", "1209/*"}}, {}},
        {{{"IgnoredDevices", "1209/7002/OTHER,1209/7003/ANY"}}, {kLoopback}},  // without a serial, any serial matches
        {{{"AllowedDevices", "1209/7003"}}, {kInterrupt}},
        {{{"AllowedDevices", "1209"}, {"IgnoredBuses", "usb"}}, {kLoopback, kInterrupt}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.settings.begin()->second);
        start(c.settings, c.shared);
        auto lister = client();
        const auto listed = devices(*lister);
        std::vector<std::uint32_t> addresses;
        for (const auto& [address, info] : listed)
            addresses.push_back(address);
        EXPECT_EQ(addresses, c.shared) << server->log();
        // The lister is dropped before the server stops, so no connection outlives it into the
        // next case.
        lister.reset();
        stop();
    }
}

TEST_F(DeviceAdministration, IgnoringReleasesAndRecordsAndUnignoringBringsTheDeviceBack)
{
    start({});
    auto c = client();
    auto watcher = client("watcher");
    ASSERT_TRUE(c->bindAndConfigure(kLoopback));

    // The refused ignore leaves the list empty, which textReply reads as absent.
    c->send(*layout::IgnoreDevice{0x1209, 0x7002, std::string("A,B")}.encode());  // would split the entry: refused
    EXPECT_EQ(textReply(*c, MSG_GET_IGNORED_DEVICES, MSG_GET_IGNORED_DEVICES_REPLY), std::nullopt);

    // Ignoring without a serial releases the bound board. Its holder gets the unbound message, the
    // watcher an announcement in state 0, and the board leaves the list.
    c->send(*layout::IgnoreDevice{0x1209, 0x7002, std::nullopt}.encode());
    EXPECT_TRUE(announcement(*watcher, kLoopback, 0));
    EXPECT_TRUE(c->receiveType(MSG_DEVICE_UNBOUND));
    EXPECT_EQ(textReply(*c, MSG_GET_IGNORED_DEVICES, MSG_GET_IGNORED_DEVICES_REPLY), "1209/7002");
    EXPECT_EQ(devices(*c).count(kLoopback), 0u);

    // Unignoring by the recorded text announces the board again in state 1 and empties the list.
    // The saved settings hold the same empty value after a clean stop.
    c->send(*unignore("1209/7002"));
    EXPECT_TRUE(announcement(*watcher, kLoopback, 1)) << server->log();
    EXPECT_EQ(textReply(*c, MSG_GET_IGNORED_DEVICES, MSG_GET_IGNORED_DEVICES_REPLY).value_or(""), "");  // empty and absent read alike
    EXPECT_EQ(devices(*c).size(), 2u);
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(savedValue("IgnoredDevices"), "");
}

TEST_F(DeviceAdministration, IgnoreHooksDecideAndTheirRefusalNoticesTheRequester)
{
    // The ignore hook exits 2 and the unignore hook exits 0. After both runs the ignored list and
    // the shared devices are unchanged; the ignore ends in a permissions notice, the unignore in
    // no answer at all.
    start({{"IgnoredDevices", "1209/7003"},
           {"OnDeviceIgnore", "echo \"$VENDOR_ID$ $PRODUCT_ID$ $SERIAL$ $CLIENT_ID$\" >> '" + hookFile() + "'; exit 2"},
           {"OnDeviceUnignore", "echo \"$UNIGNORE$ $CLIENT_HOSTNAME$\" >> '" + hookFile() + "'; exit 0"}},
          {kLoopback});
    auto c = client("asker");
    c->send(*layout::IgnoreDevice{0x1209, 0x7002, std::string("LB-0001")}.encode());
    EXPECT_EQ(notice(*c), "INSUFFICIENT_PERMISSIONS_MSG");
    EXPECT_TRUE(answers(*c, *unignore("1209/7003")).empty());
    EXPECT_EQ(textReply(*c, MSG_GET_IGNORED_DEVICES, MSG_GET_IGNORED_DEVICES_REPLY), "1209/7003");
    EXPECT_EQ(devices(*c).count(kLoopback), 1u);
    // There is one line per hook run: the ignore hook saw the requested serial and the client id,
    // the unignore hook the entry text and the client host name.
    EXPECT_EQ(hookLog(), "1209 7002 LB-0001 asker\n1209/7003 asker-host\n");
}

TEST_F(DeviceAdministration, NicknamesFromTheSettingReachDeviceInfoAndHooks)
{
    // Records have four comma-separated fields. The loopback board matches both the serial record
    // naming Cam and the Loop record for 1209:7002.
    start({{"DeviceNicknames", "CamLB-0001,0000,0000,7,Loop,1209,7002,0,Pad,ffff,ffff,337641472"},
           {"onBind", "echo \"$NICKNAME$\" >> '" + hookFile() + "'"}});
    auto c = client();
    const auto listed = devices(*c);
    EXPECT_EQ(listed.at(kLoopback).nickname, "Cam");  // the serial record comes first
    EXPECT_EQ(listed.at(kInterrupt).nickname, "Pad");
    ASSERT_TRUE(c->bindAndConfigure(kLoopback));
    EXPECT_EQ(hookLog(), "Cam\n");
}

TEST_F(DeviceAdministration, CorruptNicknamesAreDeletedAndTheEmptiedKeySaved)
{
    start({{"DeviceNicknames", "Loop,1209,7002,0,Printer,04b8,0005"}});
    // The second record, Printer,04b8,0005, lacks its fourth field, and the whole setting is
    // dropped, not just that record.
    EXPECT_TRUE(server->waitForLog("Corrupt nicknames in server configuration (3rd comma missing), deleting..."));
    auto c = client();
    EXPECT_EQ(devices(*c).at(kLoopback).nickname, "");
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(savedValue("DeviceNicknames"), "");
}

TEST_F(DeviceAdministration, SetNicknameChangesRemovesAndRekeysAndSurvivesARestart)
{
    // The change hook logs the old name, the new one and the client, and it exits 2 only for the
    // name Denied.
    start({{"RemoteAdmin", "1"},
           {"onChangeNickname",
            "echo \"$NICKNAME$>$NEW_NICKNAME$ $CLIENT_ID$\" >> '" + hookFile() + "'; test \"$NEW_NICKNAME$\" != Denied || exit 2"}});
    auto c = client("namer");
    auto watcher = client("watcher");
    // Both the namer and the watcher must receive an announcement of the board that carries the
    // new name.
    const auto nicknameSeen = [&](const std::string& name) {
        for (ProtocolClient* each : {c.get(), watcher.get()}) {
            const auto info = announcement(*each, kLoopback);
            EXPECT_TRUE(info);
            EXPECT_EQ(info ? info->nickname : "-", name);
        }
    };
    c->send(*nickname("Board"));
    nicknameSeen("Board");
    // An empty name removes the vendor and product record set just before.
    c->send(*nickname(""));
    nicknameSeen("");
    c->send(*nickname("Cam", "LB-0001"));
    nicknameSeen("Cam");
    c->send(*nickname("Denied", "LB-0001"));
    EXPECT_EQ(notice(*c), "INSUFFICIENT_PERMISSIONS_MSG");
    // Neither refused name reaches the device, and the comma name never runs the hook: the hook
    // log holds four lines.
    c->send(*nickname("A,B"));  // would split the stored list: refused
    EXPECT_EQ(devices(*c).at(kLoopback).nickname, "Cam");
    EXPECT_EQ(hookLog(), ">Board namer\nBoard> namer\n>Cam namer\nCam>Denied namer\n");
    ASSERT_EQ(stop(), 0);
    const auto saved = savedValue("DeviceNicknames");
    // Only the serial record remains, because the empty name removed the Board record.
    EXPECT_EQ(saved, "CamLB-0001,0000,0000,7");

    start({{"DeviceNicknames", saved.value_or("")}});
    auto later = client();
    EXPECT_EQ(devices(*later).at(kLoopback).nickname, "Cam");
}

TEST_F(DeviceAdministration, BoundAndIdleTimes)
{
    start({});
    auto c = client();
    // A reply may take a loaded machine a while; the one that never comes
    // is given 2 s.
    const auto ask = [&](std::uint8_t type, std::uint8_t replyType, std::chrono::seconds wait = 10s) {
        auto request = layout::addressed(type, kLoopback, 0);
        request->setTags(5, 6, 7);
        c->send(*request);
        return c->receiveType(replyType, wait);
    };
    auto idle = ask(MSG_GET_IDLE_TIME, MSG_GET_IDLE_TIME_REPLY);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->tag1(), 5u);
    // Before any use the idle time is the no-operation marker, and a bound time is not answered at
    // all.
    EXPECT_EQ(layout::IdleTimeReply::decode(idle->payload())->seconds, layout::IdleTimeReply::kNoOperation);
    EXPECT_FALSE(ask(MSG_GET_BOUND_TIME, MSG_GET_BOUND_TIME_REPLY, 2s));  // not bound: no reply

    ASSERT_TRUE(c->bindAndConfigure(kLoopback));
    auto bound = ask(MSG_GET_BOUND_TIME, MSG_GET_BOUND_TIME_REPLY);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->deviceAddress(), kLoopback);
    // Right after binding, both times are well under a minute.
    EXPECT_LT(layout::BoundTimeReply::decode(bound->payload())->seconds, 60u);
    idle = ask(MSG_GET_IDLE_TIME, MSG_GET_IDLE_TIME_REPLY);
    ASSERT_TRUE(idle);
    EXPECT_LT(layout::IdleTimeReply::decode(idle->payload())->seconds, 60u);
}

} // namespace
