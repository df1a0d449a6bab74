// Administrative requests end to end: the remote-administration right, the
// server's name, settings that a client may clear, the reverse-client list,
// the relay and driver-autoprobe switches, and how each change reaches the
// configuration file.
#include "admin_fixture.h"

#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace admintest;

// Encodes one string under the given request type, for the admin requests that carry a text
// payload.
std::unique_ptr<Message> textRequest(std::uint8_t type, const std::string& text)
{
    return layout::TextRequest{text}.encode(type);
}

std::unique_ptr<Message> rename(const std::string& name)
{
    return layout::RenameServer{name}.encode();
}

std::string serverNameOf(const Message& info)
{
    // A payload that does not decode gives a default ServerInfo's name instead of failing.
    return layout::ServerInfo::decode(info.payload()).value_or(layout::ServerInfo{}).serverName;
}

class Administration : public TwoDevices {};

// Exit 1 from the rename hook lets a rename through, as the hook test below shows. With that hook
// set, any refusal here can only come from the missing RemoteAdmin right. Each of the nine
// requests must draw exactly one notice before the echo's reply.
TEST_F(Administration, WithoutRemoteAdminEveryRequestIsRefusedAndChangesNothing)
{
    start({{"OnServerRename", "exit 1"}});
    auto c = client();
    std::vector<std::unique_ptr<Message>> requests;
    requests.push_back(rename("Taken Over"));
    requests.push_back(layout::SetNickname{0x1209, 0x7002, kLoopback, "Mine", ""}.encode());
    requests.push_back(textRequest(MSG_SET_CUSTOM_EVENT, "OnServerRename=REMOVE"));
    requests.push_back(textRequest(MSG_ADD_REVERSE_CLIENT, "attacker.example"));
    requests.push_back(textRequest(MSG_REMOVE_REVERSE_CLIENT, "attacker.example"));
    requests.push_back(Message::create(MSG_GET_REVERSE_CLIENTS, 0));
    requests.push_back(layout::SetRelay{true}.encode());
    requests.push_back(Message::create(MSG_AUTOPROBE_OFF, 0));
    requests.push_back(Message::create(MSG_AUTOPROBE_ON, 0));
    for (auto& request : requests) {
        SCOPED_TRACE(static_cast<int>(request->type()));
        EXPECT_EQ(answers(*c, *request), std::vector<std::uint8_t>{MSG_NOTICE});
    }
    // No SERVER_INFO within two seconds shows that the rename was neither applied nor broadcast.
    EXPECT_FALSE(c->receiveType(MSG_SERVER_INFO, 2s));
    EXPECT_EQ(devices(*c)[kLoopback].nickname, "");
    // No log line about drivers_autoprobe shows that neither switch request was acted on.
    EXPECT_EQ(server->log().find("drivers_autoprobe"), std::string::npos);
    // Stopping forces the final save, so the file shows everything the server accepted.
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(savedValue("OnServerRename"), "exit 1");
    EXPECT_EQ(savedValue("ServerName"), std::nullopt);
    EXPECT_EQ(savedValue("ReverseClients"), std::nullopt);
    EXPECT_EQ(savedValue("Rendalo"), std::nullopt);
    EXPECT_EQ(savedValue("DeviceNicknames"), std::nullopt);
}

