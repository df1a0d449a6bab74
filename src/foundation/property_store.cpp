/*
 * Holds the server's configuration as an ordered list of key=value entries. The list is read from
 * a file, looked up without regard to case, changed in memory and written back by replacing the
 * file whole. Every access goes through entries_.withLock; each change sets configDirty_, and
 * saveConfigFile writes only while it is set. A ConfigFlushThread calls saveConfigFile every five
 * seconds and once more when it stops. Values can expand ${NAME} references from the environment
 * when read. A value holding a line feed is refused, as it would load back as two lines.
 */
#include "foundation/property_store.h"

#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/str_replace.h"
#include "foundation/thread_start.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest name inside ${...} that is looked up; a longer one stops expansion, and the text is
// returned as it stands.
constexpr std::size_t kMaxVariableName = 63;
// A variable whose value refers to itself would expand forever, and one that
// refers to itself twice would double the text every round.
constexpr int kMaxExpansionRounds = 32;
constexpr std::size_t kMaxExpandedLength = 1 << 20;

// Compares only keys of equal length, bounded by that length, so views that do not end in NUL work
// and "Port" matches "port".
bool sameKey(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool holdsLineFeed(std::string_view value)
{
    return value.find('\n') != std::string_view::npos;
}

std::string expandEnvironment(std::string text, std::string_view key)
{
    // Each round replaces every occurrence of the first ${name} found, then searches again from
    // the start, so references brought in by a value expand in a later round. Example: with
    // A="${B}x" and B="y", "${A}" becomes "${B}x" in round 0 and "yx" in round 1.
    for (int round = 0;; ++round) {
        const std::size_t open = text.find("${");
        if (open == std::string::npos)
            return text;
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string::npos)
            return text;
        const std::string name = text.substr(open + 2, close - open - 2);
        if (name.size() > kMaxVariableName)
            return text;
        // The limit is checked only while a reference remains, so up to 32 substitutions succeed
        // before the warning.
        if (round == kMaxExpansionRounds || text.size() > kMaxExpandedLength) {
            logMessage(LOG_WARNING, "Stopped expanding property '%.*s' at '${%s}': its variables refer to themselves",
                       static_cast<int>(key.size()), key.data(), name.c_str());
            return text;
        }
        const char* value = std::getenv(name.c_str());
        if (!value) {
            logMessage(LOG_WARNING, "Did not find environment variable '%s' for property '%.*s'", name.c_str(),
                       static_cast<int>(key.size()), key.data());
            value = "";
        }
        text = strReplaceAll(text, "${" + name + "}", value);
    }
}

// Writes all of data to fd; false with errno set on failure.
bool writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    // write may take only part of the data; the loop resumes after the bytes already written and
    // retries a call that a signal cut short.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file at path by text: written to a temporary file beside it,
// synced, given the old file's permissions, then renamed over it. A file
// made here is readable by its owner only: it holds the relay PIN and the
// hook commands. Returns 0 or the error number.
int replaceFile(const std::string& path, const std::string& text)
{
    // A symlinked configuration stays a symlink: write to what it points at.
    std::string target = path;
    // realpath fails when the file does not exist yet; target then stays the given path, so the
    // first save creates the file there.
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;

    // The process id in the name keeps two processes that share the folder apart, and O_EXCL below
    // refuses a file that appeared after the unlink.
    const std::string temporary = target + ".tmp" + std::to_string(getpid());
    ::unlink(temporary.c_str());  // a leftover of a crash
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;

    int error = 0;
    // fsync comes before the rename, so after a crash the path names either the old text or all of
    // the new text.
    if (!writeAll(fd, text) || ::fsync(fd) != 0)
        error = errno;
    if (!error && existed) {
        // Only the permission bits are copied; the owner is copied only when running as root.
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            error = errno;
        else if (geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0)
            error = errno;
    }
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error)
        ::unlink(temporary.c_str());
    return error;
}

} // namespace

