#include "net/device_passwords.h"

void DevicePasswords::set(std::uint32_t address, std::string password)
{
    take(address);
    if (byAddress_.size() >= kMaxDevicePasswords) {
        byAddress_.erase(oldestFirst_.front().first);
        oldestFirst_.pop_front();
    }
    oldestFirst_.emplace_back(address, std::move(password));
    byAddress_.emplace(address, std::prev(oldestFirst_.end()));
}

std::string DevicePasswords::take(std::uint32_t address)
{
    const auto found = byAddress_.find(address);
    if (found == byAddress_.end())
        return {};
    std::string password = std::move(found->second->second);
    oldestFirst_.erase(found->second);
    byAddress_.erase(found);
    return password;
}
