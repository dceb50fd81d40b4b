// Throughput of the archive writer, zar extract and zar test against baselines measured in the
// same run, on two corpora:
//
// - generated: text-like, incompressible, small and large mixed files, against a plain
//   single-threaded loop of deflate calls over the same 16 KiB blocks (the floor of the format),
//   `tar -cf - | gzip -6`, `tar -cf - | pigz -6` and, for level 0, `tar -cf`; then the peak memory
//   of a build over a 4 GiB (sparse) file;
// - real: files copied from system folders every Debian machine has, in classes (headers and
//   sources, scripts, binaries, documentation that is mostly compressed already), each up to a
//   fixed budget taken in sorted path order; per class every level of the writer, the writer in
//   one thread (the single-thread floor), zar extract against `tar xzf`, zar test against
//   `gzip -t`, and the same tar pipelines, with output sizes.
//
// Next to the writer in one thread and on every core, every class measures what the cores
// themselves give: a sample of the class's blocks coded at clDefault in one thread, and by one
// thread per core taking runs of blocks from a shared counter, with no reader, writer or
// hand-over (machine/code-1-thread, machine/code-every-core). On a virtual machine two cores do
// not always give twice one: a core may be shared with other guests, or slowed when its
// neighbour works.
//
// The writer flushes every archive to the disk before it reports it complete; the tar pipelines
// flush theirs too (`sync -d`), inside their measurement, so that both sides do the same work.
//
// Environment: OMBREL_BENCH_CORPUS (generated, real or both; default both);
// OMBREL_BENCH_CORPUS_MB (default 320) sizes the generated corpus; OMBREL_BENCH_CLASS_MB
// (default 110) is the budget of each real class; OMBREL_BENCH_ROUNDS (default 2) repeats every
// measurement, interleaved, and keeps the fastest of each; OMBREL_BENCH_SKIP_MEMORY=1 skips the
// 4 GiB build. The corpora live in a temporary folder removed at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/Backup.h"
#include "archive/BlockCoder.h"
#include "archive/ListPassword.h"
#include "archive/SealedFormat.h"
#include "platform/Crypto.h"
#include "platform/FileSystem.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

stdfs::path gRoot;
stdfs::path gCorpus;               // of the generated corpus
std::uint64_t gCorpusBytes = 0;    // of the generated corpus
std::unique_ptr<ombrel::platform::FileSystem> gFs;

// One class of files: its folder, its bytes and files, and its measurements by name.
struct Measurement {
  double seconds = 0;
  double cpuSeconds = 0;      // of the fastest round, this process and its children
  std::uint64_t output = 0;   // bytes of what it wrote, when it writes an archive
  std::uint64_t bytes = 0;    // what it went through, when not the whole class
};
struct CorpusClass {
  std::string name;
  stdfs::path folder;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::map<std::string, Measurement> results;
  // Blocks of its first files, for machine/: block k at k * kBlockSize, sampleSizes[k] bytes.
  // One allocation, given back whole before the memory check.
  std::vector<std::uint8_t> sample;
  std::vector<std::size_t> sampleSizes;
  std::uint64_t sampleBytes = 0;
};
std::vector<CorpusClass> gClasses;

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

// The password of the sealed archives measured against the first format's.
constexpr const char* kSealedPassword = "bench password";

bool BuildArchive(ombrel::TCompressionLevel level, int threads, const std::string& spec,
                  const std::string& archive, bool sealed = false) {
  ombrel::TBackupFile writer(*gFs);
  if (sealed) {
    writer.SetFormat(ombrel::ArchiveFormat::kSealed);
    writer.SetPassword(kSealedPassword);
    writer.SetEncrypt(true);
  }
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

// Reads every file below `path` (or `path` itself), so that a measurement finds its input in the
// page cache: this virtual machine drops cached pages now and then, even with memory to spare,
// and a measurement that met a dropped part would time the disk instead.
void WarmCache(const stdfs::path& path) {
  std::vector<char> buffer(1 << 20);
  auto read = [&](const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())).gcount() > 0) {
    }
  };
  std::error_code ec;
  if (!stdfs::is_directory(path, ec)) {
    if (stdfs::is_regular_file(path, ec)) read(path);
    return;
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(path, ec)) {
    if (entry.is_regular_file(ec)) read(entry.path());
  }
}

