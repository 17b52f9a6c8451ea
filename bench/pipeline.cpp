// The whole native pipeline on one thread, as the tick, hook and sync threads
// would run it, with every OS facility faked: one-second ticks, input through
// the hook procedures at 50 events per second, one 1920x1080 monitor, 600-s
// blocks, sync passes every 5 s, and the loopback backend up or down. CPU time
// is that of the driving thread (the client's work; the test backend's own
// threads are not counted). Figures as counters:
//   cpu_ms_per_hour / core_pct   CPU per tracked hour, and as a share of one core
//   rss_mb_b10 / b50 / b100      resident memory after 10, 50 and 100 blocks
// The variant without screenshots gives the cost excluding capture and encoding.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "capture/session_control.h"
#include "support/pipeline_world.h"

namespace {

using velm::testing::PipelineWorld;

constexpr int64_t kBlockSecs = 600;
constexpr int kEventsPerSec = 50;

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::unique_ptr<PipelineWorld> make_world(bool backend_up, uint32_t shots_per_block) {
  auto w = std::make_unique<PipelineWorld>(kBlockSecs, std::vector<velm::platform::Monitor>{{"HD", 0, 0, 1920, 1080}});
  w->backend.set_keep_bodies(false);
  w->set_backend_up(backend_up);
  if (!w->begin("bench-session", shots_per_block).ok()) return nullptr;
  return w;
}

// Drops what the fakes record (events, requests) so that only the pipeline's
// own memory is measured.
void forget(PipelineWorld& w) {
  w.app()->clear();
  w.forget_requests();
}

// args: backend up (1) or down (0), screenshots per block
void BM_TrackedHour(benchmark::State& state) {
  auto w = make_world(state.range(0) != 0, static_cast<uint32_t>(state.range(1)));
  if (!w) {
    state.SkipWithError("begin_capture failed");
    return;
  }
  double cpu = 0;
  int64_t hours = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_secs();
    w->run_secs(3600, kEventsPerSec);
    cpu += thread_cpu_secs() - t0;
    ++hours;
    state.PauseTiming();
    forget(*w);
    state.ResumeTiming();
  }
  velm::capture::stop_capture();
  state.counters["cpu_ms_per_hour"] = cpu * 1000.0 / static_cast<double>(hours);
  state.counters["core_pct"] = cpu / static_cast<double>(hours) / 3600.0 * 100.0;
}
BENCHMARK(BM_TrackedHour)
    ->ArgNames({"up", "shots"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// args: backend up (1) or down (0; the 100 blocks pile up in the queue)
void BM_Memory100Blocks(benchmark::State& state) {
  for (auto _ : state) {
    auto w = make_world(state.range(0) != 0, 1);
    if (!w) {
      state.SkipWithError("begin_capture failed");
      return;
    }
    for (int block = 1; block <= 100; ++block) {
      w->run_secs(kBlockSecs, kEventsPerSec);
      forget(*w);
      if (block == 10) state.counters["rss_mb_b10"] = rss_mb();
      if (block == 50) state.counters["rss_mb_b50"] = rss_mb();
      if (block == 100) state.counters["rss_mb_b100"] = rss_mb();
    }
    velm::capture::stop_capture();
  }
}
BENCHMARK(BM_Memory100Blocks)->ArgName("up")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
