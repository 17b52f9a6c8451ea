// The whole native side on one thread, with every OS facility faked: a clock
// that moves one second per tick, scripted input through the hook procedures,
// fake monitors, a fake process list and foreground window, a temporary
// application data directory and the loopback test backend. Ticks and sync
// passes are called directly (a pass every 5 simulated seconds, as the sync
// thread would), so a run is deterministic and never sleeps.
//
// begin_capture only accepts the two configured origins, so a session is begun
// with the development origin and then pointed at the test backend's own port,
// as are the sync credentials: nothing here listens on the development port,
// which other test programs may be dialling at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/session_control.h"
#include "common/json.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_processes.h"
#include "platform/fake/fake_screen.h"
#include "support/capture_reset.h"
#include "support/recording_app.h"
#include "support/sync_reset.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

namespace velm::testing {

inline constexpr const char* kPipelineToken = "header.eyJ1c2VySWQiOiJ1LTQyIn0.sig";  // userId "u-42"

class PipelineWorld {
 public:
  // Block length `block_secs` (VELM_BLOCK_SECS), the given monitors (default:
  // two small ones side by side).
  explicit PipelineWorld(int64_t block_secs = 30, std::vector<platform::Monitor> monitors = {});
  ~PipelineWorld();
  PipelineWorld(const PipelineWorld&) = delete;
  PipelineWorld& operator=(const PipelineWorld&) = delete;

  // begin_capture with the development origin, then the session aimed at the
  // test backend. The error text of begin_capture on failure.
  Status begin(const std::string& session_id, uint32_t shots_per_block = 1);
  // What the UI does at start-up: set_sync_auth (which opens the gate), with
  // the sync credentials then aimed at the test backend. Done on construction
  // and by restart_process.
  void hand_over_credentials();

  // Every backend path answers 503 (down) or its default (up). Recorded
  // requests are kept either way.
  void set_backend_up(bool up);
  // Forgets the backend's recorded requests (long runs), keeping its mode.
  void forget_requests();

  // `secs` simulated seconds: the clock moves 1 s, `events_per_sec` real input
  // events go through the hook procedures (keyboard and mouse in turn), the
  // tick runs, and every 5th second a sync pass.
  void run_secs(int64_t secs, int events_per_sec = 2);
  // Sync passes only, every 5 s, for `secs` simulated seconds (no tick, so no
  // block is sealed meanwhile).
  void sync_for(int64_t secs);
  void sync_pass();

  // The process is gone and starts again: every in-memory value of the capture
  // and sync modules back to its start, the disk as it was. The shell's start
  // stores the handles again and the UI hands over its credentials.
  void restart_process();

  std::filesystem::path queue_dir() const;
  // Names in the queue directory, sorted; empty when it does not exist.
  std::vector<std::string> queue_files() const;

  // The activity posts the backend answered 2xx, as their single block.
  std::vector<Json> accepted_blocks() const;

  platform::FakeClock& clock() { return *clock_; }
  platform::FakeScreen& screen() { return *screen_; }
  const std::shared_ptr<RecordingApp>& app() const { return app_; }

  TestBackend backend;

 private:
  ScopedCaptureReset capture_reset_;
  ScopedSyncReset sync_reset_;
  ScopedTimeoutScale timeouts_{50};
  platform::ScopedFakeClock clock_;
  platform::ScopedFakeProcesses processes_;
  platform::ScopedFakeInput input_;
  platform::ScopedFakeScreen screen_;
  TempDir data_;
  std::shared_ptr<RecordingApp> app_;
  std::optional<std::string> saved_block_secs_;
  bool up_ = true;
  // [first, end) indexes of the backend's recorded requests made while it was up.
  std::vector<std::pair<size_t, size_t>> up_spans_;
  size_t up_from_ = 0;
  int64_t secs_run_ = 0;
  bool next_keyboard_ = true;

  void store_handles();
};

}  // namespace velm::testing
