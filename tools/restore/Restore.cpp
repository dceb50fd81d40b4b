#include "tools/restore/Restore.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>

#include "archive/RestorePath.h"

namespace fs = std::filesystem;

namespace ombrel::restore {

RestoreTexts::RestoreTexts(const std::vector<std::string>& titleFields) {
  fromArchive_ = titleFields.size() == kTitleFieldCount + kSelfRestoreItemCount;
  for (std::size_t k = 0; k < kSelfRestoreItemCount; ++k) {
    const SelfRestoreItem& item = kSelfRestoreItems[k];
    std::string text = fromArchive_ ? titleFields[kTitleFieldCount + k] : std::string(item.english);
    // The separator's text before its "|" belongs to the item (" - " after the captions).
    std::string_view extra = item.separator.substr(0, item.separator.size() - 1);
    if (fromArchive_ && !extra.empty() && text.ends_with(extra))
      text.resize(text.size() - extra.size());
    texts_.push_back(WithoutAccessKey(text));
  }
}

const std::string& RestoreTexts::Text(std::string_view key) const {
  static const std::string kNone;
  std::size_t index = SelfRestoreItemIndex(key);
  return index < texts_.size() ? texts_[index] : kNone;
}

std::string WithoutAccessKey(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '&') {
      if (k + 1 < text.size() && text[k + 1] == '&') out.push_back('&'), ++k;
      continue;
    }
    out.push_back(text[k]);
  }
  return out;
}

std::string WithNumber(const std::string& format, int number) {
  std::size_t at = format.find("%d");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + std::to_string(number) + format.substr(at + 2);
}

namespace {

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

// A file's modification time as an MS-DOS date and time, which orders as time does.
std::optional<uint32_t> FileDosTime(const fs::path& path) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(written);
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm local{};
  if (!localtime_r(&t, &local) || local.tm_year < 80 || local.tm_year > 207) return std::nullopt;
  uint32_t date = static_cast<uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                        local.tm_mday);
  uint32_t time = static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 |
                                        local.tm_sec / 2);
  return date << 16 | time;
}

bool Selected(const std::string& name, const std::vector<std::string>& only) {
  if (only.empty()) return true;
  for (const std::string& wanted : only) {
    if (name == wanted) return true;
    if (name.size() > wanted.size() && name.compare(0, wanted.size(), wanted) == 0 &&
        (wanted.back() == '/' || wanted.back() == '\\' || name[wanted.size()] == '/' ||
         name[wanted.size()] == '\\'))
      return true;
  }
  return false;
}

class Restorer {
 public:
  Restorer(ArchiveReader& reader, const RestoreOptions& options)
      : reader_(reader), options_(options), root_(options.root) {}

  // False on a data fault (the reader's fault is set).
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
      ++counts_.skipped;
      return true;
    }
    return Write(head, folder, target);
  }

  RestoreCounts& counts() { return counts_; }

 private:
  bool Refuse(const ArchiveEntryHead& head, const std::string& reason) {
    std::cerr << head.name << ": " << reason << "\n";
    ++counts_.refused;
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
      case RestoreMode::kAll: return true;
      case RestoreMode::kNoOverwrite: return !exists;
      case RestoreMode::kNewer: return newer();
      case RestoreMode::kExisting: return exists;
      case RestoreMode::kExistingNewer: return exists && newer();
    }
    return false;
  }

  bool Write(const ArchiveEntryHead& head, const fs::path& folder, const fs::path& target) {
    static std::mt19937_64 random(std::random_device{}());
    fs::path temp;
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
      char name[40];
      std::snprintf(name, sizeof name, ".restore-%016llx",
                    static_cast<unsigned long long>(random()));
      temp = folder / name;
      file = std::fopen(temp.c_str(), "wbx");  // exclusive: never through an existing name
    }
    if (!file) return Refuse(head, "cannot create a file in " + folder.string());
    std::vector<uint8_t> data;
    bool written = true;
    while (reader_.ReadBlock(data)) {
      ++counts_.blocks;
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
    ++counts_.restored;
    return true;
  }

  ArchiveReader& reader_;
  const RestoreOptions& options_;
  fs::path root_;
  RestoreCounts counts_;
};

}  // namespace

RestoreCounts RestoreEntries(ArchiveReader& reader, const RestoreOptions& options) {
  Restorer restorer(reader, options);
  ArchiveEntryHead head;
  while (reader.NextEntry(head)) {
    if (head.isFileList || !Selected(head.name, options.only)) continue;
    if (!restorer.Entry(head)) break;
  }
  return restorer.counts();
}

}  // namespace ombrel::restore
