/*
 * Resets each piece of the sync module's shared state under its own mutex. It also implements the
 * time-out scale guard, which saves the current per-second scale before setting a new one and
 * restores the saved scale on destruction.
 */
#include "support/sync_reset.h"

#include "sync/http_client.h"
#include "sync/sync_state.h"

namespace velm::testing {

void reset_sync_shared() {
  auto& s = sync::sync_shared;
  {
    std::lock_guard l(s.app_mutex);
    s.app.reset();
  }
  {
    std::lock_guard l(s.state_mutex);
    s.state = sync::SyncState{};
  }
  {
    std::lock_guard l(s.current_upload_mutex);
    s.current_upload.reset();
  }
  {
    std::lock_guard l(s.swept_for_mutex);
    s.swept_for.reset();
  }
  {
    std::lock_guard l(s.legacy_drained_for_mutex);
    s.legacy_drained_for.reset();
  }
}

ScopedTimeoutScale::ScopedTimeoutScale(int64_t ms) : previous_(sync::timeout_ms_per_second()) {
  sync::set_timeout_ms_per_second(ms);
}
ScopedTimeoutScale::~ScopedTimeoutScale() { sync::set_timeout_ms_per_second(previous_); }

}  // namespace velm::testing
