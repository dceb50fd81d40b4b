// Parsing and editing of profile (INI) text, and reading and writing files of it through the
// platform's locked file access.
#include "ini/Profile.h"

#include <cstdint>
#include <limits>

#include "platform/PathText.h"

namespace ombrel::ini {
namespace {

// Blanks as the Windows profile functions trim them: space, tab, vertical tab and Ctrl-Z (which
// old editors leave at the end of a file).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\x1a'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Where the first line starts: after a UTF-8 byte-order mark, which belongs to no line.
std::size_t TextStart(std::string_view text) { return text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// One line of the text, without its line end.
struct Line {
  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::string_view name;   // section name or key name, trimmed
  std::string_view value;  // key value, trimmed, quotes not yet removed
  std::size_t begin = 0;   // offset of the line in the text
  std::size_t end = 0;     // offset of the line end ("\n" or the text's end); "\r" before it is part of the line
};

Line Classify(std::string_view text, std::size_t begin, std::size_t end) {
  Line line;
  line.begin = begin;
  line.end = end;
  std::string_view body = Trim(text.substr(begin, end - begin));
  if (body.empty() || body.front() == ';') return line;
  if (body.front() == '[') {
    // The name runs to the last "]" of the line ("[Docs [old]]" is "Docs [old]"); a line
    // without "]" is no section.
    std::size_t close = body.rfind(']');
    if (close == std::string_view::npos) return line;
    line.kind = Line::kSection;
    line.name = Trim(body.substr(1, close - 1));
    return line;
  }
  std::size_t eq = body.find('=');
  if (eq == std::string_view::npos) return line;  // no "=": not a key, kept as it stands
  line.kind = Line::kKey;
  line.name = Trim(body.substr(0, eq));
  line.value = Trim(body.substr(eq + 1));
  return line;
}

template <typename F>
void ForEachLine(std::string_view text, F&& visit) {
  std::size_t begin = TextStart(text);
  while (begin < text.size()) {
    std::size_t nl = text.find('\n', begin);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    visit(Classify(text, begin, end));
    begin = end + 1;
  }
}

std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.size() > ProfileFile::kMaxValueLength) value = value.substr(0, ProfileFile::kMaxValueLength);
  return std::string(value);
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

ProfileFile ProfileFile::Parse(std::string_view text) {
  ProfileFile file;
  std::size_t current = std::string_view::npos;
  // A text that cannot be read as meant reads as empty, and says why: better no task than tasks
  // made of garbled names.
  file.problem_ = DescribeProfileTextProblem(text);
  if (!file.problem_.empty()) return file;
  ForEachLine(text, [&](const Line& line) {
    if (line.kind == Line::kSection) {
      // "[]" names no section: its keys belong to none.
      if (line.name.empty()) {
        current = std::string_view::npos;
        return;
      }
      // A repeated section continues the first one of that name.
      auto [it, added] = file.sectionIndex_.try_emplace(LowerCase(line.name), file.sections_.size());
      if (added) file.sections_.push_back(Section{std::string(line.name), {}, {}});
      current = it->second;
    } else if (line.kind == Line::kKey && current != std::string_view::npos) {
      Section& section = file.sections_[current];
      if (section.firstEntry.try_emplace(LowerCase(line.name), section.entries.size()).second) {
        std::string_view raw = line.value;
        if (raw.size() > ProfileFile::kMaxValueLength) raw = raw.substr(0, ProfileFile::kMaxValueLength);
        section.entries.push_back(Entry{std::string(line.name), Unquote(line.value), std::string(raw)});
      }
    }
  });
  return file;
}

const ProfileFile::Section* ProfileFile::FindSection(std::string_view name) const {
  auto it = sectionIndex_.find(LowerCase(Trim(name)));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

const ProfileFile::Entry* ProfileFile::FindEntry(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return nullptr;
  auto it = s->firstEntry.find(LowerCase(Trim(key)));
  return it == s->firstEntry.end() ? nullptr : &s->entries[it->second];
}

std::string ProfileFile::ReadRawString(std::string_view section, std::string_view key,
                                       std::string_view fallback) const {
  const Entry* e = FindEntry(section, key);
  return e ? e->raw : std::string(fallback);
}

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view fallback) const {
  const Entry* e = FindEntry(section, key);
  return e ? e->value : std::string(fallback);
}

int ProfileFile::ReadInteger(std::string_view section, std::string_view key, int fallback,
                             bool allowDollarHex) const {
  const Entry* e = FindEntry(section, key);
  return e ? ParseProfileInteger(e->value, allowDollarHex).value_or(fallback) : fallback;
}

bool ProfileFile::HasKey(std::string_view section, std::string_view key) const {
  return FindEntry(section, key) != nullptr;
}

std::optional<std::string> ProfileFile::SectionName(std::string_view section) const {
  const Section* s = FindSection(section);
  if (!s) return std::nullopt;
  return s->name;
}

std::vector<std::string> ProfileFile::SectionNames() const {
  std::vector<std::string> names;
  std::size_t used = 0;
  for (const Section& s : sections_) {
    used += s.name.size() + 1;
    if (used > kSectionNamesBufferSize) break;
    names.push_back(s.name);
  }
  return names;
}

std::optional<int> ParseProfileInteger(std::string_view text, bool allowDollarHex) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (allowDollarHex && text.size() > 1 && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Decimal values must fit a signed 32-bit integer; hexadecimal ones may use all 32 bits
  // (0xFFFFFFFF is -1), as the platform's conversion does.
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFull
                                         : static_cast<std::uint64_t>(std::numeric_limits<int>::max()) +
                                               (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') {
      digit = Lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    if (value > limit) return std::nullopt;
  }
  std::uint32_t bits = static_cast<std::uint32_t>(value);
  if (negative) bits = 0u - bits;
  return static_cast<int>(bits);
}

StatusOr<std::string> EditProfileText(std::string_view text, std::string_view section,
                                      std::string_view key, std::string_view value) {
  std::string_view sectionName = Trim(section);
  std::string_view keyName = Trim(key);
  if (sectionName.empty() || keyName.empty()) {
    return Status::Error("profile write: empty section or key name");
  }
  if (HasLineBreak(sectionName) || HasLineBreak(keyName) || HasLineBreak(value) ||
      keyName.find('=') != std::string_view::npos ||
      keyName.front() == ';' || keyName.front() == '[') {
    return Status::Error("profile write: section, key or value holds a character the file cannot keep");
  }
  // A text that reads as empty is not ours to add to: a section appended to a UTF-16 file would
  // make it unreadable to the editor that wrote it, and still not readable to us.
  if (const std::string problem = DescribeProfileTextProblem(text); !problem.empty()) {
    return Status::Error("profile write: " + problem + "; nothing was written");
  }
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  const std::string_view eol = crlf ? "\r\n" : "\n";
  std::string keyLine = std::string(keyName) + "=" + std::string(value);

  // The first line of the key in any section of that name; else the end of the last key line
  // of the first section of that name.
  bool inSection = false;
  bool sectionSeen = false;
  bool firstSectionOpen = false;
  std::optional<Line> found;
  std::optional<std::size_t> insertAt;
  ForEachLine(text, [&](const Line& line) {
    if (found) return;
    if (line.kind == Line::kSection) {
      inSection = SameName(line.name, sectionName);
      firstSectionOpen = inSection && !sectionSeen;
      if (inSection && !sectionSeen) {
        sectionSeen = true;
        insertAt = line.end;
      }
    } else if (line.kind == Line::kKey && inSection) {
      if (SameName(line.name, keyName)) {
        found = line;
      } else if (firstSectionOpen) {
        insertAt = line.end;
      }
    }
  });

  std::string out;
  out.reserve(text.size() + keyLine.size() + sectionName.size() + 8);
  if (found) {
    std::size_t lineEnd = found->end;
    if (lineEnd > found->begin && text[lineEnd - 1] == '\r') --lineEnd;
    out.append(text.substr(0, found->begin));
    out.append(keyLine);
    out.append(text.substr(lineEnd));
  } else if (insertAt) {
    // insertAt is the end of a line (its "\n" or the end of the text).
    std::size_t at = *insertAt;
    if (at < text.size()) {
      out.append(text.substr(0, at + 1));
      out.append(keyLine);
      out.append(eol);
      out.append(text.substr(at + 1));
    } else {
      out.append(text);
      out.append(eol);
      out.append(keyLine);
      out.append(eol);
    }
  } else {
    out.append(text);
    if (text.size() > TextStart(text) && text.back() != '\n') out.append(eol);
    out.append("[").append(sectionName).append("]").append(eol);
    out.append(keyLine).append(eol);
  }
  return out;
}

StatusOr<std::string> EditProfileKeys(std::string_view text, std::string_view section,
                                      const std::vector<ProfileKeyValue>& keys) {
  std::string out(text);
  for (const ProfileKeyValue& entry : keys) {
    StatusOr<std::string> edited = EditProfileText(out, section, entry.key, entry.value);
    if (!edited.ok()) return edited.status();
    out = std::move(*edited);
  }
  return out;
}

std::string DescribeProfileTextProblem(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      text.find('\0') != std::string_view::npos) {
    return "the file is in UTF-16 (or holds zero bytes) and reads as empty: save it as UTF-8";
  }
  if (text.find('\r') != std::string_view::npos && text.find('\n') == std::string_view::npos &&
      text.find('\r') + 1 < Trim(text).size()) {
    return "the file's lines end in CR only and it reads as empty: save it with LF or CR LF line ends";
  }
  return "";
}

ProfileFile ProfileFile::Load(const std::string& path) {
  std::optional<std::string> text = platform::ReadProfileText(path);
  if (!text) return ProfileFile();
  std::string note;
  ProfileFile file = Parse(platform::Utf8FromSystemText(*text, note));
  if (!note.empty() && file.problem_.empty()) file.note_ = note;
  return file;
}

Status WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value) {
  return WriteProfileStrings(path, section, {{std::string(key), std::string(value)}});
}

Status WriteProfileStrings(const std::string& path, std::string_view section,
                           const std::vector<ProfileKeyValue>& keys) {
  return platform::UpdateProfileText(path, [&](const std::string& text) -> StatusOr<std::string> {
    StatusOr<std::string> edited = EditProfileKeys(text, section, keys);
    if (!edited.ok()) return Status::Error(edited.status().message() + " (" + path + ")");
    return edited;
  });
}

}  // namespace ombrel::ini
