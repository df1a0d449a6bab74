// The passwords a client gave for its next bind of devices (see
// MSG_SET_DEVICE_PASSWORD), one per device address: a newer one replaces
// the older, a bind takes it. A client can name any address, so the list is
// bounded: past kMaxDevicePasswords addresses the oldest is dropped. Every
// operation takes constant time, whatever the client sends. A password
// leaves only by take(); every other copy the list held is wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

// More addresses than a client could ever see devices at.
constexpr std::size_t kMaxDevicePasswords = 256;

class DevicePasswords {
public:
    DevicePasswords() = default;
    DevicePasswords(DevicePasswords&&) = default;
    DevicePasswords& operator=(DevicePasswords&&) = default;
    ~DevicePasswords();

    void set(std::uint32_t address, std::string password);
    // The address's password, removed; empty when there is none.
    std::string take(std::uint32_t address);
    std::size_t size() const { return byAddress_.size(); }

private:
    using Entry = std::pair<std::uint32_t, std::string>;
    std::list<Entry> oldestFirst_;
    std::unordered_map<std::uint32_t, std::list<Entry>::iterator> byAddress_;
};
