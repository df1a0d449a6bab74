#pragma once

#include <string>
#include <string_view>

// Returns text with every occurrence of pattern replaced by replacement,
// left to right and without overlap. The search resumes behind each inserted
// replacement, so inserted text is never searched again: replacing "a" by
// "aa" in "aaa" gives "aaaaaa". An empty pattern leaves the text unchanged.
std::string strReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);
