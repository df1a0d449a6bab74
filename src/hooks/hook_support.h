// What the hook runners of this folder share; not for use outside it.
#pragma once

#include "hooks/hook_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace hook_support {

inline std::string hex4(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

inline std::string decimal(std::uint32_t value) { return std::to_string(value); }

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

inline bool containsIgnoringCase(std::string_view text, std::string_view word)
{
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           }) != text.end();
}

// Values are C texts where they come from: nothing after a NUL counts (and
// an environment entry could not hold it).
inline std::string_view asText(std::string_view value) { return value.substr(0, value.find('\0')); }

// Runs the command the way every runner does: with a shell, or with the
// runner that setHookCommandRunner put in its place.
ShellStatus runHookCommandAsSet(std::string_view command, const HookPlaceholders& placeholders);

} // namespace hook_support
