// Runs one of the Chromium scripts of tests/browser against the real MivoSvr: Debian's chromium,
// driven through playwright-core from npm (the locked version, installed when missing or older
// than the lock file). For the tests under tests/peers; MIVOSVR_PATH and OMBREL_SOURCE_DIR come
// from the build.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>

namespace ombrel::testing {

struct BrowserScriptRun {
  int status = -1;  // 0: the script passed
  std::string output;
  std::filesystem::path artifacts;  // where the script put its screenshots
};

// Runs `command` through the shell (the tests' own fixed command lines); its output and status.
inline std::pair<int, std::string> RunShell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run " + command};
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  return {pclose(pipe), output};
}

inline std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Runs `script` with MIVOSVR, ARTIFACTS and CHROMIUM set, and `environment` ("NAME=value ...",
// values quoted) besides. The script bounds every wait; the limit of `seconds` keeps a hang from
// eating the whole test run and lets its output show what it was waiting for.
inline BrowserScriptRun RunBrowserScript(const std::string& script, const std::string& environment, int seconds) {
  namespace fs = std::filesystem;
  BrowserScriptRun run;
  const fs::path folder = fs::path(OMBREL_SOURCE_DIR) / "tests" / "browser";
  const std::string chromium = std::getenv("CHROMIUM") ? std::getenv("CHROMIUM") : "/usr/bin/chromium";
  if (!fs::exists(chromium)) {
    run.output = chromium + " is missing: run scripts/bootstrap.sh";
    return run;
  }
  const fs::path installed = folder / "node_modules" / ".package-lock.json";
  if (!fs::exists(installed) || fs::last_write_time(installed) < fs::last_write_time(folder / "package-lock.json")) {
    auto [status, output] = RunShell("cd " + ShellQuoted(folder.string()) + " && npm ci --no-audit --no-fund");
    if (status != 0) {
      run.output = output;
      return run;
    }
  }
  run.artifacts = fs::path(MIVOSVR_PATH).parent_path() / "test-artifacts";
  std::tie(run.status, run.output) =
      RunShell("cd " + ShellQuoted(folder.string()) + " && MIVOSVR=" + ShellQuoted(MIVOSVR_PATH) +
               " ARTIFACTS=" + ShellQuoted(run.artifacts.string()) + " CHROMIUM=" + ShellQuoted(chromium) + " " +
               environment + " timeout --kill-after=10 " + std::to_string(seconds) + " node " + script);
  return run;
}

}  // namespace ombrel::testing
