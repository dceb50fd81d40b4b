#include "job/ArchiveStaging.h"

#include <random>

#include "job/ArchiveNaming.h"

namespace ombrel {
namespace {

constexpr int kCreateAttempts = 16;

std::string RandomToken() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string token;
  for (int i = 0; i < 8; ++i) token += kLetters[device() % (sizeof kLetters - 1)];
  return token;
}

}  // namespace

ArchiveStaging::ArchiveStaging(platform::FileSystem& fs, std::string folder,
                               std::string archiveFileName)
    : fs_(fs), folder_(std::move(folder)), archiveFileName_(std::move(archiveFileName)),
      token_(RandomToken()) {}

ArchiveStaging::~ArchiveStaging() {
  if (!committed_) Abort();
}

std::string ArchiveStaging::FinalPath(int number) const {
  return folder_ + (number == 1 ? archiveFileName_ : VolumeFileName(archiveFileName_, number));
}

const std::string& ArchiveStaging::TemporaryPath(int number) const {
  return temporary_.at(static_cast<std::size_t>(number - 1));
}

platform::StatusOr<std::unique_ptr<platform::WritableFile>> ArchiveStaging::CreateVolume(
    int number) {
  if (number != static_cast<int>(temporary_.size()) + 1) {
    return platform::Status::Error("volumes are made in order");
  }
  const std::string finalName =
      number == 1 ? archiveFileName_ : VolumeFileName(archiveFileName_, number);
  platform::Status last = platform::Status::Ok();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Hidden, and named after the volume it becomes, so that a user who finds one knows it.
    const std::string path = folder_ + "." + finalName + "." + token_ + ".part";
    auto created = fs_.CreateNewFile(path);
    if (created.ok()) {
      temporary_.push_back(path);
      return created;
    }
    last = created.status();
    // Only a name someone else holds already is worth another try.
    if (!fs_.Stat(path, platform::ArchiveBit::kSkip).ok()) break;
    token_ = RandomToken();
  }
  return last;
}

bool ArchiveStaging::IsOwnFile(const std::string& path) const {
  // Names compare as the file system compares them (on Windows, without regard to case).
  using platform::FileNameKey;
  const std::string key = FileNameKey(path);
  const std::string folder = FileNameKey(folder_);
  if (key.size() <= folder.size() || key.compare(0, folder.size(), folder) != 0) return false;
  const std::string name = key.substr(folder.size());
  const std::string archiveName = FileNameKey(archiveFileName_);
  if (name == archiveName) return true;
  if (name.size() == archiveName.size() && archiveName.size() >= 3) {
    const std::size_t stem = name.size() - 3;
    bool digits = true;
    for (std::size_t i = stem; i < name.size(); ++i) {
      digits = digits && name[i] >= '0' && name[i] <= '9';
    }
    if (digits && name.compare(0, stem, archiveName, 0, stem) == 0) return true;
  }
  for (const std::string& temporary : temporary_) {
    if (FileNameKey(temporary) == key) return true;
  }
  // Volumes not made yet have temporary names with this run's token.
  const std::string suffix = FileNameKey("." + token_ + ".part");
  return name.size() > suffix.size() + 1 && name.front() == '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

platform::Status ArchiveStaging::Commit() {
  for (std::size_t k = 0; k < temporary_.size(); ++k) {
    const int number = static_cast<int>(k) + 1;
    platform::Status renamed = fs_.Rename(temporary_[k], FinalPath(number));
    if (!renamed.ok()) {
      // The volumes renamed so far are a partial set: leave no mix of old and new behind.
      for (std::size_t j = 0; j < k; ++j) (void)fs_.DeleteFile(FinalPath(static_cast<int>(j) + 1));
      for (std::size_t j = k; j < temporary_.size(); ++j) (void)fs_.DeleteFile(temporary_[j]);
      temporary_.clear();
      committed_ = true;
      return renamed;
    }
  }
  const int count = static_cast<int>(temporary_.size());
  temporary_.clear();
  committed_ = true;
  // Volumes of an earlier, longer set of the same name would be read as part of this one.
  // One listing of the folder finds them, however far the old set went.
  if (archiveFileName_.size() >= 3) {
    const std::string_view stem(archiveFileName_.data(), archiveFileName_.size() - 3);
    auto entries = fs_.ListFolder(folder_, platform::ArchiveBit::kSkip);
    if (entries.ok()) {
      for (const platform::DirEntry& entry : *entries) {
        if (entry.isFolder || entry.name.size() != archiveFileName_.size() ||
            entry.name.compare(0, stem.size(), stem) != 0) {
          continue;
        }
        int number = 0;
        for (std::size_t i = stem.size(); i < entry.name.size() && number >= 0; ++i) {
          const char c = entry.name[i];
          number = (c >= '0' && c <= '9') ? number * 10 + (c - '0') : -1;
        }
        if (number > count && number >= 2 && entry.name == VolumeFileName(archiveFileName_, number)) {
          (void)fs_.DeleteFile(folder_ + entry.name);
        }
      }
    }
  }
  return platform::Status::Ok();
}

void ArchiveStaging::Abort() {
  for (const std::string& path : temporary_) (void)fs_.DeleteFile(path);
  temporary_.clear();
}

}  // namespace ombrel
