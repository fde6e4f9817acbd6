#include "base/utf8_locale.hpp"

#include <langinfo.h>
#include <strings.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace tamrixisp {
namespace {

constexpr const char* UTF8_CHARACTER_TYPE = "C.UTF-8";

// Every category but LC_CTYPE, by its variable's name.
constexpr const char* OTHER_CATEGORIES[] = {"LC_COLLATE", "LC_MONETARY",    "LC_NUMERIC",  "LC_TIME",
                                            "LC_MESSAGES", "LC_PAPER",      "LC_NAME",     "LC_ADDRESS",
                                            "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

bool character_type_is_utf8() {
    const char* codeset = ::nl_langinfo(CODESET);
    return ::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "UTF8") == 0;
}

}  // namespace

void choose_utf8_character_type() {
    // A locale that is not installed leaves the process's as it was, and so will Qt's
    // setlocale: only a character type chosen here then reaches Qt.
    const bool installed = std::setlocale(LC_ALL, "") != nullptr;
    if ((installed && character_type_is_utf8()) || std::setlocale(LC_CTYPE, UTF8_CHARACTER_TYPE) == nullptr) return;
    if (const char* all = std::getenv("LC_ALL"); all != nullptr && *all != '\0') {
        const std::string value = all;
        for (const char* category : OTHER_CATEGORIES) ::setenv(category, value.c_str(), 1);
        ::unsetenv("LC_ALL");
    }
    ::setenv("LC_CTYPE", UTF8_CHARACTER_TYPE, 1);
}

}  // namespace tamrixisp
