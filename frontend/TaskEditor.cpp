/*
 * Reads, checks and rewrites tasks, each a section of one profile text, for an editor that handles
 * every value as a string. The table kFields drives the work: reading, checking and writing go by
 * its kinds, defaults and ranges. An edit belongs through ValidateTaskEdit before WriteTaskEdit,
 * which does not check the values again. Changes to the file go through Edit, whose callback takes
 * the current text and returns the new one, so a check and the change it guards see the same text.
 * The last part finds tasks whose archive names would collide and puts a schedule into words.
 */
#include "frontend/TaskEditor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ini/Profile.h"
#include "platform/ProfileFiles.h"
#include "tasks/TaskIdentity.h"
#include "tasks/pStru.h"

namespace ombrel {

namespace {

using ini::ProfileFile;
using platform::Status;
using platform::StatusOr;
using K = TaskFieldKind;

// The longest watchdog period the editor takes: ten years.
constexpr int kMaxStaleHours = 87600;

// The editor's fields, grouped as a user thinks of a task.
const std::vector<TaskField> kFields = {
    {"BackMode", "what", K::kNumber, "0", 0, 1},
    {"ResArchive", "what", K::kBool, "1"},
    {"AutoBack", "when", K::kBool, "0"},
    {"BackDate", "when", K::kNumber, "0", 0, 2},
    {"MDay", "when", K::kMonthDays, "0000000000000000000000000000000"},
    {"WDay", "when", K::kWeekDays, "0000000"},
    {"BackTime", "when", K::kTime, "00:00:00"},
    {"Repeat", "when", K::kBool, "0"},
    // Any 32-bit value the schedule takes: 0 repeats nothing, a negative one counts as its size,
    // 1440 or more repeats nothing within the day.
    {"Interval", "when", K::kNumber, "1440", -2147483647 - 1, 2147483647},
    {"StartBack", "when", K::kBool, "0"},
    {"CatchUp", "when", K::kBool, "0"},
    {"Position", "where", K::kNumber, "0", 0, 2},
    {"LocalPath", "where", K::kText, ""},
    {"NetPath", "where", K::kText, ""},
    {"FTPHost", "where", K::kText, ""},
    {"FTPPort", "where", K::kNumber, "21", 1, 65535},
    {"FTPPath", "where", K::kText, ""},
    {"FTPPasv", "where", K::kBool, "0"},
    {"FTPAuth", "where", K::kBool, "1"},
    {"FTPUser", "where", K::kText, ""},
    {"FTPPwrd", "where", K::kPassword, ""},
    {"FTPMail", "where", K::kText, ""},
    {"FTPTls", "where", K::kNumber, "0", 0, 2},
    {"FTPTlsPin", "where", K::kText, ""},
    {"InProxy", "where", K::kBool, "0"},
    {"ProType", "where", K::kNumber, "0", 0, 7},
    {"ProHost", "where", K::kText, ""},
    {"ProPort", "where", K::kNumber, "21", 1, 65535},
    {"ProAuth", "where", K::kBool, "0"},
    {"ProUser", "where", K::kText, ""},
    {"ProPwrd", "where", K::kPassword, ""},
    {"CompressRate", "how", K::kNumber, "2", 0, 3},
    {"UsePassword", "how", K::kBool, "0"},
    // Tasks written before the key keep the first format; new tasks get the sealed one.
    {"ArchiveFormat", "how", K::kNumber, "1", 1, 2},
    {"Shift", "how", K::kSecret, ""},
    {"Password", "how", K::kText, ""},
    {"Volume", "how", K::kBool, "0"},
    {"VolType", "how", K::kNumber, "0", 0, 6},
    // The writer's volume limit is a signed 32-bit byte count.
    {"VolSize", "how", K::kNumber, "0", 0, 2097151},
    {"VolPause", "how", K::kBool, "0"},
    {"SelfExec", "how", K::kBool, "0"},
    {"Templet", "how", K::kText, "Normal"},
    {"Comment", "how", K::kBool, "0"},
    {"CommentText", "how", K::kText, ""},
    {"FileH", "naming", K::kText, ""},
    {"FileD", "naming", K::kNumber, "4", 0, 22},
    {"FileT", "naming", K::kNumber, "1", 0, 7},
    {"FileE", "naming", K::kText, ""},
    {"Keep", "after", K::kNumber, "0", 0, kMaxKeep},
    // A ping address often carries its secret in the path or as a user and password.
    {"NotifyURL", "after", K::kSecret, ""},
    {"NotifyCommand", "after", K::kText, ""},
    {"NotifyOn", "after", K::kText, ""},
    {"StaleHours", "after", K::kNumber, "0", 0, kMaxStaleHours},
};

// Byte keys whose values beyond the table count as the default, as the job reads them.
bool OutOfRangeIsDefault(std::string_view key) {
  // Has effect only for keys that IsByteKey names too. FileD=30 is above 22 and reads as "4",
  // while BackDate=9 is no such key and stays "9".
  return key == "FileD" || key == "FileT" || key == "Position" || key == "VolType";
}
bool IsByteKey(std::string_view key) {
  // EffectiveValue keeps the low eight bits of these, so BackDate=258 reads as 2 and BackDate=256
  // as 0.
  return key == "BackMode" || key == "BackDate" || key == "Position" || key == "FTPTls" ||
         key == "ProType" || key == "CompressRate" || key == "VolType" || key == "FileD" ||
         key == "FileT";
}

// Folds the ASCII letters only. Bytes of other UTF-8 letters must match exactly, so names that
// differ in the case of an accented letter are two names.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasControl(std::string_view text) {
  // The cast matters where char is signed: without it the bytes of UTF-8 letters would be negative
  // and count as control characters. A tab counts as one here.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}
bool HasLineBreak(std::string_view text) {
  // The length is given because the set holds a NUL, which would otherwise end the literal early.
  // Unlike HasControl, this lets a tab pass.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
// An http:// or https:// address with a host and no blanks, as notices are sent to.
bool IsPingAddress(std::string_view text) {
  // Eight characters hold the longer of the two schemes; the rest of the address keeps its case.
  std::string lower(text.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (scheme == 0 || HasControl(text) || text.find(' ') != std::string_view::npos) return false;
  const std::string_view rest = text.substr(scheme);
  const std::size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  const std::string_view host = rest.substr(at == std::string_view::npos ? 0 : at + 1);
  return !host.empty() && host.front() != '/' && host.front() != '?' && host.front() != '#' && host.front() != ':';
}
// The one set of blanks for Trim, StoredText and IsValidTaskName. They have to agree, or a value
// could pass as having clean ends and still lose a character when read back.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\x1a'; }

// Takes an optional sign and digits, nothing else: "+007" is 7, while "-", " 5" and "5x" give no
// value.
std::optional<long long> WholeNumber(std::string_view text) {
  // Twelve characters cannot overflow a long long, but they can exceed an int, so a caller that
  // narrows the result needs a range check or a source that was an int.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// A value as the file must hold it so that it reads back unchanged: quoted when blanks at its ends
// or a pair of matching quotes would be lost on reading.
std::string StoredText(const std::string& value) {
  bool quotes = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
  // A value such as "a" with its own quotes gets a second pair, because reading strips one. The
  // length limits in ValidateTaskEdit leave two characters free for this.
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
    quotes = true;
  return quotes ? "\"" + value + "\"" : value;
}

// The value the job would read for `field` from `file`, in the editor's form.
std::string EffectiveValue(const ProfileFile& file, std::string_view section, const TaskField& field) {
  // The fields of kind kBool and kNumber need a default that is a number, since std::stoi throws
  // on other text.
  const std::string fallback(field.defaultValue);
  switch (field.kind) {
    case K::kText:
    case K::kMonthDays:
    case K::kWeekDays:
      return file.ReadString(section, field.key, fallback);
    case K::kTime: {
      std::string text = file.ReadString(section, field.key, fallback);
      return text;
    }
    case K::kBool:
      // Whatever is not zero counts as set, so 5 and -1 both become "1".
      return file.ReadInteger(section, field.key, std::stoi(fallback)) != 0 ? "1" : "0";
    case K::kNumber: {
      int value = file.ReadInteger(section, field.key, std::stoi(fallback));
      if (IsByteKey(field.key)) {
        value &= 0xFF;
        // Tested after the mask: Position=259 becomes 3, which is above 2, and so falls back to
        // "0".
        if (value > field.high && OutOfRangeIsDefault(field.key)) value = std::stoi(fallback);
      }
      return std::to_string(value);
    }
    case K::kPassword:
    case K::kSecret:
      // This is the stored text itself. ReadTaskValues replaces it with a mark before the values
      // leave this code, and a new caller has to do the same.
      return file.ReadString(section, field.key, "");
  }
  return fallback;
}

// Whether a stored password holds a password (a value that decodes to the empty one does not).
bool PasswordSet(const std::string& stored) {
  // Text in the key is not proof of a password: WriteTaskEdit clears one by storing the encoded
  // empty password, so the value has to be decoded to know.
  if (stored.empty()) return false;
  try {
    return !DecodePassword(stored).empty();
  } catch (const std::exception&) {
    return true;  // malformed: something is there, and the job refuses it until it is replaced
  }
}

// Lines of a profile text and the section each belongs to, by the profile rules (a header runs
// to the last "]" of its line; a UTF-8 byte-order mark belongs to no line).
struct TextLine {
  // Offsets into the text that was split. Each line begins where the one before it ends, so
  // copying these ranges gives back the same bytes, line ends included.
  std::size_t begin = 0, end = 0;  // end: after the line's "\n", or the text's end
  bool header = false;
  bool key = false;
  // Empty for blank lines, comments and lines without "=".
  std::string name;  // the header's section name, or the key's name
};

// Drops a "\r" at the end only, which is what a CRLF file leaves once the "\n" is cut off.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::vector<TextLine> SplitLines(std::string_view text) {
  std::vector<TextLine> lines;
  // The first line starts after the mark, so a caller that builds its output from the lines alone
  // must add the mark itself, as DeleteTask does.
  std::size_t begin = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (begin < text.size()) {
    std::size_t nl = text.find('\n', begin);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    TextLine line{begin, end};
    std::string_view body = Trim(text.substr(begin, (nl == std::string_view::npos ? text.size() : nl) - begin));
    if (!body.empty() && body.front() == '[') {
      // The last "]" closes the name, so "[a]b] x" is the section "a]b". A line with "[" but no
      // "]" is neither header nor key, even if it holds "=", and the section before it goes on.
      std::size_t close = body.rfind(']');
      if (close != std::string_view::npos) {
        line.header = true;
        line.name = std::string(Trim(body.substr(1, close - 1)));
      }
    } else if (!body.empty() && body.front() != ';') {
      // The first "=" splits the line, so a value may hold more of them.
      std::size_t eq = body.find('=');
      if (eq != std::string_view::npos) {
        line.key = true;
        line.name = std::string(Trim(body.substr(0, eq)));
      }
    }
    lines.push_back(std::move(line));
    begin = end;
  }
  return lines;
}

// The keys the service writes: a run's record, and the task's id.
bool IsRunRecordKey(std::string_view key) {
  if (SameName(key, "Sequence") || SameName(key, kTaskIdKey)) return true;
  // At least one character must follow the six of "Recent": "Recent0" and "recent12" are run
  // records, "Recent" and "RecentX" are not.
  if (key.size() < 7 || !SameName(key.substr(0, 6), "Recent")) return false;
  return WholeNumber(key.substr(6)).has_value();
}

// The functions below do their existence checks inside the callback. Done before the call, they
// could speak of a text that has changed since.
Status Edit(const std::string& path, const std::function<StatusOr<std::string>(const std::string&)>& edit) {
  return platform::UpdateProfileText(path, edit, [](const std::string& text) { return TaskTextHoldsSecret(text); });
}

bool Has(const ProfileFile& file, std::string_view name) { return file.HasSection(name); }

}  // namespace

const std::vector<TaskField>& TaskFields() { return kFields; }

const TaskField* FindTaskField(std::string_view key) {
  for (const TaskField& f : kFields) {
    // Compares case exactly, unlike the key names in the file. The pointer leads into the constant
    // table and stays valid.
    if (f.key == key) return &f;
  }
  return nullptr;
}

bool IsValidTaskName(std::string_view name) {
  // Counts bytes, so a name in letters of two bytes each may have 100 of them.
  if (name.empty() || name.size() > 200) return false;
  // Section names are trimmed when the lines are split, so a name with blanks at its ends would
  // not be found again.
  if (IsBlank(name.front()) || IsBlank(name.back())) return false;
  // A line break would end the header line in the middle of the name.
  if (HasControl(name)) return false;
  // A name in quotes would lose them when read back.
  return true;
}

std::optional<TaskValues> ReadTaskValues(const std::string& taskFilePath, std::string_view name) {
  const ProfileFile file = ProfileFile::Load(taskFilePath);
  // No value means there is no such section; a section without keys gives a task made of the
  // defaults.
  if (!file.HasSection(name)) return std::nullopt;
  TaskValues task;
  for (const TaskField& field : kFields) {
    std::string value = EffectiveValue(file, name, field);
    // Only whether a secret is set goes out, as "1" or "", never its text.
    if (field.kind == K::kPassword) value = PasswordSet(value) ? "1" : "";
    if (field.kind == K::kSecret) value = value.empty() ? "" : "1";
    task.values[std::string(field.key)] = value;
  }
  // A negative count runs the loop zero times and gives no sources.
  const int count = std::min(file.ReadInteger(name, "PathCount", 0), kMaxPathCount);
  for (int n = 0; n < count; ++n) {
    // A missing key gives an empty source instead of being left out, so that the position in the
    // list stays the number in the key.
    task.sources.push_back(file.ReadString(name, "Path" + std::to_string(n), ""));
  }
  return task;
}

FieldErrors ValidateTaskEdit(const TaskEdit& edit, const WebTexts& texts) {
  FieldErrors errors;
  // A field absent from the edit counts with its default, not with what the file holds. An edit
  // that leaves out BackDate is therefore judged as a daily one.
  auto value = [&](std::string_view key) -> std::string {
    auto it = edit.values.find(key);
    if (it != edit.values.end()) return it->second;
    const TaskField* f = FindTaskField(key);
    return f ? std::string(f->defaultValue) : std::string();
  };
  auto number = [&](std::string_view key) {
    auto n = WholeNumber(value(key));
    // Text that is no number counts as 0 in the rules between fields; its own error has been noted
    // by then.
    return n ? *n : 0;
  };
  auto flag = [&](std::string_view key) { return value(key) == "1"; };
  auto fail = [&](std::string_view key, std::string message) {
    // emplace keeps the first message of a key, so the order of the checks decides which one the
    // user sees.
    errors.emplace(std::string(key), std::move(message));
  };

  for (const auto& [key, text] : edit.values) {
    const TaskField* field = FindTaskField(key);
    // Passwords and secrets arrive in edit.secrets; one among the plain values is refused, as is
    // an unknown key.
    if (!field || field->kind == K::kPassword || field->kind == K::kSecret) {
      fail(key, texts.Get("Web_ErrChoice"));
      continue;
    }
    if (HasLineBreak(text)) {
      fail(key, texts.Get("Web_ErrLineBreak"));
      continue;
    }
    // The two characters left over are for the quotes StoredText may add.
    if (text.size() > ProfileFile::kMaxValueLength - 2) {
      fail(key, texts.Format("Web_ErrTooLong", {std::to_string(ProfileFile::kMaxValueLength - 2)}));
      continue;
    }
    switch (field->kind) {
      case K::kBool:
        if (text != "0" && text != "1") fail(key, texts.Get("Web_ErrChoice"));
        break;
      case K::kNumber: {
        auto n = WholeNumber(text);
        if (!n || *n < field->low || *n > field->high)
          fail(key, texts.Format("Web_ErrNumber", {std::to_string(field->low), std::to_string(field->high)}));
        break;
      }
      case K::kTime:
        if (!ParseTimeOfDay(text)) fail(key, texts.Get("Web_ErrTime"));
        break;
      case K::kMonthDays:
      case K::kWeekDays: {
        // One character for each day, "0" or "1", so the length is fixed.
        const std::size_t size = field->kind == K::kMonthDays ? 31 : 7;
        if (text.size() != size || text.find_first_not_of("01") != std::string::npos)
          fail(key, texts.Get("Web_ErrChoice"));
        break;
      }
      default:
        // Only kText gets here. Line breaks were caught above, so what is left to find is a tab or
        // another control character.
        if (HasControl(text)) fail(key, texts.Get("Web_ErrLineBreak"));
    }
  }

  // Sources: at least one, each a path of one line without wildcards.
  if (edit.sources.empty()) fail("sources", texts.Get("Web_ErrNoSources"));
  if (edit.sources.size() > static_cast<std::size_t>(kMaxPathCount))
    fail("sources", texts.Format("Web_ErrNumber", {"1", std::to_string(kMaxPathCount)}));
  for (std::size_t n = 0; n < edit.sources.size() && n < 1000; ++n) {
    const std::string& path = edit.sources[n];
    const std::string key = "Path" + std::to_string(n);
    // Trimmed for this test only; the path is stored with its blanks.
    if (Trim(path).empty()) fail(key, texts.Get("Web_ErrRequired"));
    else if (HasControl(path)) fail(key, texts.Get("Web_ErrLineBreak"));
    else if (path.find_first_of("*?") != std::string::npos) fail(key, texts.Get("Web_ErrWildcard"));
    else if (path.size() > ProfileFile::kMaxValueLength - 2)
      fail(key, texts.Format("Web_ErrTooLong", {std::to_string(ProfileFile::kMaxValueLength - 2)}));
  }

  // Rules between fields.
  if (number("BackDate") == 1 && value("MDay").find('1') == std::string::npos && !errors.count("MDay"))
    fail("MDay", texts.Get("Web_ErrNoDay"));
  // BackDate says which days count: 1 takes MDay, 2 takes WDay, and 0 needs neither. A chosen list
  // without a marked day would never come due.
  if (number("BackDate") == 2 && value("WDay").find('1') == std::string::npos && !errors.count("WDay"))
    fail("WDay", texts.Get("Web_ErrNoDay"));
  const long long position = number("Position");
  // Only the place that Position selects must be filled in, so the others may stay empty or half
  // done.
  if (position == 0 && Trim(value("LocalPath")).empty() && !errors.count("LocalPath"))
    fail("LocalPath", texts.Get("Web_ErrRequired"));
  if (position == 1 && Trim(value("NetPath")).empty() && !errors.count("NetPath"))
    fail("NetPath", texts.Get("Web_ErrRequired"));
  auto host = [&](std::string_view key, bool needed) {
    // An error of the field itself comes first; a second test of the same text would tell the user
    // nothing more.
    if (errors.count(std::string(key))) return;
    const std::string text = value(key);
    if (text.empty()) {
      if (needed) fail(key, texts.Get("Web_ErrRequired"));
    } else if (text.find_first_of(" \t") != std::string::npos) {
      fail(key, texts.Get("Web_ErrHost"));
    }
  };
  if (position == 2) {
    host("FTPHost", true);
    if (flag("FTPAuth") && value("FTPUser").empty() && !errors.count("FTPUser"))
      fail("FTPUser", texts.Get("Web_ErrRequired"));
    if (flag("InProxy")) {
      const long long kind = number("ProType");
      // From kind 5 on the proxy's host is required; below that an empty host is accepted.
      host("ProHost", kind >= 5);
      // TLS is refused with kinds 0 to 3 once a proxy host is given: ProType=2 with FTPTls=1 and a
      // host fails, the same without a host passes, and so does kind 4.
      if (number("FTPTls") != 0 && kind <= 3 && !value("ProHost").empty() && !errors.count("ProType"))
        fail("ProType", texts.Get("Web_ErrTlsProxy"));
    }
  }
  // Colons are dropped wherever they stand, and 64 hex digits, which is 32 bytes, must remain. An
  // empty pin is allowed.
  if (!errors.count("FTPTlsPin") && !value("FTPTlsPin").empty()) {
    std::string digits;
    for (char c : value("FTPTlsPin")) {
      if (c != ':') digits += c;
    }
    if (digits.size() != 64 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fail("FTPTlsPin", texts.Get("Web_ErrPin"));
  }
  // VolSize counts only while VolType is 0. The table lets it be 0 because the other types do not
  // need it.
  if (flag("Volume") && number("VolType") == 0 && !errors.count("VolSize") && number("VolSize") < 1)
    fail("VolSize", texts.Format("Web_ErrNumber", {"1", "2097151"}));
  // Both become part of a file name, so a "/" would point into another folder.
  for (const char* key : {"FileH", "FileE"}) {
    const std::string text = value(key);
    if (!errors.count(key) && (text.find('/') != std::string::npos || HasControl(text) || text.size() > 200))
      fail(key, texts.Get("Web_ErrFileName"));
  }
  if (flag("SelfExec") && !errors.count("Templet")) {
    const std::string templet = value("Templet");
    if (templet.empty()) fail("Templet", texts.Get("Web_ErrRequired"));
    else if (templet.find('/') != std::string::npos || templet == "." || templet == "..")
      fail("Templet", texts.Get("Web_ErrFileName"));
  }

  // Splits at commas, tabs and spaces. "Success, fail" gives "success", an empty word that is
  // passed over, and "fail". The first unknown word ends the search, and an empty list is
  // accepted.
  if (!errors.count("NotifyOn")) {
    std::string words = value("NotifyOn");
    std::replace_if(words.begin(), words.end(), [](char c) { return c == ',' || c == '\t'; }, ' ');
    std::size_t start = 0;
    while (start < words.size()) {
      // find gives npos for the last word, and min turns that into the end of the text.
      std::size_t end = std::min(words.find(' ', start), words.size());
      std::string word = words.substr(start, end - start);
      std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!word.empty() && word != "start" && word != "success" && word != "fail" && word != "cancel" &&
          word != "stale") {
        fail("NotifyOn", texts.Get("Web_ErrEvents"));
        break;
      }
      start = end + 1;
    }
  }

  // Passwords: typed once; a stored password holds at most kMaxStoredPasswordLength characters.
  bool shiftSet = false;
  for (const auto& [key, change] : edit.secrets) {
    const TaskField* field = FindTaskField(key);
    if (!field || (field->kind != K::kPassword && field->kind != K::kSecret)) {
      fail(key, texts.Get("Web_ErrChoice"));
      continue;
    }
    // Keeping or clearing a secret carries no text to check.
    if (change.action != SecretChange::Action::kSet) continue;
    if (change.value.empty()) fail(key, texts.Get("Web_ErrRequired"));
    else if (field->kind == K::kPassword && change.value.size() > kMaxStoredPasswordLength)
      fail(key, texts.Get("Web_ErrPasswordLong"));
    else if (field->kind == K::kSecret && (HasLineBreak(change.value) || change.value.size() > ProfileFile::kMaxValueLength - 2))
      fail(key, texts.Get("Web_ErrLineBreak"));
    else if (key == "NotifyURL" && !IsPingAddress(change.value))
      fail(key, texts.Get("Web_ErrAddress"));
    // Set even when the new value was refused, in which case Shift already has its error.
    if (key == "Shift") shiftSet = true;
  }
  // After the edit there must be a password: either a new one is set, or one is stored and this
  // edit does not clear it. Clearing without a new one fails, and so does a task that never had
  // one.
  if (flag("UsePassword")) {
    auto shift = edit.secrets.find("Shift");
    const bool cleared = shift != edit.secrets.end() && shift->second.action == SecretChange::Action::kClear;
    const bool wasSet = std::find(edit.storedSecrets.begin(), edit.storedSecrets.end(), "Shift") !=
                        edit.storedSecrets.end();
    if (!shiftSet && (cleared || !wasSet) && !errors.count("Shift")) fail("Shift", texts.Get("Web_ErrNeedShift"));
  }
  return errors;
}

// Gives one spelling to values that mean the same, so that WriteTaskEdit can compare them as text.
// Hour 7, minute 5, second 0 becomes "07:05:00", and "+007" becomes "7". What cannot be read comes
// back as it is.
std::string CanonicalValue(const TaskField& field, const std::string& value) {
  if (field.kind == K::kTime) {
    auto time = ParseTimeOfDay(value);
    if (!time) return value;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", time->hour, time->minute, time->second);
    return text;
  }
  if (field.kind == K::kNumber || field.kind == K::kBool) {
    auto n = WholeNumber(value);
    return n ? std::to_string(*n) : value;
  }
  return value;
}

Status WriteTaskEdit(const std::string& taskFilePath, std::string_view name, const TaskEdit& edit,
                     const HeaderKeys& keys) {
  return Edit(taskFilePath, [&](const std::string& text) -> StatusOr<std::string> {
    const ProfileFile file = ProfileFile::Parse(text);
    // Checked on the text about to be changed: the task may have been deleted or renamed since the
    // editor read it.
    if (!file.HasSection(name)) return Status::Error("there is no task " + std::string(name));
    std::vector<ini::ProfileKeyValue> writes;
    // A note in the title marks an encrypted archive to restore programs; an empty one would
    // leave it looking plain.
    auto values = edit.values;
    if (values.count("UsePassword") && values.at("UsePassword") == "1") {
      auto note = values.find("Password");
      // The note after the edit: the edit's own if it has one, else the one in the file.
      const std::string final = note != values.end() ? note->second : file.ReadString(name, "Password", "");
      if (final.empty()) values["Password"] = "1";
    }
    auto put = [&](std::string key, std::string value, bool present, const std::string& now) {
      // A key that is there with the same value is left alone, so saving an unchanged task adds no
      // writes for it.
      if (present && now == value) return;
      writes.push_back({std::move(key), std::move(value)});
    };
    for (const TaskField& field : kFields) {
      const std::string key(field.key);
      if (field.kind == K::kPassword || field.kind == K::kSecret) {
        auto change = edit.secrets.find(key);
        // A secret not mentioned, or marked to be kept, is left as it stands in the file.
        if (change == edit.secrets.end() || change->second.action == SecretChange::Action::kKeep) continue;
        std::string stored;
        if (change->second.action == SecretChange::Action::kSet) {
          // Passwords are encoded with the header keys; the other secrets are stored as text and
          // only quoted where needed.
          stored = field.kind == K::kPassword ? EncodePassword(change->second.value, keys)
                                              : StoredText(change->second.value);
        } else if (field.kind == K::kPassword) {
          // Clearing a password stores the encoded empty one, which PasswordSet reads as not set.
          // Other secrets are cleared to an empty value.
          stored = EncodePassword("", keys);
        }
        writes.push_back({key, stored});
        continue;
      }
      auto it = values.find(key);
      if (it == values.end()) continue;
      const std::string wanted = CanonicalValue(field, it->second);
      // Unchanged values (also a default left as it was) are not written.
      std::string now = EffectiveValue(file, name, field);
      // Brings the file's time into the same form, so a different spelling of one time is not
      // taken for a change.
      if (field.kind == K::kTime) now = CanonicalValue(field, now);
      // Passed as present even if the key is missing, since `now` then holds the default: without
      // an FTPPort key and with "21" wanted, nothing is written.
      put(key, field.kind == K::kText ? StoredText(wanted) : wanted, true,
          field.kind == K::kText ? StoredText(now) : now);
    }
    const int oldCount = file.ReadInteger(name, "PathCount", 0);
    for (std::size_t n = 0; n < edit.sources.size(); ++n) {
      const std::string key = "Path" + std::to_string(n);
      // A key at or beyond the old count is a leftover and is written anew. Going from five
      // sources to three writes nothing to Path3 and Path4; PathCount=3 is what takes them out of
      // the task.
      const bool present = file.HasKey(name, key) && static_cast<int>(n) < oldCount;
      put(key, StoredText(edit.sources[n]), present, StoredText(file.ReadString(name, key, "")));
    }
    put("PathCount", std::to_string(edit.sources.size()), file.HasKey(name, "PathCount"),
        std::to_string(oldCount));
    // Keys the service writes are never part of an edit: a run's record made meanwhile stays.
    std::erase_if(writes, [](const ini::ProfileKeyValue& w) { return IsRunRecordKey(w.key); });
    return ini::EditProfileKeys(text, name, writes);
  });
}

// Expects a name that IsValidTaskName accepts; neither this nor CopyTask or RenameTask checks it.
Status CreateTask(const std::string& taskFilePath, std::string_view name) {
  return Edit(taskFilePath, [&](const std::string& text) -> StatusOr<std::string> {
    if (Has(ProfileFile::Parse(text), name)) return Status::Error("there is a task " + std::string(name) + " already");
    // A task made now catches up a due time it missed while the service was not running;
    // sections written before that key existed keep the old behaviour.
    return ini::EditProfileKeys(text, name,
                                {{"PathCount", "0"}, {"CatchUp", "1"}, {"ArchiveFormat", "2"}, {kTaskIdKey, NewTaskId()}});
  });
}

std::string CopyNameHead(std::string_view taskName) {
  std::string head;
  for (char c : taskName) {
    // Replaces what a file name cannot hold on common systems: "a/b:c" becomes "a_b_c". Leading
    // dots and blanks go next, so "..." has nothing left and becomes "copy".
    const bool bad = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    head += bad ? '_' : c;
  }
  while (!head.empty() && (head.front() == ' ' || head.front() == '.')) head.erase(head.begin());
  while (!head.empty() && head.back() == ' ') head.pop_back();
  // The same 200 bytes that ValidateTaskEdit allows for FileH, so the copy passes when it is
  // edited.
  if (head.size() > 200) head.resize(200);
  return head.empty() ? "copy" : head;
}

Status CopyTask(const std::string& taskFilePath, std::string_view from, std::string_view to) {
  return Edit(taskFilePath, [&](const std::string& text) -> StatusOr<std::string> {
    const ProfileFile file = ProfileFile::Parse(text);
    if (!Has(file, from)) return Status::Error("there is no task " + std::string(from));
    if (Has(file, to)) return Status::Error("there is a task " + std::string(to) + " already");
    // One CRLF anywhere makes the added lines end that way too.
    const bool crlf = text.find("\r\n") != std::string::npos;
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string out = text;
    // Without this the new header would be glued to an unfinished last line and not be seen as a
    // header.
    if (!out.empty() && out.back() != '\n') out += eol;
    out += "[" + std::string(to) + "]" + eol;
    bool inside = false;
    // Goes through the old text, not `out`, so the section being added is not read again.
    for (const TextLine& line : SplitLines(text)) {
      if (line.header) {
        inside = SameName(line.name, from);
        continue;
      }
      // Only lines with a key are copied; comments and blank lines stay with the original.
      if (!inside || !line.key || IsRunRecordKey(line.name)) continue;
      // The copy's own archive names and schedule follow below.
      if (SameName(line.name, "FileH") || SameName(line.name, "AutoBack")) continue;
      // Taken as raw text, so quoted values and stored passwords pass over without being decoded.
      std::string body = text.substr(line.begin, line.end - line.begin);
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      out += body + eol;
    }
    // Two tasks with one destination and one naming would write the same archive in the same
    // second, one replacing the other: the copy's names start with its own name, and it runs on
    // no schedule until the user gives it one.
    out += "FileH=" + CopyNameHead(to) + eol;
    out += "AutoBack=0" + eol;
    // A task of its own: its runs, state and archives are not the original's.
    out += std::string(kTaskIdKey) + "=" + NewTaskId() + eol;
    return out;
  });
}

Status RenameTask(const std::string& taskFilePath, std::string_view from, std::string_view to) {
  return Edit(taskFilePath, [&](const std::string& text) -> StatusOr<std::string> {
    const ProfileFile file = ProfileFile::Parse(text);
    if (!Has(file, from)) return Status::Error("there is no task " + std::string(from));
    // A name that differs only in case is the same section, so "backup" can be renamed to "Backup"
    // without meeting itself.
    if (!SameName(from, to) && Has(file, to)) return Status::Error("there is a task " + std::string(to) + " already");
    std::string out;
    // How far the text has gone into `out`. In "[a]\nx=1\n[b]\n" with b renamed to c, the first 8
    // bytes are copied, "[c]" is added, `copied` becomes 11, and the tail adds the last line end.
    // The keys, the task's id among them, are not touched, so the runs logged under that id still
    // belong to the task.
    std::size_t copied = 0;
    for (const TextLine& line : SplitLines(text)) {
      if (!line.header || !SameName(line.name, from)) continue;
      out.append(text, copied, line.begin - copied);
      // Steps back over the line end, so the header keeps the one it had.
      std::size_t bodyEnd = line.end;
      while (bodyEnd > line.begin && (text[bodyEnd - 1] == '\n' || text[bodyEnd - 1] == '\r')) --bodyEnd;
      out += "[" + std::string(to) + "]";
      copied = bodyEnd;
    }
    out.append(text, copied, std::string::npos);
    return out;
  });
}

Status DeleteTask(const std::string& taskFilePath, std::string_view name) {
  return Edit(taskFilePath, [&](const std::string& text) -> StatusOr<std::string> {
    if (!Has(ProfileFile::Parse(text), name)) return Status::Error("there is no task " + std::string(name));
    // The lines do not cover the byte-order mark, so it is put back first.
    std::string out = text.starts_with("\xEF\xBB\xBF") ? std::string("\xEF\xBB\xBF") : std::string();
    bool inside = false;
    for (const TextLine& line : SplitLines(text)) {
      // The next header switches this off again. All that stands between the two, comments
      // included, goes with the task.
      if (line.header) inside = SameName(line.name, name);
      if (!inside) out.append(text, line.begin, line.end - line.begin);
    }
    return out;
  });
}

std::vector<std::string> TaskNames(const std::string& taskFilePath) {
  return ProfileFile::Load(taskFilePath).SectionNames();
}

namespace {

// Where a task's archives go and how they are named: two tasks with the same key write the
// same names (in the same second, or every run for fixed names).
std::string ArchiveNamesKey(const std::map<std::string, std::string, std::less<>>& values) {
  auto get = [&](const char* key) {
    // Only Position gets a default below. The other keys count as empty when missing, so two maps
    // compare well only if both are complete, as ReadTaskValues makes them.
    auto it = values.find(key);
    return it == values.end() ? std::string() : std::string(Trim(it->second));
  };
  // "/data/" and "/data" are one folder; a lone "/" is kept.
  auto folder = [](std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
  };
  const std::string position = get("Position").empty() ? "0" : get("Position");
  std::string where;
  if (position == "1") {
    where = "net " + folder(get("NetPath"));
  } else if (position == "2") {
    std::string host = get("FTPHost");
    // Host names do not depend on case, while paths are compared as they are.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    where = "ftp " + host + ":" + get("FTPPort") + " " + folder(get("FTPPath"));
  } else {
    where = "local " + folder(get("LocalPath"));
  }
  // The line break keeps the parts apart, as a value of one line cannot hold it: "a" and "b" do
  // not match "ab" and "".
  return where + "\n" + get("FileH") + "\n" + get("FileD") + "\n" + get("FileT") + "\n" + get("FileE");
}

}  // namespace

std::string TaskWithTheSameNames(const std::string& taskFilePath, std::string_view name,
                                 const std::map<std::string, std::string, std::less<>>& values) {
  const std::string key = ArchiveNamesKey(values);
  for (const std::string& other : TaskNames(taskFilePath)) {
    // The task itself is left out by name, so its saved state does not collide with the values
    // being edited.
    if (SameName(other, name)) continue;
    std::optional<TaskValues> task = ReadTaskValues(taskFilePath, other);
    // Each task is read anew from the file; one that has gone since the names were listed gives no
    // value and is passed over.
    if (task && ArchiveNamesKey(task->values) == key) return other;
  }
  return {};
}

ScheduleKeys ScheduleKeysOf(const TaskValues& task) {
  auto get = [&](const char* key) {
    auto it = task.values.find(key);
    return it == task.values.end() ? std::string() : it->second;
  };
  auto number = [&](const char* key, int fallback) {
    auto n = WholeNumber(get(key));
    // Fits when the values come from ReadTaskValues, which made them from an int. The fallbacks
    // are the table's defaults.
    return n ? static_cast<int>(*n) : fallback;
  };
  ScheduleKeys keys;
  keys.autoBack = get("AutoBack") == "1";
  keys.backDate = number("BackDate", 0);
  keys.mDay = get("MDay");
  keys.wDay = get("WDay");
  keys.backTime = get("BackTime");
  keys.repeat = get("Repeat") == "1";
  keys.interval = number("Interval", 1440);
  keys.startBack = get("StartBack") == "1";
  return keys;
}

std::string DescribeSchedule(const ScheduleKeys& keys, const WebTexts& texts) {
  std::string time;
  if (auto t = ParseTimeOfDay(keys.backTime)) {
    char text[16];
    // Seconds appear only when they are not zero: "07:05", but "07:05:30".
    if (t->second != 0) std::snprintf(text, sizeof text, "%02d:%02d:%02d", t->hour, t->minute, t->second);
    else std::snprintf(text, sizeof text, "%02d:%02d", t->hour, t->minute);
    time = text;
  } else {
    time = "?";
  }
  std::string words;
  // A BackDate above 2 can get here, as reading does not turn it into the default; such a task is
  // described as off.
  if (!keys.autoBack || keys.backDate < 0 || keys.backDate > 2) {
    words = texts.Get("Web_SchedOff");
  } else {
    std::string days;
    if (keys.backDate == 0) {
      days = texts.Get("Web_SchedDaily");
    } else if (keys.backDate == 2) {
      std::vector<std::string> names;
      {
        std::string all = texts.Get("Web_WeekDays");
        std::size_t pos = 0;
        // The list starts with Sunday, like the marks in WDay. If the text has fewer than seven
        // names, the rest are filled with numbers.
        while (names.size() < 7) {
          std::size_t comma = all.find(',', pos);
          names.push_back(all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
        while (names.size() < 7) names.push_back(std::to_string(names.size() + 1));
      }
      // Monday first, as people read a week; runs of three or more days become "Mon-Fri".
      const int order[7] = {1, 2, 3, 4, 5, 6, 0};
      bool marked[7];
      int count = 0;
      for (int i = 0; i < 7; ++i) {
        // `marked` runs from Monday, wDay from Sunday. Days beyond a short wDay count as not
        // marked.
        marked[i] = static_cast<std::size_t>(order[i]) < keys.wDay.size() && keys.wDay[order[i]] == '1';
        count += marked[i];
      }
      if (count == 7) {
        days = texts.Get("Web_SchedDaily");
      } else if (count == 0) {
        days = texts.Get("Web_SchedNoDay");
      } else {
        // With English names, "0111010" marks Monday to Wednesday and Friday and gives "Mon-Wed,
        // Fri". Two neighbours are listed singly, and a run does not wrap from Sunday to Monday,
        // so those two give "Mon, Sun".
        for (int i = 0; i < 7;) {
          if (!marked[i]) {
            ++i;
            continue;
          }
          int j = i;
          while (j + 1 < 7 && marked[j + 1]) ++j;
          if (!days.empty()) days += ", ";
          if (j - i >= 2) days += names[order[i]] + "-" + names[order[j]];
          else if (j == i) days += names[order[i]];
          else days += names[order[i]] + ", " + names[order[j]];
          i = j + 1;
        }
      }
    } else {
      std::string list;
      // Position 0 is the first of the month: marks at 0 and 14 give "1, 15". A comma in the list
      // then picks the wording for several days.
      for (std::size_t d = 0; d < keys.mDay.size() && d < 31; ++d) {
        if (keys.mDay[d] != '1') continue;
        if (!list.empty()) list += ", ";
        list += std::to_string(d + 1);
      }
      days = list.empty()                        ? texts.Get("Web_SchedNoDay")
             : list.find(',') == std::string::npos ? texts.Format("Web_SchedMonthDay", {list})
                                                   : texts.Format("Web_SchedMonthDays", {list});
    }
    const int interval = keys.interval < 0 ? -keys.interval : keys.interval;
    // An interval of 0, or of a day or more, repeats nothing within the day, so only the start
    // time is named.
    if (keys.repeat && interval > 0 && interval < 1440) {
      std::string every;
      // Whole hours are told in hours, the rest in minutes: 120 is 2 hours, 90 stays 90 minutes.
      if (interval == 60) every = texts.Get("Web_SchedHour");
      else if (interval % 60 == 0) every = texts.Format("Web_SchedHours", {std::to_string(interval / 60)});
      else if (interval == 1) every = texts.Get("Web_SchedMinute");
      else every = texts.Format("Web_SchedMinutes", {std::to_string(interval)});
      words = days + " " + texts.Format("Web_SchedEvery", {every, time});
    } else {
      words = days + " " + texts.Format("Web_SchedAt", {time});
    }
  }
  // Added even when the schedule is off, since the run at start-up is a setting of its own.
  if (keys.startBack) words += ", " + texts.Get("Web_SchedStartUp");
  return words;
}

}  // namespace ombrel