// Every measurement starts alike: no output of an earlier one to replace, and no dirty pages of
// one to write back, so that the one measured after a large output is not held up by its flush.
void SettleDisk() {
  for (const char* suffix : {".zar", ".tar", ".tgz"}) stdfs::remove(gRoot / (std::string("out") + suffix));
  stdfs::remove_all(gRoot / "x");
  stdfs::create_directories(gRoot / "x");
  ::sync();
}

std::uint64_t SizeOf(const stdfs::path& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return ec ? 0 : size;
}

template <typename Body>
void Timed(benchmark::State& state, std::size_t cls, const std::string& name, const stdfs::path& input,
           const stdfs::path& output, Body body, std::uint64_t bytes) {
  CorpusClass& c = gClasses[cls];
  for (auto _ : state) {
    SettleDisk();
    if (!input.empty()) WarmCache(input);
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    if (!body()) state.SkipWithError("the command failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuStart;
    state.SetIterationTime(seconds);
    state.counters["cpu_s"] = cpu;
    // Of several rounds the fastest counts: the least disturbed by other load on the machine.
    auto found = c.results.find(name);
    if (found == c.results.end() || seconds < found->second.seconds) {
      c.results[name] = Measurement{seconds, cpu, output.empty() ? 0 : SizeOf(output), bytes};
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes != 0 ? bytes : c.bytes));
}

// The blocks of the class's files, in sorted path order, up to `budget` bytes of room: the last
// block of a file is as short as the file leaves it, as in an archive, and takes a whole block's
// room.
void LoadSample(CorpusClass& c, std::uint64_t budget) {
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(c.folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  const std::size_t room = static_cast<std::size_t>(budget / ombrel::kBlockSize);
  c.sample.resize(room * ombrel::kBlockSize);
  for (const stdfs::path& path : files) {
    std::ifstream file(path, std::ios::binary);
    while (c.sampleSizes.size() < room) {
      std::uint8_t* block = c.sample.data() + c.sampleSizes.size() * ombrel::kBlockSize;
      const auto read = file.read(reinterpret_cast<char*>(block), ombrel::kBlockSize).gcount();
      if (read <= 0) break;
      c.sampleSizes.push_back(static_cast<std::size_t>(read));
      c.sampleBytes += static_cast<std::uint64_t>(read);
    }
    if (c.sampleSizes.size() == room) break;
  }
}

// Passes over the sample that make about as many bytes as the class, so that the machine is
// measured over as long as a build of the class takes.
std::uint64_t SamplePasses(const CorpusClass& c) {
  return c.sampleBytes == 0 ? 1 : std::clamp<std::uint64_t>(c.bytes / c.sampleBytes, 1, 16);
}

// Codes the sample SamplePasses times at clDefault on `threads` threads, each with a coder of
// its own, taking runs of 16 blocks from a shared counter: the most a build could get from the
// cores, as it has no files to read, no archive to write and nothing to hand over.
bool CodeSample(const CorpusClass& c, int threads) {
  constexpr std::size_t kRun = 16;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    ombrel::BlockCoder coder(ombrel::DeflateLevel(ombrel::clDefault));
    std::vector<std::uint8_t> out(ombrel::kCodedBufferSize);
    std::int32_t lengthWord = 0;
    const std::size_t blocks = c.sampleSizes.size();
    const std::size_t total = blocks * static_cast<std::size_t>(SamplePasses(c));
    for (std::size_t first; (first = next.fetch_add(kRun)) < total;) {
      for (std::size_t n = first; n < std::min(total, first + kRun); ++n) {
        const std::size_t k = n % blocks;
        if (!coder.Code(c.sample.data() + k * ombrel::kBlockSize, c.sampleSizes[k], out.data(), lengthWord)) ok = false;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int k = 1; k < threads; ++k) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  return ok;
}

// The floor: every file read in 16 KiB blocks, each deflated on its own (a new stream per block,
// window bits 15, memory level 8, level 6), in one thread.
bool DeflateLoop(const stdfs::path& folder) {
  std::vector<unsigned char> in(16384), out(16384);
  std::uint64_t sink = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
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

// Copies the regular files below `roots` (symbolic links not followed), in sorted path order,
// into `folder` under their whole paths, as long as they fit into `budget` bytes.
void CopyClass(CorpusClass& c, const std::vector<std::string>& roots, std::uint64_t budget) {
  std::vector<stdfs::path> files;
  for (const std::string& root : roots) {
    std::error_code ec;
    if (!stdfs::is_directory(root, ec)) continue;
    for (auto it = stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const stdfs::path& file : files) {
    std::error_code ec;
    // A file that would take the class over its budget is left out; smaller ones after it fit.
    if (c.bytes + SizeOf(file) > budget) continue;
    const stdfs::path target = c.folder / file.relative_path();
    stdfs::create_directories(target.parent_path(), ec);
    if (ec || !stdfs::copy_file(file, target, stdfs::copy_options::overwrite_existing, ec) || ec) continue;
    c.bytes += SizeOf(target);
    ++c.files;
  }
}

void MakeRealCorpus(std::uint64_t classMegabytes) {
  struct Source {
    const char* name;
    std::vector<std::string> roots;
  } sources[] = {
      {"sources", {"/usr/include"}},
      {"scripts", {"/usr/lib/python3", "/usr/lib/python3.11", "/usr/share/perl", "/usr/share/perl5"}},
      {"binaries", {"/usr/bin", "/usr/sbin", "/usr/libexec"}},
      {"compressed", {"/usr/share/doc", "/usr/share/man"}},
  };
  for (const Source& source : sources) {
    CorpusClass c;
    c.name = source.name;
    c.folder = gRoot / "real" / source.name;
    stdfs::create_directories(c.folder);
    CopyClass(c, source.roots, classMegabytes << 20);
    std::printf("  %s: %.1f MB in %llu files\n", c.name.c_str(), c.bytes / 1e6,
                static_cast<unsigned long long>(c.files));
    if (c.files > 0) gClasses.push_back(std::move(c));
  }
}

void Report() {
  for (const CorpusClass& c : gClasses) {
    auto rate = [&](const std::string& name) {
      auto found = c.results.find(name);
      const std::uint64_t bytes = found != c.results.end() && found->second.bytes != 0 ? found->second.bytes : c.bytes;
      return found != c.results.end() && found->second.seconds > 0
                 ? static_cast<double>(bytes) / found->second.seconds / 1e6
                 : 0.0;
    };
    auto ratio = [&](const std::string& a, const std::string& b) { return rate(b) > 0 ? rate(a) / rate(b) : 0.0; };
    std::printf("\nClass %s: %.1f MB in %llu files\n\n"
                "| measurement | MB/s | seconds | CPU seconds | cores busy | output MB |\n|---|---|---|---|---|---|\n",
                c.name.c_str(), c.bytes / 1e6, static_cast<unsigned long long>(c.files));
    auto cell = [](std::string text) {
      for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) text.insert(at, "\\");
      return text;
    };
    for (const auto& [name, m] : c.results) {
      std::printf("| %s | %.1f | %.2f | %.2f | %.2f | %s |\n", cell(name).c_str(), rate(name), m.seconds, m.cpuSeconds,
                  m.cpuSeconds / m.seconds, m.output ? std::to_string(m.output / 100000 / 10.0).substr(0, 6).c_str() : "");
    }
    struct Target {
      const char* what;
      double value, goal;
    } targets[] = {
        {"writer clDefault / single-threaded zlib deflate floor", ratio("writer/clDefault", "floor/deflate-loop"), 1.8},
        {"writer clDefault / writer clDefault in one thread", ratio("writer/clDefault", "writer/clDefault-1-thread"), 1.85},
        {"writer clDefault / tar \\| gzip -6", ratio("writer/clDefault", "baseline/tar|gzip-6"), 5.0},
        {"writer clDefault / tar \\| pigz -6", ratio("writer/clDefault", "baseline/tar|pigz-6"), 2.5},
        {"writer clNone / tar -cf", ratio("writer/clNone", "baseline/tar-cf"), 0.8},
        {"zar extract / tar xzf", ratio("zar/extract", "baseline/tar-xzf"), 2.0},
        {"zar test / gzip -t", ratio("zar/test", "baseline/gzip-t"), 3.0},
        {"writer sealed+encrypted clDefault / writer clDefault", ratio("writer/sealed-clDefault", "writer/clDefault"), 0.9},
        {"zar extract sealed+encrypted / zar extract", ratio("zar/extract-sealed", "zar/extract"), 0.9},
    };
    std::printf("\n| ratio | measured | target | |\n|---|---|---|---|\n");
    for (const Target& t : targets) {
      if (t.value == 0) continue;
      std::printf("| %s | %.2f | %.2f | %s |\n", t.what, t.value, t.goal, t.value >= t.goal ? "met" : "MISSED");
    }
    // Extract with the key derivation taken out of the sealed time: what the format costs per
    // byte, apart from its fixed cost per archive (a reader derives the key before it can read a
    // byte; the writer derives it while it collects the sources).
    auto seconds = [&](const std::string& name) {
      auto found = c.results.find(name);
      return found != c.results.end() ? found->second.seconds : 0.0;
    };
    const double key = seconds("key/derivation");
    if (key > 0 && seconds("zar/extract-sealed") > key && seconds("zar/extract") > 0) {
      std::printf("| zar extract sealed+encrypted / zar extract, the key derivation (%.2f s) taken out | %.2f | | "
                  "for reference |\n",
                  key, seconds("zar/extract") / (seconds("zar/extract-sealed") - key));
    }
    // What the cores gave in this run, for the writer on every core against one thread.
    const double machine = ratio("machine/code-every-core", "machine/code-1-thread");
    if (machine > 0) {
      std::printf("| the machine: coding alone on every core / on one (%.0f MB sample, coded %llu times) | %.2f | | for reference |\n",
                  c.sampleBytes / 1e6, static_cast<unsigned long long>(SamplePasses(c)), machine);
    }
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
  const char* classMb = std::getenv("OMBREL_BENCH_CLASS_MB");
  const char* which = std::getenv("OMBREL_BENCH_CORPUS");
  const std::string corpora = which != nullptr && *which ? which : "both";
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
  if (corpora != "real") {
    std::printf("Generating the corpus in %s ...\n", gCorpus.c_str());
    MakeCorpus(mb != nullptr ? std::strtoull(mb, nullptr, 10) : 320);
    CorpusClass generated;
    generated.name = "generated";
    generated.folder = gCorpus;
    generated.bytes = gCorpusBytes;
    for (const auto& entry : stdfs::recursive_directory_iterator(gCorpus)) generated.files += entry.is_regular_file();
    gClasses.push_back(std::move(generated));
  }
  if (corpora != "generated") {
    std::printf("Copying the real-files corpus to %s ...\n", (gRoot / "real").c_str());
    MakeRealCorpus(classMb != nullptr ? std::strtoull(classMb, nullptr, 10) : 110);
  }
  const stdfs::path out = gRoot / "out";
  const std::string zar = ZAR_PATH;

  // The archives that extract and test read: clDefault, and tar | gzip -6, one per class.
  for (CorpusClass& c : gClasses) {
    LoadSample(c, 24u << 20);
    const stdfs::path archive = gRoot / (c.name + ".zar");
    if (!BuildArchive(ombrel::clDefault, 0, c.folder.string() + "/*.* /s", archive.string()) ||
        !BuildArchive(ombrel::clDefault, 0, c.folder.string() + "/*.* /s",
                      (gRoot / (c.name + "-sealed.zar")).string(), true) ||
        !Shell("tar -cf - -C " + Quote(c.folder.parent_path()) + " " + Quote(c.folder.filename()) +
               " | gzip -6 > " + Quote(gRoot / (c.name + ".tgz")))) {
      std::fprintf(stderr, "cannot prepare the archives of %s\n", c.name.c_str());
      return 1;
    }
  }

  const char* roundsText = std::getenv("OMBREL_BENCH_ROUNDS");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 2;
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t cls = 0; cls < gClasses.size(); ++cls) {
      const CorpusClass& c = gClasses[cls];
      const stdfs::path folder = c.folder;
      const std::string spec = folder.string() + "/*.* /s";
      const std::string tarIn = " -C " + Quote(folder.parent_path()) + " " + Quote(folder.filename());
      const std::string zarFile = (gRoot / (c.name + ".zar")).string();
      const std::string tgzFile = (gRoot / (c.name + ".tgz")).string();
      // `input`: what the measurement reads, put in the page cache before it (none: it reads from
      // memory); `bytes`: what it goes through, when not the class.
      auto reg = [&](const std::string& name, const stdfs::path& input, const stdfs::path& output, auto body,
                     std::uint64_t bytes = 0) {
        const std::string label = c.name + "/" + name + "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(label.c_str(), [cls, name, input, output, body, bytes](benchmark::State& state) {
          Timed(state, cls, name, input, output, body, bytes);
        })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      };
      const stdfs::path zarOut = out.string() + ".zar";
      if (c.name == "generated") reg("floor/deflate-loop", folder, {}, [folder] { return DeflateLoop(folder); });
      for (int threads : {1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))}) {
        reg(threads == 1 ? "machine/code-1-thread" : "machine/code-every-core", {}, {},
            [cls, threads] { return CodeSample(gClasses[cls], threads); }, c.sampleBytes * SamplePasses(c));
      }
      const char* levels[] = {"clNone", "clFastest", "clDefault", "clMax"};
      for (int level = 0; level < 4; ++level) {
        reg(std::string("writer/") + levels[level], folder, zarOut, [level, spec, zarOut] {
          return BuildArchive(static_cast<ombrel::TCompressionLevel>(level), 0, spec, zarOut.string());
        });
      }
      // The sealed format's fixed cost: one key derivation (PBKDF2, as a sealed archive's writer
      // and every reader make it once), measured alone.
      reg("key/derivation", {}, {}, [] {
        std::uint8_t salt[ombrel::kSaltSize] = {}, key[ombrel::platform::kGcmKeySize];
        return ombrel::platform::DeriveKeyPbkdf2Sha256(kSealedPassword, salt, sizeof salt, ombrel::kPbkdf2Iterations,
                                                        key, sizeof key)
            .ok();
      });
      reg("writer/sealed-clDefault", folder, zarOut, [spec, zarOut] {
        return BuildArchive(ombrel::clDefault, 0, spec, zarOut.string(), true);
      });
      reg("writer/clDefault-1-thread", folder, zarOut,
          [spec, zarOut] { return BuildArchive(ombrel::clDefault, 1, spec, zarOut.string()); });
      // The writer puts its archive on the disk before it returns; the baselines' archives are
      // flushed the same way, inside their measurement.
      const std::string tar = Quote(out.string() + ".tar"), tgz = Quote(out.string() + ".tgz");
      reg("baseline/tar-cf", folder, out.string() + ".tar",
          [tar, tarIn] { return Shell("tar -cf " + tar + tarIn + " && sync -d " + tar); });
      reg("baseline/tar|gzip-6", folder, out.string() + ".tgz", [tgz, tarIn] {
        return Shell("tar -cf -" + tarIn + " | gzip -6 > " + tgz + " && sync -d " + tgz);
      });
      reg("baseline/tar|pigz-6", folder, out.string() + ".tgz", [tgz, tarIn] {
        return Shell("tar -cf -" + tarIn + " | pigz -6 > " + tgz + " && sync -d " + tgz);
      });
      reg("zar/extract", zarFile, {}, [zar, zarFile] {
        return Shell(Quote(zar) + " extract " + Quote(zarFile) + " --full-path -C " + Quote(gRoot / "x") + " >/dev/null");
      });
      const std::string sealedFile = (gRoot / (c.name + "-sealed.zar")).string();
      reg("zar/extract-sealed", sealedFile, {}, [zar, sealedFile] {
        return Shell("printf '%s\\n' " + Quote(kSealedPassword) + " | " + Quote(zar) + " extract --password-stdin " +
                     Quote(sealedFile) + " --full-path -C " + Quote(gRoot / "x") + " >/dev/null");
      });
      reg("zar/extract-1-thread", zarFile, {}, [zar, zarFile] {
        return Shell(Quote(zar) + " extract " + Quote(zarFile) + " --threads 1 --full-path -C " + Quote(gRoot / "x") +
                     " >/dev/null");
      });
      reg("baseline/tar-xzf", tgzFile, {},
          [tgzFile] { return Shell("tar -xzf " + Quote(tgzFile) + " -C " + Quote(gRoot / "x")); });
      reg("zar/test", zarFile, {}, [zar, zarFile] { return Shell(Quote(zar) + " test " + Quote(zarFile) + " >/dev/null"); });
      reg("zar/test-1-thread", zarFile, {}, [zar, zarFile] {
        return Shell(Quote(zar) + " test --threads 1 " + Quote(zarFile) + " >/dev/null");
      });
      reg("baseline/gzip-t", tgzFile, {}, [tgzFile] { return Shell("gzip -t " + Quote(tgzFile)); });
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  Report();
  for (CorpusClass& c : gClasses) std::vector<std::uint8_t>().swap(c.sample);
  const char* skip = std::getenv("OMBREL_BENCH_SKIP_MEMORY");
  if (corpora != "real" && (skip == nullptr || std::string(skip) != "1")) MemoryCheck();
  benchmark::Shutdown();
  gFs.reset();
  stdfs::remove_all(gRoot);
  return 0;
}
