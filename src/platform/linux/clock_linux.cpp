// Real clocks. CLOCK_MONOTONIC stops while the machine sleeps, CLOCK_BOOTTIME
// keeps counting: they stand in for the awake-only and the including-sleep
// interrupt-time counters.
#include <time.h>

#include <thread>

#include "platform/clock.h"
#include "platform/slot.h"

namespace velm::platform {
namespace {

uint64_t read_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

class RealClock final : public Clock {
 public:
  UtcTime utc_now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  std::chrono::nanoseconds monotonic() override {
    return std::chrono::nanoseconds(static_cast<int64_t>(read_ns(CLOCK_MONOTONIC)));
  }
  uint64_t unbiased_interrupt_time() override { return read_ns(CLOCK_MONOTONIC) / 100; }
  uint64_t interrupt_time() override { return read_ns(CLOCK_BOOTTIME) / 100; }
  uint32_t tick_count() override { return static_cast<uint32_t>(read_ns(CLOCK_MONOTONIC) / 1000000ull); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

RealClock g_real_clock;
Slot<Clock> g_clock(g_real_clock);

}  // namespace

Clock& clock() { return g_clock.get(); }
void set_clock(Clock* c) { g_clock.set(c); }

}  // namespace velm::platform
