#pragma once
// A run under another locale: the test program gets --locale=NAME (after gtest's own flags)
// and puts NAME into LC_ALL before Qt's application object sets the C locale from the
// environment. On a machine without that locale setlocale fails and the run would quietly
// go on in the C locale, passing without testing what it is there for; it fails instead.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tamrixisp::testing {

class RequestedLocale {
public:
    // Construct before the application object.
    RequestedLocale(int argc, char** argv) {
        constexpr std::string_view flag = "--locale=";
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]).starts_with(flag)) name_ = argv[i] + flag.size();
        if (name_ != nullptr) ::setenv("LC_ALL", name_, 1);
    }

    // True when no locale was asked for, or when the one asked for is in force and writes
    // numbers with a decimal comma; otherwise says why on stderr.
    bool in_force() const {
        if (name_ == nullptr) return true;
        const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
        if (numeric != nullptr && std::strcmp(numeric, name_) == 0 &&
            std::strcmp(std::localeconv()->decimal_point, ",") == 0)
            return true;
        std::fprintf(stderr, "locale %s, with its decimal comma, is not in force (numbers follow %s); scripts/install-deps.sh generates it\n",
                     name_, numeric != nullptr ? numeric : "no locale");
        return false;
    }

private:
    const char* name_ = nullptr;
};

}  // namespace tamrixisp::testing
