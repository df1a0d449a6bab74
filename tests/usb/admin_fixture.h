// A server on a bus of two devices (a loopback board with a serial, an
// interrupt device without one) and the helpers the administration tests
// share: clients, device lists, notices and the saved configuration.
#pragma once

#include "net/layout_admin.h"
#include "net/layout_devices.h"
#include "net/layout_hello.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace admintest {

constexpr std::uint32_t kLoopback = 0x14100000;   // 336592896, 1209:7002, serial LB-0001
constexpr std::uint32_t kInterrupt = 0x14200000;  // 337641472, 1209:7003, no serial

inline const std::string kBus =
    R"({"devices": [)"
    R"({"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "serial": "LB-0001", "model": "loopback"},)"
    R"({"locationID": "0x14200000", "vendorId": "0x1209", "productId": "0x7003", "bcdDevice": "0x0100", "speed": "full", "product": "Key Pad", "model": "interrupt"}]})";

class TwoDevices : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
        writeFile(dir / "bus.json", kBus);
    }

    // Starts the server and waits for the devices that the settings let in.
    void start(std::map<std::string, std::string> settings, std::vector<std::uint32_t> expected = {kLoopback, kInterrupt})
    {
        settings.emplace("AutoAttachToKernel", "0");
        server = std::make_unique<ServerProcess>(
            ServerOptions{.settings = settings, .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
        ASSERT_NE(server->port(), 0) << server->log();
        for (const std::uint32_t address : expected)
            ASSERT_TRUE(server->waitForLog("at address " + std::to_string(address))) << server->log();
    }

    std::unique_ptr<ProtocolClient> client(const std::string& id = "admin")
    {
        auto c = std::make_unique<ProtocolClient>("127.0.0.1", server->port());
        c->send(*ProtocolClient::hello(id, id + "-host"));
        EXPECT_TRUE(c->receiveType(MSG_HELLO_REPLY));
        return c;
    }

    // The listed devices by address, with the messages that came before the
    // list's end (an echo behind the request).
    std::map<std::uint32_t, layout::DeviceInfo> devices(ProtocolClient& c)
    {
        auto request = Message::create(MSG_LIST_DEVICES, 0);
        request->setTags(11, 0, 0);
        c.send(*request);
        auto echo = Message::create(MSG_ECHO, 0);
        c.send(*echo);
        std::map<std::uint32_t, layout::DeviceInfo> found;
        while (auto message = c.receive()) {
            if (message->type() == MSG_ECHO_REPLY)
                break;
            if (message->type() != MSG_DEVICE_INFO || message->tag1() != 11)
                continue;
            if (const auto info = layout::DeviceInfo::decode(message->payload()))
                found[info->address] = *info;
        }
        return found;
    }

    // The next announcement of the device (not an answer to a list), in the
    // state when one is given.
    std::optional<layout::DeviceInfo> announcement(ProtocolClient& c, std::uint32_t address,
                                                   std::optional<std::uint8_t> state = std::nullopt)
    {
        while (auto message = c.receiveType(MSG_DEVICE_INFO, 10s)) {
            const auto info = layout::DeviceInfo::decode(message->payload());
            if (info && info->address == address && message->tag1() == 0 && (!state || info->state == *state))
                return info;
        }
        return std::nullopt;
    }

    // The code of the next notice, "" when none comes within the time.
    static std::string notice(ProtocolClient& c, std::chrono::milliseconds timeout = 5s)
    {
        auto message = c.receiveType(MSG_NOTICE, timeout);
        if (!message)
            return "";
        return layout::Notice::decode(message->payload()).value_or(layout::Notice{}).code;
    }

    // Sends the message and an echo behind it; the types that came back
    // before the echo's reply (the request's answers, if any). Device
    // announcements are not answers: on a loaded machine the bus may still
    // be bringing its devices up when the client is already talking.
    static std::vector<std::uint8_t> answers(ProtocolClient& c, Message& message)
    {
        c.send(message);
        auto echo = Message::create(MSG_ECHO, 0);
        c.send(*echo);
        std::vector<std::uint8_t> types;
        while (auto reply = c.receive()) {
            if (reply->type() == MSG_ECHO_REPLY)
                break;
            if (reply->type() == MSG_DEVICE_INFO && reply->tag1() == 0)
                continue;
            types.push_back(reply->type());
        }
        return types;
    }

    // A text reply to a request (reverse clients, ignored devices).
    static std::optional<std::string> textReply(ProtocolClient& c, std::uint8_t request, std::uint8_t reply)
    {
        auto message = Message::create(request, 0);
        c.send(*message);
        auto answer = c.receiveType(reply);
        EXPECT_TRUE(answer);
        return answer ? layout::TextReply::decode(answer->payload()).text : std::nullopt;
    }

    std::string configFile() const { return server->home() / "config.ini"; }

    // A key's value in the saved configuration file.
    std::optional<std::string> savedValue(const std::string& key) const
    {
        std::istringstream lines(readFileIfExists(configFile()).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(key + "=", 0) == 0)
                return line.substr(key.size() + 1);
        }
        return std::nullopt;
    }

    // Stops the server (the final save) and returns its exit code.
    int stop() { return server->stop(); }

    std::string hookFile() const { return dir / "hooks.txt"; }
    std::string hookLog() const { return readFileIfExists(hookFile()).value_or(""); }

    TempDir dir;
    std::unique_ptr<ServerProcess> server;
};

} // namespace admintest
