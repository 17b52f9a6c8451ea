// Process-wide state of the capture module and the record of the running
// work session. The behaviour that reads and writes each value lives beside the
// operation that owns it; this header only fixes the values and their types.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/app_handle.h"
#include "common/crypto.h"
#include "common/damageable.h"
#include "common/json.h"
#include "common/time.h"

namespace velm::capture {

// One captured image of the open block, encoded once and never altered after.
struct PendingShot {
  Bytes webp;
  UtcTime taken_at;
  uint32_t monitor_index = 0;
};

struct CaptureSession {
  std::string token;  // as passed, not trimmed
  std::string backend;
  std::string session_id;
  uint32_t screenshots_per_block = 0;
  bool blur = false;
  int64_t block_secs = 600;
  int64_t idle_secs = 300;
  int64_t base_elapsed_secs = 0;
  std::filesystem::path queue_dir;
  std::chrono::nanoseconds started{0};  // monotonic instant of creation

  std::string prev_hash = "GENESIS";
  uint32_t seq = 0;

  // The open block.
  UtcTime block_start{};
  uint64_t block_unbiased_ns = 0;
  uint64_t block_interrupt_ns = 0;
  int64_t block_wall_ms = 0;
  std::vector<int64_t> schedule;  // offsets after block_start, ascending, unique
  std::set<int64_t> shots_taken;
  std::map<int64_t, uint32_t> shot_attempts;
  std::vector<PendingShot> shots;
  // Whole Unix seconds with input of each kind.
  std::set<int64_t> keyboard_secs;
  std::set<int64_t> mouse_secs;
  std::set<int64_t> os_input_secs;
  std::set<int64_t> synthetic_secs;
  std::map<std::string, int64_t> app_usage;
  std::map<std::string, int64_t> url_usage;
};

struct CaptureShared {
  // The session cell; absent means nothing is being captured.
  Damageable<std::optional<CaptureSession>> session;
  Damageable<AppHandlePtr> app;

  std::atomic<bool> tracking{false};
  std::atomic<int64_t> last_activity_secs{0};
  std::atomic<bool> idle_reported{false};
  std::atomic<int64_t> last_tick_secs{0};
  std::atomic<int64_t> away_counted_until_secs{0};
  std::atomic<int64_t> away_secs{0};
  std::atomic<bool> hook_events_seen{false};
  std::atomic<int64_t> last_hook_event_secs{0};
  std::atomic<uint32_t> hook_thread_id{0};
  std::atomic<bool> hook_restart_requested{false};
  std::atomic<bool> input_hook_healthy{true};
  std::atomic<bool> screenshots_ok{true};

  std::mutex account_key_mutex;
  std::optional<std::string> account_key;

  // Running processes, created empty on first use by the jiggler scan.
  Damageable<std::optional<std::vector<std::string>>> process_list;
};

extern CaptureShared capture_shared;

// Sends a capture event to the UI through the stored application handle; drops
// it silently while no handle is stored or the handle's cell is damaged.
void emit_capture_event(const std::string& name, const Json& payload);

}  // namespace velm::capture
