// Flush throughput: a queue of block files, each with one 100 KB screenshot,
// drained by one flush pass against the loopback test backend. Reports blocks
// per second and how much the process's peak resident memory grew during the
// pass (it must not grow with the queue's length).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/test_backend.h"
#include "sync/flush.h"
#include "sync/queue_files.h"

namespace {

using namespace velm;

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void fill_queue(const std::filesystem::path& dir, int blocks) {
  capture::PendingShot shot;
  shot.webp.assign(100 * 1024, 0x5a);
  shot.taken_at = UtcTime(std::chrono::seconds(1'750'000'000));
  std::vector<capture::PendingShot> shots = {shot};
  for (int seq = 1; seq <= blocks; ++seq) {
    Json block = Json{{"blockStart", "2025-06-15T15:00:00.000Z"}, {"sequenceNo", seq}};
    (void)sync::write_queued_block(dir, "bench", static_cast<uint32_t>(seq), false, block, shots, {{"Code", 600}},
                                   {{"example.com", 300}});
  }
}

void BM_FlushQueue(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  testing::TestBackend backend;
  backend.set_recording(false);  // only the client side should show in the memory figures
  long rss_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    fill_queue(dir.path(), blocks);
    backend.reset();
    long before = peak_rss_kb();
    state.ResumeTiming();
    auto st = sync::flush_queue(dir.path(), backend.origin(), "bench-token", 20, false);
    state.PauseTiming();
    if (!st) state.SkipWithError(st.error().c_str());
    rss_growth = std::max(rss_growth, peak_rss_kb() - before);
    if (!std::filesystem::is_empty(dir.path())) state.SkipWithError("queue not drained");
    state.ResumeTiming();
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
  state.counters["rss_growth_kb"] = static_cast<double>(rss_growth);
}
// Smaller queue first: its pass sets the peak the larger one is compared with.
BENCHMARK(BM_FlushQueue)->Arg(100)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
