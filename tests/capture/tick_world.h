// CaptureWorld plus scripted desktop input (hooks, last-input time, foreground
// window) and the tick's seams restored after each test.
#pragma once

#include "capture/elapsed.h"
#include "capture/input_hooks.h"
#include "capture/tick_seams.h"
#include "capture_fixture.h"
#include "platform/fake/fake_input.h"

namespace velm::capture {

class TickWorld : public CaptureWorld {
 protected:
  ~TickWorld() override { tick_seams = TickSeams{}; }

  int64_t now() { return unix_secs(clock_->utc_now()); }
  void advance(int64_t secs) { clock_->advance(std::chrono::seconds(secs)); }

  // A tracked session with the given idle minutes.
  void start(int64_t idle_minutes = 5) {
    auto a = args();
    a.idleMinutes = idle_minutes;
    ASSERT_TRUE(begin_capture(app, a).ok());
    app->clear();
  }
  // Hooks that have delivered and are healthy.
  void trust_hooks() {
    capture_shared.hook_events_seen = true;
    capture_shared.input_hook_healthy = true;
    capture_shared.last_hook_event_secs = now();
  }

  platform::ScopedFakeInput input_;
};

}  // namespace velm::capture
