#pragma once
// A regular-expression matcher of one grammar on every platform: gmock's own takes POSIX's
// on Linux but only a small subset of it on Windows. This one is the standard library's
// POSIX extended grammar, in which '.' matches a line end too, as gmock's does on Linux.

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace tamrixisp::testing {

MATCHER_P(MatchesExtended, pattern, "matches the extended regular expression " + ::testing::PrintToString(pattern)) {
    return std::regex_match(std::string(arg), std::regex(std::string(pattern), std::regex::extended));
}

}  // namespace tamrixisp::testing
