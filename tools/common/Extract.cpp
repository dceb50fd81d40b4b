#include "tools/common/Extract.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "archive/RestorePath.h"
#include "platform/Clock.h"

namespace fs = std::filesystem;

namespace ombrel {

bool IsDecodeFault(const ArchiveFault& fault) {
  return fault.code == 3 && (fault.message.find("inflate") != std::string::npos ||
                             fault.message.find("compressed block") != std::string::npos);
}

PasswordCheck CheckPassword(ArchiveVolumeSet& volumes, const ArchiveReader::Options& options,
                            std::uint64_t storedLimit) {
  // One compressed block answers: nothing to read ahead.
  ArchiveReader::Options oneThread = options;
  oneThread.threads = 1;
  ArchiveReader reader(volumes, oneThread);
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
  // mktime looks the time zone up again on every call; the files of an archive mostly share
  // their hours, and within an hour local time runs evenly.
  thread_local std::uint32_t cachedHour = 0;
  thread_local std::time_t cachedStart = -1;
  const std::uint32_t hour = t >> 11;
  if (cachedStart == -1 || hour != cachedHour) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(80 + (t >> 25));
    tm.tm_mon = static_cast<int>((t >> 21) & 15) - 1;
    tm.tm_mday = static_cast<int>((t >> 16) & 31);
    tm.tm_hour = static_cast<int>((t >> 11) & 31);
    tm.tm_isdst = -1;
    const std::time_t start = std::mktime(&tm);
    if (start == static_cast<std::time_t>(-1)) return std::nullopt;
    cachedHour = hour;
    cachedStart = start;
  }
  return cachedStart + static_cast<std::time_t>((t >> 5) & 63) * 60 + static_cast<std::time_t>(t & 31) * 2;
}

std::optional<std::uint32_t> FileDosTime(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(written);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  const std::tm local = platform::LocalTm(static_cast<platform::UnixTime>(t));
  if (local.tm_year < 80 || local.tm_year > 207) {
    return std::nullopt;
  }
  const auto date = static_cast<std::uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                               local.tm_mday);
  const auto time = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 |
                                               local.tm_sec / 2);
  return date << 16 | time;
}

WrittenPaths::WrittenPaths() : key_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32) {}

std::uint64_t WrittenPaths::Hash(const std::string& path) const {
  // FNV-1a under a random key, finished with a mixer; never 0, which marks an empty slot.
  std::uint64_t h = 0xcbf29ce484222325ull ^ key_;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

bool WrittenPaths::Contains(const std::string& path) const {
  if (slots_.empty()) return false;
  const std::uint64_t h = Hash(path);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t k = h & mask; slots_[k] != 0; k = (k + 1) & mask) {
    if (slots_[k] == h) return true;
  }
  return false;
}

void WrittenPaths::Add(const std::string& path) {
  if ((count_ + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t h = Hash(path);
  const std::size_t mask = slots_.size() - 1;
  std::size_t k = h & mask;
  while (slots_[k] != 0 && slots_[k] != h) k = (k + 1) & mask;
  if (slots_[k] == 0) ++count_;
  slots_[k] = h;
}

void WrittenPaths::Grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t h : old) {
    if (h == 0) continue;
    std::size_t k = h & mask;
    while (slots_[k] != 0) k = (k + 1) & mask;
    slots_[k] = h;
  }
}

namespace {

// Glob match of the whole text: "*" any run, "?" one character.
bool Glob(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t, ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view WithoutLeadingSlashes(std::string_view text) {
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  return text;
}

}  // namespace

bool MatchesEntryPattern(std::string_view name, std::string_view pattern) {
  name = WithoutLeadingSlashes(name);
  pattern = WithoutLeadingSlashes(pattern);
  while (!pattern.empty() && (pattern.back() == '/' || pattern.back() == '\\'))
    pattern.remove_suffix(1);
  if (pattern.empty()) return true;
  for (std::size_t k = 0; k <= name.size(); ++k) {
    if (k == name.size() || name[k] == '/' || name[k] == '\\') {
      if (Glob(name.substr(0, k), pattern)) return true;
    }
  }
  return false;
}

EntryExtractor::EntryExtractor(ArchiveReader& reader, ExtractSettings settings)
    : reader_(reader), settings_(std::move(settings)) {}

bool EntryExtractor::Entry(const ArchiveEntryHead& head) {
  std::vector<std::string> components;
  std::string error;
  if (!RestoreComponents(head.name, components, error)) return Refuse(head, error);
  if (!settings_.fullPath) components.erase(components.begin(), components.end() - 1);
  fs::path folder = settings_.root;
  for (std::size_t k = 0; k + 1 < components.size(); ++k) folder /= components[k];
  if (folder != checkedFolder_ && !MakeFolder(head, components)) return true;
  const fs::path target = folder / components.back();
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (fs::is_symlink(status)) return Refuse(head, target.string() + " is a symbolic link");
  const bool exists = fs::exists(status);
  if (exists && !fs::is_regular_file(status)) {
    return Refuse(head, target.string() + " is not a regular file");
  }
  if (exists && written_.Contains(target.string())) {
    return Refuse(head, target.string() + " was written by an earlier entry of this run");
  }
  if (!Wanted(head, target, exists)) {
    ++counts_.skipped;
    return true;
  }
  return Write(head, folder, target);
}

bool EntryExtractor::MakeFolder(const ArchiveEntryHead& head,
                                const std::vector<std::string>& components) {
  checkedFolder_.clear();
  auto refuse = [&](const std::string& reason) {
    Refuse(head, reason);
    return false;
  };
  fs::path folder = settings_.root;
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    folder /= components[k];
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (fs::is_symlink(status)) return refuse(folder.string() + " is a symbolic link");
    if (!fs::exists(status)) {
      if (!fs::create_directory(folder, ec) && ec) {
        return refuse("cannot create " + folder.string() + ": " + ec.message());
      }
    } else if (!fs::is_directory(status)) {
      return refuse(folder.string() + " is not a folder");
    }
  }
  checkedFolder_ = folder;
  return true;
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
    file = std::fopen(temp.string().c_str(), "wbx");  // exclusive: never through an existing name
  }
  if (file == nullptr) return Refuse(head, "cannot create a file in " + folder.string());
  std::setvbuf(file, buffer_.data(), _IOFBF, buffer_.size());
  std::vector<std::uint8_t>& data = block_;
  bool written = true;
  while (reader_.ReadBlock(data)) {
    ++counts_.blocks;
    counts_.bytes += data.size();
    if (settings_.progress) settings_.progress(head, counts_.bytes);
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
  written_.Add(target.string());
  ++counts_.restored;
  return true;
}

}  // namespace ombrel
