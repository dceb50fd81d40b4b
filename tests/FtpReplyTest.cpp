// Given the bytes an FTP server sends, the reader assembles whole replies (single and multi-line,
// in any split), bounds what it keeps, and the PASV parser finds the port numbers or refuses.
// Reply texts shown to a user carry no control characters that could drive a terminal.
#include <gtest/gtest.h>

#include "net/FtpReply.h"

namespace ombrel::net {
namespace {

// Feeds `bytes` in pieces of `step` and collects every complete reply; stops at an error.
std::vector<FtpReply> FeedAll(std::string_view bytes, std::size_t step, std::string* error = nullptr) {
  FtpReplyReader reader;
  std::vector<FtpReply> replies;
  std::string pending;
  // Each pass stands for one network read. What Feed leaves in `pending` stays in front of the
  // next piece, so a line cut in the middle is completed later.
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    pending.append(bytes.substr(at, step));
    // One piece can finish several replies: with a step of 1000 the whole sample arrives at once,
    // and only calling Feed again on the rest brings out replies two to four.
    for (;;) {
      std::size_t consumed = 0;
      FtpReplyReader::Result result = reader.Feed(pending, consumed);
      // Taken bytes go before the result is looked at, or the next Feed would see them twice.
      pending.erase(0, consumed);
      if (result == FtpReplyReader::Result::kComplete) {
        replies.push_back(reader.Take());
        continue;
      }
      if (result == FtpReplyReader::Result::kError) {
        // `error` is written only here, so a caller's empty string stays empty when no piece was
        // refused.
        if (error) *error = reader.error();
        return replies;
      }
      break;
    }
  }
  return replies;
}

TEST(FtpReplyReader, AssemblesRepliesWhateverTheSplit) {
  // The second reply opens with "230-" and ends at the first line that starts with "230" and a
  // blank. The indented "230" and the second "230-" are text, which makes four lines with the end
  // at index 3. "215" has neither text nor a CR.
  const std::string bytes =
      "220 ready\r\n"
      "230-Welcome\r\n"
      "  230 this line is text, not the end\r\n"
      "230-still text\r\n"
      "230 logged in\r\n"
      "215\n"
      "226 done\r\n";
  // Steps of 1, 2 and 7 cut inside codes and line ends; 1000 is longer than the sample and cuts
  // nothing.
  for (std::size_t step : {1u, 2u, 7u, 1000u}) {
    std::vector<FtpReply> replies = FeedAll(bytes, step);
    ASSERT_EQ(replies.size(), 4u) << step;
    EXPECT_EQ(replies[0].code, 220);
    EXPECT_EQ(replies[1].code, 230);
    EXPECT_EQ(replies[1].lines.size(), 4u);
    EXPECT_EQ(replies[1].lines[3], "230 logged in");
    EXPECT_EQ(replies[2].code, 215);
    EXPECT_EQ(replies[3].Text(), "226 done");
  }
}

TEST(FtpReplyReader, RefusesMalformedAndOversizedReplies) {
  struct Case {
    std::string bytes;
    std::string expectError;
  };
  const std::string longLine(FtpReplyReader::kMaxLineLength + 1, 'x');
  // No line here starts with "220" and a blank, so the reply stays open and must be refused for
  // its total length.
  std::string endless = "220-start\r\n";
  while (endless.size() <= FtpReplyReader::kMaxReplyLength) endless += "220-more text to keep the reply open\r\n";
  const Case cases[] = {
      {"hello\r\n", "malformed"},
      {"22 short\r\n", "malformed"},
      {"220x ready\r\n", "malformed"},
      {"099 low\r\n", "malformed"},
      {"220 " + longLine + "\r\n", "line"},
      {endless, "longer than"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::vector<FtpReply> replies = FeedAll(c.bytes, 512, &error);
    EXPECT_TRUE(replies.empty()) << c.bytes.substr(0, 20);
    EXPECT_NE(error.find(c.expectError), std::string::npos) << error;
  }
}

TEST(ParsePasvReply, FindsThePortNumbersOrRefuses) {
  struct Case {
    std::string text;
    bool ok;
    int port;
  };
  // The port is the fifth number times 256 plus the sixth: 195 * 256 + 80 = 50000, and 4 * 256 + 1
  // = 1025. Brackets are optional, but 256 does not fit a byte, and five or seven numbers are
  // refused.
  const Case cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,195,80).", true, 195 * 256 + 80},
      {"227 Entering Passive Mode ( 10, 1, 2, 3, 4, 1 )", true, 1025},
      {"227 =10,1,2,3,0,21", true, 21},
      {"227 Passive 10,1,2,3,0,21", true, 21},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", false, 0},
      {"227 Entering Passive Mode (127,0,0,1,1)", false, 0},
      {"227 Entering Passive Mode (127,0,0,1,1,2,3)", false, 0},
      {"227 Entering Passive Mode (a,b,c,d,e,f)", false, 0},
      {"227 Entering Passive Mode", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    auto numbers = ParsePasvReply(c.text);
    EXPECT_EQ(numbers.has_value(), c.ok) << c.text;
    if (numbers && c.ok) {
      EXPECT_EQ((*numbers)[4] * 256 + (*numbers)[5], c.port) << c.text;
    }
  }
}

TEST(EscapeControlCharacters, ShowsControlsAndKeepsText) {
  // The length 6 keeps the text behind the NUL, where a plain literal would end. "\x9b" and "31m"
  // are separate literals because a hex escape would swallow the digits. A lone lead byte at the
  // end stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"550 Permission denied", "550 Permission denied"},
      {"550 \x1b[2Jcleared", "550 \\x1B[2Jcleared"},
      {std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7F"},
      {"bell\a", "bell\\x07"},
      {"C1 \xc2\x9b" "31m", "C1 \\u009B31m"},           // U+009B, a one-character escape
      {"gr\xc3\xbc\xc3\x9f \xc2\xa0ok", "gr\xc3\xbc\xc3\x9f \xc2\xa0ok"},  // other UTF-8 stays
      {"end \xc2", "end \xc2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeControlCharacters(in), out) << in;

  FtpReply reply;
  reply.code = 550;
  reply.lines = {"550-first\x1b", "550 second"};
  // Text() joins the lines with one blank and escapes the result.
  EXPECT_EQ(reply.Text(), "550-first\\x1B 550 second");
  EXPECT_EQ(reply.lines[0], "550-first\x1b");  // the lines themselves stay as received
}

}  // namespace
}  // namespace ombrel::net
