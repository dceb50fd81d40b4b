// zar list, zar test and zar extract for sealed archives, over SealedArchiveReader.
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "archive/ArchiveReader.h"
#include "archive/SealedReader.h"
#include "archive/SealedRestore.h"
#include "archive/ShownText.h"
#include "platform/PathText.h"
#include "tools/common/Extract.h"
#include "tools/zar/Zar.h"
#include "tools/zar/ZarFiles.h"

namespace fs = std::filesystem;

namespace ombrel::zar {

namespace {

// A failure: the command could not do what it was asked (exit 2, as tar's).
int Fail(const std::string& message) {
  std::cerr << "zar: " << ShownText(ShownArchiveText(message)) << "\n";
  return 2;
}

const char* KindText(SealedEntryKind kind) {
  // A kind other than folder or link is called a file.
  switch (kind) {
    case kSealedFolder:
      return "folder";
    case kSealedLink:
      return "link";
    default:
      return "file";
  }
}

std::string TimeText(std::int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  const std::tm* at = std::gmtime(&seconds);  // zar lists in one thread
  if (!at) return "";
  // gmtime returns a pointer to storage that a later call may overwrite, so the value is copied.
  // It returns null for a time it cannot express, and the text is then empty.
  const std::tm tm = *at;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09lld UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(((ns % 1000000000) + 1000000000) % 1000000000));
  return text;
}

// The mask keeps the permission bits with set-uid, set-gid and sticky, and drops the file type
// above them: 0100644 gives "0644".
std::string ModeText(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// The iteration count is told only for kProtectAesGcm; any other value gets the second text.
std::string Protection(const SealedHeader& header) {
  return header.protection == kProtectAesGcm
             ? "AES-256-GCM, PBKDF2-HMAC-SHA256 " + std::to_string(header.iterations) + " iterations"
             : "SHA-256 per chunk (not encrypted)";
}

// For use right after Open has returned false. A refused password is asked about first and gets a
// sentence of its own; otherwise the reader's fault is taken to be set.
int OpenFailed(const SealedArchiveReader& reader) {
  if (reader.passwordRefused()) return Fail("the password does not open this archive");
  return Fail(reader.fault()->Describe());
}

}  // namespace

int SealedListCommand(const ReadOptions& options, bool json, bool verbose) {
  FileVolumeSet volumes(options.archive);
  SealedArchiveReader reader(volumes, options.password);
  if (!reader.Open()) return OpenFailed(reader);
  // This short form goes from head to head without calling ReadBlock. The longer forms below read
  // the data of the files as well, and so take longer on a large archive.
  if (!json && !verbose) {
    // Names only, as tar -t.
    SealedEntryHead head;
    while (reader.NextEntry(head)) std::cout << ShownText(head.name) << "\n";
    std::cout << std::flush;
    if (reader.fault()) return Fail(reader.fault()->Describe());
    return 0;
  }
  const SealedArchiveInfo& info = reader.info();
  // In JSON the entries are gathered in memory and printed as one document after the walk, so
  // memory grows with their number. The text form prints each entry as it is read.
  nlohmann::json out, entries = nlohmann::json::array();
  if (json) {
    out["archive"] = options.archive;
    out["format"] = "sealed";
    out["protection"] = Protection(info.header);
    out["set"] = SetIdText(info.header.setId);
    out["startOffset"] = info.startOffset;
    out["totalSize"] = info.totalSize;
    out["entryCount"] = info.entryCount;
  } else {
    std::cout << "Archive:      " << ShownText(options.archive) << "\n";
    std::cout << "Format:       sealed\n";
    std::cout << "Protection:   " << Protection(info.header) << "\n";
    std::cout << "Set:          " << SetIdText(info.header.setId) << "\n";
    std::cout << "Title:        " << ShownText(info.title) << "\n";
    std::cout << "Start offset: " << info.startOffset << "\n";
    std::cout << "Total size:   " << info.totalSize << "\n";
    std::cout << "Entries:      " << info.entryCount << "\n\n";
  }
  SealedEntryHead head;
  std::vector<std::uint8_t> block;
  while (reader.NextEntry(head)) {
    // A file's size is counted from its blocks as they are read and starts at 0; the other kinds
    // take the size from the head but are shown with 0 below.
    std::uint64_t size = head.kind == kSealedFile ? 0 : head.size;
    if (head.kind == kSealedFile) {
      while (reader.ReadBlock(block)) size += block.size();
      // ReadBlock also returns false on a fault. The entry at hand is then left out, since its
      // size would be too small.
      if (reader.fault()) break;
    }
    if (json) {
      nlohmann::json e;
      e["name"] = Utf8Text(head.name);
      e["kind"] = KindText(head.kind);
      e["size"] = head.kind == kSealedFile ? size : 0;
      e["mode"] = ModeText(head.mode);
      e["uid"] = head.uid;
      e["gid"] = head.gid;
      e["user"] = Utf8Text(head.user);
      e["group"] = Utf8Text(head.group);
      e["modifiedNs"] = head.modifiedNs;
      e["attributes"] = head.attributes;
      if (head.kind == kSealedLink) e["target"] = Utf8Text(head.linkTarget);
      entries.push_back(e);
    } else {
      // An owner or group without a name is shown by its number, so user ann in a nameless group
      // 100 gives ann/100.
      std::cout << KindText(head.kind) << "\t" << ModeText(head.mode) << "\t"
                << ShownText(head.user.empty() ? std::to_string(head.uid) : head.user) << "/"
                << ShownText(head.group.empty() ? std::to_string(head.gid) : head.group) << "\t"
                << (head.kind == kSealedFile ? size : 0) << "\t" << TimeText(head.modifiedNs) << "\t"
                << ShownText(head.name);
      if (head.kind == kSealedLink) std::cout << " -> " << ShownText(head.linkTarget);
      std::cout << "\n";
    }
  }
  if (json) {
    out["entries"] = entries;
    // The entries read before the fault stay in the document beside the error.
    if (reader.fault()) out["error"] = reader.fault()->Describe();
    std::cout << out.dump(2) << "\n";
  }
  if (reader.fault()) return Fail(reader.fault()->Describe());
  return 0;
}

int SealedTestCommand(const ReadOptions& options, bool json) {
  FileVolumeSet volumes(options.archive);
  SealedArchiveReader reader(volumes, options.password);
  // Asking for one thread turns the reading ahead off.
  reader.SetReadAhead(options.threads != 1);
  std::uint64_t entries = 0, bytes = 0;
  // ok covers both the opening and the walk, so the two kinds of failure share the output below,
  // with the counts reached so far.
  bool ok = reader.Open();
  if (ok) {
    SealedEntryHead head;
    std::vector<std::uint8_t> block;
    while (reader.NextEntry(head)) {
      // Folders and links are counted too. The blocks are read to the end of each entry and
      // dropped; only their length is kept.
      ++entries;
      while (reader.ReadBlock(block)) bytes += block.size();
    }
    // The walk ends the same way at the end of the archive and on a fault; only fault() tells
    // which it was.
    ok = !reader.fault();
  }
  if (json) {
    nlohmann::json out;
    out["archive"] = options.archive;
    out["format"] = "sealed";
    out["ok"] = ok;
    out["entries"] = entries;
    out["bytes"] = bytes;
    out["chunks"] = reader.chunksRead();
    if (!ok) out["error"] = reader.fault()->Describe();
    std::cout << out.dump(2) << "\n";
  }
  if (!ok) {
    if (reader.passwordRefused()) return Fail("the password does not open this archive");
    return Fail(reader.fault()->Describe());
  }
  if (!json)
    std::cout << "OK: " << entries << " entries, " << bytes << " bytes, " << reader.chunksRead()
              << " chunks verified\n";
  return 0;
}

int SealedExtractCommand(const ExtractOptions& options) {
  FileVolumeSet volumes(options.archive);
  SealedArchiveReader reader(volumes, options.password);
  // The chunks are opened and the blocks inflated in a thread of their own while this one makes
  // the files.
  reader.SetReadAhead(options.threads != 1);
  if (!reader.Open()) return OpenFailed(reader);
  SealedRestoreSettings settings;
  std::error_code ec;
  settings.root = options.folder.empty() ? fs::current_path(ec) : fs::absolute(platform::PathFromUtf8(options.folder), ec);
  settings.fullPath = !options.namesOnly;
  settings.mode = options.mode;
  settings.stripComponents = options.stripComponents;
  std::vector<bool> patternUsed(options.patterns.size(), false);
  // The callback does two jobs: it picks entries by pattern and, with verbose, prints the chosen
  // names. With neither asked for it is left unset. It holds options and patternUsed by reference,
  // so both must live until RestoreSealedArchive returns.
  if (!options.patterns.empty() || options.verbose) {
    settings.selected = [&](const SealedEntryHead& head) {
      bool wanted = options.patterns.empty();
      // The loop does not stop at the first hit, so that each pattern that fits is marked and none
      // is later reported as unmatched by mistake.
      for (std::size_t k = 0; k < options.patterns.size(); ++k)
        if (MatchesEntryPattern(head.name, options.patterns[k])) wanted = patternUsed[k] = true;
      if (wanted && options.verbose) std::cout << ShownText(head.name) << "\n";
      return wanted;
    };
  }
  // The folder is made only for an archive that opens.
  if (!options.folder.empty()) {
    fs::create_directories(settings.root, ec);
    // Decides by what is there now, so a folder that existed before is fine as well.
    if (!fs::is_directory(settings.root, ec))
      return Fail("cannot use folder " + platform::Utf8FromPath(settings.root));
  }
  settings.refused = [](const SealedEntryHead& head, const std::string& reason) {
    std::cerr << "zar: " << ShownText(head.name) << ": " << ShownText(reason) << "\n";
  };
  SealedRestoreCounts counts;
  const bool ok = RestoreSealedArchive(reader, settings, counts);
  // Returns before the patterns and counts are reported: after a broken walk, a pattern without a
  // match might have fitted an entry further on.
  if (!ok) {
    std::cerr << "zar: " << ShownText(ShownArchiveText(reader.fault()->Describe()))
              << "; the file at hand was not written, and nothing after it\n";
    return 2;
  }
  bool unmatched = false;
  for (std::size_t k = 0; k < options.patterns.size(); ++k) {
    if (patternUsed[k]) continue;
    std::cerr << "zar: " << ShownText(options.patterns[k]) << ": no entry of the archive matches\n";
    unmatched = true;
  }
  std::cout << counts.restored << " restored, " << counts.skipped << " skipped, " << counts.refused
            << " refused, " << counts.bytes << " bytes\n";
  // Three restored, one skipped and none refused gives 0; one refused entry or one pattern without
  // a match gives 1. The status 2 is kept for failures.
  return counts.refused == 0 && !unmatched ? 0 : 1;
}

}  // namespace ombrel::zar
