// Memory of the archive readers and the writer over very long file lists, each measured as the
// peak resident memory (ru_maxrss) of a child process, against the floor of the same program
// reading an archive of one file in the same run:
//   - `zar list`, `zar list --json`, `zar test` and the restore program's listing of an archive of
//     3 million empty files (its file list inflates to some 150 MB), and of one of a third of that
//     size, whose times give the growth with the list's size (linear: the ratio of the times per
//     file stays near 1);
//   - the same commands on a crafted archive of about 1 MB whose list inflates to 256 MiB of short
//     lines: with the header's file count of 5 it is refused at its bound; with the largest file
//     count it is read through within the bound;
//   - `zar create` of a million empty files in a thousand folders, with 2 and with 256 coding
//     threads.
// Targets: readers within 256 MiB, the writer within 64 MiB.
//
// Environment: OMBREL_BENCH_FILES (default 3000000) sizes the large archive; OMBREL_BENCH_WRITER_FILES
// (default 1000000) the writer's tree; OMBREL_BENCH_SKIP_WRITER=1 skips the writer. Everything lives
// in a temporary folder removed at the end.
#include <zlib.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/BenchCommand.h"

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kBlock = 16384;
constexpr int32_t kTime = 1483699146;

void PutI32(std::string& out, int32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF));
}

// Writes an archive with a plain file list of `lines` (made by `line(k)`) and, when `entries`,
// one empty file entry per line. Blocks of the list are zlib streams at level 1.
template <typename Line>
void WriteArchive(const stdfs::path& path, uint64_t lines, int32_t fileCount, bool entries, Line line) {
  std::ofstream out(path, std::ios::binary);
  std::string head;
  PutI32(head, 0);  // title
  std::string text;
  uint64_t textBytes = 0;
  std::string body;
  PutI32(body, 9);
  body += "FILE:LIST";
  PutI32(body, kTime);
  body += std::string("KW3\0", 4);
  std::vector<unsigned char> packed(compressBound(kBlock));
  auto flush = [&](bool last) {
    while (text.size() >= kBlock || (last && !text.empty())) {
      const std::size_t n = std::min(text.size(), kBlock);
      uLongf size = packed.size();
      compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), n, 1);
      PutI32(body, static_cast<int32_t>(size));
      body.append(reinterpret_cast<const char*>(packed.data()), size);
      text.erase(0, n);
    }
  };
  for (uint64_t k = 0; k < lines; ++k) {
    std::string l = line(k);
    textBytes += l.size();
    text += l;
    if (text.size() >= 4 * kBlock) flush(false);
  }
  flush(true);
  PutI32(body, 0);
  PutI32(head, static_cast<int32_t>(static_cast<uint32_t>(textBytes)));  // total size: sizes are 0
  PutI32(head, fileCount);
  out << head << body;
  body.clear();
  if (entries) {
    std::string chunk;
    for (uint64_t k = 0; k < lines; ++k) {
      std::string l = line(k);
      const std::string name = l.substr(0, l.find('\t'));
      PutI32(chunk, static_cast<int32_t>(name.size()));
      chunk += name;
      PutI32(chunk, kTime);
      chunk += std::string("KW3\0", 4);
      PutI32(chunk, 0);
      if (chunk.size() > (1u << 20)) out << chunk, chunk.clear();
    }
    out << chunk;
  }
  std::string end;
  PutI32(end, 0);
  for (int k = 0; k < 8; ++k) end.push_back('\0');
  end += "MIVK";
  out << end;
}

std::string FileLine(uint64_t k) {
  char line[96];
  std::snprintf(line, sizeof line, "/srv/data/folder%05llu/document-%08llu.dat\t%d=0\r\n",
                static_cast<unsigned long long>(k / 1000), static_cast<unsigned long long>(k), kTime);
  return line;
}

using ombrel::bench::EnvNumber;
using ombrel::bench::Measure;
using ombrel::bench::Q;
using ombrel::bench::Run;

