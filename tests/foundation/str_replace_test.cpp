/*
 * Table-driven tests of replacing every occurrence of a pattern, one named case per row, including
 * empty text, an empty pattern and an empty replacement.
 */
#include "foundation/str_replace.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct ReplaceCase {
    const char* name;
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
};

// In the first row each of the three a's becomes aa, giving six; the search resumes after the
// inserted text, so it never loops.
const ReplaceCase kCases[] = {
    {"inserted text is not searched again", "aaa", "a", "aa", "aaaaaa"},
    {"non-overlapping from the left", "aaa", "aa", "b", "ba"},
    {"absent pattern", "abc", "x", "y", "abc"},
    {"every placeholder", "echo $CLIENT_IP$ $CLIENT_IP$", "$CLIENT_IP$", "10.0.0.1", "echo 10.0.0.1 10.0.0.1"},
    {"replacement that looks like the pattern", "${A}", "${A}", "${A}", "${A}"},
    {"empty replacement", "a-b-c", "-", "", "abc"},
    {"empty pattern", "abc", "", "x", "abc"},
    {"empty text", "", "a", "b", ""},
};

// Without it a case prints as raw bytes, its pointers, which differ from
// build to build.
void PrintTo(const ReplaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class StrReplaceAll : public testing::TestWithParam<ReplaceCase> {};

TEST_P(StrReplaceAll, Replaces)
{
    const ReplaceCase& c = GetParam();
    EXPECT_EQ(strReplaceAll(c.text, c.pattern, c.replacement), c.expected);
}

// Test names may hold only letters, digits and underscores, so any other character becomes an
// underscore: "empty text" runs as Cases/StrReplaceAll.empty_text. The cast keeps isalnum from
// getting a negative char.
INSTANTIATE_TEST_SUITE_P(Cases, StrReplaceAll, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

} // namespace
