/*
 * Creates, renames and deletes files in one folder that is held open by descriptor. Each operation
 * takes a name relative to that descriptor, so it keeps reaching the same folder even if its path
 * is renamed meanwhile. The stored path serves only for error messages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/OpenFolder.h"

namespace ombrel::platform {

namespace {

class PosixOpenFolder : public OpenFolder {
 public:
  // Takes over `fd`. The process umask can still remove bits from either mode.
  PosixOpenFolder(std::filesystem::path path, int fd, bool ownerOnly)
      : path_(std::move(path)), fd_(fd), mode_(ownerOnly ? 0600 : 0666) {}
  ~PosixOpenFolder() override { ::close(fd_); }

  // Returns false, not an error, when the name is already taken, and leaves that entry untouched.
  StatusOr<bool> WriteNewFile(const std::string& name, const void* data, std::size_t size,
                              std::optional<std::int64_t> modified) override {
    const int file = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
    if (file < 0) {
      if (errno == EEXIST) return false;
      return ErrnoStatus("cannot create " + (path_ / name).string(), errno);
    }
    int error = 0;
    for (std::size_t done = 0; done < size && error == 0;) {
      const ssize_t n = ::write(file, static_cast<const char*>(data) + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes would repeat without end, so it is reported as a full disk.
        error = n < 0 ? errno : ENOSPC;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    if (error == 0 && modified) {
      // Set after the last write, which would itself change the modification time; the access time
      // is left alone.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*modified), 0}};
      if (::futimens(file, times) != 0) error = errno;
    }
    // Some file systems report a failed write only at close.
    if (::close(file) != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlinkat(fd_, name.c_str(), 0);
      return ErrnoStatus("cannot write " + (path_ / name).string(), error);
    }
    return true;
  }

  // An existing file called `to` is replaced.
  Status Rename(const std::string& from, const std::string& to) override {
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
      return ErrnoStatus("cannot rename " + (path_ / from).string() + " to " + to, errno);
    }
    return Status::Ok();
  }

  Status Remove(const std::string& name) override {
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return ErrnoStatus("cannot delete " + (path_ / name).string(), errno);
    return Status::Ok();
  }

 private:
  const std::filesystem::path path_;
  const int fd_;
  const mode_t mode_;
};

}  // namespace

StatusOr<std::unique_ptr<OpenFolder>> OpenFolder::Open(const std::filesystem::path& path, bool ownerOnly) {
  // Fails if the last part of the path is a symbolic link or not a folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("cannot open the folder " + path.string(), errno);
  return std::unique_ptr<OpenFolder>(std::make_unique<PosixOpenFolder>(path, fd, ownerOnly));
}

}  // namespace ombrel::platform
