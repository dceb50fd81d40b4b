/*
 * Keeps one status line on standard error that Update redraws and Clear erases. drawn_ links the
 * two: it is set once a line is on screen, so Clear, and the destructor through it, writes nothing
 * otherwise. last_ spaces the redraws, and start_ gives the average rate from which the time left
 * is worked out.
 */
#include "tools/zar/ZarProgress.h"

#include <cstdio>
#include <iostream>

#include "archive/ShownText.h"
#include "platform/Terminal.h"

namespace ombrel::zar {

// Divides by 1000 until the value is below that or TB is reached: 12345678 gives "12.3 MB", 999
// gives "999 B".
std::string ByteText(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) bytes /= 1000, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

Progress::Progress(std::string doing, std::uint64_t total, bool wanted)
    : doing_(std::move(doing)), total_(total),
      enabled_(wanted && platform::IsTerminal(platform::StandardStream::kError)),
      start_(std::chrono::steady_clock::now()), last_(start_) {}

Progress::~Progress() { Clear(); }

void Progress::Update(std::uint64_t done, const std::string& name) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // With no line on screen, at the start or after Clear, the call draws at once.
  if (drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0.5 ? done / seconds : 0;
  std::string line = doing_ + " ";
  if (total_ > 0) {
    // done can pass the total; the percentage then stays at 100.
    const double shownDone = done > total_ ? total_ : done;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3.0f%% ", 100.0 * shownDone / total_);
    line += percent + ByteText(done) + " of " + ByteText(total_);
  } else {
    line += ByteText(done);
  }
  if (rate > 0) {
    line += ", " + ByteText(rate) + "/s";
    if (total_ > done) {
      const auto left = static_cast<long long>((total_ - done) / rate);
      char eta[48];
      std::snprintf(eta, sizeof eta, ", %lld:%02lld left", left / 60, left % 60);
      line += eta;
    }
  }
  std::string shown = ShownText(name);
  // The end of a long name is kept: three dots and its last 37 bytes make 40.
  if (shown.size() > 40) shown = "..." + shown.substr(shown.size() - 37);
  std::cerr << "\r" << line << "  " << shown << "\x1b[K" << std::flush;
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  std::cerr << "\r\x1b[K" << std::flush;
  drawn_ = false;
}

}  // namespace ombrel::zar
