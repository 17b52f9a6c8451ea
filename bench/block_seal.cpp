// Cost of sealing a block at the session lock, where the input hooks wait:
// the worst case is a long block with input of every kind in every second.
#include <benchmark/benchmark.h>

#include "capture/block_seal.h"
#include "capture/session_control.h"
#include "platform/fake/fake_clock.h"

namespace {

using namespace velm;

void BM_SealBusyBlock(benchmark::State& state) {
  const int64_t secs = state.range(0);
  platform::ScopedFakeClock clock;
  auto s = capture::new_capture_session("tok", "b", "S", 0, false, 300, "/nonexistent", secs, 0, std::nullopt);
  const int64_t t0 = unix_secs(s.block_start);
  for (int64_t i = 0; i < secs; ++i) {
    s.keyboard_secs.insert(t0 + i);
    s.mouse_secs.insert(t0 + i);
    s.os_input_secs.insert(t0 + i);
    s.synthetic_secs.insert(t0 + i);
  }
  clock->advance(std::chrono::seconds(secs));
  for (auto _ : state) {
    // A final seal leaves the input sets in place, so every round measures the same block.
    auto sealed = capture::seal_open_block(s, std::nullopt, true);
    benchmark::DoNotOptimize(sealed.record.hash);
  }
}
BENCHMARK(BM_SealBusyBlock)->Arg(600)->Arg(3600)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
