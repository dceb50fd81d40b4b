// The task file reader: TBackupTask::LoadTask, ReadStartBack and the time-of-day form.
#include "tasks/pStru.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "ini/Profile.h"

namespace ombrel {
namespace {

using ini::ProfileFile;

// The stored form of the empty password with the built-in keys' header; used when FTPPwrd or
// ProPwrd is missing, and decoded with the keys in use (so only the empty payload matters).
std::string EmptyPasswordDefault(const HeaderKeys& keys) { return EncodePassword("", 0, 0, 0, keys); }

// Reads the keys of one section with their defaults. It holds references only, so the file and the
// section name must outlive it.
class Reader {
 public:
  Reader(const ProfileFile& file, const std::string& section) : file_(file), section_(section) {}
  std::string Text(const char* key, const char* fallback = "") const {
    return file_.ReadString(section_, key, fallback);
  }
  // A command line: its double quotes group words (a path with blanks), so they stay even around
  // the whole value; a pair of single quotes around it comes off, as for every other key.
  std::string CommandLine(const char* key) const {
    std::string raw = file_.ReadRawString(section_, key, "");
    // The length test keeps a value of one lone quote from being taken as both the opening and the
    // closing one.
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') raw = raw.substr(1, raw.size() - 2);
    return raw;
  }
  std::int32_t Integer(const char* key, std::int32_t fallback) const {
    return file_.ReadInteger(section_, key, fallback);
  }
  std::uint8_t Byte(const char* key, std::int32_t fallback) const {
    // Keeps the low 8 bits of the number, so 260 reads as 4 and -1 as 255.
    return static_cast<std::uint8_t>(Integer(key, fallback));
  }
  // Any number other than 0 counts as true.
  bool Boolean(const char* key, bool fallback) const { return Integer(key, fallback ? 1 : 0) != 0; }

