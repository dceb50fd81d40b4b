// File metadata on Linux: lstat, readlink, the user and group databases, lchown, chmod, utimensat.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/FileMetadata.h"
#include "platform/FileSystem.h"

namespace ombrel::platform {

namespace {

// The user and group databases, remembered for a while: the files backend reads /etc/passwd or
// /etc/group through on every look-up (five system calls or more), and a backup or a restore asks
// for the same few owners once per file. Kept for seconds only, so that a long-running service
// sees a renamed or added user soon.
class OwnerNames {
 public:
  // The function's static object is built once, on the first call, even when several threads make
  // it, so reading and applying metadata share the same four tables.
  static OwnerNames& Instance() {
    static OwnerNames names;
    return names;
  }

  std::string UserName(uid_t uid) {
    return Cached(userNames_, uid, [uid] {
      struct passwd pw, *result = nullptr;
      char buffer[4096];
      // A missing entry is reported as success with a null result, so both are tested. The name
      // points into the local buffer and has to be copied before the lambda returns.
      if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &result) != 0 || !result) return std::string();
      return std::string(pw.pw_name);
    });
  }
  std::string GroupName(gid_t gid) {
    return Cached(groupNames_, gid, [gid] {
      struct group gr, *result = nullptr;
      char buffer[8192];
      if (getgrgid_r(gid, &gr, buffer, sizeof buffer, &result) != 0 || !result) return std::string();
      return std::string(gr.gr_name);
    });
  }
  // The number of a user or group name; -1 when this system has no such name.
  std::int64_t UserId(const std::string& name) {
    return Cached(userIds_, name, [&name] {
      struct passwd pw, *result = nullptr;
      char buffer[4096];
      // Because uid_t is unsigned, -1 in the wider signed type can't be mistaken for a real
      // number, and 0 (root) stays a valid answer.
      if (getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &result) != 0 || !result) return std::int64_t{-1};
      return static_cast<std::int64_t>(pw.pw_uid);
    });
  }
  std::int64_t GroupId(const std::string& name) {
    return Cached(groupIds_, name, [&name] {
      struct group gr, *result = nullptr;
      char buffer[8192];
      if (getgrnam_r(name.c_str(), &gr, buffer, sizeof buffer, &result) != 0 || !result) return std::int64_t{-1};
      return static_cast<std::int64_t>(gr.gr_gid);
    });
  }

 private:
  static constexpr auto kLifetime = std::chrono::seconds(5);
  // A crafted archive may name many owners: the table is emptied rather than grown past this.
  static constexpr std::size_t kMaxEntries = 4096;

  template <typename Key, typename Value>
  using Table = std::map<Key, std::pair<Value, std::chrono::steady_clock::time_point>>;

  // The look-up runs without the lock, so a slow database doesn't hold up other threads; two
  // threads missing the same key both ask, and the later store wins. Failed look-ups ("" or -1)
  // are remembered like any other value. An entry's age counts from before its look-up: at 4.9
  // seconds it is still returned, at 5 it is asked for again.
  template <typename Key, typename Value, typename LookUp>
  Value Cached(Table<Key, Value>& table, const Key& key, LookUp lookUp) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = table.find(key);
      if (found != table.end() && now - found->second.second < kLifetime) return found->second.first;
    }
    Value value = lookUp();
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired entries are not removed one by one; they stay until their key is asked for again or
    // the table is emptied here. Each of the four tables is counted by itself.
    if (table.size() >= kMaxEntries) table.clear();
    table[key] = {value, now};
    return value;
  }

  std::mutex mutex_;
  Table<uid_t, std::string> userNames_;
  Table<gid_t, std::string> groupNames_;
  Table<std::string, std::int64_t> userIds_, groupIds_;
};

std::string UserName(uid_t uid) { return OwnerNames::Instance().UserName(uid); }
std::string GroupName(gid_t gid) { return OwnerNames::Instance().GroupName(gid); }

}  // namespace

// Describes the path itself, not what a link points to. Anything other than a regular file, folder
// or link keeps the default kind.
StatusOr<FileMetadata> ReadMetadata(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoStatus("read the metadata of " + path, errno);
  FileMetadata meta;
  if (S_ISREG(st.st_mode)) meta.kind = FileMetadata::Kind::kRegular;
  else if (S_ISDIR(st.st_mode)) meta.kind = FileMetadata::Kind::kFolder;
  else if (S_ISLNK(st.st_mode)) meta.kind = FileMetadata::Kind::kSymlink;
  // Keeps the file type bits too, so a file with permissions 0000 still has a mode other than 0,
  // which the code that applies metadata takes as no mode to set.
  meta.mode = static_cast<std::uint32_t>(st.st_mode);
  meta.uid = st.st_uid;
  meta.gid = st.st_gid;
  meta.user = UserName(st.st_uid);
  meta.group = GroupName(st.st_gid);
  meta.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  meta.accessedNs = static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  if (meta.kind == FileMetadata::Kind::kFolder) meta.attributes |= kAttrDirectory;
  // Read-only means that nobody has a write bit: 0444 counts, 0464 does not.
  if ((st.st_mode & 0222) == 0) meta.attributes |= kAttrReadOnly;
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash + 1 < path.size() && path[slash + 1] == '.')
    meta.attributes |= kAttrHidden;
  if (meta.kind == FileMetadata::Kind::kSymlink) {
    // readlink cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. The extra byte makes that so at the first try: a target of 11 bytes is
    // read into 12. If the link has grown to 20 meanwhile, 12 come back and the buffer doubles to
    // 24. Where the file system reports size 0, the buffer starts at 256.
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
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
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

// The target is stored as text and need not exist. An existing entry at the path makes this fail
// rather than being replaced.
Status MakeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return ErrnoStatus("make the link " + path, errno);
  return Status::Ok();
}

