// <regex> for the tests. With -fsanitize=address, g++ 12 warns that the
// states <regex> builds internally may be used uninitialized (-Wmaybe-
// uninitialized, dozens of lines per file that uses it). The warning is a
// false one inside the library; silencing it here, and only for the
// library's own code, keeps a new warning in a test from being lost.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