void Row(const std::string& what, const Run& run, double floorMiB, double targetMiB) {
  std::printf("| %-44s | %4d | %8.2f | %8.2f | %8.1f | %6.1f | %s |\n", what.c_str(), run.exitCode,
              run.seconds, run.cpuSeconds, run.peakMiB, run.peakMiB / floorMiB,
              run.peakMiB <= targetMiB ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::string zar = ZAR_PATH;
  const std::string restore = (stdfs::path(ZAR_PATH).parent_path() / "MivoRestore").string();
  const uint64_t files = EnvNumber("OMBREL_BENCH_FILES", 3000000);
  const uint64_t writerFiles = EnvNumber("OMBREL_BENCH_WRITER_FILES", 1000000);
  char pattern[] = "/tmp/ombrel-membench-XXXXXX";
  const stdfs::path root = mkdtemp(pattern);

  std::printf("Building the archives (%llu files)...\n", static_cast<unsigned long long>(files));
  WriteArchive(root / "one.zar", 1, 1, true, FileLine);
  WriteArchive(root / "third.zar", files / 3, static_cast<int32_t>(files / 3), true, FileLine);
  WriteArchive(root / "large.zar", files, static_cast<int32_t>(files), true, FileLine);
  const uint64_t craftedLines = (256ull << 20) / 9;
  auto shortLine = [](uint64_t) { return std::string("/a\t-1=0\r\n"); };
  WriteArchive(root / "crafted-bounded.zar", craftedLines, 5, false, shortLine);
  WriteArchive(root / "crafted-open.zar", craftedLines, INT_MAX, false, shortLine);
  std::printf("large.zar: %.1f MB; crafted: %.1f MB\n", stdfs::file_size(root / "large.zar") / 1e6,
              stdfs::file_size(root / "crafted-open.zar") / 1e6);

  struct Command {
    std::string name, line;
  };
  const std::vector<Command> commands = {
      {"zar list", zar + " list"},
      {"zar list --json", zar + " list --json"},
      {"zar test", zar + " test"},
      {"restore program listing", restore + " --archive"},
  };
  std::printf("\n| measurement | exit | seconds | CPU s | peak MiB | x floor | 256 MiB |\n|---|---|---|---|---|---|---|\n");
  for (const Command& c : commands) {
    const Run floor = Measure(c.line + " " + Q(root / "one.zar"));
    Row(c.name + ", 1 file (floor)", floor, floor.peakMiB, 256);
    const Run third = Measure(c.line + " " + Q(root / "third.zar"));
    Row(c.name + ", " + std::to_string(files / 3) + " files", third, floor.peakMiB, 256);
    const Run large = Measure(c.line + " " + Q(root / "large.zar"));
    Row(c.name + ", " + std::to_string(files) + " files", large, floor.peakMiB, 256);
    std::printf("| %s: CPU time per file, large / third | | | %.2f | | | |\n", c.name.c_str(),
                (large.cpuSeconds / files) / (third.cpuSeconds / (files / 3)));
    Row(c.name + ", crafted list, file count 5", Measure(c.line + " " + Q(root / "crafted-bounded.zar")),
        floor.peakMiB, 256);
    Row(c.name + ", crafted list, largest file count", Measure(c.line + " " + Q(root / "crafted-open.zar")),
        floor.peakMiB, 256);
  }

  if (!std::getenv("OMBREL_BENCH_SKIP_WRITER")) {
    std::printf("\nCreating %llu empty files...\n", static_cast<unsigned long long>(writerFiles));
    const stdfs::path tree = root / "tree";
    for (uint64_t k = 0; k < writerFiles; ++k) {
      char name[64];
      std::snprintf(name, sizeof name, "d%04llu", static_cast<unsigned long long>(k / 1000));
      if (k % 1000 == 0) stdfs::create_directories(tree / name);
      char file[64];
      std::snprintf(file, sizeof file, "/f%07llu", static_cast<unsigned long long>(k));
      std::ofstream((tree / name).string() + file);
    }
    std::printf("\n| measurement | exit | seconds | CPU s | peak MiB | x floor | 64 MiB |\n|---|---|---|---|---|---|---|\n");
    stdfs::create_directories(root / "small");
    std::ofstream(root / "small" / "f");
    const Run floor = Measure("OMBREL_HOME=" + Q(root) + " " + zar + " create --format 1 " + Q(root / "w0.zar") + " " +
                              Q(root / "small"));
    Row("zar create, 1 file (floor)", floor, floor.peakMiB, 64);
    for (int threads : {2, 256}) {
      const Run run = Measure("OMBREL_HOME=" + Q(root) + " " + zar + " create --format 1 --threads " +
                              std::to_string(threads) + " " + Q(root / "w.zar") + " " + Q(tree));
      Row("zar create, " + std::to_string(writerFiles) + " files, " + std::to_string(threads) + " threads",
          run, floor.peakMiB, 64);
      stdfs::remove(root / "w.zar");
    }
    // A large file with many threads: the coding threads' blocks and deflate states.
    {
      std::ofstream big(root / "big.bin", std::ios::binary);
      std::string data(1 << 20, '\0');
      uint64_t x = 88172645463325252ull;
      for (int mb = 0; mb < 256; ++mb) {
        for (std::size_t k = 0; k < data.size(); ++k) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          data[k] = static_cast<char>('a' + (x % 4 == 0 ? x % 26 : 0));
        }
        big << data;
      }
    }
    const Run many = Measure("OMBREL_HOME=" + Q(root) + " " + zar + " create --format 1 --threads 256 " +
                             Q(root / "b.zar") + " " + Q(root / "big.bin"));
    Row("zar create, 256 MB file, 256 threads", many, floor.peakMiB, 64);
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