namespace {

// The owner and group to give: by name where this system knows the name, else by number.
uid_t OwnerOf(const FileMetadata& meta) {
  // A file of "www-data" with number 33 goes to number 48 if that is the name's number here, and
  // to 33 if the name is unknown.
  if (!meta.user.empty())
    if (const std::int64_t id = OwnerNames::Instance().UserId(meta.user); id >= 0) return static_cast<uid_t>(id);
  return meta.uid;
}
gid_t GroupOf(const FileMetadata& meta) {
  if (!meta.group.empty())
    if (const std::int64_t id = OwnerNames::Instance().GroupId(meta.group); id >= 0) return static_cast<gid_t>(id);
  return meta.gid;
}

// Set-id bits only go back with the owner they were given for.
mode_t PermissionBits(const FileMetadata& meta, bool owners) {
  // The mask also drops the file type: 0104755 becomes 04755 with owners and 0755 without. The
  // sticky bit stays in both cases.
  return static_cast<mode_t>(meta.mode & (owners ? 07777 : 01777));
}

void TimesOf(const FileMetadata& meta, struct timespec times[2]) {
  times[0].tv_sec = static_cast<time_t>(meta.accessedNs / 1000000000);
  times[0].tv_nsec = static_cast<long>(meta.accessedNs % 1000000000);
  times[1].tv_sec = static_cast<time_t>(meta.modifiedNs / 1000000000);
  times[1].tv_nsec = static_cast<long>(meta.modifiedNs % 1000000000);
  // Division rounds toward zero, so times before 1970 can leave negative nanoseconds, which the
  // system calls refuse. -1500000000 splits into -1 s and -500000000 ns, and becomes -2 s and
  // 500000000 ns.
  for (int k = 0; k < 2; ++k) {
    if (times[k].tv_nsec < 0) {
      times[k].tv_nsec += 1000000000;
      times[k].tv_sec -= 1;
    }
  }
}

}  // namespace

// The owner goes first because changing it can clear the set-id bits that the mode then puts back.
// The first failure ends the call, and the steps before it stay done.
Status ApplyMetadata(const std::string& path, const FileMetadata& meta, bool owners) {
  const bool isLink = meta.kind == FileMetadata::Kind::kSymlink;
  if (owners && ::lchown(path.c_str(), OwnerOf(meta), GroupOf(meta)) != 0)
    return ErrnoStatus("set the owner of " + path, errno);
  // Links are left out because this call would follow them and change the target's mode.
  if (!isLink && meta.mode != 0 && ::fchmodat(AT_FDCWD, path.c_str(), PermissionBits(meta, owners), 0) != 0)
    return ErrnoStatus("set the mode of " + path, errno);
  struct timespec times[2];
  TimesOf(meta, times);
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return ErrnoStatus("set the times of " + path, errno);
  return Status::Ok();
}

namespace {

// Owns the descriptor. Either closing method ends its use; the destructor closes it only if
// neither was called, and then a close error goes unreported.
class PosixRestoredFile final : public RestoredFile {
 public:
  PosixRestoredFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixRestoredFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    // One write may take only part of the data, so the loop goes on from where it stopped.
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
    // Given up before the close, since Linux frees the descriptor even when close reports an
    // error; a second close from the destructor could hit another file that got the same number.
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoStatus("close " + path_, errno);
    return Status::Ok();
  }
  // Works on the open descriptor, after the last Write, because a later write would move the
  // modification time again. Owner, mode and times are set as far as the system allows: the status
  // returned tells only whether the close succeeded.
  Status CloseWithMetadata(const FileMetadata& meta, bool owners) override {
    if (owners) (void)::fchown(fd_, OwnerOf(meta), GroupOf(meta));
    if (meta.mode != 0) (void)::fchmod(fd_, PermissionBits(meta, owners));
    struct timespec times[2];
    TimesOf(meta, times);
    (void)::futimens(fd_, times);
    return Close();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

StatusOr<std::unique_ptr<RestoredFile>> CreateRestoredFile(const std::string& path) {
  // O_EXCL refuses any existing entry, a link included. The file stays its owner's alone while it
  // is written; wider permissions come only with CloseWithMetadata.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus("create " + path, errno);
  return std::unique_ptr<RestoredFile>(new PosixRestoredFile(fd, path));
}

// An existing file at the new name is replaced in one step, so others see either the old or the
// new one. Both names must be on the same file system.
Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoStatus("rename " + from + " to " + to, errno);
  return Status::Ok();
}

// Removes a link itself, not its target; a folder is refused.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoStatus("remove " + path, errno);
  return Status::Ok();
}

}  // namespace ombrel::platform
