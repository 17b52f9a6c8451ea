/*
 * Drives the whole native pipeline from one test thread. The constructor sets the fake wall clock
 * to real time and sets VELM_BLOCK_SECS, which the destructor restores. It also installs fake
 * monitors and a foreground window, then stores the app handle in both modules and hands over the
 * sync credentials. begin starts a session and points it at the loopback backend. run_secs
 * interleaves input events, capture ticks and sync passes, while set_backend_up records which
 * ranges of requests were answered while the backend was up, so that accepted_blocks picks only
 * those activity posts.
 */
#include "support/pipeline_world.h"

#include <algorithm>
#include <cstdlib>

#include "capture/account.h"
#include "capture/capture_state.h"
#include "capture/capture_tick.h"
#include "capture/input_hooks.h"
#include "sync/sync_state.h"
#include "sync/sync_thread.h"

namespace velm::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDevOrigin = VELM_DEV_ORIGIN;
// Every path the pipeline posts to; set_backend_up switches all of them at once.
constexpr const char* kBackendPaths[] = {"/sync/activity",   "/screenshots/presign", "/screenshots/confirm",
                                         "/sync/app-usage",  "/sync/url-usage",      "/upload"};

std::vector<platform::FakeScreen::FakeMonitor> fake_monitors(std::vector<platform::Monitor> monitors) {
  // With no monitors given, there are two small side-by-side ones: RIGHT starts at x 64, where
  // LEFT's 64-pixel width ends.
  if (monitors.empty()) monitors = {{"LEFT", 0, 0, 64, 48}, {"RIGHT", 64, 0, 40, 30}};
  std::vector<platform::FakeScreen::FakeMonitor> out;
  for (auto& m : monitors) out.push_back({m, false, std::nullopt});
  return out;
}

}  // namespace

PipelineWorld::PipelineWorld(int64_t block_secs, std::vector<platform::Monitor> monitors)
    : app_(std::make_shared<RecordingApp>(data_.path())) {
  // The file system stamps files with the real time, and the orphan sweep
  // compares those stamps with the program's wall clock: start the fake wall
  // clock at the real time so that both agree.
  clock_->jump_wall(std::chrono::system_clock::now() - clock_->utc_now());
  // The previous value is kept so that the destructor can put it back, or unset the variable if
  // there was none.
  if (const char* old = std::getenv("VELM_BLOCK_SECS")) saved_block_secs_ = old;
  setenv("VELM_BLOCK_SECS", std::to_string(block_secs).c_str(), 1);
  screen_->set_monitors(fake_monitors(std::move(monitors)));
  input_.window.set(platform::ForegroundWindowInfo{"Editor", "notes.txt - Editor", "/usr/bin/editor", 42}, 7);
  // These are the same two start-up steps that restart_process repeats after it wipes memory.
  store_handles();
  hand_over_credentials();
}

PipelineWorld::~PipelineWorld() {
  if (saved_block_secs_)
    setenv("VELM_BLOCK_SECS", saved_block_secs_->c_str(), 1);
  else
    unsetenv("VELM_BLOCK_SECS");
}

void PipelineWorld::store_handles() {
  *capture::capture_shared.app.lock() = app_;
  sync::store_sync_app(app_);
}

Status PipelineWorld::begin(const std::string& session_id, uint32_t shots_per_block) {
  capture::BeginCaptureArgs a;
  a.token = kPipelineToken;
  a.backend = kDevOrigin;
  a.sessionId = session_id;
  a.screenshotsPerBlock = shots_per_block;
  a.idleMinutes = 5;
  // On failure the begin_capture status is passed through unchanged, and the session is not
  // repointed.
  if (auto st = capture::begin_capture(app_, a); !st) return st;
  auto cell = capture::capture_shared.session.lock();
  // Only a live, non-empty session cell is repointed; a damaged or empty one keeps the development
  // origin.
  if (!cell.damaged() && *cell) (*cell)->backend = backend.origin();
  return {};
}

void PipelineWorld::hand_over_credentials() {
  (void)sync::set_sync_auth(kPipelineToken, kDevOrigin);
  std::lock_guard lock(sync::sync_shared.state_mutex);
  sync::sync_shared.state.backend = backend.origin();
}

