#include "tools/common/Extract.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "archive/RestorePath.h"

namespace fs = std::filesystem;

namespace ombrel {

bool IsDecodeFault(const ArchiveFault& fault) {
  return fault.code == 3 && (fault.message.find("inflate") != std::string::npos ||
                             fault.message.find("compressed block") != std::string::npos);
}

PasswordCheck CheckPassword(ArchiveVolumeSet& volumes, const ArchiveReader::Options& options,
                            std::uint64_t storedLimit) {
  ArchiveReader reader(volumes, options);
  if (!reader.Open()) return PasswordCheck::kUnknown;
  ArchiveEntryHead head;
  std::vector<std::uint8_t> data;
  std::uint64_t stored = 0;
  while (reader.NextEntry(head)) {
    if (head.isFileList) continue;
    while (reader.ReadBlock(data)) {
      if (!reader.lastBlockStored()) return PasswordCheck::kFits;
      stored += data.size();
      if (stored > storedLimit) return PasswordCheck::kUnknown;
    }
    if (reader.fault()) break;
  }
  const auto& fault = reader.fault();
  return fault && IsDecodeFault(*fault) ? PasswordCheck::kWrong : PasswordCheck::kUnknown;
}

std::optional<std::time_t> DosToUnix(std::int32_t dosTime) {
  if (dosTime == -1 || !IsValidDosTime(dosTime)) return std::nullopt;
  const auto t = static_cast<std::uint32_t>(dosTime);
  std::tm tm{};
  tm.tm_year = static_cast<int>(80 + (t >> 25));
  tm.tm_mon = static_cast<int>((t >> 21) & 15) - 1;
  tm.tm_mday = static_cast<int>((t >> 16) & 31);
  tm.tm_hour = static_cast<int>((t >> 11) & 31);
  tm.tm_min = static_cast<int>((t >> 5) & 63);
  tm.tm_sec = static_cast<int>((t & 31) * 2);
  tm.tm_isdst = -1;
  const std::time_t result = std::mktime(&tm);
  if (result == static_cast<std::time_t>(-1)) return std::nullopt;
  return result;
}

std::optional<std::uint32_t> FileDosTime(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(written);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr || local.tm_year < 80 || local.tm_year > 207) {
    return std::nullopt;
  }
  const auto date = static_cast<std::uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                               local.tm_mday);
  const auto time = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 |
                                               local.tm_sec / 2);
  return date << 16 | time;
}

EntryExtractor::EntryExtractor(ArchiveReader& reader, ExtractSettings settings)
    : reader_(reader), settings_(std::move(settings)) {}

bool EntryExtractor::Entry(const ArchiveEntryHead& head) {
  std::vector<std::string> components;
  std::string error;
  if (!RestoreComponents(head.name, components, error)) return Refuse(head, error);
  if (!settings_.fullPath) components.erase(components.begin(), components.end() - 1);
  fs::path folder = settings_.root;
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    folder /= components[k];
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (fs::is_symlink(status)) return Refuse(head, folder.string() + " is a symbolic link");
    if (!fs::exists(status)) {
      if (!fs::create_directory(folder, ec) && ec) {
        return Refuse(head, "cannot create " + folder.string() + ": " + ec.message());
      }
    } else if (!fs::is_directory(status)) {
      return Refuse(head, folder.string() + " is not a folder");
    }
  }
  const fs::path target = folder / components.back();
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (fs::is_symlink(status)) return Refuse(head, target.string() + " is a symbolic link");
  const bool exists = fs::exists(status);
  if (exists && !fs::is_regular_file(status)) {
    return Refuse(head, target.string() + " is not a regular file");
  }
  if (!Wanted(head, target, exists)) {
    ++counts_.skipped;
    return true;
  }
  return Write(head, folder, target);
}

bool EntryExtractor::Refuse(const ArchiveEntryHead& head, const std::string& reason) {
  if (settings_.refused) settings_.refused(head, reason);
  ++counts_.refused;
  return true;
}

bool EntryExtractor::Wanted(const ArchiveEntryHead& head, const fs::path& target, bool exists) const {
  auto newer = [&] {
    if (!exists) return true;
    const auto current = FileDosTime(target);
    if (head.timeStamp == -1 || !current) return false;
    return static_cast<std::uint32_t>(head.timeStamp) > *current;
  };
  switch (settings_.mode) {
    case rmAll: return true;
    case rmNoOverwrite: return !exists;
    case rmNewer: return newer();
    case rmExisting: return exists;
    case rmExistingNewer: return exists && newer();
  }
  return false;
}

bool EntryExtractor::Write(const ArchiveEntryHead& head, const fs::path& folder, const fs::path& target) {
  static std::mt19937_64 random(std::random_device{}());
  fs::path temp;
  std::FILE* file = nullptr;
  for (int attempt = 0; attempt < 16 && file == nullptr; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    temp = folder / (settings_.tempPrefix + suffix);
    file = std::fopen(temp.c_str(), "wbx");  // exclusive: never through an existing name
  }
  if (file == nullptr) return Refuse(head, "cannot create a file in " + folder.string());
  std::vector<std::uint8_t> data;
  bool written = true;
  while (reader_.ReadBlock(data)) {
    ++counts_.blocks;
    if (written && std::fwrite(data.data(), 1, data.size(), file) != data.size()) written = false;
  }
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  if (reader_.fault()) {
    fs::remove(temp, ec);
    return false;
  }
  if (!written || !closed) {
    fs::remove(temp, ec);
    return Refuse(head, "cannot write " + target.string());
  }
  if (const auto when = DosToUnix(head.timeStamp)) {
    const auto sys = std::chrono::system_clock::from_time_t(*when);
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

}  // namespace ombrel
