/*
 * Turns a task's naming keys and a run's start time into the archive's file name, folder and
 * volume names, and writes a finished run back into the task file. ArchiveFileName looks up a date
 * and a time pattern by number and has FormatNamePattern expand them; VolumeFileName then works on
 * the finished name. RecordCompletedRun parses, looks up and edits the task file's text inside one
 * update callback. The sequence number links the two halves: a name uses the stored number plus
 * one, and the record stores the number that was used.
 */
#include "job/ArchiveNaming.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "ini/Profile.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFiles.h"
#include "tasks/TaskIdentity.h"
#include "tasks/pStru.h"

namespace ombrel {
namespace {

// The position is the stored FileD number, so entries must not be reordered. Slots 0 and 1 are
// empty because ArchiveFileName handles those two values without a pattern.
constexpr std::array<std::string_view, kDatePatternCount> kDatePatterns = {
    "",          "",           "dddd",       "ddd",        "yyyymmdd",   "mmddyyyy",
    "ddmmyyyy",  "mmdd",       "ddmm",       "mm",         "dd",         "yyyymmmdd",
    "mmmddyyyy", "ddmmmyyyy",  "mmmdd",      "ddmmm",      "mmm",        "yyyymmmmdd",
    "mmmmddyyyy", "ddmmmmyyyy", "mmmmdd",    "ddmmmm",     "mmmm"};

// Minutes are "NN" because "mm" already stands for the month in FormatNamePattern.
constexpr std::array<std::string_view, kTimePatternCount> kTimePatterns = {
    "", "HHNNSS", "HHNNSSAM/PM", "HHNN", "HHNNAM/PM", "HH", "HHAM/PM", "NN"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of its year: January 1970
  // counts as month 10 of 1969.
  y -= m <= 2;
  // Division truncates toward zero; the -399 makes it round down for negative years.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year from 0: 1 March gives 0, 1 April (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01: era 4, doe 135080, and 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<long>(doe) - 719468;
}

int Weekday(const std::tm& when) {  // 0 Sunday .. 6 Saturday
  long days = DaysFromCivil(when.tm_year + 1900L, static_cast<unsigned>(when.tm_mon + 1),
                            static_cast<unsigned>(when.tm_mday));
  long w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative for some dates before 1970: day -5 gives -1, which becomes 6, a
  // Saturday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::string LocaleName(const char* conversion, const std::tm& when) {
  std::tm copy = when;
  // "%A" and "%a" read tm_wday, which the caller need not have filled in.
  copy.tm_wday = Weekday(when);
  if (copy.tm_mon < 0 || copy.tm_mon > 11) return {};
  char buffer[128];
  // strftime returns 0 when the name does not fit, which yields an empty string.
  std::size_t n = std::strftime(buffer, sizeof buffer, conversion, &copy);
  return std::string(buffer, n);
}

std::string TwoDigits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  // Needs at <= text.size(), or the unsigned subtraction wraps around.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Only the text is lowered, so word must be given in lower case. The cast keeps bytes above
    // 127 from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

std::string WithTrailing(std::string_view text, char separator) {
  std::string out(text);
  if (out.empty() || out.back() != separator) out += separator;
  return out;
}

}  // namespace

std::string_view DatePattern(std::uint8_t fileD) {
  // A number past the table falls back: 200 gives pattern 4, "yyyymmdd".
  return kDatePatterns[fileD < kDatePatternCount ? fileD : kDefaultFileD];
}

std::string_view TimePattern(std::uint8_t fileT) {
  return kTimePatterns[fileT < kTimePatternCount ? fileT : kDefaultFileT];
}

std::string FormatNamePattern(std::string_view pattern, const std::tm& when) {
  bool twelveHour = false;
  // Scanned ahead of the formatting, because the hour usually stands before the "am/pm" that
  // changes it.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (StartsWithNoCase(pattern, i, "am/pm")) twelveHour = true;
  }
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    // Longer words are tested before their own prefixes: with "mm" ahead of "mmmm", a month name
    // would come out as the number twice.
    if (StartsWithNoCase(pattern, i, "am/pm")) {
      out += when.tm_hour < 12 ? "AM" : "PM";
      i += 5;
    } else if (StartsWithNoCase(pattern, i, "yyyy")) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%04d", when.tm_year + 1900);
      out += buffer;
      i += 4;
    } else if (StartsWithNoCase(pattern, i, "mmmm")) {
      out += LocaleName("%B", when);
      i += 4;
    } else if (StartsWithNoCase(pattern, i, "mmm")) {
      out += LocaleName("%b", when);
      i += 3;
    } else if (StartsWithNoCase(pattern, i, "mm")) {
      out += TwoDigits(when.tm_mon + 1);
      i += 2;
    } else if (StartsWithNoCase(pattern, i, "dddd")) {
      out += LocaleName("%A", when);
      i += 4;
    } else if (StartsWithNoCase(pattern, i, "ddd")) {
      out += LocaleName("%a", when);
      i += 3;
    } else if (StartsWithNoCase(pattern, i, "dd")) {
      out += TwoDigits(when.tm_mday);
      i += 2;
    } else if (StartsWithNoCase(pattern, i, "hh")) {
      int hour = when.tm_hour;
      // 0 and 12 both show as 12, and 13 as 01.
      if (twelveHour) hour = hour % 12 == 0 ? 12 : hour % 12;
      out += TwoDigits(hour);
      i += 2;
    } else if (StartsWithNoCase(pattern, i, "nn")) {
      out += TwoDigits(when.tm_min);
      i += 2;
    } else if (StartsWithNoCase(pattern, i, "ss")) {
      out += TwoDigits(when.tm_sec);
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::string ArchiveFileName(const ArchiveNameKeys& keys, const std::tm& start) {
  std::string name = keys.fileH;
  if (keys.fileD == 1) {
    // Widened before adding, so that the largest int does not overflow.
    name += std::to_string(static_cast<long long>(keys.sequence) + 1);
  } else if (keys.fileD != 0) {
    name += FormatNamePattern(DatePattern(keys.fileD), start);
  }
  // FileH "Daily", FileD 4 and FileT 1 on 5 March 2024 at 14:07:09 give "Daily20240305-140709",
  // before FileE and the extension.
  if (keys.fileT != 0) name += "-" + FormatNamePattern(TimePattern(keys.fileT), start);
  name += keys.fileE;
  // Both extensions have three letters after the dot, the part VolumeFileName replaces.
  name += keys.selfExec ? ".exe" : ".zar";
  return name;
}

std::string ArchiveFolder(std::uint8_t position, std::string_view localPath,
                          std::string_view netPath, std::string_view tempFolder,
                          std::string_view programFolder) {
  std::string_view folder = position == 1 ? netPath : position == 2 ? tempFolder : localPath;
  std::string out;
  // An empty folder is not joined to programFolder and ends up as "/"; "out" under "/srv/app"
  // becomes "/srv/app/out/".
  if (!folder.empty() && !platform::IsAbsolutePath(folder)) out = WithTrailing(programFolder, '/');
  out += folder;
  return WithTrailing(out, '/');
}

std::string RemoteFolder(std::string_view ftpPath) { return WithTrailing(ftpPath, '/'); }

std::string VolumeFileName(std::string_view archiveFileName, int k) {
  char digits[32];
  // The precision pads with zeros and sets no upper limit: 2 gives "002", 1000 gives "1000".
  std::snprintf(digits, sizeof digits, "%-3.3d", k);
  std::string_view head =
      archiveFileName.substr(0, archiveFileName.size() >= 3 ? archiveFileName.size() - 3 : 0);
  return std::string(head) + digits;
}

platform::Status RecordCompletedRun(const std::string& taskFilePath, std::string_view taskName,
                                    std::uint8_t fileD, int usedSequence,
                                    std::string_view newestPath, std::string_view taskId) {
  // Read, shift and write under one lock, so that no other writer's Recent keys are lost.
  return platform::UpdateProfileText(taskFilePath, [&](const std::string& text) -> platform::StatusOr<std::string> {
    const ini::ProfileFile file = ini::ProfileFile::Parse(text);
    // A task renamed while it ran is found by its id; one removed from the file leaves no section
    // behind it.
    const std::optional<std::string> section =
        FindTaskSection(file, TaskIdentity{std::string(taskName), std::string(taskId)});
    if (!section) {
      return platform::Status::Error("the task " + std::string(taskName) + " is no longer in " + taskFilePath +
                                     ": its record is not written");
    }
    // The section's current name, which may differ from taskName after a rename.
    const std::string& name = *section;
    std::vector<ini::ProfileKeyValue> keys;
    if (fileD == 1) keys.push_back({"Sequence", std::to_string(usedSequence)});
    // The shift: each RecentN takes the old value of Recent(N+1), the newest goes last.
    for (int n = 0; n < kRecentCount - 1; ++n) {
      // Values come from the parsed state before the edit, so writing Recent0 first cannot disturb
      // later reads. A missing key reads as empty and is written as such.
      keys.push_back({"Recent" + std::to_string(n), file.ReadString(name, "Recent" + std::to_string(n + 1), "")});
    }
    keys.push_back({"Recent" + std::to_string(kRecentCount - 1), std::string(newestPath)});
    // One key that cannot be written fails the whole edit, so no half-shifted list is returned.
    return ini::EditProfileKeys(text, name, keys);
  }, [](const std::string& text) { return TaskTextHoldsSecret(text); });
}

}  // namespace ombrel
