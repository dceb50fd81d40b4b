// Names from archives as they are shown: control characters escaped for a terminal, invalid UTF-8
// made valid for JSON with its bytes kept in hexadecimal.
#include "archive/ShownText.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(ShownTextTest, EscapesWhatWouldActOnATerminal) {
  struct Case {
    std::string text, shown, utf8;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"/home/ann/report.txt", "/home/ann/report.txt", "/home/ann/report.txt", true},
      {"C:\\Data\\b.doc", "C:\\Data\\b.doc", "C:\\Data\\b.doc", true},
      {"a\x1b]0;owned\x07z", "a\\x1b]0;owned\\x07z", "a\x1b]0;owned\x07z", true},
      {"tab\tnew\nline\r", "tab\\x09new\\x0aline\\x0d", "tab\tnew\nline\r", true},
      {"del\x7f", "del\\x7f", "del\x7f", true},
      {"c1 \xc2\x9b" "2J", "c1 \\x9b2J", "c1 \xc2\x9b" "2J", true},  // U+009B, the 8-bit CSI
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac",
       "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", true},
      // Windows-1252 "Grüße": not UTF-8.
      {"Gr\xfc\xdf" "e", "Gr\\xfc\\xdfe", "Gr\xef\xbf\xbd\xef\xbf\xbd" "e", false},
      {"\x9b" "2J", "\\x9b2J", "\xef\xbf\xbd" "2J", false},
      {"\xc0\xaf", "\\xc0\\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},          // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // surrogate
      {"\xe2\x82", "\\xe2\\x82", "\xef\xbf\xbd\xef\xbf\xbd", false},          // cut short
      // A backslash before "x", a backslash or an escape is doubled: the text "\x07" never shows
      // as BEL does.
      {"a\\x07", "a\\\\x07", "a\\x07", true},
      {"a\\\x07", "a\\\\\\x07", "a\\\x07", true},
      {"a\\\\x", "a\\\\\\\\x", "a\\\\x", true},
      {"\\\\srv\\share", "\\\\\\srv\\share", "\\\\srv\\share", true},
      {"end\\", "end\\", "end\\", true},
      {std::string("nul\0x", 5), "nul\\x00x", std::string("nul\0x", 5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexBytes(c.text));
    EXPECT_EQ(ShownText(c.text), c.shown);
    EXPECT_EQ(Utf8Text(c.text), c.utf8);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_TRUE(IsValidUtf8(Utf8Text(c.text)));
  }
  EXPECT_EQ(HexBytes("\x01\xff" "A"), "01ff41");
}

}  // namespace
}  // namespace ombrel
