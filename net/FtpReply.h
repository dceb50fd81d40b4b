// Replies of an FTP server (RFC 959, section 4.2): a three-digit code and one or more lines of
// text. A multi-line reply opens with "ddd-" and ends with a line that starts with the same code
// and a blank. Lines end with LF (a CR before it is dropped).
//
// The reader is bounded: a line longer than kMaxLineLength or a reply longer than kMaxReplyLength
// bytes is an error, so a hostile server cannot make the client keep an unbounded amount of text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::net {

struct FtpReply {
  int code = 0;
  std::vector<std::string> lines;  // as received, without line ends
  // The lines joined with blanks, control characters escaped: for messages a user sees.
  std::string Text() const;
};

// `text` with its control characters (C0, DEL, and the C1 range written in UTF-8) shown as
// "\xHH" or "\u00HH", so that a server's text cannot drive the terminal or split a log line.
std::string EscapeControlCharacters(std::string_view text);

// Assembles replies from the bytes of a control connection. Not thread-safe.
class FtpReplyReader {
 public:
  static constexpr std::size_t kMaxLineLength = 4096;
  static constexpr std::size_t kMaxReplyLength = 65536;

  enum class Result { kNeedMore, kComplete, kError };

  // Consumes bytes of `data` up to the end of one reply and sets `consumed` to their count.
  // kComplete: Take() gives the reply. kError: error() says why; the reader stays failed.
  Result Feed(std::string_view data, std::size_t& consumed);
  // REQUIRES: the last Feed returned kComplete.
  FtpReply Take();
  const std::string& error() const { return error_; }

 private:
  Result EndOfLine();
  std::string line_;
  FtpReply reply_;
  std::size_t replyLength_ = 0;
  bool multiLine_ = false;
  bool complete_ = false;
  std::string error_;
};

// The six numbers h1,h2,h3,h4,p1,p2 of a reply to PASV ("227 Entering Passive Mode
// (h1,h2,h3,h4,p1,p2)"): taken from between the parentheses, or after the last blank when the
// reply has none. Nothing when they are missing or out of range.
std::optional<std::array<std::uint8_t, 6>> ParsePasvReply(std::string_view text);

}  // namespace ombrel::net
