// One real input event through record_real_input while a session is tracked,
// with another thread taking the session lock the way the tick does. Reports
// the time per event and the heap allocations per event once the current
// second is already in the set.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "capture/capture_state.h"
#include "capture/input_hooks.h"
#include "support/capture_reset.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Counting replacement of the global allocator (free() matches its malloc()).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using velm::capture::capture_shared;

void setup_session() {
  velm::testing::reset_capture_shared();
  {
    auto g = capture_shared.session.lock();
    g->emplace();
  }
  capture_shared.tracking = true;
}

void BM_RecordRealInput(benchmark::State& state) {
  const bool contended = state.range(0) != 0;
  setup_session();
  std::atomic<bool> stop{false};
  std::thread contender;
  if (contended) {
    // A holder that keeps coming back for the lock, like a busy tick would.
    contender = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        {
          auto g = capture_shared.session.lock();
          if (*g) benchmark::DoNotOptimize((*g)->app_usage.size());
        }
        std::this_thread::yield();
      }
    });
  }
  velm::capture::record_real_input(velm::capture::kInputMouse);  // the second is in the set
  uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) velm::capture::record_real_input(velm::capture::kInputMouse);
  uint64_t allocs = g_allocs.load() - allocs_before;
  stop = true;
  if (contender.joinable()) contender.join();
  // A new second inserts one node; everything else must not allocate.
  state.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  velm::testing::reset_capture_shared();
}

BENCHMARK(BM_RecordRealInput)->Arg(0)->Arg(1)->ArgName("contended")->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
