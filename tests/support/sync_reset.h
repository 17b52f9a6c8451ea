// Puts the sync module's process-wide state back to its start value, and
// shortens request time-outs for a scope, so that sync tests start as a fresh
// process would and never wait for a real 20-second time-out.
#pragma once

#include <cstdint>

namespace velm::testing {

void reset_sync_shared();

// Resets on construction and again on destruction.
class ScopedSyncReset {
 public:
  ScopedSyncReset() { reset_sync_shared(); }
  ~ScopedSyncReset() { reset_sync_shared(); }
  ScopedSyncReset(const ScopedSyncReset&) = delete;
  ScopedSyncReset& operator=(const ScopedSyncReset&) = delete;
};

// One nominal second of every request time-out lasts `ms` milliseconds while
// the object lives (20 s becomes 20 * ms).
class ScopedTimeoutScale {
 public:
  explicit ScopedTimeoutScale(int64_t ms);
  ~ScopedTimeoutScale();
  ScopedTimeoutScale(const ScopedTimeoutScale&) = delete;
  ScopedTimeoutScale& operator=(const ScopedTimeoutScale&) = delete;

 private:
  int64_t previous_;
};

}  // namespace velm::testing
