/*
 * Starts a program that goes on independently of this process, and writes and checks files that
 * are closed to group and others. StartProgram returns as soon as the program has started, so its
 * exit code is not reported. WritePrivateFile builds the content in a temporary file beside the
 * target and renames it into place.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/ProgramStart.h"

extern char** environ;

namespace ombrel::platform {

Status StartProgram(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return Status::Error("no program to start");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and a blocked mask survive exec, so the program would otherwise inherit this
  // process's settings and might not react to SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  bool search = args[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ)
                  : posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoStatus("start " + args[0], rc);
  // Waits for the child in the background so that it does not stay a zombie; pid is copied because
  // this function returns first.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status::Ok();
}

Status WritePrivateFile(const std::string& path, std::string_view content) {
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return ErrnoStatus("create " + path, errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unlink(temp.c_str());
      return ErrnoStatus("write " + path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the final name does not point to unwritten data after a
  // crash. The first error is the one reported.
  int synced = fsync(fd) == 0 ? 0 : errno;
  int closed = close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    int err = synced != 0 ? synced : closed;
    unlink(temp.c_str());
    return ErrnoStatus("write " + path, err);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return ErrnoStatus("rename to " + path, err);
  }
  return Status::Ok();
}

bool IsPrivateFile(const std::string& path) {
  struct stat st {};
  // The mask 077 covers group and others: 0600 passes, 0640 leaves 040 and fails.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

}  // namespace ombrel::platform
