#pragma once
// How the benchmark writes its figures.

#include <cstdio>
#include <string>

namespace tamrixisp::bench {

// `value` in a printf pattern of one number ("%.3f").
inline std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace tamrixisp::bench
