#include "platform/fake/FaultyFileSystem.h"

#include <algorithm>
#include <fstream>
#include <limits>

namespace ombrel::platform {

namespace {
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
}  // namespace

class FaultyReadableFile : public ReadableFile {
 public:
  FaultyReadableFile(FaultyFileSystem& fs, std::string path, std::unique_ptr<ReadableFile> base)
      : fs_(fs), path_(std::move(path)), base_(std::move(base)) {}

  StatusOr<std::size_t> Read(void* buffer, std::size_t count) override {
    if (offset_ == 0) {
      const std::string growth = fs_.TakeGrowth(path_);
      if (!growth.empty()) {
        std::ofstream(path_, std::ios::binary | std::ios::app).write(growth.data(),
                                                                     static_cast<std::streamsize>(growth.size()));
      }
    }
    const std::uint64_t failAt = fs_.Limit(fs_.failReadAt_, path_);
    const std::uint64_t endAt = fs_.Limit(fs_.shrinkAt_, path_);
    if (offset_ >= failAt) return Status::Error("injected read failure: " + path_);
    if (offset_ >= endAt) return std::size_t{0};
    const std::uint64_t allowed = std::min(failAt, endAt) - offset_;
    auto read = base_->Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, allowed)));
    if (read.ok()) offset_ += *read;
    return read;
  }
  StatusOr<FileInfo> Info() override { return base_->Info(); }

 private:
  FaultyFileSystem& fs_;
  std::string path_;
  std::unique_ptr<ReadableFile> base_;
  std::uint64_t offset_ = 0;
};

class FaultyWritableFile : public WritableFile {
 public:
  FaultyWritableFile(FaultyFileSystem& fs, std::string path, std::unique_ptr<WritableFile> base)
      : fs_(fs), path_(std::move(path)), base_(std::move(base)) {}

  Status Write(const void* data, std::size_t count) override {
    const std::uint64_t limit = fs_.Limit(fs_.failWriteAfter_, path_);
    if (written_ + count > limit) {
      // A disk that fills up takes what fits, then fails.
      const auto fits = static_cast<std::size_t>(limit > written_ ? limit - written_ : 0);
      if (fits > 0 && base_->Write(data, fits).ok()) written_ += fits;
      return Status::Error("injected write failure: " + path_);
    }
    Status status = base_->Write(data, count);
    if (status.ok()) written_ += count;
    return status;
  }
  std::uint64_t Position() const override { return base_->Position(); }
  Status Sync() override { return base_->Sync(); }
  void SyncAsWritten() override { base_->SyncAsWritten(); }
  Status Close() override { return base_->Close(); }

 private:
  FaultyFileSystem& fs_;
  std::string path_;
  std::unique_ptr<WritableFile> base_;
  std::uint64_t written_ = 0;
};

void FaultyFileSystem::FailOpen(const std::string& path) {
  std::lock_guard lock(mutex_);
  failOpen_.insert(path);
}
void FaultyFileSystem::FailReadAt(const std::string& path, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  failReadAt_[path] = offset;
}
void FaultyFileSystem::ShrinkAt(const std::string& path, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  shrinkAt_[path] = offset;
}
void FaultyFileSystem::GrowOnFirstRead(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  growOnFirstRead_[path] = std::move(bytes);
}
std::string FaultyFileSystem::TakeGrowth(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = growOnFirstRead_.find(path);
  if (it == growOnFirstRead_.end()) return {};
  std::string bytes = std::move(it->second);
  growOnFirstRead_.erase(it);
  return bytes;
}
void FaultyFileSystem::FailCreate(const std::string& path) {
  std::lock_guard lock(mutex_);
  failCreate_.insert(path);
}
void FaultyFileSystem::FailWriteAfter(const std::string& path, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  failWriteAfter_[path] = bytes;
}
void FaultyFileSystem::FailTempFiles() {
  std::lock_guard lock(mutex_);
  failTempFiles_ = true;
}

std::vector<std::string> FaultyFileSystem::Created() const {
  std::lock_guard lock(mutex_);
  return created_;
}
std::vector<std::string> FaultyFileSystem::Deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}
std::vector<std::string> FaultyFileSystem::Renamed() const {
  std::lock_guard lock(mutex_);
  return renamed_;
}

namespace {
// The folder of `path` with its trailing "/", the key of a rule for a whole folder.
std::string FolderRuleOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

std::uint64_t FaultyFileSystem::Limit(const std::map<std::string, std::uint64_t>& rules,
                                      const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = rules.find(path);
  if (found == rules.end()) found = rules.find(FolderRuleOf(path));
  return found == rules.end() ? kNoLimit : found->second;
}

StatusOr<std::unique_ptr<ReadableFile>> FaultyFileSystem::OpenForRead(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (failOpen_.count(path) != 0) return Status::Error("injected open failure: " + path);
  }
  auto file = base_.OpenForRead(path);
  if (!file.ok()) return file.status();
  return std::unique_ptr<ReadableFile>(
      std::make_unique<FaultyReadableFile>(*this, path, std::move(*file)));
}

StatusOr<std::unique_ptr<WritableFile>> FaultyFileSystem::Wrap(
    const std::string& path, StatusOr<std::unique_ptr<WritableFile>> file) {
  if (!file.ok()) return file.status();
  return std::unique_ptr<WritableFile>(
      std::make_unique<FaultyWritableFile>(*this, path, std::move(*file)));
}

StatusOr<std::unique_ptr<WritableFile>> FaultyFileSystem::CreateFile(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (failCreate_.count(path) != 0 || failCreate_.count(FolderRuleOf(path)) != 0) {
      return Status::Error("injected create failure: " + path);
    }
    created_.push_back(path);
  }
  return Wrap(path, base_.CreateFile(path));
}

StatusOr<std::unique_ptr<WritableFile>> FaultyFileSystem::CreateNewFile(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (failCreate_.count(path) != 0 || failCreate_.count(FolderRuleOf(path)) != 0) {
      return Status::Error("injected create failure: " + path);
    }
    created_.push_back(path);
  }
  return Wrap(path, base_.CreateNewFile(path));
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  {
    std::lock_guard lock(mutex_);
    renamed_.push_back(from + " -> " + to);
  }
  return base_.Rename(from, to);
}

StatusOr<std::unique_ptr<WritableFile>> FaultyFileSystem::OpenForAppend(const std::string& path) {
  return Wrap(path, base_.OpenForAppend(path));
}

Status FaultyFileSystem::DeleteFile(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    deleted_.push_back(path);
  }
  return base_.DeleteFile(path);
}

StatusOr<std::string> FaultyFileSystem::CreateTempFile(std::string_view prefix) {
  {
    std::lock_guard lock(mutex_);
    if (failTempFiles_) return Status::Error("injected temporary-file failure");
  }
  return base_.CreateTempFile(prefix);
}

}  // namespace ombrel::platform
