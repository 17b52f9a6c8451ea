#include "sync/sync_thread.h"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "capture/account.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "sync/queue_files.h"
#include "sync/sync_state.h"

namespace velm::sync {

SyncPassSeams sync_pass_seams;

namespace {

namespace fs = std::filesystem;

bool is_shot_file_name(const std::string& name) { return name.starts_with("shot-") && name.ends_with(".webp"); }

// What a crash between writing and renaming a block file or a chain head
// leaves behind. Nothing reads these; once as old as an orphan they go too.
bool is_write_leftover_name(const std::string& name) {
  return (name.starts_with("tmp-block-") && name.ends_with(".json.part")) ||
         (name.starts_with("chain-") && name.ends_with(".json.tmp"));
}

// The `file` strings of a block file's `shots`; nothing when it cannot be read
// or parsed.
void collect_referenced(const fs::path& path, std::set<std::string>& out) {
  auto text = read_text_file(path);
  if (!text) return;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return;
  auto shots = doc->find("shots");
  if (shots == doc->end() || !shots->is_array()) return;
  for (const auto& e : *shots) {
    if (!e.is_object()) continue;
    auto f = e.find("file");
    if (f != e.end() && f->is_string()) out.insert(f->get<std::string>());
  }
}

bool legacy_drained_for(const std::string& key) {
  std::lock_guard lock(sync_shared.legacy_drained_for_mutex);
  return sync_shared.legacy_drained_for && *sync_shared.legacy_drained_for == key;
}

// The legacy queue when it waits to be drained for this account.
std::optional<fs::path> pending_legacy_queue(const AppHandlePtr& app, const std::string& key) {
  if (legacy_drained_for(key)) return std::nullopt;  // cheap test first: no listing once drained
  auto data_dir = app->app_data_dir();
  if (!data_dir) return std::nullopt;
  fs::path legacy = *data_dir / kLegacyQueueDirName;
  // A directory that cannot be listed (missing, not a directory) counts 0.
  if (capture::count_block_files(legacy) == 0) return std::nullopt;
  return legacy;
}

struct Credentials {
  std::string token;
  std::string backend;
  uint32_t failures = 0;
};

// The state lock's gate: credentials set and the back-off passed.
std::optional<Credentials> open_gate() {
  const int64_t now = unix_secs(utc_now());
  std::lock_guard lock(sync_shared.state_mutex);
  const SyncState& s = sync_shared.state;
  if (s.token.empty() || s.backend.empty()) return std::nullopt;
  if (now < s.next_retry_at) return std::nullopt;
  return Credentials{s.token, s.backend, s.failures};
}

}  // namespace

void store_sync_app(AppHandlePtr app) {
  std::lock_guard lock(sync_shared.app_mutex);
  sync_shared.app = std::move(app);
}

void start_sync_thread(AppHandlePtr app) {
  store_sync_app(app);
  std::thread(sync_thread_loop, std::move(app)).detach();
}

void sync_thread_loop(AppHandlePtr app) {
  for (;;) sync_thread_round(app);
}

void sync_thread_round(const AppHandlePtr& app) {
  sleep_for(std::chrono::seconds(kSyncIntervalSecs));
  try {
    sync_pass(app);
  } catch (...) {
    // A failed pass ends only itself; the next one comes after the next sleep.
  }
}

bool mark_account_once(std::mutex& mutex, std::optional<std::string>& cell, const std::string& key) {
  std::lock_guard lock(mutex);
  if (cell && *cell == key) return false;
  cell = key;
  return true;
}

void sweep_orphan_shots(const fs::path& dir) {
  auto entries = platform::files().list_dir(dir);
  if (!entries) return;  // not retried for this account
  std::set<std::string> referenced;
  std::vector<const platform::DirEntry*> candidates;  // unnamed shot files and write leftovers
  for (const auto& e : *entries) {
    if (is_block_file_name(e.name))
      collect_referenced(dir / e.name, referenced);
    else if (is_shot_file_name(e.name) || is_write_leftover_name(e.name))
      candidates.push_back(&e);
  }
  const UtcTime now = utc_now();
  for (const auto* e : candidates) {
    if (referenced.count(e->name)) continue;
    bool remove = !e->modified || *e->modified > now ||
                  std::chrono::duration_cast<std::chrono::seconds>(now - *e->modified).count() > kOrphanAgeLimitSecs;
    if (remove) (void)remove_file(dir / e->name);  // a failed deletion is ignored
  }
}

void sync_pass(const AppHandlePtr& app) {
  if (!app) return;
  auto key = capture::current_account_key();
  if (!key) return;
  auto dir = capture::account_queue_dir(app);
  if (!dir) return;

  if (mark_account_once(sync_shared.swept_for_mutex, sync_shared.swept_for, *key)) sweep_orphan_shots(*dir);

  const auto legacy = pending_legacy_queue(app, *key);
  if (!legacy && capture::count_block_files(*dir) == 0) return;

  const auto creds = open_gate();
  if (!creds) return;
  const int64_t timeout = creds->failures == 0 ? kHealthyFlushTimeoutSecs : kRetryFlushTimeoutSecs;

  Status outcome = sync_pass_seams.flush_queue(*dir, creds->backend, creds->token, timeout, /*keep_on_404=*/false);
  if (legacy && outcome.ok()) {
    // The legacy queue waits for a pass whose account flush succeeded; blocks
    // the backend no longer knows stay there rather than being thrown away.
    outcome = sync_pass_seams.flush_queue(*legacy, creds->backend, creds->token, timeout, /*keep_on_404=*/true);
    if (outcome.ok()) (void)mark_account_once(sync_shared.legacy_drained_for_mutex, sync_shared.legacy_drained_for, *key);
  }
  record_sync_result(outcome);
}

}  // namespace velm::sync