PropertyStore::LoadResult PropertyStore::loadConfigFile(const std::string& path, int* error)
{
    // Opened without blocking, so that a FIFO cannot hold up the start, and
    // looked at before a byte is read: a device such as /dev/zero, or a file
    // far larger than any configuration, would grow the store without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        // Only ENOENT counts as Missing. Every other failure, and every refusal below, is
        // Unreadable with its error number in *error.
        return *error == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
    }
    struct stat facts {};
    int refusal = 0;
    // The checks run in order and the first that fails sets refusal: EISDIR for a folder, EINVAL
    // for any other file that is not regular, EFBIG above kMaxConfigFileSize, or the errno of
    // fstat or of turning blocking back on for getline.
    if (::fstat(fd, &facts) != 0)
        refusal = errno;
    else if (S_ISDIR(facts.st_mode))
        refusal = EISDIR;
    else if (!S_ISREG(facts.st_mode))
        refusal = EINVAL;
    else if (facts.st_size > kMaxConfigFileSize)
        refusal = EFBIG;
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refusal = errno;
    // fdopen takes over fd only when it succeeds, so on failure fd is closed here.
    FILE* file = refusal ? nullptr : ::fdopen(fd, "r");
    if (!file) {
        *error = refusal ? refusal : errno;
        ::close(fd);
        return LoadResult::Unreadable;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    // Entries are gathered here and added only after the whole file has been read, so a read error
    // leaves the store as it was.
    std::deque<std::unique_ptr<ConfigProperty>> loaded;
    // Each line is split at its first '=', so a value may hold further '=' signs. A line with
    // none, such as an empty one, is skipped, and a carriage return before the line feed stays
    // part of the value.
    while ((length = ::getline(&line, &capacity, file)) >= 0) {
        std::string_view text(line, static_cast<std::size_t>(length));
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        loaded.push_back(std::make_unique<ConfigProperty>(
            ConfigProperty{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))}));
    }
    const bool failed = std::ferror(file);
    const int readError = errno;
    std::free(line);
    std::fclose(file);
    if (failed) {
        *error = readError;
        return LoadResult::Unreadable;
    }
    // Loaded entries go after any already stored. getPropertyRaw returns the first match, so a key
    // that appears twice keeps its earlier value.
    entries_.withLock([&](auto& items) {
        for (auto& entry : loaded)
            items.push_back(std::move(entry));
    });
    return LoadResult::Loaded;
}

std::optional<std::string> PropertyStore::getProperty(std::string_view key, std::optional<std::string_view> defaultValue,
                                                      bool expand)
{
    // The default is used only when the key is absent; a key stored with an empty value gives that
    // empty value. The default is expanded as well.
    std::optional<std::string> result = getPropertyRaw(key);
    if (!result && defaultValue)
        result.emplace(*defaultValue);
    if (result && expand)
        result = expandEnvironment(std::move(*result), key);
    return result;
}

std::int32_t PropertyStore::getNumberProperty(std::string_view key, std::int32_t defaultValue)
{
    const std::string fallback = std::to_string(defaultValue);
    const std::optional<std::string> text = getProperty(key, fallback, true);
    if (!text) {
        logMessage(LOG_ERR, "Error, invalid value for property \"%.*s\"", static_cast<int>(key.size()), key.data());
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text->c_str(), &end, 10);
    // Only text that does not start with a number is refused: "12abc" gives 12, and strtol skips
    // leading white space.
    if (end == text->c_str()) {
        logMessage(LOG_ERR, "Error, property \"%.*s\" is not a number \"%s\"", static_cast<int>(key.size()), key.data(),
                   text->c_str());
        return 0;
    }
    // Keeps the low 32 bits of the parsed number: where long is 64 bits, "4294967295" gives -1 and
    // "4294967296" gives 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(number)));
}

std::optional<std::string> PropertyStore::getPropertyRaw(std::string_view key)
{
    return entries_.withLock([&](auto& items) -> std::optional<std::string> {
        for (const auto& entry : items) {
            if (sameKey(entry->key, key))
                return entry->value;
        }
        return std::nullopt;
    });
}

bool PropertyStore::setProperty(std::string_view key, std::optional<std::string_view> value)
{
    // An absent value stores an empty string; it does not remove the key, which removeProperty
    // does.
    const std::string_view text = value.value_or("");
    if (holdsLineFeed(text)) {
        logMessage(LOG_ERR, "Error, refused a value with a line feed for property \"%.*s\"", static_cast<int>(key.size()),
                   key.data());
        return false;
    }
    auto entry = std::make_unique<ConfigProperty>(ConfigProperty{std::string(key), std::string(text)});
    entries_.withLock([&](auto& items) {
        // Every matching entry goes, whatever its case, and the new one is appended, so a changed
        // key moves to the end of the saved file with the spelling given here.
        std::erase_if(items, [&](const auto& e) { return sameKey(e->key, key); });
        items.push_back(std::move(entry));
        configDirty_ = true;
    });
    return true;
}