 private:
  const ProfileFile& file_;
  const std::string& section_;
};

// Like Number and Separator below, moves the caller's view past what it has read, so
// ParseTimeOfDay can call them one after another on the same text.
bool SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return !text.empty();
}

// One or two decimal digits.
std::optional<int> Number(std::string_view& text) {
  SkipBlanks(text);
  int value = 0;
  // Stopping after two digits makes "123:00" fail: Number takes 12, and Separator then finds "3"
  // where the colon should be.
  std::size_t n = 0;
  while (n < text.size() && n < 2 && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

bool Separator(std::string_view& text) {
  SkipBlanks(text);
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::string TaskFilePath(const std::string& programFolder) { return programFolder + kTaskFileName; }

// Scans the raw text line by line and ignores which section a line is in, so one filled key
// anywhere is enough.
bool TaskTextHoldsSecret(std::string_view text) {
  static constexpr std::string_view kSecretKeys[] = {"FTPPwrd", "ProPwrd", "Password", "Shift", "NotifyURL"};
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // tolower is defined only for unsigned char values and EOF, hence the casts for bytes
             // above 127.
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // The last line may have no line break; adding 1 to npos would give 0, nothing would be
    // removed and the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t equals = line.find('=');
    // Skips lines without "=", comment lines and section headings, so a heading such as [Shift=1]
    // does not count as a key.
    if (equals == std::string_view::npos || line.starts_with(';') || line.starts_with('[')) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    // A key that is present but empty, bare or as a pair of double quotes, holds no secret.
    if (value.empty() || value == "\"\"") continue;
    for (std::string_view secret : kSecretKeys) {
      if (same(key, secret)) return true;
    }
  }
  return false;
}

std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  TimeOfDay time;
  std::optional<int> hour = Number(text);
  if (!hour || !Separator(text)) return std::nullopt;
  std::optional<int> minute = Number(text);
  if (!minute) return std::nullopt;
  std::optional<int> second = 0;
  // The seconds are tried on a copy, and `text` moves on only once they are read; without a second
  // colon it still stands just after the minutes. A colon with no digits after it makes the whole
  // text malformed.
  std::string_view rest = text;
  if (Separator(rest)) {
    second = Number(rest);
    if (!second) return std::nullopt;
    text = rest;
  }
  SkipBlanks(text);
  int h = *hour;
  if (!text.empty()) {
    auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    // What is left must be exactly the two letters, so trailing blanks or any other text after the
    // time are refused.
    if (text.size() != 2 || upper(text[1]) != 'M' || (upper(text[0]) != 'A' && upper(text[0]) != 'P')) {
      return std::nullopt;
    }
    // Tested before the conversion, so "13:00 PM" is refused and not turned into hour 25.
    if (h > 12) return std::nullopt;
    bool pm = upper(text[0]) == 'P';
    // Twelve becomes 0 before the afternoon's 12 is added: "12:30 AM" gives 0:30, "12:30 PM" gives
    // 12:30 and "1:05 PM" gives 13:05.
    if (h == 12) h = 0;
    if (pm) h += 12;
  }
  // Two digits can spell up to 99, so the ranges are checked here for both forms; "24:00" is
  // refused.
  if (h > 23 || *minute > 59 || *second > 59) return std::nullopt;
  time.hour = h;
  time.minute = *minute;
  time.second = *second;
  return time;
}

bool TBackupTask::LoadTask(const std::string& taskFilePath, const std::string& taskName,
                           const HeaderKeys& passwordKeys) {
  // The file is loaded once and every field comes from this one reading, so an edit made meanwhile
  // cannot mix old and new values.
  const ProfileFile file = ProfileFile::Load(taskFilePath);
  const Reader r(file, taskName);
  // Builds the error and leaves the throwing to the caller, so the messages about a key share one
  // form.
  auto fail = [&](const char* key, const std::string& why) -> TaskError {
    return TaskError("Task \"" + taskName + "\": key " + key + ": " + why);
  };
  // A task removed from the file (or misspelt) would otherwise run with every default: no
  // sources, the program folder as destination.
  if (!file.HasSection(taskName)) {
    std::string why = file.Problem().empty() ? "" : " (" + file.Problem() + ")";
    throw TaskError("Task \"" + taskName + "\": there is no section [" + taskName + "] in " + taskFilePath + why +
                    "; nothing is run");
  }

  // Fields are set as they are read. When a later key throws, the object is left partly filled and
  // should not be used.
  TaskName = taskName;
  Paths.clear();
  const std::int32_t pathCount = r.Integer("PathCount", 0);
  // Checked before the loop starts. A negative count passes, and the loop then adds no source.
  if (pathCount > kMaxPathCount) {
    throw fail("PathCount", std::to_string(pathCount) + " is more than " + std::to_string(kMaxPathCount) + " sources");
  }
  for (std::int32_t n = 0; n < pathCount; ++n) {
    // A missing key adds an empty text and is not skipped, so Paths[n] stays the value of key Path
    // followed by n.
    Paths.push_back(r.Text(("Path" + std::to_string(n)).c_str()));
  }
  FileH = r.Text("FileH");
  FileD = r.Byte("FileD", 4);
  FileT = r.Byte("FileT", 1);
  FileE = r.Text("FileE");
  Position = r.Byte("Position", 0);
  LocalPath = r.Text("LocalPath");
  NetPath = r.Text("NetPath");
  FTPPath = r.Text("FTPPath");
  CompressRate = r.Byte("CompressRate", 2);
  BackMode = r.Byte("BackMode", 0);
  ResArchive = r.Boolean("ResArchive", true);
  SelfExec = r.Boolean("SelfExec", false);
  Templet = r.Text("Templet", "Normal");
  UsePassword = r.Boolean("UsePassword", false);
  // Only 2 selects the sealed format; any other value is the first format's default.
  ArchiveFormat = r.Integer("ArchiveFormat", 1) == 2 ? 2 : 1;
  Password = r.Text("Password");
  Shift = r.Text("Shift");
  Volume = r.Boolean("Volume", false);

  // A VolType beyond the table reads VolSize, as VolType 0 does.
  const std::uint8_t volType = r.Byte("VolType", 0);
  // The table has seven entries: VolType 3 gives 98078 KiB, while 0 and anything from 7 up go to
  // VolSize. The upper bound also keeps the index below inside the table.
  if (volType == 0 || volType >= std::size(kVolumeSizes)) {
    VolSize = r.Integer("VolSize", 0);
  } else {
    VolSize = kVolumeSizes[volType];
  }

  VolPause = r.Boolean("VolPause", false);
  Comment = r.Boolean("Comment", false);
  CommentText = r.Text("CommentText");
  const std::string backTime = r.Text("BackTime", kDefaultBackTime);
  // The time is only checked here; no field of the task keeps it.
  if (!ParseTimeOfDay(backTime)) {
    throw fail("BackTime", "\"" + backTime + "\" is not a time of day (hh:mm or hh:mm:ss)");
  }
  Sequence = r.Integer("Sequence", 0);

  // Coded with the same keys that decode it below, so a missing password key gives an empty
  // password whatever keys the host has set.
  const std::string emptyPassword = EmptyPasswordDefault(passwordKeys);
  auto password = [&](const char* key) {
    try {
      return DecodePassword(r.Text(key, emptyPassword.c_str()), passwordKeys);
    } catch (const ConversionError& e) {
      // Turns the decoder's error into a TaskError, so that the message names the task and the
      // key, which the decoder does not know.
      throw fail(key, e.what());
    }
  };
  FTPHost = r.Text("FTPHost");
  FTPPort = r.Integer("FTPPort", 21);
  FTPPasv = r.Boolean("FTPPasv", false);
  FTPMail = r.Text("FTPMail");
  FTPAuth = r.Boolean("FTPAuth", true);
  FTPUser = r.Text("FTPUser");
  FTPPwrd = password("FTPPwrd");
  FTPTls = r.Byte("FTPTls", 0);
  FTPTlsPin = r.Text("FTPTlsPin");
  InProxy = r.Boolean("InProxy", false);
  ProHost = r.Text("ProHost");
  ProPort = r.Integer("ProPort", 21);
  ProType = r.Byte("ProType", 0);
  ProAuth = r.Boolean("ProAuth", false);
  ProUser = r.Text("ProUser");
  ProPwrd = password("ProPwrd");
  CatchUp = r.Boolean("CatchUp", false);
  Keep = r.Integer("Keep", 0);
  // Outside 0 to kMaxKeep, retention is off: a bad value never deletes more than asked for.
  if (Keep < 0 || Keep > kMaxKeep) Keep = 0;
  NotifyURL = r.Text("NotifyURL");
  NotifyCommand = r.CommandLine("NotifyCommand");
  NotifyOn = r.Text("NotifyOn");
  // An unknown event word makes the whole load fail, so a misspelt event is reported and not
  // silently left out.
  if (std::string why = NotifyOnProblem(NotifyOn); !why.empty()) throw fail("NotifyOn", why);
  // A negative number of hours becomes 0, which turns the notice off.
  StaleHours = std::max<std::int32_t>(0, r.Integer("StaleHours", 0));
  return true;
}

// 669 characters need 39 + 2007 = 2046 digits and 670 would need 2049. The build stops if the
// value limit or either constant changes so that 669 is no longer the longest password that fits.
static_assert(kStoredHeaderDigits + 3 * kMaxStoredPasswordLength <= ini::ProfileFile::kMaxValueLength &&
              kStoredHeaderDigits + 3 * (kMaxStoredPasswordLength + 1) > ini::ProfileFile::kMaxValueLength);

bool ReadStartBack(const std::string& taskFilePath, const std::string& taskName) {
  // A missing section is no error here, unlike in LoadTask: it reads as the default 0, so the
  // answer is false.
  return ProfileFile::Load(taskFilePath).ReadInteger(taskName, "StartBack", 0) != 0;
}

// Reads the same keys with the same defaults as LoadTask, and the two must be kept in step. It
// checks neither that the section exists nor the words of NotifyOn, so a missing section gives
// every default and a bad list comes back as written.
TaskOperations ReadTaskOperations(const std::string& taskFilePath, const std::string& taskName) {
  const ProfileFile file = ProfileFile::Load(taskFilePath);
  Reader r(file, taskName);
  TaskOperations ops;
  ops.CatchUp = r.Boolean("CatchUp", false);
  ops.NotifyURL = r.Text("NotifyURL");
  ops.NotifyCommand = r.CommandLine("NotifyCommand");
  ops.NotifyOn = r.Text("NotifyOn");
  ops.StaleHours = std::max<std::int32_t>(0, r.Integer("StaleHours", 0));
  return ops;
}

std::string NotifyOnProblem(const std::string& on) {
  static constexpr std::string_view kEvents[] = {"start", "success", "fail", "cancel", "stale"};
  std::string word;
  std::string unknown;
  // Ends the word gathered so far. An empty one is passed over, so ", " between two events or a
  // comma at the end does no harm.
  auto take = [&] {
    if (word.empty()) return;
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compares in lower case but keeps the first unknown word as it was typed, for the message:
    // "Start, Fial, x" reports "Fial".
    if (std::find(std::begin(kEvents), std::end(kEvents), lower) == std::end(kEvents) && unknown.empty()) unknown = word;
    word.clear();
  };
  for (char c : on) {
    if (c == ',' || c == ' ' || c == '\t') {
      take();
    } else {
      word += c;
    }
  }
  // The last word has no separator after it, so without this call it would go unchecked.
  take();
  if (unknown.empty()) return {};
  return "\"" + unknown + "\" is not an event (start, success, fail, cancel, stale)";
}

}  // namespace ombrel
