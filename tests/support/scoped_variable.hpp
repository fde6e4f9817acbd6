#pragma once
// An environment variable set (or unset) for one test, and given back what it held after.

#include <cstdlib>
#include <optional>
#include <string>

namespace tamrixisp::testing {

class ScopedVariable {
public:
    // `value` absent: the variable is unset for the test.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) before_ = old;
        put(value);
    }
    ~ScopedVariable() { put(before_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void put(const std::optional<std::string>& value) const {
#ifdef _WIN32
        ::_putenv_s(name_, value ? value->c_str() : "");  // the empty value unsets it
#else
        if (value) ::setenv(name_, value->c_str(), 1);
        else ::unsetenv(name_);
#endif
    }

    const char* name_;
    std::optional<std::string> before_;
};

}  // namespace tamrixisp::testing
