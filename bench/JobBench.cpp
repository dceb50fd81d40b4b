// Throughput of a backup job, `MivoSvr run TASK`, against `zar create` of the same sources at the
// same compression level, both measured in this run: the job adds source selection, progress
// displays handed to the main loop, the event-log entry and the task-file record to the writer's
// work, and should keep at least 95% of zar's throughput at the default level and at level 0.
// Throughput is the corpus size over the time beyond each command's fixed cost, which is measured
// in the same run on an empty source (process start, the job's event-log entry and its task-file
// record, written atomically and flushed); the whole commands' times are shown as well. Before
// each command the output folder is emptied and the disk cache flushed, outside the timing.
// Neither clears archive flags (the task has ResArchive=0, as zar create without its switch), so
// that both do the same work on the files.
//
// A second corpus of many small files is backed up by a task with every default (ResArchive=1:
// the job clears the archive marks of every file it archived, in one update of the archive-state
// store once the run is complete) against `zar create` at the same level: the job must keep at
// least 95% of zar's throughput there too.
//
// Environment: OMBREL_BENCH_CORPUS_MB (default 400) sizes the corpus; OMBREL_BENCH_ROUNDS
// (default 3) repeats every measurement, interleaved, and keeps the fastest of each. The corpus
// lives in a temporary folder removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

stdfs::path gRoot;
std::uint64_t gCorpusBytes = 0;
std::uint64_t gSmallBytes = 0;
int gSmallFiles = 0;
std::map<std::string, double> gSeconds;  // fastest round of each measurement

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// Files of text-like data (compresses about three to one) with some incompressible stretches.
void MakeCorpus(int megabytes) {
  static const char* kWords[] = {"backup ", "archive ", "volume ", "task ", "service ", "block ",
                                 "the ", "of ", "file ", "folder ", "2004 ", "report ", "data\n"};
  std::mt19937 random(42);
  const stdfs::path corpus = gRoot / "corpus";
  for (int i = 0; i < megabytes; ++i) {
    stdfs::path folder = corpus / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3));
    stdfs::create_directories(folder);
    std::string data;
    data.reserve(1 << 20);
    while (data.size() < (1u << 20)) {
      if (random() % 16 == 0) {
        for (int k = 0; k < 4096; ++k) data.push_back(static_cast<char>(random()));
      } else {
        data += kWords[random() % std::size(kWords)];
      }
    }
    data.resize(1 << 20);
    std::ofstream(folder / ("f" + std::to_string(i) + ".dat"), std::ios::binary) << data;
    gCorpusBytes += data.size();
  }
  std::ofstream tasks(gRoot / "Mivo.tsk");
  for (int level : {0, 2}) {
    tasks << "[Bench" << level << "]\nPathCount=1\nPath0=" << corpus.string() << "\nFileH=job" << level
          << "\nFileD=0\nFileT=0\nResArchive=0\nCompressRate=" << level << "\nLocalPath=" << (gRoot / "out").string()
          << "\n";
  }
  tasks << "[Small]\nPathCount=1\nPath0=" << (gRoot / "small").string()
        << "\nFileH=small\nFileD=0\nFileT=0\nLocalPath=" << (gRoot / "out").string() << "\n";
  tasks << "[Empty]\nPathCount=0\nFileH=empty\nFileD=0\nFileT=0\nResArchive=0\nLocalPath="
        << (gRoot / "out").string() << "\n";
  stdfs::create_directories(gRoot / "out");
  // zar create fails when its arguments match no file: its baseline holds one empty file.
  stdfs::create_directories(gRoot / "nothing");
  std::ofstream(gRoot / "nothing" / "empty");
}

// Many small files of text-like data, as source trees and configuration folders have them.
void MakeSmallCorpus(int count) {
  std::mt19937 random(7);
  for (int i = 0; i < count; ++i) {
    const stdfs::path folder = gRoot / "small" / ("d" + std::to_string(i % 40));
    stdfs::create_directories(folder);
    std::string data;
    const std::size_t size = 256 + random() % 8192;
    while (data.size() < size) data += "line " + std::to_string(random() % 1000) + " of a small file\n";
    data.resize(size);
    std::ofstream(folder / ("s" + std::to_string(i) + ".txt"), std::ios::binary) << data;
    gSmallBytes += data.size();
    ++gSmallFiles;
  }
}

// Every command starts alike: no archive of an earlier command to replace, and no dirty pages of
// one to write back, so that the one measured after a large archive is not held up by its flush.
void SettleDisk() {
  for (const auto& entry : stdfs::directory_iterator(gRoot / "out")) stdfs::remove(entry.path());
  ::sync();
}

double TimeCommand(const std::string& command) {
  SettleDisk();
  auto start = Clock::now();
  int code = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (code != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", code, command.c_str());
    std::exit(1);
  }
  return seconds;
}

