// A capture test world: fresh capture state, a fake clock and process list, an
// application handle that records events and answers a temporary data
// directory, and VELM_BLOCK_SECS unset.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "capture/capture_state.h"
#include "capture/session_control.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_processes.h"
#include "support/capture_reset.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace velm::capture {

class CaptureWorld : public ::testing::Test {
 protected:
  CaptureWorld() {
    unsetenv("VELM_BLOCK_SECS");
    *capture_shared.app.lock() = app;
  }
  ~CaptureWorld() override { unsetenv("VELM_BLOCK_SECS"); }

  static constexpr const char* kDev = "http://127.0.0.1:3099";

  BeginCaptureArgs args(std::string session_id = "8f14e45f-ceea-4a7b-9c3d-5b2a1e0f6d7c") const {
    BeginCaptureArgs a;
    a.token = "token-1";
    a.backend = kDev;
    a.sessionId = std::move(session_id);
    a.idleMinutes = 5;
    return a;
  }

  // Runs `f` on the running session under its lock; fails the test without one.
  template <class F>
  void with_session(F f) {
    auto cell = capture_shared.session.lock();
    ASSERT_TRUE(*cell);
    f(**cell);
  }

  testing::ScopedCaptureReset reset_;
  platform::ScopedFakeClock clock_;
  platform::ScopedFakeProcesses processes_;
  testing::TempDir data_;
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>(data_.path());
};

}  // namespace velm::capture
