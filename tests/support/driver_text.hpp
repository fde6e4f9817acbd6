#pragma once
// The line protocol of window_driver.exe (tests/windows/window_driver.cpp), both its sides:
// a command or a reply is one line of fields between tabs, each with backslash, tab and
// the line ends escaped (\\, \t, \n, \r). Header only, for the Windows driver and the
// Linux programs that ask it.

#include <sstream>
#include <string>
#include <vector>

namespace tamrixisp::testing {

inline std::string driver_escaped(const std::string& text) {
    std::string out;
    for (const char c : text)
        out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    return out;
}

inline std::string driver_unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

}  // namespace tamrixisp::testing
