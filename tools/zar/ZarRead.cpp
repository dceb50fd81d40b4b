// zar list, zar test and zar extract: the readers over ArchiveReader.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "archive/ArchiveReader.h"
#include "archive/ListPassword.h"
#include "archive/RestorePath.h"
#include "archive/SealedReader.h"
#include "archive/ShownText.h"
#include "platform/PathText.h"
#include "platform/Terminal.h"
#include "tools/common/Extract.h"
#include "tools/zar/Zar.h"
#include "tools/zar/ZarFiles.h"
#include "tools/zar/ZarProgress.h"

namespace fs = std::filesystem;

namespace ombrel::zar {

namespace {

// A failure: the command could not do what it was asked (exit 2, as tar's).
int Fail(const std::string& message) {
  std::cerr << "zar: " << ShownText(ShownArchiveText(message)) << "\n";
  return 2;
}

int Fail(const ArchiveFault& fault) { return Fail(fault.Describe()); }

// Entry names lose blanks and control characters at both ends; so do list paths for lookups.
std::string Trimmed(std::string_view text) {
  // The casts to unsigned char keep bytes from 0x80 up, as in UTF-8 names, from counting as
  // negative and so as blanks. A text of blanks alone gives an empty string.
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return std::string(text.substr(begin, end - begin));
}

// Reads the tag from its lowest byte up, so 0x44434241 gives "ABCD". One byte outside printable
// ASCII turns the whole tag into hex: 0x00434241 gives "0x00434241".
std::string EndTagText(uint32_t tag) {
  std::string text;
  for (int k = 0; k < 4; ++k) {
    char c = static_cast<char>((tag >> (8 * k)) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", tag);
      return hex;
    }
    text.push_back(c);
  }
  return text;
}

// The title as shown: a title of the backup job's form carries the task's stored password in its
// third field, which is never shown.
std::string ShownTitle(const std::string& title, std::vector<std::string>& fields,
                       bool& passwordSet) {
  // fields receives the split title, and passwordSet tells whether the third field held any text.
  // That field is overwritten in fields as well as in the returned title, so a caller may print
  // either. Without a password the title comes back unchanged; otherwise it is put together again
  // with bars, as |a|b|***|d|.
  fields = SplitTitleFields(title);
  passwordSet = fields.size() >= 3 && !fields[2].empty();
  if (!passwordSet) return title;
  fields[2] = "***";
  std::string shown = "|";
  for (const std::string& f : fields) shown += f + "|";
  return shown;
}

// The extra walks over the archive take their options from here too, so they open it with the same
// passwords as the main one.
ArchiveReader::Options ReaderOptions(const ReadOptions& options) {
  return ArchiveReader::Options{options.password, ListPassword(), options.threads};
}

// A text from the archive in JSON: valid UTF-8 always; when the bytes are not UTF-8, `key`Hex
// holds them exactly.
void PutText(nlohmann::json& object, const std::string& key, const std::string& text) {
  // The plain key may hold altered text, so whoever needs the exact name looks for the Hex key
  // first, as nameHex beside name.
  object[key] = Utf8Text(text);
  if (!IsValidUtf8(text)) object[key + "Hex"] = HexBytes(text);
}

// Both texts go through PutText because dump() throws on a string that is not valid UTF-8.
nlohmann::json FaultJson(const ArchiveFault& fault) {
  nlohmann::json f;
  f["code"] = fault.code;
  f["volume"] = fault.volume;
  PutText(f, "volumeName", fault.volumeName);
  f["offset"] = fault.offset;
  PutText(f, "message", fault.message);
  return f;
}

// The sizes the file list gives, by entry name, for `zar list`: 16 bytes a line (a keyed 64-bit
// hash of the trimmed path and the size), sorted once the list is read. Lines beyond kMaxLines
// are not kept; their entries are measured from their data instead.
class ListedSizes {
 public:
  // 8 << 20 is 8,388,608 lines, at 16 bytes each.
  static constexpr std::size_t kMaxLines = std::size_t{8} << 20;  // 128 MiB

