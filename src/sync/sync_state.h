// Process-wide state of the sync module: the credentials the background flush
// uses, the outcome of the last flush and the back-off gate that spaces out
// retries after failures, and the "velm:sync-state" event that tells the UI.
//
// Lock order: `app` before `state` before the capture module's account-key
// lock. Nothing takes `app` while holding `state`, and no lock here is ever
// held across a request or a file operation of a flush.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/app_handle.h"
#include "common/result.h"

namespace velm::sync {

inline constexpr const char* kSyncStateEvent = "velm:sync-state";
inline constexpr const char* kErrBackendNotAllowed = "backend not allowed";

struct SyncState {
  std::string token;  // as the UI passed it, not trimmed
  std::string backend;
  std::optional<std::string> last_synced_at;  // RFC 3339, three fraction digits, "Z"
  std::optional<std::string> last_error;
  int64_t next_retry_at = 0;  // Unix seconds; 0 = no gate
  uint32_t failures = 0;      // consecutive, saturating
};

struct SyncShared {
  std::mutex app_mutex;
  AppHandlePtr app;  // stored by the sync thread's start

  std::mutex state_mutex;
  SyncState state;

  std::mutex current_upload_mutex;
  std::optional<std::pair<std::string, uint32_t>> current_upload;

  std::mutex swept_for_mutex;
  std::optional<std::string> swept_for;
  std::mutex legacy_drained_for_mutex;
  std::optional<std::string> legacy_drained_for;
};

extern SyncShared sync_shared;

// The payload of "velm:sync-state", written in this field order.
struct SyncStatePayload {
  uint64_t pending = 0;
  std::optional<std::string> lastSyncedAt;
  bool online = true;
  std::optional<std::string> lastError;
};

// Stores the credentials for the background flush and makes the token's
// account current. A non-empty token with a backend other than the two allowed
// origins fails with "backend not allowed" and changes nothing.
Status set_sync_auth(const std::string& token, const std::string& backend);

// Moves the back-off gate after a flush or a direct send and announces it.
void record_sync_result(const Status& result);

// Lets the sync thread flush at its next pass; failures and error stay.
void clear_retry_gate();

// Sends the current state to the UI; nothing while no handle is stored.
void emit_sync_state();

std::string serialize_sync_state(const SyncStatePayload& payload);

// Back-off after `failures` consecutive failures (counted after this one):
// 30 s doubling per failure, capped at 300 s, times `factor` (0.8 to 1.2).
int64_t backoff_delay_secs(uint32_t failures, double factor);

// The current account's queue directory through the stored handle; none while
// no handle is stored.
std::optional<std::filesystem::path> sync_queue_dir();

}  // namespace velm::sync
