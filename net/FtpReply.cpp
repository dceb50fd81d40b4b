/*
 * Turns the byte stream of an FTP control connection into replies and makes their text fit to show
 * and parse. Feed gathers bytes into a line, EndOfLine judges each finished line, and Take hands
 * over the completed reply and readies the reader for the next one. Partial lines and replies
 * survive between calls, so input may be split anywhere. An error is kept, and every later Feed
 * returns it without consuming anything.
 */
#include "net/FtpReply.h"

namespace ombrel::net {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that starts with three digits, or -1.
int LineCode(const std::string& line) {
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // The two nibbles index kHex: ESC, 0x1B, gives 1 and 11, so "\x1B".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control in UTF-8 (U+0080 to U+009F): some terminals take U+009B as an escape.
      auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FtpReply::Text() const {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += ' ';
    text += line;
  }
  return EscapeControlCharacters(text);
}

FtpReplyReader::Result FtpReplyReader::Feed(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  if (!error_.empty()) return Result::kError;
  while (consumed < data.size()) {
    char c = data[consumed++];
    // Line ends count too, and the total runs across Feed calls until Take resets it.
    if (++replyLength_ > kMaxReplyLength) {
      error_ = "the server's reply is longer than " + std::to_string(kMaxReplyLength) + " bytes";
      return Result::kError;
    }
    if (c == '\n') {
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      Result result = EndOfLine();
      // Stops just past the LF that ended the reply; the caller must keep the bytes from
      // `consumed` on, as they belong to the next reply.
      if (result != Result::kNeedMore) return result;
      continue;
    }
    if (line_.size() >= kMaxLineLength) {
      error_ = "a line of the server's reply is longer than " + std::to_string(kMaxLineLength) + " bytes";
      return Result::kError;
    }
    line_ += c;
  }
  return Result::kNeedMore;
}

FtpReplyReader::Result FtpReplyReader::EndOfLine() {
  std::string line = std::move(line_);
  line_.clear();
  int code = LineCode(line);
  if (!multiLine_) {
    // Also catches -1 from LineCode and codes such as 099. A bare "220" passes.
    if (code < 100 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      error_ = "the server sent a malformed reply";
      return Result::kError;
    }
    reply_.code = code;
    reply_.lines.push_back(std::move(line));
    if (reply_.lines.back().size() > 3 && reply_.lines.back()[3] == '-') {
      multiLine_ = true;
      return Result::kNeedMore;
    }
    complete_ = true;
    return Result::kComplete;
  }
  // Must run before the line is moved away. A matching code proves three digits, so line[3] exists
  // when the size is not 3. After "211-Features", both "211-more" and "200 x" continue the reply;
  // "211 End" closes it.
  bool last = code == reply_.code && (line.size() == 3 || line[3] == ' ');
  reply_.lines.push_back(std::move(line));
  if (!last) return Result::kNeedMore;
  complete_ = true;
  return Result::kComplete;
}

FtpReply FtpReplyReader::Take() {
  FtpReply reply = std::move(reply_);
  reply_ = FtpReply();
  replyLength_ = 0;
  multiLine_ = false;
  complete_ = false;
  return reply;
}

std::optional<std::array<std::uint8_t, 6>> ParsePasvReply(std::string_view text) {
  std::string_view numbers;
  std::size_t open = text.find('(');
  // Without an opening parenthesis this is npos too, so both a missing and an unclosed pair reach
  // the fallback.
  std::size_t close = open == std::string_view::npos ? open : text.find(')', open);
  if (close != std::string_view::npos) {
    numbers = text.substr(open + 1, close - open - 1);
  } else {
    std::size_t blank = text.find_last_of(' ');
    numbers = blank == std::string_view::npos ? text : text.substr(blank + 1);
    // Some servers write "227 =h1,h2,...".
    while (!numbers.empty() && !IsDigit(numbers.front())) numbers.remove_prefix(1);
  }
  std::array<std::uint8_t, 6> result{};
  std::size_t index = 0;
  std::size_t pos = 0;
  while (index < 6) {
    while (pos < numbers.size() && numbers[pos] == ' ') ++pos;
    unsigned value = 0;
    std::size_t digits = 0;
    // Four digits at most keep `value` from overflowing, yet let "1234" exceed 255 and be refused.
    while (pos < numbers.size() && IsDigit(numbers[pos]) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(numbers[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    result[index++] = static_cast<std::uint8_t>(value);
    while (pos < numbers.size() && numbers[pos] == ' ') ++pos;
    if (index < 6) {
      if (pos >= numbers.size() || numbers[pos] != ',') return std::nullopt;
      ++pos;
    }
  }
  // A trailing "." after the numbers is common ("...,4,1)." or "...4,1.") and allowed.
  while (pos < numbers.size() && (numbers[pos] == ' ' || numbers[pos] == '.')) ++pos;
  // Leftover text, such as a seventh number, rejects the whole reply.
  if (pos != numbers.size()) return std::nullopt;
  return result;
}

}  // namespace ombrel::net