std::string ZarCommand(int level) {
  return std::string(ZAR_PATH) + " create --format 1 --home " + gRoot.string() + " --level " +
         std::to_string(level) + " " + (gRoot / "out" / ("zar" + std::to_string(level) + ".zar")).string() +
         " '" + (gRoot / "corpus").string() + "/*.* /s'";
}

std::string ZarSmallCommand() {
  return std::string(ZAR_PATH) + " create --format 1 --home " + gRoot.string() + " --level 2 " +
         (gRoot / "out" / "zarsmall.zar").string() + " '" + (gRoot / "small").string() + "/*.* /s'";
}

std::string ZarEmptyCommand() {
  return std::string(ZAR_PATH) + " create --format 1 --home " + gRoot.string() + " " +
         (gRoot / "out" / "zarempty.zar").string() + " '" + (gRoot / "nothing").string() + "/*.* /s'";
}

std::string JobCommand(int level) {
  return std::string(MIVOSVR_PATH) + " --home " + gRoot.string() + " run Bench" + std::to_string(level);
}

void Measure(benchmark::State& state, const std::string& name, const std::string& command) {
  for (auto _ : state) {
    double seconds = TimeCommand(command);
    state.SetIterationTime(seconds);
    auto found = gSeconds.find(name);
    if (found == gSeconds.end() || seconds < found->second) gSeconds[name] = seconds;
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(gCorpusBytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  gRoot = stdfs::temp_directory_path() / ("ombrel-jobbench-" + std::to_string(std::random_device{}()));
  stdfs::create_directories(gRoot);
  MakeCorpus(EnvInt("OMBREL_BENCH_CORPUS_MB", 400));
  MakeSmallCorpus(EnvInt("OMBREL_BENCH_SMALL_FILES", 5000));
  const int rounds = std::max(1, EnvInt("OMBREL_BENCH_ROUNDS", 3));

  benchmark::Initialize(&argc, argv);
  for (int round = 0; round < rounds; ++round) {
    benchmark::RegisterBenchmark("zar_create/empty", Measure, "zarEmpty", ZarEmptyCommand())
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MivoSvr_run/empty", Measure, "jobEmpty",
                                 std::string(MIVOSVR_PATH) + " --home " + gRoot.string() + " run Empty")
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("zar_create/small_files", Measure, "zarSmall", ZarSmallCommand())
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MivoSvr_run/small_files_default_task", Measure, "jobSmall",
                                 std::string(MIVOSVR_PATH) + " --home " + gRoot.string() + " run Small")
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (int level : {2, 0}) {
      const std::string l = std::to_string(level);
      benchmark::RegisterBenchmark(("zar_create/level" + l).c_str(), Measure, "zar" + l, ZarCommand(level))
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("MivoSvr_run/level" + l).c_str(), Measure, "job" + l, JobCommand(level))
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nCorpus: %.1f MB, fastest of %d rounds; fixed cost zar %.3f s, job %.3f s\n\n"
              "| level | zar create s | MivoSvr run s | zar MB/s | job MB/s | job / zar throughput | job / zar whole command |\n"
              "|---|---|---|---|---|---|---|\n",
              gCorpusBytes / 1e6, rounds, gSeconds["zarEmpty"], gSeconds["jobEmpty"]);
  bool met = true;
  for (int level : {2, 0}) {
    const std::string l = std::to_string(level);
    const double zar = gSeconds["zar" + l];
    const double job = gSeconds["job" + l];
    const double zarRate = gCorpusBytes / 1e6 / std::max(1e-3, zar - gSeconds["zarEmpty"]);
    const double jobRate = gCorpusBytes / 1e6 / std::max(1e-3, job - gSeconds["jobEmpty"]);
    met = met && jobRate >= 0.95 * zarRate;
    std::printf("| %d | %.3f | %.3f | %.1f | %.1f | %.1f%% | %.1f%% |\n", level, zar, job, zarRate,
                jobRate, 100 * jobRate / zarRate, 100 * zar / job);
  }
  {
    const double zar = gSeconds["zarSmall"];
    const double job = gSeconds["jobSmall"];
    const double zarRate = gSmallBytes / 1e6 / std::max(1e-3, zar - gSeconds["zarEmpty"]);
    const double jobRate = gSmallBytes / 1e6 / std::max(1e-3, job - gSeconds["jobEmpty"]);
    met = met && jobRate >= 0.95 * zarRate;
    std::printf("| %d small files (%.1f MB), default task | %.3f | %.3f | %.1f | %.1f | %.1f%% | %.1f%% |\n",
                gSmallFiles, gSmallBytes / 1e6, zar, job, zarRate, jobRate, 100 * jobRate / zarRate,
                100 * zar / job);
  }
  std::printf("\nTarget (job throughput at least 95%% of zar's at levels 2 and 0, and on small files "
              "with a default task): %s\n",
              met ? "met" : "NOT met");
  stdfs::remove_all(gRoot);
  return 0;
}