  // The two 32-bit draws fill the low and the high half of the key; the shift binds tighter than
  // the |.
  explicit ListedSizes(std::int32_t fileCount)
      : key_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32) {
    // The header's count serves only as a hint: a negative one reserves nothing, and a huge one no
    // more than kMaxLines.
    sizes_.reserve(std::min<std::size_t>(std::max(fileCount, 0), kMaxLines));
  }
  // To be called for the lines of the list before Seal. A line past the limit is dropped without
  // notice, and Find then has nothing for it.
  void Add(std::string_view path, std::uint64_t size) {
    if (sizes_.size() < kMaxLines) sizes_.push_back({Hash(Trimmed(path)), size});
  }
  // Find searches by halves and needs this order. When the archive has no list, nothing was added
  // and Find works on the empty vector without a Seal.
  void Seal() { std::sort(sizes_.begin(), sizes_.end()); }
  // The name is hashed as given, so it must already be trimmed the way Add trims its paths. The
  // pair with size 0 sorts before any other with the same hash, so lower_bound lands on the first
  // of them; when a path is listed twice, the smaller size is returned.
  std::optional<std::uint64_t> Find(const std::string& name) const {
    const std::uint64_t h = Hash(name);
    auto at = std::lower_bound(sizes_.begin(), sizes_.end(), std::pair<std::uint64_t, std::uint64_t>{h, 0});
    if (at == sizes_.end() || at->first != h) return std::nullopt;
    return at->second;
  }

 private:
  // Takes the bytes one by one, XOR first and then a multiplication that wraps modulo 2^64. The
  // closing shifts and multiplication spread the last bytes over the whole value. The key must
  // stay the same for the object's life, or stored hashes would no longer match.
  std::uint64_t Hash(std::string_view text) const {
    std::uint64_t h = 0xcbf29ce484222325ull ^ key_;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
  }
  std::uint64_t key_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes_;
};

// The sum of the sizes the file list gives, for the progress line, read in a walk of its own so
// that a list that cannot be read (another site's list password, say) does not stop the extract;
// the header's total size (modulo 4 GiB) when there is none.
uint64_t ListedBytes(const ReadOptions& options) {
  // Without a terminal Progress draws nothing, so this extra walk is spared. A total of 0 makes
  // Progress show the bytes without a percentage.
  if (!platform::IsTerminal(platform::StandardStream::kError)) return 0;
  FileVolumeSet volumes(options.archive);
  ArchiveReader reader(volumes, ReaderOptions(options));
  if (!reader.Open()) return 0;
  uint64_t sizes = 0;
  ArchiveEntryHead head;
  // The list is looked for only as the first entry. When reading it fails halfway, the partial sum
  // is thrown away and the header's total is used.
  if (reader.NextEntry(head) && head.isFileList &&
      reader.ReadFileList([&](const FileListItem& item, std::string_view) {
        sizes += item.size;
        return true;
      }))
    return sizes;
  // The cast keeps the low 32 bits and reads a negative number as the upper half of the range, so
  // -1 becomes 4294967295.
  return static_cast<uint32_t>(reader.header().totalSize);
}

// Why the file list cannot be read, read in a walk of its own; nothing when it reads (or there is
// none).
std::optional<std::string> FileListFault(const ReadOptions& options) {
  // A volume set and reader of its own leave the caller's reader where it stands.
  FileVolumeSet volumes(options.archive);
  ArchiveReader::Options readerOptions = ReaderOptions(options);
  readerOptions.threads = 1;
  ArchiveReader reader(volumes, readerOptions);
  ArchiveEntryHead head;
  // A failure to open or to reach the first entry also gives nothing here, since it says nothing
  // about the list; the caller's own walk deals with it.
  if (!reader.Open() || !reader.NextEntry(head) || !head.isFileList) return std::nullopt;
  if (reader.ReadFileList([](const FileListItem&, std::string_view) { return true; })) return std::nullopt;
  return reader.fault()->Describe();
}

}  // namespace

