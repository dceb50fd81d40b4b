/*
 * Decides which old archives of a task are surplus and deletes them with their volumes. The record
 * is a small text ledger, oldest entry first: it is read into a list, a new archive is noted at
 * its end, and the list is written back through a temporary file. From that list the archives
 * older than the newest few that count are picked, but just those in the given folder whose names
 * fit the task's naming pattern. Picking deletes nothing; removal is a separate step that works
 * through a store handed in by the caller.
 */
#include "job/Retention.h"

#include <algorithm>
#include <regex>

#include "ini/Profile.h"

namespace ombrel {
namespace {

// Folds the case of `text` alone, so `word` must already be lower case. `at` must not exceed the
// text's length, or the unsigned subtraction wraps.
bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 127 can have.
    const auto a = static_cast<unsigned char>(text[at + i]);
    if (std::tolower(a) != word[i]) return false;
  }
  return true;
}

// Puts a backslash before regex metacharacters so that literal name parts match themselves: "a.b"
// becomes "a\.b".
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The expression of a date or time pattern, token by token as FormatNamePattern reads it.
std::string PatternExpression(std::string_view pattern) {
  // The first match wins, so longer tokens must stand before their own prefixes: with "mm" ahead
  // of "mmmm", a month name would be expected as four digits. "yyyy-mm" gives "[0-9]{4}-[0-9]{2}".
  static const std::pair<std::string_view, std::string_view> kTokens[] = {
      {"am/pm", "(AM|PM)"}, {"yyyy", "[0-9]{4}"}, {"mmmm", "[^/]+?"}, {"mmm", "[^/]+?"}, {"mm", "[0-9]{2}"},
      {"dddd", "[^/]+?"},   {"ddd", "[^/]+?"},    {"dd", "[0-9]{2}"}, {"hh", "[0-9]{2}"}, {"nn", "[0-9]{2}"},
      {"ss", "[0-9]{2}"}};
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    bool matched = false;
    for (const auto& [token, expression] : kTokens) {
      if (StartsWithNoCase(pattern, i, token)) {
        out += expression;
        i += token.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += Escaped(pattern.substr(i++, 1));
  }
  return out;
}

std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the trailing slash, so folder plus file name gives the path again; empty when there is no
// slash.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// Builds one expression from the naming keys and matches the whole name, case included. With fileH
// "Docs", fileD 1, no time, no fileE and no selfExec, "Docs12.zar" fits, while "Docs12.zar.bak"
// does not.
bool MatchesArchiveName(const ArchiveNameKeys& keys, std::string_view fileName) {
  std::string expression = Escaped(keys.fileH);
  if (keys.fileD == 1) {
    expression += "[0-9]+";
  } else if (keys.fileD != 0) {
    expression += PatternExpression(DatePattern(keys.fileD));
  }
  if (keys.fileT != 0) expression += "-" + PatternExpression(TimePattern(keys.fileT));
  expression += Escaped(keys.fileE);
  expression += keys.selfExec ? "\\.exe" : "\\.zar";
  try {
    return std::regex_match(fileName.begin(), fileName.end(), std::regex(expression));
  } catch (const std::regex_error&) {
    // A name that cannot be tested counts as foreign, so it is not picked for removal.
    return false;
  }
}

// Empty slots are skipped, so an index in the result need not be the slot number.
std::vector<std::string> ReadRecentArchives(const std::string& taskFilePath, const std::string& taskName) {
  const ini::ProfileFile file = ini::ProfileFile::Load(taskFilePath);
  std::vector<std::string> archives;
  for (int n = 0; n < kRecentCount; ++n) {
    std::string path = file.ReadString(taskName, "Recent" + std::to_string(n), "");
    if (!path.empty()) archives.push_back(std::move(path));
  }
  return archives;
}

namespace {
constexpr std::string_view kLedgerHead = "ombrel archive ledger";
constexpr std::size_t kMaxLedger = 16 * 1024 * 1024;
}  // namespace

// Any doubt about the file as a whole (it does not open, a read fails, the head or owner differs)
// gives an empty list, from which nothing is picked for removal.
std::vector<LedgerEntry> ReadArchiveLedger(platform::FileSystem& fs, const std::string& path,
                                           const std::string& taskName, const std::string& taskId) {
  auto file = fs.OpenForRead(path);
  if (!file.ok()) return {};
  std::string text;
  char buffer[8192];
  while (text.size() <= kMaxLedger) {
    auto got = (*file)->Read(buffer, sizeof buffer);
    if (!got.ok()) return {};
    if (*got == 0) break;
    text.append(buffer, *got);
  }
  std::vector<LedgerEntry> entries;
  std::size_t at = 0;
  int line = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string row = text.substr(at, end - at);
    at = end + 1;
    ++line;
    if (line == 1 && row != kLedgerHead) return {};
    // With an id the owner row holds the id and not the name, so a renamed task still finds its
    // ledger.
    if (line == 2 && row != (taskId.empty() ? "task=" + taskName : "id=" + taskId)) return {};
    if (line <= 2) continue;
    // "1 PATH" counts, "0 PATH" does not.
    if (row.size() < 3 || (row[0] != '0' && row[0] != '1') || row[1] != ' ') continue;
    entries.push_back({row.substr(2), row[0] == '1'});
  }
  return entries;
}

