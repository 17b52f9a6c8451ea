// A clock that only moves when told to. sleep_for advances it instead of
// sleeping, so loops that sleep run instantly and deterministically.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/clock.h"

namespace velm::platform {

class FakeClock final : public Clock {
 public:
  // Starts at the given wall time with all counters at a fixed non-zero origin.
  explicit FakeClock(UtcTime start = UtcTime(std::chrono::seconds(1'750'000'000)));

  UtcTime utc_now() override;
  std::chrono::nanoseconds monotonic() override;
  uint64_t unbiased_interrupt_time() override;
  uint64_t interrupt_time() override;
  uint32_t tick_count() override;
  void sleep_for(std::chrono::nanoseconds d) override;

  // Time passes while the machine is awake: every clock moves.
  void advance(std::chrono::nanoseconds d);
  // The machine sleeps: wall clock and the including-sleep counter move, the
  // awake-only counter, the monotonic clock and the tick count do not.
  void suspend(std::chrono::nanoseconds d);
  // The user sets the wall clock; no other clock moves.
  void jump_wall(std::chrono::nanoseconds d);
  // Total time handed to sleep_for so far.
  std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mu_;
  UtcTime wall_;
  std::chrono::nanoseconds awake_{std::chrono::hours(5)};
  std::chrono::nanoseconds boot_{std::chrono::hours(5)};
  std::chrono::nanoseconds slept_{0};
};

// Installs a fake for the life of a scope and restores the previous state after.
class ScopedFakeClock {
 public:
  ScopedFakeClock() { set_clock(&clock_); }
  ~ScopedFakeClock() { set_clock(nullptr); }
  FakeClock* operator->() { return &clock_; }
  FakeClock& operator*() { return clock_; }

 private:
  FakeClock clock_;
};

}  // namespace velm::platform
