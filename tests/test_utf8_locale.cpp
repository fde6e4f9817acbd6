// The programs in a locale whose character type is not UTF-8 (no LANG at all, LANG=C,
// LC_ALL=POSIX): each takes C.UTF-8's character type before Qt starts, so that Qt has no
// locale to warn about, and keeps every other category as the environment set it. Their
// output is the same in every locale.

#include <langinfo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8_locale.hpp"
#include "scoped_variable.hpp"
#include "shell_run.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* const LOCALE_VARIABLES[] = {"LANG",        "LC_ALL",       "LC_CTYPE",       "LC_COLLATE",
                                        "LC_MONETARY", "LC_NUMERIC",   "LC_TIME",        "LC_MESSAGES",
                                        "LC_PAPER",    "LC_NAME",      "LC_ADDRESS",     "LC_TELEPHONE",
                                        "LC_MEASUREMENT", "LC_IDENTIFICATION"};

struct Environment {
    const char* name;
    std::vector<std::pair<const char*, std::string>> set;  // every other locale variable is unset
    const char* numbers;                                   // LC_NUMERIC in force afterwards
};

void PrintTo(const Environment& c, std::ostream* os) { *os << c.name; }

// The environment of one case, in a process whose locale is C as at its start, and the
// process's locale set from the environment again afterwards.
class CaseEnvironment {
public:
    explicit CaseEnvironment(const Environment& c) {
        std::setlocale(LC_ALL, "C");
        for (const char* name : LOCALE_VARIABLES) {
            std::optional<std::string> value;
            for (const auto& [set_name, set_value] : c.set)
                if (std::strcmp(set_name, name) == 0) value = set_value;
            variables_.push_back(std::make_unique<ScopedVariable>(name, value));
        }
    }
    ~CaseEnvironment() {
        variables_.clear();
        std::setlocale(LC_ALL, "");
    }

private:
    std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

class Utf8CharacterType : public ::testing::TestWithParam<Environment> {};

// What Qt does at its start: the locale from the environment (which fails, changing
// nothing, when a locale named there is not installed), whose character type must be UTF-8
// now.
TEST_P(Utf8CharacterType, IsChosenBeforeQtSetsTheLocaleAndTheOtherCategoriesStay) {
    const CaseEnvironment environment(GetParam());
    choose_utf8_character_type();
    std::setlocale(LC_ALL, "");
    EXPECT_STRCASEEQ(::nl_langinfo(CODESET), "UTF-8");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), GetParam().numbers);
    EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), GetParam().numbers);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, Utf8CharacterType,
    ::testing::Values(Environment{"nothing_set", {}, "C"}, Environment{"lang_c", {{"LANG", "C"}}, "C"},
                      Environment{"lc_all_posix", {{"LC_ALL", "POSIX"}}, "C"},
                      // LC_ALL outweighs every other variable, and still does for all but LC_CTYPE.
                      Environment{"lc_all_c_over_a_comma_locale",
                                  {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}, {"LC_NUMERIC", "de_DE.UTF-8"}},
                                  "C"},
                      Environment{"lc_ctype_c_in_a_comma_locale", {{"LANG", "de_DE.UTF-8"}, {"LC_CTYPE", "C"}},
                                  "de_DE.UTF-8"},
                      Environment{"not_installed", {{"LANG", "xx_XX.UTF-8"}}, "C"},
                      Environment{"utf8_already", {{"LC_ALL", "de_DE.UTF-8"}}, "de_DE.UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// A UTF-8 locale is left as the environment has it.
TEST(Utf8CharacterTypeAlready, LeavesTheEnvironmentAsItIs) {
    const CaseEnvironment environment({"utf8_already", {{"LC_ALL", "de_DE.UTF-8"}}, ""});
    choose_utf8_character_type();
    EXPECT_STREQ(std::getenv("LC_ALL"), "de_DE.UTF-8");
    EXPECT_EQ(std::getenv("LC_CTYPE"), nullptr);
}

// The shipped programs' help, with only the given locale variables set.
std::string help_in(const std::string& program, const std::string& help, const std::string& variables) {
    const auto r = run_shell("env -i PATH=/usr/bin:/bin " + variables + " " + shell_quoted(program) + " " + help + " 2>&1");
    EXPECT_EQ(r.status, 0) << program << " " << help << " under " << variables << ":\n" << r.output;
    return r.output;
}

TEST(ShippedPrograms, SayNothingOfTheLocaleAndWriteTheSameInEveryLocale) {
    for (const auto& [program, help] : {std::pair{TAMRIXISP_CLI_PATH, "-h"}, std::pair{TAMRIXISP_GUI_PATH, "--help"}}) {
        const auto in_utf8 = help_in(program, help, "LC_ALL=C.UTF-8");
        EXPECT_THAT(in_utf8, HasSubstr("Usage:"));
        for (const char* variables : {"", "LANG=C", "LC_ALL=POSIX", "LC_ALL=C LANG=de_DE.UTF-8",
                                      "LANG=de_DE.UTF-8 LC_CTYPE=C", "LANG=xx_XX.UTF-8"}) {
            const auto out = help_in(program, help, variables);
            EXPECT_THAT(out, Not(HasSubstr("locale"))) << program << " under " << variables;
            EXPECT_EQ(out, in_utf8) << program << " under " << variables;
        }
    }
}

}  // namespace
}  // namespace tamrixisp::testing
