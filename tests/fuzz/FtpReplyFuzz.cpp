// Feeds arbitrary server bytes to the FTP reply reader and the PASV parser: they must never crash,
// never keep more than their bounds, and never hand out a reply without a valid code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/FtpReply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ombrel::net::FtpReplyReader;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses the piece size, so replies are also cut at odd places.
  std::size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  FtpReplyReader reader;
  std::string pending;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    pending.append(bytes.substr(at, step));
    for (;;) {
      std::size_t consumed = 0;
      FtpReplyReader::Result result = reader.Feed(pending, consumed);
      if (consumed > pending.size()) std::abort();
      pending.erase(0, consumed);
      if (result == FtpReplyReader::Result::kComplete) {
        ombrel::net::FtpReply reply = reader.Take();
        if (reply.code < 100 || reply.code > 999 || reply.lines.empty()) std::abort();
        std::size_t total = 0;
        for (const auto& line : reply.lines) {
          if (line.size() > FtpReplyReader::kMaxLineLength) std::abort();
          total += line.size();
        }
        if (total > FtpReplyReader::kMaxReplyLength) std::abort();
        (void)ombrel::net::ParsePasvReply(reply.Text());
        continue;
      }
      if (result == FtpReplyReader::Result::kError) return 0;
      break;
    }
  }
  (void)ombrel::net::ParsePasvReply(bytes);
  return 0;
}
