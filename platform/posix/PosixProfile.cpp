// Profile files on Linux: reading the whole file, and its locked, atomic replacement.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <chrono>
#include <thread>
#include <string>

#include "platform/ProfileFiles.h"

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

constexpr std::chrono::milliseconds kReadLockWait{2000};
constexpr std::chrono::milliseconds kWriteLockWait{60000};

// The file that `path` names once symbolic links are followed (the last link's target when it
// dangles), so that writes go through a link to the real file.
StatusOr<std::string> ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return ErrnoStatus("read the link " + path, errno);
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? target : FolderOf(path) + "/" + target;
  }
  return Status::Error("too many symbolic links at " + path);
}

// Takes the lock of the file at `path` (exclusive or shared) on its lock file; the lock file is
// made when `create` is set, else a missing one means no lock (-1).
StatusOr<int> LockProfile(const std::string& path, bool exclusive, bool create) {
  const std::string lockPath = ProfileLockPath(path);
  int fd = ::open(lockPath.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && create && (errno == EACCES || errno == EROFS)) {
    fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    if (!create) return -1;
    return ErrnoStatus("open the lock file " + lockPath, errno);
  }
  Fd guard(fd);
  // Bounded: a program that holds the lock for long (an editor session) delays the service's
  // reads by at most kReadLockWait (then the file is read as it stands) and its writes by at most
  // kWriteLockWait (then the write fails and says why).
  const auto limit = exclusive ? kWriteLockWait : kReadLockWait;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return guard.Release();
    if (errno != EWOULDBLOCK && errno != EINTR) return ErrnoStatus("lock " + lockPath, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!exclusive) return -1;
      return Status::Error("the task file is locked by another program (" + lockPath + ") for more than " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                           " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string ProfileLockPath(const std::string& path) { return path + ".lock"; }

std::optional<std::string> ReadProfileText(const std::string& path) {
  // A writer that edits the file in place holds the lock; wait for it when the file has a lock.
  StatusOr<int> locked = LockProfile(path, /*exclusive=*/false, /*create=*/false);
  Fd lock(locked.ok() ? *locked : -1);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0 || !ReadAll(fd.get(), text)) return std::nullopt;
  return text;
}

Status UpdateProfileText(const std::string& path,
                         const std::function<StatusOr<std::string>(const std::string& text)>& edit,
                         const std::function<bool(const std::string& text)>& isPrivate) {
  StatusOr<int> locked = LockProfile(path, /*exclusive=*/true, /*create=*/true);
  if (!locked.ok()) return locked.status();
  Fd lock(*locked);  // closing it releases the lock, after the rename

  StatusOr<std::string> resolved = ResolveLinks(path);
  if (!resolved.ok()) return resolved.status();
  const std::string& target = *resolved;

  std::string text;
  struct stat held {};
  bool exists = false;
  {
    Fd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
      if (!ReadAll(fd.get(), text)) return ErrnoStatus("read " + target, errno);
      if (::fstat(fd.get(), &held) != 0) return ErrnoStatus("stat " + target, errno);
      exists = true;
    } else if (errno != ENOENT) {
      return ErrnoStatus("open " + target, errno);
    }
  }
  StatusOr<std::string> edited = edit(text);
  if (!edited.ok()) return edited.status();

  std::string temp = target + ".XXXXXX";
  int tfd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (tfd < 0) return ErrnoStatus("create temporary file " + temp, errno);
  Fd tempFd(tfd);
  auto fail = [&](const std::string& what) {
    Status status = ErrnoStatus(what, errno);
    ::unlink(temp.c_str());
    return status;
  };
  const bool secret = isPrivate && isPrivate(*edited);
  if (exists) {
    // The owner as far as this process may set it (root may; others keep their own), then the
    // mode, which a change of owner may have cut.
    if (::fchown(tfd, held.st_uid, held.st_gid) != 0 && errno != EPERM) return fail("chown " + temp);
    if (::fchmod(tfd, held.st_mode & (secret ? 07700 : 07777)) != 0) return fail("chmod " + temp);
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(tfd, secret ? 0600 : 0666 & ~mask) != 0) return fail("chmod " + temp);
  }
  if (!WriteAll(tfd, *edited)) return fail("write " + temp);
  if (::fsync(tfd) != 0) return fail("flush " + temp);
  tempFd.Reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename " + temp + " to " + target);
  Fd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)::fsync(folder.get());
  return Status::Ok();
}

}  // namespace ombrel::platform
