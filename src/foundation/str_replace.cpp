/*
 * Builds the result in one forward pass, copying the text between matches.
 */
#include "foundation/str_replace.h"

std::string strReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    // An empty pattern would match at every position without moving from forward.
    if (pattern.empty())
        return std::string(text);

    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(pattern, from);
        if (at == std::string_view::npos)
            break;
        result.append(text, from, at - from);
        result.append(replacement);
        // For "xaby" with "ab" replaced by "Z": "x" and "Z" are appended, from becomes 3, and "y"
        // follows.
        from = at + pattern.size();
    }
    result.append(text, from);
    return result;
}
