/*
 * Answers host questions for the server: where its executable lives, where a fixed system path is
 * found on this machine, which serial number the machine reports, and how to tell the user that a
 * start failed. The serial sources go through systemPath, so they follow the same root folder that
 * TLUSBD_SYSTEM_ROOT sets. No function keeps state.
 */
#include "foundation/platform.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

std::string executablePath()
{
    std::array<char, 4096> buffer{};
    // readlink writes no terminating NUL, so the string is built from the returned length; a
    // failure or an empty target gives an empty string.
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return {};
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string systemPath(std::string_view path)
{
    const char* root = std::getenv("TLUSBD_SYSTEM_ROOT");
    if (!root || !*root)
        return std::string(path);
    std::string mapped(root);
    // Trailing slashes are dropped so that a root of "/tmp/r/" and the path "/etc/machine-id" join
    // as "/tmp/r/etc/machine-id"; an empty variable counts as unset.
    while (!mapped.empty() && mapped.back() == '/')
        mapped.pop_back();
    return mapped + std::string(path);
}

namespace {

constexpr std::size_t kSerialLimit = 36;

std::optional<std::string> readSerialFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Device-tree strings end in NUL, sysfs and machine-id files in a line feed.
    const std::size_t end = text.find_last_not_of(std::string_view(" \t\r\n\0", 5));
    // A file holding only blanks and NULs counts as no serial, so readMachineSerial moves on to
    // the next source.
    if (end == std::string::npos)
        return std::nullopt;
    text.resize(end + 1);
    const std::size_t begin = text.find_first_not_of(" \t");
    text.erase(0, begin);
    if (text.size() > kSerialLimit)
        text.resize(kSerialLimit);
    return text;
}

} // namespace

std::optional<std::string> readMachineSerial()
{
    // The sources are tried in this order, and the first that gives a non-empty serial wins.
    for (const char* source : {"/sys/class/dmi/id/product_serial", "/proc/device-tree/serial-number", "/etc/machine-id"}) {
        if (auto serial = readSerialFile(systemPath(source)))
            return serial;
    }
    return std::nullopt;
}

void showStartFailureAlert(const std::string& header, const std::string& message)
{
    // No desktop notification service is assumed here; standard error is the
    // one place a user starting the server is sure to look.
    std::fprintf(stderr, "%s\n%s\n", header.c_str(), message.c_str());
    std::fflush(stderr);
}
