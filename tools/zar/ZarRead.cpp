// zar list, zar test and zar extract: the readers over ArchiveReader.
#include <chrono>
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

// Local time of an MS-DOS date and time; nullopt for -1 or an impossible value.
std::optional<std::time_t> DosToUnix(int32_t dosTime) {
  if (dosTime == -1 || !IsValidDosTime(dosTime)) return std::nullopt;
  uint32_t t = static_cast<uint32_t>(dosTime);
  std::tm tm{};
  tm.tm_year = static_cast<int>(80 + (t >> 25));
  tm.tm_mon = static_cast<int>((t >> 21) & 15) - 1;
  tm.tm_mday = static_cast<int>((t >> 16) & 31);
  tm.tm_hour = static_cast<int>((t >> 11) & 31);
  tm.tm_min = static_cast<int>((t >> 5) & 63);
  tm.tm_sec = static_cast<int>((t & 31) * 2);
  tm.tm_isdst = -1;
  std::time_t result = std::mktime(&tm);
  if (result == static_cast<std::time_t>(-1)) return std::nullopt;
  return result;
}

// The MS-DOS date and time of a file's modification time, as an unsigned value that orders as
// time does; nullopt outside 1980..2107.
std::optional<uint32_t> FileDosTime(const fs::path& path) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(written);
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm* local = std::localtime(&t);
  if (!local || local->tm_year < 80 || local->tm_year > 207) return std::nullopt;
  uint32_t date = static_cast<uint32_t>((local->tm_year - 80) << 9 | (local->tm_mon + 1) << 5 |
                                        local->tm_mday);
  uint32_t time = static_cast<uint32_t>(local->tm_hour << 11 | local->tm_min << 5 |
                                        local->tm_sec / 2);
  return date << 16 | time;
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

namespace {

// Restores one entry below `root`, at the path given by its components. Refusals (a path that
// passes through a symbolic link or a file) return the reason; data faults leave the reader's
// fault set. Files are written beside their target under a fresh name and renamed into place
// when whole, so that a failure never leaves half a file and a link at the target is replaced,
// never followed.
class Extractor {
 public:
  Extractor(ArchiveReader& reader, const ExtractOptions& options, fs::path root)
      : reader_(reader), options_(options), root_(std::move(root)) {}

  // Returns false on a data fault (the caller stops); refusals are counted and reported.
  bool Entry(const ArchiveEntryHead& head) {
    std::vector<std::string> components;
    std::string error;
    if (!RestoreComponents(head.name, components, error)) return Refuse(head, error);
    if (!options_.fullPath) components.erase(components.begin(), components.end() - 1);
    fs::path folder = root_;
    for (std::size_t k = 0; k + 1 < components.size(); ++k) {
      folder /= components[k];
      std::error_code ec;
      auto status = fs::symlink_status(folder, ec);
      if (fs::is_symlink(status)) return Refuse(head, folder.string() + " is a symbolic link");
      if (!fs::exists(status)) {
        if (!fs::create_directory(folder, ec) && ec)
          return Refuse(head, "cannot create " + folder.string() + ": " + ec.message());
      } else if (!fs::is_directory(status)) {
        return Refuse(head, folder.string() + " is not a folder");
      }
    }
    fs::path target = folder / components.back();
    std::error_code ec;
    auto status = fs::symlink_status(target, ec);
    if (fs::is_symlink(status)) return Refuse(head, target.string() + " is a symbolic link");
    bool exists = fs::exists(status);
    if (exists && !fs::is_regular_file(status))
      return Refuse(head, target.string() + " is not a regular file");
    if (!Wanted(head, target, exists)) {
      ++skipped_;
      return true;
    }
    return Write(head, folder, target);
  }

  int refused() const { return refused_; }
  int restored() const { return restored_; }
  int skipped() const { return skipped_; }

 private:
  bool Refuse(const ArchiveEntryHead& head, const std::string& reason) {
    std::cerr << "zar: refused " << head.name << ": " << reason << "\n";
    ++refused_;
    return true;
  }

  bool Wanted(const ArchiveEntryHead& head, const fs::path& target, bool exists) {
    auto newer = [&] {
      if (!exists) return true;
      auto current = FileDosTime(target);
      if (head.timeStamp == -1 || !current) return false;
      return static_cast<uint32_t>(head.timeStamp) > *current;
    };
    switch (options_.mode) {
      case ExtractMode::kAll: return true;
      case ExtractMode::kNoOverwrite: return !exists;
      case ExtractMode::kNewer: return newer();
      case ExtractMode::kExisting: return exists;
      case ExtractMode::kExistingNewer: return exists && newer();
    }
    return false;
  }

  bool Write(const ArchiveEntryHead& head, const fs::path& folder, const fs::path& target) {
    static std::mt19937_64 random(std::random_device{}());
    fs::path temp;
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
      char name[40];
      std::snprintf(name, sizeof name, ".zar-%016llx",
                    static_cast<unsigned long long>(random()));
      temp = folder / name;
      file = std::fopen(temp.c_str(), "wbx");  // exclusive: never through an existing name
    }
    if (!file) return Refuse(head, "cannot create a file in " + folder.string());
    std::vector<uint8_t> data;
    bool written = true;
    while (reader_.ReadBlock(data)) {
      if (written && std::fwrite(data.data(), 1, data.size(), file) != data.size()) written = false;
    }
    bool closed = std::fclose(file) == 0;
    std::error_code ec;
    if (reader_.fault()) {
      fs::remove(temp, ec);
      return false;
    }
    if (!written || !closed) {
      fs::remove(temp, ec);
      return Refuse(head, "cannot write " + target.string());
    }
    if (auto when = DosToUnix(head.timeStamp)) {
      auto sys = std::chrono::system_clock::from_time_t(*when);
      fs::last_write_time(temp, std::chrono::file_clock::from_sys(sys), ec);
    }
    fs::rename(temp, target, ec);
    if (ec) {
      fs::remove(temp, ec);
      return Refuse(head, "cannot put " + target.string() + " in place");
    }
    ++restored_;
    return true;
  }

  ArchiveReader& reader_;
  const ExtractOptions& options_;
  fs::path root_;
  int refused_ = 0;
  int restored_ = 0;
  int skipped_ = 0;
};

}  // namespace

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
  Extractor extractor(reader, options, root);
  ArchiveEntryHead head;
  while (reader.NextEntry(head)) {
    if (head.isFileList) continue;
    if (!extractor.Entry(head)) break;
  }
  if (reader.fault()) return Fail(*reader.fault());
  std::cout << extractor.restored() << " restored, " << extractor.skipped() << " skipped, "
            << extractor.refused() << " refused\n";
  return extractor.refused() == 0 ? 0 : 1;
}

}  // namespace ombrel::zar
