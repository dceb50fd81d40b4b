// What the benches that time the project's programs against tar share: a command line run
// through /bin/sh and measured (wall and CPU time, the largest child's peak memory), numbers from
// the environment, and shell quoting of a path.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ombrel::bench {

struct Run {
  int exitCode = -1;
  double seconds = 0;
  double cpuSeconds = 0;  // user and system: on a busy machine the wall time is mostly waiting
  double peakMiB = 0;
};

// Runs a command line through /bin/sh with its output to /dev/null, and measures the child.
inline Run Measure(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>/dev/null").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakMiB = usage.ru_maxrss / 1024.0;  // of the largest child: sh itself is small
  run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                   usage.ru_stime.tv_usec / 1e6;
  return run;
}

inline std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

inline std::string Q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace ombrel::bench