TEST_F(Administration, ARenameReachesEveryClientAndTheFileIsReplacedKeepingItsMode)
{
    start({{"RemoteAdmin", "1"}});
    // The mode is set to 0640 before the rename so that the rewritten file can be checked for
    // keeping it.
    ASSERT_EQ(chmod(configFile().c_str(), 0640), 0);
    struct stat before{};
    ASSERT_EQ(stat(configFile().c_str(), &before), 0);
    auto requester = client("requester");
    auto other = client("other");

    // The 200-character name reaches both clients cut to 127 characters.
    requester->send(*rename(std::string(200, 'n')));
    for (ProtocolClient* c : {requester.get(), other.get()}) {
        auto info = c->receiveType(MSG_SERVER_INFO);
        ASSERT_TRUE(info);
        EXPECT_EQ(serverNameOf(*info), std::string(127, 'n'));
    }
    // The flush thread writes the change within about five seconds.
    ASSERT_TRUE(waitUntil([&] { return savedValue("ServerName") == std::string(127, 'n'); }, 15s));
    struct stat after{};
    ASSERT_EQ(stat(configFile().c_str(), &after), 0);
    // A new inode shows the file was replaced rather than rewritten in place, and the mode check
    // shows the replacement kept 0640.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(Administration, TheRenameHookDecidesAndItsRefusalNoticesOnlyTheRequester)
{
    // The hook logs each name it is asked about and exits 1 only for "Allowed", which the server
    // takes as consent. Its exit 2 refuses the rename and sends INSUFFICIENT_PERMISSIONS_MSG to
    // the requester only.
    start({{"RemoteAdmin", "1"},
           {"OnServerRename", "echo \"$NEW_NAME$ $CLIENT_ID$\" >> '" + hookFile() + "'; test \"$NEW_NAME$\" = Allowed && exit 1; exit 2"}});
    auto requester = client("requester");
    auto other = client("other");

    requester->send(*rename("Refused"));
    EXPECT_EQ(notice(*requester), "INSUFFICIENT_PERMISSIONS_MSG");
    requester->send(*rename("Line\nBreak=1"));  // refused before the hook
    requester->send(*rename("Allowed"));
    for (ProtocolClient* c : {requester.get(), other.get()}) {
        auto info = c->receiveType(MSG_SERVER_INFO);
        ASSERT_TRUE(info);
        EXPECT_EQ(serverNameOf(*info), "Allowed");
    }
    // The other client gets no notice within a second, for either refused rename.
    EXPECT_EQ(notice(*other, 1s), "");
    // The line-break name is missing from the log, so it never reached the hook, and it leaves no
    // Break key in the file.
    EXPECT_EQ(hookLog(), "Refused requester\nAllowed requester\n");
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(savedValue("ServerName"), "Allowed");
    EXPECT_EQ(savedValue("Break"), std::nullopt);
}

TEST_F(Administration, SettingsReverseClientsRelayAndAutoprobe)
{
    // onBind starts as "true" so that emptying it shows in the file. The drivers_autoprobe file is
    // created under the server's system root with the value 1.
    start({{"RemoteAdmin", "1"}, {"OnServerRename", "exit 1"}, {"onBind", "true"}});
    const std::string autoprobe = server->systemRoot() / "sys/bus/usb/drivers_autoprobe";
    std::filesystem::create_directories(server->systemRoot() / "sys/bus/usb");
    writeFile(autoprobe, "1");
    auto c = client();
    // Every request sent this way must get no answer at all before the echo's reply, whether it is
    // refused or not.
    const auto send = [&](std::unique_ptr<Message> request) { EXPECT_TRUE(answers(*c, *request).empty()); };

    // A client may empty or remove a setting, never give it a value.
    send(textRequest(MSG_SET_CUSTOM_EVENT, "onBind="));
    // Mixed-case REMOVE still removes the key, as the final file shows.
    send(textRequest(MSG_SET_CUSTOM_EVENT, "OnServerRename=ReMoVe"));
    send(textRequest(MSG_SET_CUSTOM_EVENT, "ClientAuthorization=exit 1"));
    // A key containing a line break is ignored, so no Injected key reaches the file.
    send(textRequest(MSG_SET_CUSTOM_EVENT, "Injected\nClientAuthorization="));
    EXPECT_TRUE(server->waitForLog("Not setting custom event \"ClientAuthorization=exit 1\". Please edit config.ini directly instead"));

    // An empty list is answered with no text.
    EXPECT_EQ(textReply(*c, MSG_GET_REVERSE_CLIENTS, MSG_GET_REVERSE_CLIENTS_REPLY), std::nullopt);
    send(textRequest(MSG_ADD_REVERSE_CLIENT, "alpha:9999"));  // the configured port replaces the client's
    send(textRequest(MSG_ADD_REVERSE_CLIENT, "beta"));
    send(textRequest(MSG_ADD_REVERSE_CLIENT, "gamma"));
    send(textRequest(MSG_ADD_REVERSE_CLIENT, "alpha:1"));  // already listed
    send(textRequest(MSG_ADD_REVERSE_CLIENT, "pha"));  // another host, though its text occurs in alpha's entry
    send(textRequest(MSG_ADD_REVERSE_CLIENT, "evil,10.1.1.1"));
    send(textRequest(MSG_REMOVE_REVERSE_CLIENT, "beta:1"));
    send(textRequest(MSG_REMOVE_REVERSE_CLIENT, "lpha"));  // no whole entry: alpha stays as it is
    // Entries come back in the order they were added, each ending in :7573 whatever port the
    // client gave. beta is removed even though "beta:1" gives a different port, and alpha:1 was
    // not added a second time.
    EXPECT_EQ(textReply(*c, MSG_GET_REVERSE_CLIENTS, MSG_GET_REVERSE_CLIENTS_REPLY), "alpha:7573,gamma:7573,pha:7573");

    // The relay tells every client of its start (it finds no relay host here).
    EXPECT_EQ(answers(*c, *layout::SetRelay{true}.encode()), std::vector<std::uint8_t>{MSG_SERVER_INFO});
    send(Message::create(MSG_AUTOPROBE_OFF, 0));
    EXPECT_TRUE(server->waitForLog("Turned drivers_autoprobe OFF"));
    // Switching autoprobe off writes "0" to the file.
    EXPECT_EQ(readFile(autoprobe), "0");
    // With the file gone, the ON request still logs the switch, and it also logs the failure to
    // open the file.
    std::filesystem::remove(autoprobe);
    send(Message::create(MSG_AUTOPROBE_ON, 0));
    EXPECT_TRUE(server->waitForLog("Turned drivers_autoprobe ON"));
    EXPECT_NE(server->log().find("Error 2 opening auto_probe failed, No such file or directory"), std::string::npos);

    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(savedValue("onBind"), "");
    EXPECT_EQ(savedValue("OnServerRename"), std::nullopt);
    EXPECT_EQ(savedValue("ClientAuthorization"), std::nullopt);
    EXPECT_EQ(savedValue("Injected"), std::nullopt);
    EXPECT_EQ(savedValue("ReverseClients"), "alpha:7573,gamma:7573,pha:7573");
    // The relay switch is saved under Rendalo.
    EXPECT_EQ(savedValue("Rendalo"), "1");
}

TEST_F(Administration, ReverseClientHooksAndTheRelaySwitchingOff)
{
    // The add hook exits 1 and its entry is added. The remove hook exits 0, and keep stays listed
    // after the hook has logged the client's id and address. Every added entry takes the
    // configured port 7600.
    start({{"RemoteAdmin", "1"},
           {"ReverseClientsPort", "7600"},
           {"ReverseClients", "keep:7600"},
           {"OnAddReverseClient", "exit 1"},
           {"OnRemoveReverseClient", "echo \"$CLIENT_ID$ $CLIENT_IP$\" >> '" + hookFile() + "'; exit 0"},
           {"Rendalo", "1"}});
    auto c = client("remover");
    EXPECT_TRUE(answers(*c, *textRequest(MSG_ADD_REVERSE_CLIENT, "added")).empty());
    EXPECT_TRUE(answers(*c, *textRequest(MSG_REMOVE_REVERSE_CLIENT, "keep")).empty());
    EXPECT_EQ(textReply(*c, MSG_GET_REVERSE_CLIENTS, MSG_GET_REVERSE_CLIENTS_REPLY), "keep:7600,added:7600");
    EXPECT_EQ(hookLog(), "remover 127.0.0.1\n");
    // Switching the relay off also sends SERVER_INFO, and the saved switch then reads 0.
    EXPECT_EQ(answers(*c, *layout::SetRelay{false}.encode()), std::vector<std::uint8_t>{MSG_SERVER_INFO});
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(savedValue("Rendalo"), "0");
}

} // namespace
