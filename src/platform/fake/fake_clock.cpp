#include "platform/fake/fake_clock.h"

namespace velm::platform {

FakeClock::FakeClock(UtcTime start) : wall_(start) {}

UtcTime FakeClock::utc_now() {
  std::lock_guard l(mu_);
  return wall_;
}
std::chrono::nanoseconds FakeClock::monotonic() {
  std::lock_guard l(mu_);
  return awake_;
}
uint64_t FakeClock::unbiased_interrupt_time() {
  std::lock_guard l(mu_);
  return static_cast<uint64_t>(awake_.count()) / 100;
}
uint64_t FakeClock::interrupt_time() {
  std::lock_guard l(mu_);
  return static_cast<uint64_t>(boot_.count()) / 100;
}
uint32_t FakeClock::tick_count() {
  std::lock_guard l(mu_);
  return static_cast<uint32_t>(static_cast<uint64_t>(awake_.count()) / 1000000ull);
}
void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  wall_ += d;
  awake_ += d;
  boot_ += d;
  slept_ += d;
}
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  wall_ += d;
  awake_ += d;
  boot_ += d;
}
void FakeClock::suspend(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  wall_ += d;
  boot_ += d;
}
void FakeClock::jump_wall(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  wall_ += d;
}
std::chrono::nanoseconds FakeClock::slept() const {
  std::lock_guard l(mu_);
  return slept_;
}

}  // namespace velm::platform
