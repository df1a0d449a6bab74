/*
 * Creates a uniquely named directory under the system temp path and removes it recursively when
 * the TempDir is destroyed. Small whole-file helpers and a polling wait for the tests sit
 * alongside it.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tlusbd-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Readable by an unprivileged test user too.
    chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> readFileIfExists(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    try {
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return std::nullopt;  // a /proc file whose process has just ended
    }
}

std::string readFile(const std::string& path)
{
    return readFileIfExists(path).value_or("");
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

bool fileExists(const std::string& path)
{
    struct stat info {};
    // lstat is used, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is checked before the deadline, so if it is true on the last check the call
    // returns true. Between checks it sleeps 10 ms.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
