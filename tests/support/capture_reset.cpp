/*
 * Returns the capture module's shared state to its start values: each locked cell loses its damage
 * mark and is reset, the account key is reset under its own mutex, and the flags and timestamps go
 * back to their start values.
 */
#include "support/capture_reset.h"

#include "capture/capture_state.h"

namespace velm::testing {

void reset_capture_shared() {
  auto& s = capture::capture_shared;
  {
    auto cell = s.session.lock();
    // The damage mark is cleared along with the value, since other code checks damaged() before it
    // uses a cell.
    cell.clear_damage();
    cell->reset();
  }
  {
    auto app = s.app.lock();
    app.clear_damage();
    app->reset();
  }
  {
    auto list = s.process_list.lock();
    list.clear_damage();
    list->reset();
  }
  {
    std::lock_guard lock(s.account_key_mutex);
    s.account_key.reset();
  }
  s.tracking = false;
  s.last_activity_secs = 0;
  s.idle_reported = false;
  s.last_tick_secs = 0;
  s.away_counted_until_secs = 0;
  s.away_secs = 0;
  s.hook_events_seen = false;
  s.last_hook_event_secs = 0;
  s.hook_thread_id = 0;
  s.hook_restart_requested = false;
  s.input_hook_healthy = true;
  s.screenshots_ok = true;
}

}  // namespace velm::testing
