// A temporary folder for one test, removed with everything in it.
#pragma once

#include "support/patience.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
std::optional<std::string> readFileIfExists(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Polls predicate every 10 ms until it holds or the time is up.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = kConditionWait);