platform::Status WriteArchiveLedger(platform::FileSystem& fs, const std::string& path, const std::string& taskName,
                                    const std::vector<LedgerEntry>& entries, const std::string& taskId) {
  std::string text =
      std::string(kLedgerHead) + (taskId.empty() ? "\ntask=" + taskName : "\nid=" + taskId) + "\n";
  for (const LedgerEntry& entry : entries) {
    // A line break in a path would split the entry into two rows on reading.
    if (entry.path.find('\n') != std::string::npos) continue;
    text += (entry.counts ? "1 " : "0 ") + entry.path + "\n";
  }
  const std::string folder = FolderOf(path);
  const std::string temporary = path + ".new";
  auto file = fs.CreateFile(temporary);
  if (!file.ok()) return file.status();
  platform::Status status = (*file)->Write(text.data(), text.size());
  if (status.ok()) status = (*file)->Sync();
  // Closed even after a failed write; the first error is the one reported.
  platform::Status closed = (*file)->Close();
  if (status.ok()) status = closed;
  // Renamed only once the content is synced and closed, so a failure up to here leaves the
  // previous ledger in place.
  if (status.ok()) status = fs.Rename(temporary, path);
  if (!status.ok()) {
    (void)fs.DeleteFile(temporary);
    return status;
  }
  // Makes the rename itself durable. If this fails, the new ledger is already in place although
  // the status is an error.
  return fs.SyncFolder(folder);
}

// Keeps paths unique and the newest last: an archive written again moves to the end, with its new
// `counts`.
void NoteArchive(std::vector<LedgerEntry>& entries, LedgerEntry entry) {
  std::erase_if(entries, [&](const LedgerEntry& e) { return e.path == entry.path; });
  entries.push_back(std::move(entry));
}

// Walks back from the newest entry to the keep-th that counts; what lies before it is a candidate.
// With keep 2 and A(1), B(0), C(1), D(1), the walk stops at C, so A and B are candidates. Entries
// that do not count use up no place. `folder` must end in a slash to compare equal.
std::vector<std::string> LedgerBeyondKeep(const std::vector<LedgerEntry>& entries, int keep,
                                          const std::string& folder, const ArchiveNameKeys& keys) {
  if (keep < 1) return {};
  // The oldest entry kept: the keep-th newest that counts.
  std::size_t oldestKept = entries.size();
  int counted = 0;
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (!entries[i].counts) continue;
    if (++counted == keep) {
      oldestKept = i;
      break;
    }
  }
  // Too few counting archives: nothing is surplus, not even old entries that do not count.
  if (counted < keep) return {};
  // Drops the three-letter extension, so "Docs1.exe" is held back while "Docs1.zar" is kept.
  auto base = [](const std::string& name) { return name.size() < 3 ? name : name.substr(0, name.size() - 3); };
  std::vector<std::string> keptNames;
  for (std::size_t i = oldestKept; i < entries.size(); ++i) keptNames.push_back(base(FileNameOf(entries[i].path)));
  std::vector<std::string> remove;
  for (std::size_t i = 0; i < oldestKept; ++i) {
    const std::string& path = entries[i].path;
    const std::string name = FileNameOf(path);
    if (FolderOf(path) != folder) continue;
    if (std::find(keptNames.begin(), keptNames.end(), base(name)) != keptNames.end()) continue;
    if (!MatchesArchiveName(keys, name)) continue;
    remove.push_back(path);
  }
  return remove;
}

// Deletes the archive, then volumes 2 to 999 up to the first gap. A missing first file does not
// stop the search for the others. The first failed deletion ends the work with its status alone,
// without the list of files already gone.
platform::StatusOr<std::vector<std::string>> RemoveArchiveSet(const ArchiveStore& store, const std::string& path) {
  std::vector<std::string> removed;
  const std::string folder = FolderOf(path);
  const std::string name = FileNameOf(path);
  if (store.exists(path)) {
    platform::Status status = store.remove(path);
    if (!status.ok()) return status;
    removed.push_back(path);
  }
  for (int k = 2; k <= 999; ++k) {
    const std::string volume = folder + VolumeFileName(name, k);
    if (!store.exists(volume)) break;
    platform::Status status = store.remove(volume);
    if (!status.ok()) return status;
    removed.push_back(volume);
  }
  return removed;
}

}  // namespace ombrel
