/*
 * Runs other programs with posix_spawn and waits for their end, and looks up executables.
 * SpawnAndWait waits without limit and passes this process's environment on; SpawnWithin adds
 * variables, a default signal state, a process group and a time limit. Both reduce the child's end
 * to one number.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/Process.h"

extern char** environ;

namespace ombrel::platform {

StatusOr<int> SpawnAndWait(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return Status::Error("no program to start");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow the strings in args, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  bool search = args[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                  : posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  std::string context = "start ";
  context += args[0];
  // posix_spawn returns its error number and does not report it through errno, hence rc is passed
  // on.
  if (rc != 0) return ErrnoStatus(context, rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoStatus(context, errno);
  }
  if (WIFEXITED(status)) {
    // glibc's posix_spawn reports a failed exec through its result; 127 stays the program's.
    return WEXITSTATUS(status);
  }
  // Follows the shell convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

StatusOr<int> SpawnWithin(const std::vector<std::string>& args, const SpawnOptions& options) {
  if (args.empty() || args[0].empty()) return Status::Error("no program to start");
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The process's variables, with the given ones put in place of any of the same name.
  std::vector<std::string> variables;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // An entry such as PATH=/bin matches the name PATH because the prefix is equal and '=' comes
    // right after it; PATHX=1 does not. The size check keeps entry[name.size()] in range.
    for (const auto& [name, value] : options.environment) {
      replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                              entry[name.size()] == '=');
    }
    if (!replaced) variables.emplace_back(entry);
  }
  for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
  // Taken once variables is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The child reads end of file from its standard input at once and cannot wait for input meant
  // for this process.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 means a new group whose id is the child's pid, which lets kill(-pid) below reach the
  // child's own children too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const bool search = args[0].find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data())
                        : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  const std::string context = "start " + args[0];
  if (rc != 0) return ErrnoStatus(context, rc);

  // Polled, so that no signal handler or extra thread is needed; a notice is not in a hurry.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  for (;;) {
    // Checked before the deadline, so a child that ended during the last sleep still counts as
    // finished. WNOHANG gives 0 while it runs.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return ErrnoStatus(context, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Status::Error(args[0] + " did not end within " +
                           std::to_string(options.timeout.count() / 1000) + " s and was stopped");
    }
    usleep(20000);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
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
    // Directories can pass the X_OK test too, so the file type is checked first.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name);
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets a trailing colon count as a last, empty entry, which means the current folder:
  // "/bin:" tries /bin and then ".".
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

bool RestoresOwnerOnly() { return ::geteuid() == 0; }

}  // namespace ombrel::platform