int ListCommand(const ReadOptions& options, bool json, bool verbose) {
  // The probe lives only as long as this if statement, so the volumes are opened afresh below for
  // the real walk.
  if (FileVolumeSet probe(options.archive); IsSealedArchive(probe))
    return SealedListCommand(options, json, verbose);
  FileVolumeSet volumes(options.archive);
  ArchiveReader reader(volumes, ReaderOptions(options));
  if (!reader.Open()) {
    // With JSON asked for, a failed open still gives a whole document on standard output; the
    // message on standard error and the status 2 come on top of it.
    if (json) {
      nlohmann::json out;
      PutText(out, "archive", options.archive);
      out["error"] = FaultJson(*reader.fault());
      std::cout << out.dump(2) << "\n";
    }
    return Fail(*reader.fault());
  }
  const ArchiveHeaderInfo& header = reader.header();
  std::vector<std::string> fields;
  bool passwordSet = false;
  const std::string title = ShownTitle(header.title, fields, passwordSet);

  // The head first, then every entry as it is read: nothing grows with the archive but the
  // sizes of the file list.
  if (json) {
    nlohmann::json out;
    PutText(out, "archive", options.archive);
    PutText(out, "title", title);
    if (!fields.empty()) {
      nlohmann::json f;
      nlohmann::json all = nlohmann::json::array();
      for (const std::string& field : fields) all.push_back(Utf8Text(field));
      f["fields"] = all;
      if (fields.size() >= 1) PutText(f, "task", fields[0]);
      if (fields.size() >= 2) PutText(f, "time", fields[1]);
      f["passwordSet"] = passwordSet;
      if (fields.size() >= 4) PutText(f, "comment", fields[3]);
      if (fields.size() >= 5 && !fields[4].empty()) PutText(f, "language", fields[4]);
      out["titleFields"] = f;
    }
    out["startOffset"] = header.startOffset;
    out["endTag"] = EndTagText(header.endTag);
    out["totalSize"] = header.totalSize;
    out["fileCount"] = header.fileCount;
    // The object is left open so that entries can be written one at a time. After the loop the
    // array is closed and the error, if any, the volume count and the last brace are added by
    // hand. A return between here and there would leave broken JSON.
    std::string text = out.dump(2);
    text.resize(text.size() - 2);  // the closing "\n}"
    std::cout << text << ",\n  \"entries\": [";
  } else if (verbose) {
    std::cout << "Archive:      " << ShownText(options.archive) << "\n";
    std::cout << "Title:        " << ShownText(title) << "\n";
    // These lines need a title of at least four fields; fields[3] would be out of range otherwise.
    if (fields.size() >= 4) {
      std::cout << "Task:         " << ShownText(fields[0]) << "\n";
      std::cout << "Written:      " << ShownText(fields[1]) << "\n";
      std::cout << "Password:     " << (passwordSet ? "set" : "none") << "\n";
      std::cout << "Comment:      " << ShownText(fields[3]) << "\n";
      if (fields.size() >= 5 && !fields[4].empty())
        std::cout << "Language:     " << ShownText(fields[4]) << "\n";
    }
    std::cout << "Start offset: " << header.startOffset << "\n";
    std::cout << "End tag:      " << EndTagText(header.endTag) << "\n";
    // Shown as an unsigned 32-bit number, while the JSON above gives the value as the header holds
    // it.
    std::cout << "Total size:   " << static_cast<uint32_t>(header.totalSize) << "\n";
    std::cout << "File count:   " << header.fileCount << "\n\n";
  }

  ListedSizes listed(header.fileCount);
  bool first = true;
  ArchiveEntryHead head;
  // The loop ends the same way at the end of the archive and on a fault, and the breaks inside it
  // stand for faults too. Only reader.fault(), asked after the loop, tells the cases apart.
  while (reader.NextEntry(head)) {
    if (!json && !verbose) {
      // Names only, as tar -t: the file list is read (and checked), not shown.
      if (head.isFileList && !reader.ReadFileList([](const FileListItem&, std::string_view) { return true; }))
        break;
      if (!head.isFileList) std::cout << ShownText(head.name) << "\n";
      continue;
    }
    std::optional<uint64_t> size;
    const char* sizeSource = "";
    if (head.isFileList) {
      // The sizes go into listed while the list is read and are looked up for the entries that
      // follow. An entry that stood before the list would find nothing and be measured instead.
      FileListSummary summary;
      if (!reader.ReadFileList(
              [&](const FileListItem& item, std::string_view) {
                listed.Add(item.path, item.size);
                return true;
              },
              &summary))
        break;
      listed.Seal();
      // The list's own size is the length of its text, not the sum of the sizes in it.
      size = summary.textBytes;
      sizeSource = "data";
    } else if ((size = listed.Find(head.name))) {
      sizeSource = "list";
    } else {
      // The list does not give this entry, so its data must tell. False is a failure and ends the
      // listing; true with size left empty means the size stays unknown, shown as null in JSON and
      // as ? in the text.
      if (!reader.MeasureData(size)) break;
      sizeSource = size ? "data" : "";
    }
    std::string time = DosTimeText(head.timeStamp);
    if (json) {
      nlohmann::json e;
      PutText(e, "name", head.name);
      e["fileList"] = head.isFileList;
      e["timeStamp"] = head.timeStamp;
      e["time"] = time.empty() ? nlohmann::json() : nlohmann::json(time);
      e["size"] = size ? nlohmann::json(*size) : nlohmann::json();
      if (size) e["sizeFrom"] = sizeSource;
      e["volume"] = head.volume;
      e["offset"] = head.offset;
      std::cout << (first ? "\n    " : ",\n    ") << e.dump();
    } else {
      std::string sizeText = size ? std::to_string(*size) : "?";
      // A stamp of -1 is shown as having no time; another stamp that gives no text is called
      // invalid.
      if (time.empty()) time = head.timeStamp == -1 ? "-" : "invalid time";
      char line[64];
      // The name stays out of the fixed buffer because its length has no bound here. A size has at
      // most 20 digits, so with the 19 columns of the time the line fits in 64 bytes.
      std::snprintf(line, sizeof line, "%12s  %-19s  ", sizeText.c_str(), time.c_str());
      std::cout << line << ShownText(head.name) << "\n";
    }
    first = false;
  }
  if (json) {
    // With no entry written the bracket closes on the same line, as "entries": [].
    std::cout << (first ? "],\n" : "\n  ],\n");
    if (reader.fault()) {
      std::cout << "  \"error\": " << FaultJson(*reader.fault()).dump() << ",\n";
    }
    std::cout << "  \"volumes\": " << reader.volume() << "\n}\n";
  } else if (!reader.fault() && verbose) {
    std::cout << "\nVolumes:      " << reader.volume() << "\n";
  }
  std::cout << std::flush;
  // What was listed before the fault stays on standard output; the status 2 tells a script that
  // the listing is not complete.
  if (reader.fault()) return Fail(*reader.fault());
  return 0;
}

