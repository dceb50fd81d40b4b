// The schedule preview (MivoSvr next) over a task file of a thousand tasks, listing every run of a
// year, against a baseline measured in the same run: the tick's own walk, every record tested
// every second, over one day. Testing every second of the year would cost 365 such days; the
// preview skips from one possible second to the next, so the whole year costs a few.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "service/Schedule.h"

namespace {

using ombrel::TTaskRec;
using ombrel::platform::DateTime;

std::vector<TTaskRec> ThousandTasks() {
  std::vector<TTaskRec> records;
  for (int i = 0; i < 1000; ++i) {
    TTaskRec r;
    r.TaskName = "Task" + std::to_string(i);
    r.AutoBack = true;
    r.BackDate = static_cast<std::uint8_t>(i % 3);
    r.MDay = std::string(i % 31, '0') + "1";
    r.WDay = std::string(i % 7, '0') + "1";
    r.BackTime = {i % 24, i % 60, i % 60};
    r.Repeat = i % 2 == 0;
    r.Interval = 60 + i % 300;
    records.push_back(r);
  }
  return records;
}

const DateTime kFrom = *ombrel::platform::MakeDateTime(2026, 1, 1);
const DateTime kYearLater = *ombrel::platform::MakeDateTime(2027, 1, 1);

std::size_t PreviewYear(const std::vector<TTaskRec>& records) {
  // Enough runs to reach a year ahead.
  std::size_t count = 0;
  for (const auto& run : ombrel::NextRuns(records, kFrom, 3000000)) {
    if (run.time >= kYearLater) break;
    ++count;
  }
  return count;
}

std::size_t TickOneDay(const std::vector<TTaskRec>& records) {
  std::size_t due = 0;
  for (int s = 0; s < 86400; ++s) {
    DateTime t = kFrom;
    t.hour = s / 3600;
    t.minute = s / 60 % 60;
    t.second = s % 60;
    for (const TTaskRec& r : records) due += ombrel::IsDue(r, t) ? 1 : 0;
  }
  return due;
}

void BM_PreviewYear(benchmark::State& state) {
  auto records = ThousandTasks();
  for (auto _ : state) benchmark::DoNotOptimize(PreviewYear(records));
}
BENCHMARK(BM_PreviewYear)->Unit(benchmark::kMillisecond);

void BM_BaselineTickOneDay(benchmark::State& state) {
  auto records = ThousandTasks();
  for (auto _ : state) benchmark::DoNotOptimize(TickOneDay(records));
}
BENCHMARK(BM_BaselineTickOneDay)->Unit(benchmark::kMillisecond);

template <typename F>
double Seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto records = ThousandTasks();
  std::size_t runs = 0;
  double preview = Seconds([&] { return runs = PreviewYear(records); });
  double baseline = Seconds([&] { return TickOneDay(records); });
  std::printf("preview of a year (%zu runs) / tick walk of one day: %.3f (%.3f s / %.3f s)\n", runs,
              preview / baseline, preview, baseline);
  benchmark::Shutdown();
  return 0;
}
