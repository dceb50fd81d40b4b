// Profile files on Linux: reading the whole file, and the locked, atomic write of keys.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Profile.h"

namespace ombrel::platform {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens `path` (creating it) and takes an exclusive lock on the file that the path names when
// the lock is granted: a writer that renamed a new file over it meanwhile makes us try again.
StatusOr<int> OpenLocked(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoStatus("open " + path, errno);
    Fd guard(fd);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return ErrnoStatus("lock " + path, errno);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return ErrnoStatus("stat " + path, errno);
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return guard.Release();
    }
    // Another writer replaced (or removed) the file while we waited: lock the current one.
  }
}

}  // namespace

ProfileFile ProfileFile::Load(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0 || !ReadAll(fd.get(), text)) return ProfileFile();
  return Parse(text);
}

Status WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value) {
  return WriteProfileStrings(path, section, {{std::string(key), std::string(value)}});
}

Status WriteProfileStrings(const std::string& path, std::string_view section,
                           const std::vector<ProfileKeyValue>& keys) {
  StatusOr<int> locked = OpenLocked(path);
  if (!locked.ok()) return locked.status();
  Fd fd(*locked);  // closing it releases the lock, after the rename

  std::string text;
  if (!ReadAll(fd.get(), text)) return ErrnoStatus("read " + path, errno);
  for (const ProfileKeyValue& entry : keys) {
    StatusOr<std::string> edited = EditProfileText(text, section, entry.key, entry.value);
    if (!edited.ok()) return Status::Error(edited.status().message() + " (" + path + ")");
    text = std::move(*edited);
  }

  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return ErrnoStatus("stat " + path, errno);

  std::string temp = path + ".XXXXXX";
  int tfd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (tfd < 0) return ErrnoStatus("create temporary file " + temp, errno);
  Fd tempFd(tfd);
  auto fail = [&](const std::string& what) {
    Status status = ErrnoStatus(what, errno);
    ::unlink(temp.c_str());
    return status;
  };
  if (::fchmod(tfd, held.st_mode & 07777) != 0) return fail("chmod " + temp);
  if (!WriteAll(tfd, text)) return fail("write " + temp);
  if (::fsync(tfd) != 0) return fail("flush " + temp);
  tempFd.Reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename " + temp + " to " + path);
  Fd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)::fsync(folder.get());
  return Status::Ok();
}

}  // namespace ombrel::platform
