// zar list, zar test and zar extract: the readers over ArchiveReader.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "archive/ArchiveReader.h"
#include "archive/ListPassword.h"
#include "archive/RestorePath.h"
#include "tools/common/Extract.h"
#include "tools/zar/Zar.h"

namespace fs = std::filesystem;

namespace ombrel::zar {

namespace {

int Fail(const std::string& message) {
  std::cerr << "zar: " << message << "\n";
  return 1;
}

int Fail(const ArchiveFault& fault) { return Fail(fault.Describe()); }

// Entry names lose blanks and control characters at both ends; so do list paths for lookups.
std::string Trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return std::string(text.substr(begin, end - begin));
}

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
  fields = SplitTitleFields(title);
  passwordSet = fields.size() >= 3 && !fields[2].empty();
  if (!passwordSet) return title;
  fields[2] = "***";
  std::string shown = "|";
  for (const std::string& f : fields) shown += f + "|";
  return shown;
}

ArchiveReader::Options ReaderOptions(const ReadOptions& options) {
  return ArchiveReader::Options{options.password, ListPassword()};
}

}  // namespace

int ListCommand(const ReadOptions& options, bool json) {
  FileVolumeSet volumes(options.archive);
  ArchiveReader reader(volumes, ReaderOptions(options));
  if (!reader.Open()) return Fail(*reader.fault());
  const ArchiveHeaderInfo& header = reader.header();

  struct Item {
    ArchiveEntryHead head;
    std::optional<uint64_t> size;
    const char* sizeSource = "";
  };
  std::vector<Item> items;
  std::map<std::string, uint64_t> listed;
  ArchiveEntryHead head;
  while (reader.NextEntry(head)) {
    Item item{head, std::nullopt};
    if (head.isFileList) {
      std::vector<FileListItem> lines;
      std::string text;
      if (!reader.ReadFileList(lines, &text)) break;
      for (const FileListItem& line : lines) listed[Trimmed(line.path)] = line.size;
      item.size = text.size();
      item.sizeSource = "data";
    } else if (auto found = listed.find(head.name); found != listed.end()) {
      item.size = found->second;
      item.sizeSource = "list";
    } else {
      if (!reader.MeasureData(item.size)) break;
      item.sizeSource = item.size ? "data" : "";
    }
    items.push_back(std::move(item));
  }
  if (reader.fault()) return Fail(*reader.fault());

  std::vector<std::string> fields;
  bool passwordSet = false;
  std::string title = ShownTitle(header.title, fields, passwordSet);
  if (json) {
    nlohmann::json out;
    out["archive"] = options.archive;
    out["title"] = title;
    if (!fields.empty()) {
      nlohmann::json f;
      f["fields"] = fields;
      if (fields.size() >= 1) f["task"] = fields[0];
      if (fields.size() >= 2) f["time"] = fields[1];
      f["passwordSet"] = passwordSet;
      if (fields.size() >= 4) f["comment"] = fields[3];
      if (fields.size() >= 5 && !fields[4].empty()) f["language"] = fields[4];
      out["titleFields"] = f;
    }
    out["startOffset"] = header.startOffset;
    out["endTag"] = EndTagText(header.endTag);
    out["totalSize"] = header.totalSize;
    out["fileCount"] = header.fileCount;
    out["volumes"] = reader.volume();
    nlohmann::json entries = nlohmann::json::array();
    for (const Item& item : items) {
      nlohmann::json e;
      e["name"] = item.head.name;
      e["fileList"] = item.head.isFileList;
      e["timeStamp"] = item.head.timeStamp;
      std::string time = DosTimeText(item.head.timeStamp);
      e["time"] = time.empty() ? nlohmann::json() : nlohmann::json(time);
      e["size"] = item.size ? nlohmann::json(*item.size) : nlohmann::json();
      if (item.size) e["sizeFrom"] = item.sizeSource;
      e["volume"] = item.head.volume;
      e["offset"] = item.head.offset;
      entries.push_back(std::move(e));
    }
    out["entries"] = std::move(entries);
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  std::cout << "Archive:      " << options.archive << "\n";
  std::cout << "Title:        " << title << "\n";
  if (fields.size() >= 4) {
    std::cout << "Task:         " << fields[0] << "\n";
    std::cout << "Written:      " << fields[1] << "\n";
    std::cout << "Password:     " << (passwordSet ? "set" : "none") << "\n";
    std::cout << "Comment:      " << fields[3] << "\n";
    if (fields.size() >= 5 && !fields[4].empty())
      std::cout << "Language:     " << fields[4] << "\n";
  }
  std::cout << "Start offset: " << header.startOffset << "\n";
  std::cout << "End tag:      " << EndTagText(header.endTag) << "\n";
  std::cout << "Total size:   " << static_cast<uint32_t>(header.totalSize) << "\n";
  std::cout << "File count:   " << header.fileCount << "\n";
  std::cout << "Volumes:      " << reader.volume() << "\n\n";
  for (const Item& item : items) {
    std::string size = item.size ? std::to_string(*item.size) : "?";
    std::string time = DosTimeText(item.head.timeStamp);
    if (time.empty()) time = item.head.timeStamp == -1 ? "-" : "invalid time";
    char line[64];
    std::snprintf(line, sizeof line, "%12s  %-19s  ", size.c_str(), time.c_str());
    std::cout << line << item.head.name << "\n";
  }
  return 0;
}

int TestCommand(const ReadOptions& options) {
  FileVolumeSet volumes(options.archive);
  ArchiveReader reader(volumes, ReaderOptions(options));
  if (!reader.Open()) return Fail(*reader.fault());
  auto entryFault = [&](const ArchiveEntryHead& head, const std::string& message) {
    ArchiveFault fault;
    fault.code = 5;
    fault.volume = head.volume;
    fault.volumeName = volumes.VolumeName(head.volume);
    fault.offset = head.offset;
    fault.message = message;
    return Fail(fault);
  };
  ArchiveEntryHead head;
  std::vector<uint8_t> data;
  uint64_t files = 0, bytes = 0;
  while (reader.NextEntry(head)) {
    if (!IsValidDosTime(head.timeStamp))
      return entryFault(head, "entry time stamp " + std::to_string(head.timeStamp) +
                                  " is not an MS-DOS date and time");
    if (head.isFileList) {
      std::vector<FileListItem> lines;
      std::string text;
      if (!reader.ReadFileList(lines, &text)) break;
      uint64_t total = text.size();
      for (const FileListItem& line : lines) {
        if (!IsValidDosTime(line.timeStamp))
          return entryFault(head, "file-list time " + std::to_string(line.timeStamp) + " of " +
                                      line.path + " is not an MS-DOS date and time");
        total += line.size;
      }
      if (static_cast<uint32_t>(total) != static_cast<uint32_t>(reader.header().totalSize))
        return entryFault(head, "header total size " +
                                    std::to_string(static_cast<uint32_t>(reader.header().totalSize)) +
                                    " differs from the file list's sizes and length (" +
                                    std::to_string(static_cast<uint32_t>(total)) + ")");
      continue;
    }
    std::vector<std::string> components;
    std::string error;
    if (!RestoreComponents(head.name, components, error)) return entryFault(head, error);
    ++files;
    while (reader.ReadBlock(data)) bytes += data.size();
    if (reader.fault()) break;
  }
  if (reader.fault()) return Fail(*reader.fault());
  std::cout << options.archive << ": OK, " << files << " files, " << bytes << " bytes, "
            << reader.volume() << (reader.volume() == 1 ? " volume" : " volumes") << "\n";
  return 0;
}

int ExtractCommand(const ExtractOptions& options) {
  fs::path root = !options.folder.empty() ? fs::path(options.folder)
                  : options.fullPath      ? fs::path("/")
                                          : fs::current_path();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!fs::is_directory(root, ec)) return Fail("cannot use folder " + root.string());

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
  ExtractSettings settings;
  settings.root = root;
  settings.fullPath = options.fullPath;
  settings.mode = options.mode;
  settings.tempPrefix = ".zar-";
  settings.refused = [](const ArchiveEntryHead& head, const std::string& reason) {
    std::cerr << "zar: refused " << head.name << ": " << reason << "\n";
  };
  EntryExtractor extractor(reader, std::move(settings));
  ArchiveEntryHead head;
  while (reader.NextEntry(head)) {
    if (head.isFileList) continue;
    if (!extractor.Entry(head)) break;
  }
  if (reader.fault()) return Fail(*reader.fault());
  const ExtractCounts& counts = extractor.counts();
  std::cout << counts.restored << " restored, " << counts.skipped << " skipped, " << counts.refused
            << " refused\n";
  return counts.refused == 0 ? 0 : 1;
}

}  // namespace ombrel::zar
