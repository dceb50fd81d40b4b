// Throughput of the archive writer on a generated corpus, against baselines measured in the same
// run: a plain single-threaded loop of deflate calls over the same 16 KiB blocks (the floor of
// the format), `tar -cf - | gzip -6`, `tar -cf - | pigz -6` and, for level 0, `tar -cf`. Then the
// peak memory of a build over a 4 GiB (sparse) file.
//
// Environment: OMBREL_BENCH_CORPUS_MB (default 320) sizes the corpus; OMBREL_BENCH_ROUNDS
// (default 2) repeats every measurement, interleaved, and keeps the fastest of each;
// OMBREL_BENCH_SKIP_MEMORY=1 skips the 4 GiB build. The corpus lives in a temporary folder removed at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/Backup.h"
#include "archive/ListPassword.h"
#include "platform/FileSystem.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

stdfs::path gRoot;
stdfs::path gCorpus;
std::uint64_t gCorpusBytes = 0;
std::map<std::string, double> gSeconds;
std::map<std::string, double> gCpuSeconds;  // of the fastest round, this process and its children
std::unique_ptr<ombrel::platform::FileSystem> gFs;

// xorshift: fast enough to generate hundreds of megabytes.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

std::string TextLike(std::size_t n, Rng& rng) {
  static std::vector<std::string> vocabulary = [] {
    std::vector<std::string> words;
    Rng r{12345};
    for (int k = 0; k < 3000; ++k) {
      std::string w;
      const int len = 2 + static_cast<int>(r.Next() % 9);
      for (int c = 0; c < len; ++c) w += static_cast<char>('a' + r.Next() % 26);
      words.push_back(w);
    }
    return words;
  }();
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    // Skewed choice: frequent words come from the front of the vocabulary.
    const std::uint64_t r = rng.Next();
    const std::size_t index = (r % 3000) * ((r >> 20) % 3000) / 3000;
    s += vocabulary[index];
    const int p = static_cast<int>((r >> 40) % 20);
    s += p == 0 ? ".\n" : p == 1 ? ", " : " ";
  }
  s.resize(n);
  return s;
}

std::string Random(std::size_t n, Rng& rng) {
  std::string s(n, '\0');
  for (std::size_t k = 0; k + 8 <= n; k += 8) {
    const std::uint64_t v = rng.Next();
    std::memcpy(&s[k], &v, 8);
  }
  return s;
}

void WriteFile(const stdfs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  gCorpusBytes += data.size();
}

// Text-like data, incompressible data, many small files, a few large mixed files.
void MakeCorpus(std::uint64_t megabytes) {
  const std::uint64_t total = megabytes << 20;
  Rng rng{0x9E3779B97F4A7C15ull};
  stdfs::create_directories(gCorpus / "text");
  stdfs::create_directories(gCorpus / "random");
  stdfs::create_directories(gCorpus / "large");
  const std::uint64_t textBytes = total * 35 / 100, randomBytes = total * 20 / 100;
  const std::uint64_t smallBytes = total * 15 / 100, largeBytes = total - textBytes - randomBytes - smallBytes;
  for (std::uint64_t done = 0, k = 0; done < textBytes; ++k) {
    const std::size_t n = 1 << 20 | (rng.Next() % (3 << 20));
    WriteFile(gCorpus / "text" / ("t" + std::to_string(k) + ".txt"), TextLike(n, rng));
    done += n;
  }
  for (std::uint64_t done = 0, k = 0; done < randomBytes; ++k) {
    const std::size_t n = 8 << 20;
    WriteFile(gCorpus / "random" / ("r" + std::to_string(k) + ".bin"), Random(n, rng));
    done += n;
  }
  for (std::uint64_t done = 0, k = 0; done < smallBytes; ++k) {
    const stdfs::path folder = gCorpus / "small" / ("d" + std::to_string(k / 200));
    if (k % 200 == 0) stdfs::create_directories(folder);
    const std::size_t n = 200 + rng.Next() % 16000;
    WriteFile(folder / ("s" + std::to_string(k) + ".dat"), k % 4 == 0 ? Random(n, rng) : TextLike(n, rng));
    done += n;
  }
  for (std::uint64_t done = 0, k = 0; done < largeBytes; ++k) {
    std::string data;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(largeBytes - done, 48 << 20));
    while (data.size() < n) data += (rng.Next() % 3 == 0) ? Random(1 << 20, rng) : TextLike(1 << 20, rng);
    data.resize(n);
    WriteFile(gCorpus / "large" / ("l" + std::to_string(k) + ".mix"), data);
    done += n;
  }
}