void PropertyStore::modifyProperty(std::string_view key, const std::function<void(std::string&)>& modify)
{
    auto entry = std::make_unique<ConfigProperty>(ConfigProperty{std::string(key), {}});
    bool refused = false;
    entries_.withLock([&](auto& items) {
        std::erase_if(items, [&](const auto& e) {
            if (!sameKey(e->key, key))
                return false;
            // With several matching entries, the value of the last one is kept, as each match
            // overwrites the one before.
            entry->value = e->value;
            return true;
        });
        const std::string previous = entry->value;
        // modify runs inside withLock, on a value already taken out of the list; a key not stored
        // yet gives it "".
        modify(entry->value);
        // A result with a line feed is undone, but the entry is still appended and the store
        // marked dirty. The error is logged only once withLock has returned.
        if (holdsLineFeed(entry->value)) {
            entry->value = previous;
            refused = true;
        }
        items.push_back(std::move(entry));
        configDirty_ = true;
    });
    if (refused)
        logMessage(LOG_ERR, "Error, refused a value with a line feed for property \"%.*s\"", static_cast<int>(key.size()),
                   key.data());
}

void PropertyStore::removeProperty(std::string_view key)
{
    entries_.withLock([&](auto& items) {
        // Only a removal that took place marks the store dirty, so removing an absent key causes
        // no save.
        if (std::erase_if(items, [&](const auto& e) { return sameKey(e->key, key); }) > 0)
            configDirty_ = true;
    });
}

void PropertyStore::saveConfigFile(const std::string& path)
{
    // The file is written inside withLock, so no change can land between clearing the flag and
    // building the text, and setters wait while the file is written.
    entries_.withLock([&](auto& items) {
        if (!configDirty_)
            return;
        configDirty_ = false;  // also after a failure: retried at the next change
        std::string text;
        for (const auto& entry : items) {
            text += entry->key;
            text += '=';
            text += entry->value;
            text += '\n';
        }
        if (const int error = replaceFile(path, text))
            logMessage(LOG_ERR, "Error %d updating %s, %s", error, path.c_str(), std::strerror(error));
    });
}

std::deque<ConfigProperty> PropertyStore::entries()
{
    // Returns copies, so callers walk the entries without holding the lock.
    return entries_.withLock([](auto& items) {
        std::deque<ConfigProperty> copy;
        for (const auto& entry : items)
            copy.push_back(*entry);
        return copy;
    });
}

PropertyStore& propertyStore()
{
    static PropertyStore store;
    return store;
}

void toggleBooleanValue(std::string& value)
{
    // Only "1" becomes "0"; any other value, empty included, becomes "1".
    value = value == "1" ? "0" : "1";
}

// A failure to start is only logged; thread_ then stays not joinable, which stop checks. The first
// save comes five seconds after the start.
ConfigFlushThread::ConfigFlushThread()
{
    // Without it the configuration is saved only at the end of the run.
    if (const int error = tryStartThread(thread_, [this] { run(); }))
        logThreadFailure("the configuration flush thread", error);
    else
        pthread_setname_np(thread_.native_handle(), "tlusbd-flush");
}

ConfigFlushThread::~ConfigFlushThread()
{
    stop();
}

void ConfigFlushThread::stop()
{
    {
        std::lock_guard lock(mutex_);
        // The flag is set under mutex_, so run cannot miss it between testing its predicate and
        // starting to wait.
        configFlushStop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ConfigFlushThread::run()
{
    std::unique_lock lock(mutex_);
    // A stop that came before the thread reached this point ends it without a last save.
    if (configFlushStop_)
        return;
    for (;;) {
        // Returns after five seconds or on a stop; the predicate absorbs spurious wake-ups.
        wake_.wait_for(lock, std::chrono::seconds(5), [this] { return configFlushStop_; });
        const bool stopping = configFlushStop_;
        // mutex_ is released for the save, so stop can set the flag while a slow write is under
        // way; the save writes only when the store is dirty.
        lock.unlock();
        propertyStore().saveConfigFile(configFilePath());
        // The flag read before the save decides, so a stop always gets one last save after it is
        // requested.
        if (stopping)
            return;
        lock.lock();
    }
}
