// The property store: every setting of the server, kept in file order as
// key/value pairs, read from and written back to one "key=value" text file.
//
// Keys compare case-insensitively (ASCII); lookups return the first entry
// of a key, which may occur more than once when the file has it so. Values
// are kept exactly as read: nothing trimmed, a carriage return before the
// line feed stays in the value, everything after the first "=" is value.
#pragma once

#include "foundation/work_queue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

struct ConfigProperty {
    std::string key;
    std::string value;
};

class PropertyStore {
public:
    enum class LoadResult { Loaded, Missing, Unreadable };

    // The largest configuration file read; a larger one is Unreadable (EFBIG).
    static constexpr off_t kMaxConfigFileSize = 4 * 1024 * 1024;

    // Reads the file into the (empty) store; does not mark it changed.
    // Unreadable carries the error number in *error: also for what is not a
    // regular file (EISDIR for a folder, EINVAL for a device, FIFO or
    // socket) and for a file larger than kMaxConfigFileSize (EFBIG).
    LoadResult loadConfigFile(const std::string& path, int* error);

    // The first entry's value, else the default, else nothing. With expand,
    // "${NAME}" references are replaced by environment variables (a missing
    // one logs a warning and expands to nothing).
    std::optional<std::string> getProperty(std::string_view key, std::optional<std::string_view> defaultValue,
                                           bool expand);

    // The value read with expansion as a base-10 number; letters are logged
    // and read as 0, trailing non-digits are ignored.
    std::int32_t getNumberProperty(std::string_view key, std::int32_t defaultValue);

    // The first entry's value without expansion and without default.
    std::optional<std::string> getPropertyRaw(std::string_view key);

    // Removes every entry of key and appends key=value at the end. A value
    // holding a line feed would turn into a second entry at the next load,
    // so it is refused (logged, store unchanged, false returned).
    bool setProperty(std::string_view key, std::optional<std::string_view> value);

    // Takes the key out (keeping the value of its last entry), appends it at
    // the end and lets modify change the value, all under the store's lock.
    // modify must not use the store. A result holding a line feed is
    // refused and the previous value kept.
    void modifyProperty(std::string_view key, const std::function<void(std::string&)>& modify);

    // Removes every entry of key.
    void removeProperty(std::string_view key);

    // Writes the store to path when it has changed since the last save.
    // The file is replaced whole (written beside it, then renamed over it,
    // keeping its permissions), so a failed save never loses the old file.
    void saveConfigFile(const std::string& path);

    bool configDirty() const { return configDirty_.load(); }

    // Every entry in store order (a copy).
    std::deque<ConfigProperty> entries();

private:
    WorkQueue<ConfigProperty> entries_;  // its lock guards every entry
    std::atomic<bool> configDirty_{false};
};

// The store of this process.
PropertyStore& propertyStore();

// modifyProperty callback for on/off settings: "1" becomes "0", anything
// else becomes "1".
void toggleBooleanValue(std::string& value);

// The configuration flush thread: saves the process's store to
// configFilePath() about every five seconds while it has changed, and once
// more when stopped.
class ConfigFlushThread {
public:
    ConfigFlushThread();
    ~ConfigFlushThread();  // stops and joins
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool configFlushStop_ = false;  // guarded by mutex_
    std::thread thread_;
};
