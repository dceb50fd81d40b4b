// Progress of a long zar command on the terminal: one line on standard error, redrawn in place at
// most a few times a second, with what is being done, bytes done of the total, rate and time left.
// Nothing is drawn when standard error is no terminal.
//
// Thread-safety: for the thread that runs the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ombrel::zar {

class Progress {
 public:
  // `doing`: "Writing", "Testing", "Extracting"; `total` 0 when unknown.
  Progress(std::string doing, std::uint64_t total, bool wanted = true);
  ~Progress();
  void SetTotal(std::uint64_t total) { total_ = total; }
  // `done` bytes of the total so far; `name` the file at hand.
  void Update(std::uint64_t done, const std::string& name);
  // Clears the line (before a message or at the end).
  void Clear();

 private:
  std::string doing_;
  std::uint64_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

// "12.3 MB" style, decimal units.
std::string ByteText(double bytes);

}  // namespace ombrel::zar