void PipelineWorld::set_backend_up(bool up) {
  // Repeated calls with the same mode do nothing, so no duplicate span is recorded.
  if (up == up_) return;
  if (up) {
    // An up period opens at the current request count, for example at 12 if twelve requests have
    // been recorded so far.
    up_from_ = backend.requests().size();
    for (const char* p : kBackendPaths)
      backend.set_reply(p, std::string(p) == "/screenshots/presign" ? Reply::presign() : Reply::answer(200));
  } else {
    // Closing the span: with up_from_ at 12 and 20 requests recorded, [12, 20) is saved as
    // answered while up.
    up_spans_.emplace_back(up_from_, backend.requests().size());
    for (const char* p : kBackendPaths) backend.set_reply(p, Reply::answer(503, R"({"error":"unavailable"})"));
  }
  up_ = up;
}

void PipelineWorld::forget_requests() {
  const bool up = up_;
  backend.reset();  // back to the defaults: up
  up_spans_.clear();
  up_from_ = 0;
  up_ = true;
  // backend.reset() restores the default replies and clears the requests, so the mode is saved,
  // the state is zeroed as up, and the saved mode is then reapplied. If the backend was down, this
  // reinstalls the 503 replies and records an empty span [0, 0).
  set_backend_up(up);
}

void PipelineWorld::run_secs(int64_t secs, int events_per_sec) {
  for (int64_t i = 0; i < secs; ++i) {
    clock_->advance(std::chrono::seconds(1));
    for (int e = 0; e < events_per_sec; ++e) {
      if (next_keyboard_)
        capture::keyboard_hook_proc({0});
      else
        capture::mouse_hook_proc({0});
      // Events alternate across seconds as well: with one event per second, the first second gives
      // a keyboard event, the next a mouse event, and so on.
      next_keyboard_ = !next_keyboard_;
    }
    capture::capture_tick();
    // secs_run_ counts across calls, so a sync pass comes every kSyncIntervalSecs of total run
    // time; with an interval of 5, run_secs(3) followed by run_secs(3) syncs at the fifth second.
    if (++secs_run_ % sync::kSyncIntervalSecs == 0) sync_pass();
  }
}

void PipelineWorld::sync_for(int64_t secs) {
  // This rounds up to whole intervals: with an interval of 5, secs 12 gives passes at t 0, 5 and
  // 10, which is three passes and 15 simulated seconds.
  for (int64_t t = 0; t < secs; t += sync::kSyncIntervalSecs) {
    clock_->advance(std::chrono::seconds(sync::kSyncIntervalSecs));
    sync_pass();
  }
}

void PipelineWorld::sync_pass() { sync::sync_pass(app_); }

void PipelineWorld::restart_process() {
  // Memory is wiped while the disk and the fakes stay as they are; then the constructor's start-up
  // steps run again.
  reset_capture_shared();
  reset_sync_shared();
  store_handles();
  hand_over_credentials();
}

fs::path PipelineWorld::queue_dir() const {
  // The path comes from the data directory and the account key of the fixed token, so it stays the
  // same across restart_process.
  return capture::account_queue_path(data_.path(), capture::derive_account_key(kPipelineToken));
}

std::vector<std::string> PipelineWorld::queue_files() const {
  // The queue directory appears with the first session; before that it is empty.
  std::error_code ec;
  // The error_code overload means a missing or unreadable directory does not throw; it reads as
  // empty.
  if (!fs::is_directory(queue_dir(), ec)) return {};
  return sorted_file_names(queue_dir());
}

std::vector<Json> PipelineWorld::accepted_blocks() const {
  auto all = backend.requests();
  // This is a copy, so that the still-open up period can be closed at the current request count
  // without changing any state.
  auto spans = up_spans_;
  if (up_) spans.emplace_back(up_from_, all.size());
  std::vector<Json> out;
  for (auto [from, to] : spans)
    for (size_t i = from; i < to && i < all.size(); ++i) {
      if (all[i].path != "/sync/activity") continue;
      auto body = parse_json(all[i].body);
      // Only activity posts with a parseable body and a non-empty blocks array count, and only the
      // first block of each is taken.
      if (body && body->contains("blocks") && !(*body)["blocks"].empty()) out.push_back((*body)["blocks"][0]);
    }
  return out;
}

}  // namespace velm::testing
