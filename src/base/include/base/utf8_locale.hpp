#pragma once
// Qt reads text in the locale's character type and wants it to be UTF-8; in another one
// (no LANG at all, LANG=C, LC_ALL=POSIX) Qt 6.8 takes a UTF-8 one itself, with four lines
// of warning on stderr before the program's own output.

namespace tamrixisp {

// Call first in main, before Qt's application object exists. Where the environment's locale
// has no UTF-8 character type, LC_CTYPE becomes C.UTF-8, in the environment as well (Qt sets
// the locale from it again); LC_ALL, which would outweigh it, is handed to each of the other
// categories instead, so that numbers, dates and messages stay as they were. Nothing changes
// where C.UTF-8 is not installed.
void choose_utf8_character_type();

}  // namespace tamrixisp
