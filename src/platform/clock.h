// Clocks the capture and sync modules read. One interface so that tests can
// drive time deterministically (no real sleeping) with the fake clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/time.h"

namespace velm::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, UTC, nanosecond precision. May jump (the user sets the time).
  virtual UtcTime utc_now() = 0;
  // Monotonic instant since an arbitrary origin; never goes back.
  virtual std::chrono::nanoseconds monotonic() = 0;
  // Interrupt-time counters in 100-nanosecond units: awake time only
  // (Linux CLOCK_MONOTONIC), and time including sleep (Linux CLOCK_BOOTTIME).
  virtual uint64_t unbiased_interrupt_time() = 0;
  virtual uint64_t interrupt_time() = 0;
  // Milliseconds since boot, wrapping at 2^32 like the system tick count that
  // last-input times are given in.
  virtual uint32_t tick_count() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The installed clock: the real one unless a test installed another.
Clock& clock();
// nullptr restores the real clock. The caller keeps ownership.
void set_clock(Clock* c);

}  // namespace velm::platform

namespace velm {
// Shared helpers named as the rest of the program uses them.
inline UtcTime utc_now() { return platform::clock().utc_now(); }
inline void sleep_for(std::chrono::nanoseconds d) { platform::clock().sleep_for(d); }
}  // namespace velm