bool BuildArchive(ombrel::TCompressionLevel level, int threads, const std::string& spec,
                  const std::string& archive) {
  ombrel::TBackupFile writer(*gFs);
  writer.SetCompressionLevel(level);
  writer.SetThreadCount(threads);
  writer.SetSaveFileID(true);
  writer.SetListPassword(ombrel::ListPassword());
  writer.SetListEncrypt(true);
  writer.SetEndFlag(ombrel::kMivkEndFlag);
  return writer.BackupFiles({spec}, archive);
}

// CPU time used so far by this process's threads and its waited-for children, in seconds.
double CpuSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 to 17 of the line (utime, stime, cutime, cstime); 3 is the first after the name.
  for (int k = 3; k <= 17 && fields >> field; ++k) {
    if (k >= 14) ticks += std::stod(field);
  }
  return ticks / 100.0;
}

// Every measurement starts alike: no output of an earlier one to replace, and no dirty pages of
// one to write back, so that the one measured after a large output is not held up by its flush.
void SettleDisk() {
  for (const char* suffix : {".zar", ".tar", ".tgz"}) stdfs::remove(gRoot / (std::string("out") + suffix));
  ::sync();
}

template <typename Body>
void Timed(benchmark::State& state, const std::string& name, Body body) {
  for (auto _ : state) {
    SettleDisk();
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    if (!body()) state.SkipWithError("the command failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuStart;
    state.SetIterationTime(seconds);
    state.counters["cpu_s"] = cpu;
    // Of several rounds the fastest counts: the least disturbed by other load on the machine.
    if (!gSeconds.count(name) || seconds < gSeconds[name]) {
      gSeconds[name] = seconds;
      gCpuSeconds[name] = cpu;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(gCorpusBytes));
}

// The floor: every file read in 16 KiB blocks, each deflated on its own (a new stream per block,
// window bits 15, memory level 8, level 6), in one thread.
bool DeflateLoop() {
  std::vector<unsigned char> in(16384), out(16384);
  std::uint64_t sink = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(gCorpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    while (file) {
      file.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
      const auto n = static_cast<uInt>(file.gcount());
      if (n == 0) break;
      z_stream s{};
      if (deflateInit2(&s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      s.next_in = in.data();
      s.avail_in = n;
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      deflate(&s, Z_FINISH);
      sink += s.total_out;
      deflateEnd(&s);
    }
  }
  benchmark::DoNotOptimize(sink);
  return true;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string Quote(const stdfs::path& path) { return "'" + path.string() + "'"; }

// Peak resident memory (VmHWM) in bytes, after clearing it when `reset`.
std::uint64_t PeakRss(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void Report() {
  auto rate = [](const std::string& name) {
    return gSeconds.count(name) ? static_cast<double>(gCorpusBytes) / gSeconds[name] / 1e6 : 0.0;
  };
  auto ratio = [&](const std::string& a, const std::string& b) {
    return rate(b) > 0 ? rate(a) / rate(b) : 0.0;
  };
  std::printf("\nCorpus: %.1f MB\n\n| measurement | MB/s | seconds | CPU seconds | cores busy |\n|---|---|---|---|---|\n",
              gCorpusBytes / 1e6);
  auto cell = [](std::string text) {
    for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) text.insert(at, "\\");
    return text;
  };
  for (const auto& [name, seconds] : gSeconds) {
    std::printf("| %s | %.1f | %.2f | %.2f | %.2f |\n", cell(name).c_str(), rate(name), seconds,
                gCpuSeconds[name], gCpuSeconds[name] / seconds);
  }
  struct Target {
    const char* what;
    double value, goal;
  } targets[] = {
      {"writer clDefault / single-threaded deflate floor", ratio("writer/clDefault", "floor/deflate-loop"), 1.8},
      {"writer clDefault / tar \\| gzip -6", ratio("writer/clDefault", "baseline/tar|gzip-6"), 3.0},
      {"writer clDefault / tar \\| pigz -6", ratio("writer/clDefault", "baseline/tar|pigz-6"), 1.5},
      {"writer clNone / tar -cf", ratio("writer/clNone", "baseline/tar-cf"), 0.8},
  };
  std::printf("\n| ratio | measured | target | |\n|---|---|---|---|\n");
  for (const Target& t : targets) {
    std::printf("| %s | %.2f | %.2f | %s |\n", t.what, t.value, t.goal, t.value >= t.goal ? "met" : "MISSED");
  }
}

void MemoryCheck() {
  const stdfs::path big = gRoot / "big" / "sparse4g.bin";
  stdfs::create_directories(big.parent_path());
  std::ofstream(big, std::ios::binary).close();
  stdfs::resize_file(big, 4ull << 30);
  const auto before = PeakRss(true);
  const auto start = Clock::now();
  const bool ok = BuildArchive(ombrel::clDefault, 0, big.string(), (gRoot / "big.zar").string());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto peak = PeakRss(false);
  std::printf("\nPeak memory, clDefault build of a 4 GiB file: %.1f MiB (process before the build: "
              "%.1f MiB; target: under 64 MiB) %s; %.1f s, %s\n",
              peak / 1048576.0, before / 1048576.0, peak < (64ull << 20) ? "met" : "MISSED", seconds,
              ok ? "archive complete" : "BUILD FAILED");
  stdfs::remove(big);
  stdfs::remove(gRoot / "big.zar");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* mb = std::getenv("OMBREL_BENCH_CORPUS_MB");
  const char* base = std::getenv("TMPDIR");
  gRoot = stdfs::path(base != nullptr && *base ? base : "/tmp") /
          ("ombrel-bench-" + std::to_string(std::random_device{}()));
  gCorpus = gRoot / "corpus";
  stdfs::create_directories(gRoot / "tmp");
  auto fs = ombrel::platform::NewFileSystem({gRoot.string(), (gRoot / "tmp").string()});
  if (!fs.ok()) {
    std::fprintf(stderr, "%s\n", fs.status().message().c_str());
    return 1;
  }
  gFs = std::move(*fs);
  std::printf("Generating the corpus in %s ...\n", gCorpus.c_str());
  MakeCorpus(mb != nullptr ? std::strtoull(mb, nullptr, 10) : 320);
  const std::string spec = gCorpus.string() + "/*.* /s";
  const stdfs::path out = gRoot / "out";

  const char* roundsText = std::getenv("OMBREL_BENCH_ROUNDS");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 2;
  for (int round = 1; round <= rounds; ++round) {
  auto reg = [round](const std::string& name, auto body) {
    const std::string label = name + "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(label.c_str(), [name, body](benchmark::State& state) { Timed(state, name, body); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  reg("floor/deflate-loop", [] { return DeflateLoop(); });
  const char* levels[] = {"clNone", "clFastest", "clDefault", "clMax"};
  for (int level = 0; level < 4; ++level) {
    reg(std::string("writer/") + levels[level], [level, spec, out] {
      return BuildArchive(static_cast<ombrel::TCompressionLevel>(level), 0, spec, out.string() + ".zar");
    });
  }
  reg("writer/clDefault-1-thread", [spec, out] { return BuildArchive(ombrel::clDefault, 1, spec, out.string() + ".zar"); });
  reg("baseline/tar-cf", [out] { return Shell("tar -cf " + Quote(out.string() + ".tar") + " -C " + Quote(gRoot) + " corpus"); });
  reg("baseline/tar|gzip-6", [out] {
    return Shell("tar -cf - -C " + Quote(gRoot) + " corpus | gzip -6 > " + Quote(out.string() + ".tgz"));
  });
  reg("baseline/tar|pigz-6", [out] {
    return Shell("tar -cf - -C " + Quote(gRoot) + " corpus | pigz -6 > " + Quote(out.string() + ".tgz"));
  });
  }
  benchmark::RunSpecifiedBenchmarks();
  Report();
  const char* skip = std::getenv("OMBREL_BENCH_SKIP_MEMORY");
  if (skip == nullptr || std::string(skip) != "1") MemoryCheck();
  benchmark::Shutdown();
  gFs.reset();
  stdfs::remove_all(gRoot);
  return 0;
}
