// The background sync thread: every 5 seconds one sync pass finds the current
// account's queue, removes old screenshot files that no block file names (once
// per account), drains the legacy queue (once per account, until it succeeds)
// and, when there is work, credentials and an open back-off gate, flushes the
// queue and records the outcome. The pass is the only place where the gate and
// the failure count steer flushing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_handle.h"
#include "common/result.h"
#include "sync/flush.h"

namespace velm::sync {

inline constexpr int64_t kSyncIntervalSecs = 5;
inline constexpr int64_t kOrphanAgeLimitSecs = 604'800;  // 7 days
inline constexpr int64_t kHealthyFlushTimeoutSecs = 60;
inline constexpr int64_t kRetryFlushTimeoutSecs = 20;
inline constexpr const char* kLegacyQueueDirName = "queue";

// Stores the handle for emit_sync_state and sync_queue_dir, then starts the
// detached thread. Without a thread the program cannot go on: a failure to
// create one propagates (std::system_error).
void start_sync_thread(AppHandlePtr app);

// Step one of start_sync_thread on its own: the handle is stored, no thread.
void store_sync_app(AppHandlePtr app);

// Body of the sync thread; never returns.
[[noreturn]] void sync_thread_loop(AppHandlePtr app);

// One turn of the loop: the 5-second sleep, then a pass whose failures
// (exceptions included) end only that pass.
void sync_thread_round(const AppHandlePtr& app);

void sync_pass(const AppHandlePtr& app);

// True when the cell did not hold `key`; it then holds it.
bool mark_account_once(std::mutex& mutex, std::optional<std::string>& cell, const std::string& key);

// Deletes the screenshot files of `dir` that no readable block file names and
// that are older than the age limit, dated in the future, or undated.
void sweep_orphan_shots(const std::filesystem::path& dir);

// The flush a pass runs, replaceable so that tests can watch which directory,
// time-out and 404 rule each pass uses. Production code never changes it.
struct SyncPassSeams {
  Status (*flush_queue)(const std::filesystem::path& dir, const std::string& backend, const std::string& token,
                        int64_t timeout_secs, bool keep_on_404) = &sync::flush_queue;
};
extern SyncPassSeams sync_pass_seams;

}  // namespace velm::sync
