#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Process.h"

extern char** environ;

namespace ombrel::platform {

StatusOr<int> SpawnAndWait(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return Status::Error("no program to start");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  bool search = args[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                  : posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  std::string context = "start ";
  context += args[0];
  if (rc != 0) return ErrnoStatus(context, rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoStatus(context, errno);
  }
  if (WIFEXITED(status)) {
    // glibc's posix_spawn reports a failed exec through its result; 127 stays the program's.
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

std::string ExecutablePath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool ProgramExists(const std::string& name) {
  if (name.empty()) return false;
  auto executable = [](const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name);
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (folder.empty()) folder.assign(1, '.');
    if (executable(folder + "/" + name)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace ombrel::platform
