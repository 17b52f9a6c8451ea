#include "sync/sync_state.h"

#include <cmath>
#include <limits>

#include "capture/account.h"
#include "capture/allowed_backend.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace velm::sync {

SyncShared sync_shared;

namespace {

constexpr uint64_t kBackoffBaseSecs = 30;
constexpr uint64_t kBackoffCapSecs = 300;
constexpr double kJitterLow = 0.8;
constexpr double kJitterHigh = 1.2;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// A uniform draw in [0.8, 1.2). The distribution may round up to its upper
// bound in rare cases; that one value is pulled back inside the range.
double jitter_factor() {
  double f = platform::random_real(kJitterLow, kJitterHigh);
  if (!(f < kJitterHigh)) f = std::nextafter(kJitterHigh, 0.0);
  return f;
}

}  // namespace

int64_t backoff_delay_secs(uint32_t failures, double factor) {
  uint64_t base = std::numeric_limits<uint64_t>::max();
  uint32_t exponent = failures == 0 ? 0 : failures - 1;
  if (exponent < 64) {
    uint64_t power = uint64_t{1} << exponent;
    if (power <= std::numeric_limits<uint64_t>::max() / kBackoffBaseSecs) base = kBackoffBaseSecs * power;
  }
  uint64_t capped = base < kBackoffCapSecs ? base : kBackoffCapSecs;
  double delay = static_cast<double>(capped) * factor;
  if (std::isnan(delay)) return 0;
  // 2^63 is the first double above the signed range.
  if (delay >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (delay <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(delay);  // truncates toward zero
}

Status set_sync_auth(const std::string& token, const std::string& backend) {
  if (!token.empty() && !capture::is_allowed_backend(backend)) return make_error(kErrBackendNotAllowed);
  capture::set_account_from_token(token);
  {
    std::lock_guard lock(sync_shared.state_mutex);
    auto& s = sync_shared.state;
    s.token = token;
    s.backend = backend;
    s.next_retry_at = 0;
    s.failures = 0;
  }
  emit_sync_state();
  return {};
}

void record_sync_result(const Status& result) {
  // Time and random draw first: the state lock covers only the field updates.
  UtcTime now = utc_now();
  {
    std::lock_guard lock(sync_shared.state_mutex);
    auto& s = sync_shared.state;
    if (result.ok()) {
      s.last_synced_at = format_rfc3339(now);
      s.last_error.reset();
      s.failures = 0;
      s.next_retry_at = 0;
    } else {
      if (s.failures < std::numeric_limits<uint32_t>::max()) ++s.failures;
      int64_t delay = backoff_delay_secs(s.failures, jitter_factor());
      s.next_retry_at = saturating_add(unix_secs(now), delay);
      s.last_error = result.error();
    }
  }
  emit_sync_state();
}

void clear_retry_gate() {
  std::lock_guard lock(sync_shared.state_mutex);
  sync_shared.state.next_retry_at = 0;
}

std::string serialize_sync_state(const SyncStatePayload& payload) {
  OrderedJson j = OrderedJson::object();
  j["pending"] = payload.pending;
  j["lastSyncedAt"] = payload.lastSyncedAt ? OrderedJson(*payload.lastSyncedAt) : OrderedJson(nullptr);
  j["online"] = payload.online;
  j["lastError"] = payload.lastError ? OrderedJson(*payload.lastError) : OrderedJson(nullptr);
  return json_to_text(j);
}

void emit_sync_state() {
  std::lock_guard app_lock(sync_shared.app_mutex);
  if (!sync_shared.app) return;
  SyncStatePayload payload;
  if (auto dir = capture::account_queue_dir(sync_shared.app)) payload.pending = capture::count_block_files(*dir);
  {
    std::lock_guard lock(sync_shared.state_mutex);
    payload.lastSyncedAt = sync_shared.state.last_synced_at;
    payload.lastError = sync_shared.state.last_error;
    payload.online = sync_shared.state.failures == 0;
  }
  // Sent as text: this payload keeps its field order on the wire.
  (void)sync_shared.app->emit_event_text(kSyncStateEvent, serialize_sync_state(payload));  // failures ignored
}

std::optional<std::filesystem::path> sync_queue_dir() {
  std::lock_guard app_lock(sync_shared.app_mutex);
  if (!sync_shared.app) return std::nullopt;
  return capture::account_queue_dir(sync_shared.app);
}

}  // namespace velm::sync
