// Restore in bounded memory, and its speed against tar, measured in one run over the same files:
//   - a tree of many small files (default 300,000 files of 60 bytes, 1,000 to a folder) and one
//     large file (default 1 GiB of text-like bytes), each archived in both formats;
//   - `zar extract` of the first format's archive with 1, 2, 16 and one thread per processor
//     (--threads 0), of the sealed archive, and the restore program (MivoRestore --to) of both;
//   - `tar xzf` of a `tar czf` archive of the same tree, the baseline.
// Each measurement is a child process: its peak resident memory (ru_maxrss), wall and CPU time,
// and for extracts the speed against tar's as a ratio (tar's time / its time: above 1 is faster).
// Targets: peak memory within 64 MiB for every command and thread count.
//
// Environment: OMBREL_BENCH_SMALL_FILES (default 300000), OMBREL_BENCH_LARGE_MB (default 1024;
// 0 skips the large file), OMBREL_BENCH_ROUNDS (default 1; each extract is run that many times,
// interleaved with tar's, keeping the fastest). Everything lives in a temporary folder under
// $TMPDIR (or /tmp), removed at the end.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchCommand.h"

namespace {

namespace stdfs = std::filesystem;

using ombrel::bench::EnvNumber;
using ombrel::bench::Measure;
using ombrel::bench::Q;
using ombrel::bench::Run;

void MakeSmallTree(const stdfs::path& tree, uint64_t files) {
  const std::string bytes(60, 'x');
  for (uint64_t k = 0; k < files; ++k) {
    char folder[32], name[32];
    std::snprintf(folder, sizeof folder, "d%04llu", static_cast<unsigned long long>(k / 1000));
    if (k % 1000 == 0) stdfs::create_directories(tree / folder);
    std::snprintf(name, sizeof name, "f%07llu.txt", static_cast<unsigned long long>(k));
    std::ofstream(tree / folder / name, std::ios::binary) << bytes;
  }
}

void MakeLargeFile(const stdfs::path& path, uint64_t mib) {
  stdfs::create_directories(path.parent_path());
  std::ofstream big(path, std::ios::binary);
  std::string data(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (uint64_t mb = 0; mb < mib; ++mb) {
    for (char& c : data) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x % 4 == 0 ? 'a' + x % 26 : ' ');
    }
    big << data;
  }
}

struct Extract {
  std::string name;
  std::string command;  // with DIR for the folder to restore into
};

std::string WithFolder(std::string command, const stdfs::path& folder) {
  const std::size_t at = command.find("DIR");
  return command.replace(at, 3, Q(folder));
}

// Extracts `what` and tar's archive `rounds` times each, interleaved, keeping the fastest of each,
// and prints one row per command.
void Compare(const std::string& title, const stdfs::path& root, const std::string& tarArchive,
             const std::vector<Extract>& extracts, int rounds) {
  std::printf("\n%s\n\n| command | exit | seconds | CPU s | peak MiB | speed vs tar xzf | 64 MiB |\n"
              "|---|---|---|---|---|---|---|\n",
              title.c_str());
  std::fflush(stdout);
  const stdfs::path out = root / "out";
  auto once = [&](const std::string& command) {
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    Run run = Measure(WithFolder(command, out));
    stdfs::remove_all(out);
    return run;
  };
  Run tar;
  std::vector<Run> runs(extracts.size());
  for (int round = 0; round < rounds; ++round) {
    auto keep = [&](Run& best, const Run& run) {
      if (round == 0 || run.seconds < best.seconds) best = run;
    };
    keep(tar, once("tar xzf " + tarArchive + " -C DIR"));
    for (std::size_t k = 0; k < extracts.size(); ++k) keep(runs[k], once(extracts[k].command));
  }
  auto row = [&](const std::string& name, const Run& run) {
    std::printf("| %s | %d | %.2f | %.2f | %.1f | %.2f | %s |\n", name.c_str(), run.exitCode, run.seconds,
                run.cpuSeconds, run.peakMiB, tar.seconds / run.seconds, run.peakMiB <= 64 ? "met" : "MISSED");
    std::fflush(stdout);
  };
  row("tar xzf (baseline)", tar);
  for (std::size_t k = 0; k < extracts.size(); ++k) row(extracts[k].name, runs[k]);
}

std::vector<Extract> Extracts(const std::string& zar, const std::string& restore, const stdfs::path& first,
                              const stdfs::path& sealed) {
  std::vector<Extract> extracts;
  for (int threads : {1, 2, 16, 0}) {
    extracts.push_back({"zar extract, first format, --threads " + std::to_string(threads) +
                            (threads == 0 ? " (one per processor)" : ""),
                        zar + " extract --threads " + std::to_string(threads) + " " + Q(first) + " -C DIR"});
  }
  extracts.push_back({"zar extract, sealed", zar + " extract " + Q(sealed) + " -C DIR"});
  extracts.push_back({"restore program, first format", restore + " --archive " + Q(first) + " --to DIR"});
  extracts.push_back({"restore program, sealed", restore + " --archive " + Q(sealed) + " --to DIR"});
  return extracts;
}

}  // namespace

int main() {
  const std::string zar = ZAR_PATH;
  const std::string restore = (stdfs::path(ZAR_PATH).parent_path() / "MivoRestore").string();
  const uint64_t files = EnvNumber("OMBREL_BENCH_SMALL_FILES", 300000);
  const uint64_t largeMiB = EnvNumber("OMBREL_BENCH_LARGE_MB", 1024);
  const int rounds = static_cast<int>(std::max<uint64_t>(1, EnvNumber("OMBREL_BENCH_ROUNDS", 1)));
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrel-restorebench-XXXXXX";
  const stdfs::path root = mkdtemp(pattern.data());
  const std::string home = "OMBREL_HOME=" + Q(root) + " ";

  auto archiveAll = [&](const stdfs::path& source, const std::string& name) {
    // zar stores the whole path (a few folders more to make than tar's relative names).
    Measure(home + zar + " create --format 1 " + Q(root / (name + "-1.zar")) + " " + Q(source));
    Measure(home + zar + " create " + Q(root / (name + "-2.zar")) + " " + Q(source));
    Measure("tar czf " + Q(root / (name + ".tgz")) + " -C " + Q(source.parent_path()) + " " +
            Q(source.filename()));
  };

  std::printf("Creating %llu files of 60 bytes...\n", static_cast<unsigned long long>(files));
  std::fflush(stdout);
  MakeSmallTree(root / "small" / "tree", files);
  archiveAll(root / "small" / "tree", "small");
  stdfs::remove_all(root / "small");
  Compare("### " + std::to_string(files) + " files of 60 bytes", root, Q(root / "small.tgz"),
          Extracts(zar, restore, root / "small-1.zar", root / "small-2.zar"), rounds);

  if (largeMiB > 0) {
    std::printf("\nCreating a file of %llu MiB...\n", static_cast<unsigned long long>(largeMiB));
    std::fflush(stdout);
    MakeLargeFile(root / "large" / "big.txt", largeMiB);
    archiveAll(root / "large" / "big.txt", "large");
    stdfs::remove_all(root / "large");
    Compare("### one file of " + std::to_string(largeMiB) + " MiB", root, Q(root / "large.tgz"),
            Extracts(zar, restore, root / "large-1.zar", root / "large-2.zar"), rounds);
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