int TestCommand(const ReadOptions& options, bool json) {
  if (FileVolumeSet probe(options.archive); IsSealedArchive(probe)) return SealedTestCommand(options, json);
  FileVolumeSet volumes(options.archive);
  ArchiveReader reader(volumes, ReaderOptions(options));
  // The reader's own faults and those made by entryFault both end here, so they share one JSON
  // form and the status 2.
  auto failed = [&](const ArchiveFault& fault) {
    if (json) {
      nlohmann::json out;
      PutText(out, "archive", options.archive);
      out["ok"] = false;
      out["error"] = FaultJson(fault);
      std::cout << out.dump(2) << "\n";
    }
    return Fail(fault);
  };
  if (!reader.Open()) return failed(*reader.fault());
  // Turns a check made in this function into a fault like the reader's, placed at the head of the
  // entry it concerns.
  auto entryFault = [&](const ArchiveEntryHead& head, const std::string& message) {
    ArchiveFault fault;
    fault.code = 5;
    fault.volume = head.volume;
    fault.volumeName = volumes.VolumeName(head.volume);
    fault.offset = head.offset;
    fault.message = message;
    return failed(fault);
  };
  // The header's total serves until the file list gives the exact sum. With JSON the line is
  // turned off.
  Progress progress("Testing", static_cast<uint32_t>(reader.header().totalSize), !json);
  ArchiveEntryHead head;
  std::vector<uint8_t> data;
  uint64_t files = 0, bytes = 0;
  while (reader.NextEntry(head)) {
    if (!IsValidDosTime(head.timeStamp))
      return entryFault(head, "entry time stamp " + std::to_string(head.timeStamp) +
                                  " is not an MS-DOS date and time");
    if (head.isFileList) {
      // The list is checked line by line as it is read; only the sums are kept.
      uint64_t sizes = 0;
      std::optional<std::string> badTime;
      FileListSummary summary;
      if (!reader.ReadFileList(
              [&](const FileListItem& item, std::string_view) {
                if (!IsValidDosTime(item.timeStamp)) {
                  badTime = "file-list time " + std::to_string(item.timeStamp) + " of " +
                            item.path + " is not an MS-DOS date and time";
                  return false;
                }
                sizes += item.size;
                return true;
              },
              &summary))
        break;
      if (badTime) return entryFault(head, *badTime);
      // The header counts the listed files plus the list's own text, compared modulo 2^32. Files
      // of 4294967000 bytes and a list of 500 make 4294967500, which is compared as 204.
      const uint64_t total = sizes + summary.textBytes;
      if (static_cast<uint32_t>(total) != static_cast<uint32_t>(reader.header().totalSize))
        return entryFault(head, "header total size " +
                                    std::to_string(static_cast<uint32_t>(reader.header().totalSize)) +
                                    " differs from the file list's sizes and length (" +
                                    std::to_string(static_cast<uint32_t>(total)) + ")");
      // The list's text is left out, since bytes below counts only the data of the other entries.
      progress.SetTotal(sizes);
      continue;
    }
    std::vector<std::string> components;
    std::string error;
    // Nothing is restored here; the call is made for its verdict on the name, and components is
    // not used further.
    if (!RestoreComponents(head.name, components, error)) return entryFault(head, error);
    ++files;
    // Reading the data through is the test itself; the bytes are dropped and only their number is
    // kept. ReadBlock returns false at the end of the entry and on a fault alike, hence the check
    // after the loop.
    while (reader.ReadBlock(data)) {
      bytes += data.size();
      progress.Update(bytes, head.name);
    }
    if (reader.fault()) break;
  }
  progress.Clear();
  if (reader.fault()) return failed(*reader.fault());
  if (json) {
    nlohmann::json out;
    PutText(out, "archive", options.archive);
    out["ok"] = true;
    out["files"] = files;
    out["bytes"] = bytes;
    out["volumes"] = reader.volume();
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  std::cout << ShownText(options.archive) << ": OK, " << files << " files, " << bytes << " bytes, "
            << reader.volume() << (reader.volume() == 1 ? " volume" : " volumes") << "\n";
  return 0;
}

int ExtractCommand(const ExtractOptions& options) {
  if (FileVolumeSet probe(options.archive); IsSealedArchive(probe)) return SealedExtractCommand(options);
  FileVolumeSet volumes(options.archive);
  ArchiveReader reader(volumes, ReaderOptions(options));
  if (!reader.Open()) return Fail(*reader.fault());
  // Nothing is written before a compressed block has shown that the password fits.
  if (CheckPassword(volumes, ReaderOptions(options)) == PasswordCheck::kWrong) {
    return Fail(std::string("the first compressed block does not decode: ") +
                (options.password.empty() ? "the archive is encrypted (give its password with --password-stdin)"
                                          : "wrong password") +
                ", or its data is damaged; nothing was written");
  }
  // The folder is made only for an archive that opens.
  fs::path root = !options.folder.empty() ? platform::PathFromUtf8(options.folder) : fs::current_path();
  std::error_code ec;
  fs::create_directories(root, ec);
  // The result of create_directories is not looked at: what counts is that a folder is there now,
  // whether it was just made or existed before.
  if (!fs::is_directory(root, ec)) return Fail("cannot use folder " + platform::Utf8FromPath(root));
  // The entries can be restored without the file list, but a list that cannot be read is said.
  const std::optional<std::string> listDamage = FileListFault(options);
  if (listDamage)
    std::cerr << "zar: " << ShownText(ShownArchiveText(*listDamage))
              << "; the entries are restored without the checks it allows\n";
  // Made after the warning above, so that no half-drawn line gets in its way.
  Progress progress("Extracting", ListedBytes(options));
  ExtractSettings settings;
  settings.root = root;
  settings.fullPath = !options.namesOnly;
  settings.mode = options.mode;
  settings.tempPrefix = ".zar-";
  settings.writeInThread = options.threads != 1;
  settings.stripComponents = options.stripComponents;
  // Both callbacks hold progress by reference. It is declared before the extractor and so outlives
  // it. Clear takes the line away before the message; the next Update then draws again at once.
  settings.refused = [&progress](const ArchiveEntryHead& head, const std::string& reason) {
    progress.Clear();
    std::cerr << "zar: refused " << ShownText(head.name) << ": " << ShownText(reason) << "\n";
  };
  settings.progress = [&progress](const ArchiveEntryHead& head, uint64_t bytes) {
    progress.Update(bytes, head.name);
  };
  EntryExtractor extractor(reader, std::move(settings));
  std::vector<bool> patternUsed(options.patterns.size(), false);
  ArchiveEntryHead head;
  while (reader.NextEntry(head)) {
    // Passed over before the patterns are tried, so a pattern that fits only the list's name
    // counts as unmatched.
    if (head.isFileList) continue;
    if (!options.patterns.empty()) {
      bool wanted = false;
      // The loop goes on after a hit, because each pattern that fits must be marked. With *.txt
      // and a.*, the entry a.txt marks both; stopping at the first could report the second as
      // matching nothing.
      for (std::size_t k = 0; k < options.patterns.size(); ++k) {
        if (MatchesEntryPattern(head.name, options.patterns[k])) wanted = patternUsed[k] = true;
      }
      if (!wanted) continue;
    }
    if (options.verbose) {
      progress.Clear();
      std::cout << ShownText(head.name) << "\n";
    }
    if (!extractor.Entry(head)) break;
  }
  progress.Clear();
  // Returns before the patterns are judged: after a broken walk, an unmatched one might have
  // fitted an entry that was not reached.
  if (reader.fault()) return Fail(*reader.fault());
  bool unmatched = false;
  for (std::size_t k = 0; k < options.patterns.size(); ++k) {
    if (patternUsed[k]) continue;
    std::cerr << "zar: " << ShownText(options.patterns[k]) << ": no entry of the archive matches\n";
    unmatched = true;
  }
  // Finish is called once the walk is over and before the counts are printed, as they are taken
  // from its result.
  const ExtractCounts& counts = extractor.Finish();
  std::cout << counts.restored << " restored, " << counts.skipped << " skipped, " << counts.refused
            << " refused\n";
  // 1 means that the walk came to its end but something is amiss: an entry refused, a pattern
  // without a match, or a list that could not be read. Skipped entries alone leave the status at
  // 0, and 2 is kept for failures.
  return counts.refused == 0 && !unmatched && !listDamage ? 0 : 1;
}

}  // namespace ombrel::zar
