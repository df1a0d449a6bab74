/*
 * Keeps one password per device address in a list ordered oldest first, with a hash map from
 * address to its list node, so lookups, removal and eviction each take constant time. Each
 * password copy dropped from the list is wiped before it goes.
 */
#include "net/device_passwords.h"

#include "foundation/secret_text.h"

DevicePasswords::~DevicePasswords()
{
    for (Entry& entry : oldestFirst_)
        wipeText(entry.second);
}

void DevicePasswords::set(std::uint32_t address, std::string password)
{
    // An address that already has a password loses it first, so setting it again moves it to the
    // newest place and never counts twice.
    std::string replaced = take(address);
    wipeText(replaced);
    // At capacity the oldest entry is dropped from both containers before the new one is added.
    if (byAddress_.size() >= kMaxDevicePasswords) {
        byAddress_.erase(oldestFirst_.front().first);
        wipeText(oldestFirst_.front().second);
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
    // A short text is copied by the move and stays in the moved-from string.
    wipeText(found->second->second);
    oldestFirst_.erase(found->second);
    byAddress_.erase(found);
    return password;
}
