// Texts written the way a debugging display quotes them: in double quotes,
// with `\"`, `\\`, `\n`, `\r`, `\t`, `\0`, and every other control character
// (U+0001..U+001F, U+007F..U+009F) as `\u{hex}` in lower case without
// leading zeros. Lists are written "[a, b]" with every element quoted.
// Used where a user must see a value exactly, blanks and typos included.
//
// `debug_quote_invisible` escapes the invisible format characters as well
// (zero-width spaces, direction marks, the byte order mark ...): a file path
// refused by the box checks must show a character that would otherwise
// make two different paths look the same. Those refusal texts belong to the
// files API, and the client messages escape only control characters, so the
// two lists stay apart.
//
// lib/debug_text.h quotes texts too, on purpose separately: it escapes more
// (every non-ASCII character that is not printable or extends a grapheme,
// from a fixed Unicode table) and its output is part of the ids of stored
// board lines, so it must never change; the messages quoted here escape
// only control characters. Making one serve both would change either the
// messages users read or the ids readers give old board lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::lib {

// Ill-formed UTF-8 in `s` is copied as it is.
std::string debug_quote(std::string_view s);
// Ill-formed UTF-8 in `s` is written as U+FFFD, one per maximal ill-formed
// subpart.
std::string debug_quote_invisible(std::string_view s);
// "[" + the quoted elements joined with ", " + "]".
std::string debug_quote_list(const std::vector<std::string>& items);

// Text from another host as a terminal may show it: every control character
// written as inside debug_quote (`\n`, `\r`, `\t`, `\0`, else `\u{hex}`),
// ill-formed UTF-8 as U+FFFD; everything else, quotes and backslashes
// included, stands as it is, and no quotes are added. Well-formed text
// without control characters comes back unchanged, and escaping twice
// changes nothing more. With `keep_layout` line feeds and tabs are written
// as they are, for texts whose lines and columns are meant to show as
// they were written: neither moves the cursor anywhere a reader would not
// expect.
//
// The one writer of text a program did not write itself (another host's, a
// share-link holder's, a record of either) on the operator's terminal: the
// daemon's standard-error records and every client command's lines pass
// such text through here, so the same text reads the same everywhere.
std::string escape_controls(std::string_view s, bool keep_layout = false);

}  // namespace quorvane::lib
