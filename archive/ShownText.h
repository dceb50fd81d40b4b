// Texts from archives (entry names, titles, file-list paths) as they are shown: on a terminal,
// where control characters would act on the terminal rather than be seen, and in JSON, which
// must be valid UTF-8 whatever bytes a name holds (names are in the writing machine's ANSI code
// page, so a name from a Windows machine is seldom UTF-8).
//
// Thread-safety: plain functions without state.
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` for a terminal: valid UTF-8 characters stand as they are, except the control characters
// (U+0000 to U+001F, U+007F to U+009F), which become "\xNN" with their code; a byte that is no part
// of a valid UTF-8 character becomes "\xNN" too. A backslash stands as it is (it separates the
// folders of Windows names) unless an "x", a backslash or an escape follows it: then it is doubled,
// so that a name holding the text "\x07" never shows like one holding BEL.
std::string ShownText(std::string_view text);

// `text` as valid UTF-8 for JSON: every byte that is no part of a valid UTF-8 character becomes
// U+FFFD.
std::string Utf8Text(std::string_view text);

// The bytes as lower-case hexadecimal digits, two a byte.
std::string HexBytes(std::string_view bytes);

}  // namespace ombrel
