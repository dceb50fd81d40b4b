// File metadata on Linux: lstat, readlink, the user and group databases, lchown, chmod, utimensat.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/FileMetadata.h"
#include "platform/FileSystem.h"

namespace ombrel::platform {

namespace {

std::string UserName(uid_t uid) {
  struct passwd pw, *result = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &result) != 0 || !result) return {};
  return pw.pw_name;
}

std::string GroupName(gid_t gid) {
  struct group gr, *result = nullptr;
  char buffer[8192];
  if (getgrgid_r(gid, &gr, buffer, sizeof buffer, &result) != 0 || !result) return {};
  return gr.gr_name;
}

}  // namespace

StatusOr<FileMetadata> ReadMetadata(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoStatus("read the metadata of " + path, errno);
  FileMetadata meta;
  if (S_ISREG(st.st_mode)) meta.kind = FileMetadata::Kind::kRegular;
  else if (S_ISDIR(st.st_mode)) meta.kind = FileMetadata::Kind::kFolder;
  else if (S_ISLNK(st.st_mode)) meta.kind = FileMetadata::Kind::kSymlink;
  meta.mode = static_cast<std::uint32_t>(st.st_mode);
  meta.uid = st.st_uid;
  meta.gid = st.st_gid;
  meta.user = UserName(st.st_uid);
  meta.group = GroupName(st.st_gid);
  meta.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  meta.accessedNs = static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  if (meta.kind == FileMetadata::Kind::kFolder) meta.attributes |= kAttrDirectory;
  if ((st.st_mode & 0222) == 0) meta.attributes |= kAttrReadOnly;
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash + 1 < path.size() && path[slash + 1] == '.')
    meta.attributes |= kAttrHidden;
  if (meta.kind == FileMetadata::Kind::kSymlink) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return ErrnoStatus("read the link " + path, errno);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    meta.linkTarget = std::move(target);
    meta.size = meta.linkTarget.size();
  }
  return meta;
}

StatusOr<std::vector<std::string>> ListFolderNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return ErrnoStatus("list " + folder, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return ErrnoStatus("list " + folder, error);
  std::sort(names.begin(), names.end());
  return names;
}

bool CanRestoreOwners() { return ::geteuid() == 0; }

Status MakeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return ErrnoStatus("make the link " + path, errno);
  return Status::Ok();
}

Status ApplyMetadata(const std::string& path, const FileMetadata& meta, bool owners) {
  const bool isLink = meta.kind == FileMetadata::Kind::kSymlink;
  if (owners) {
    uid_t uid = meta.uid;
    gid_t gid = meta.gid;
    if (!meta.user.empty()) {
      struct passwd pw, *result = nullptr;
      char buffer[4096];
      if (getpwnam_r(meta.user.c_str(), &pw, buffer, sizeof buffer, &result) == 0 && result) uid = pw.pw_uid;
    }
    if (!meta.group.empty()) {
      struct group gr, *result = nullptr;
      char buffer[8192];
      if (getgrnam_r(meta.group.c_str(), &gr, buffer, sizeof buffer, &result) == 0 && result) gid = gr.gr_gid;
    }
    if (::lchown(path.c_str(), uid, gid) != 0) return ErrnoStatus("set the owner of " + path, errno);
  }
  if (!isLink && meta.mode != 0) {
    // Set-id bits only go back with the owner they were given for.
    const mode_t bits = static_cast<mode_t>(meta.mode & (owners ? 07777 : 01777));
    if (::fchmodat(AT_FDCWD, path.c_str(), bits, 0) != 0)
      return ErrnoStatus("set the mode of " + path, errno);
  }
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(meta.accessedNs / 1000000000);
  times[0].tv_nsec = static_cast<long>(meta.accessedNs % 1000000000);
  times[1].tv_sec = static_cast<time_t>(meta.modifiedNs / 1000000000);
  times[1].tv_nsec = static_cast<long>(meta.modifiedNs % 1000000000);
  for (auto& t : times) {
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return ErrnoStatus("set the times of " + path, errno);
  return Status::Ok();
}

namespace {

class PosixRestoredFile final : public RestoredFile {
 public:
  PosixRestoredFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixRestoredFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, bytes, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("write " + path_, errno);
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return Status::Ok();
  }
  Status Close() override {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoStatus("close " + path_, errno);
    return Status::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

StatusOr<std::unique_ptr<RestoredFile>> CreateRestoredFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus("create " + path, errno);
  return std::unique_ptr<RestoredFile>(new PosixRestoredFile(fd, path));
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoStatus("rename " + from + " to " + to, errno);
  return Status::Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoStatus("remove " + path, errno);
  return Status::Ok();
}

}  // namespace ombrel::platform
