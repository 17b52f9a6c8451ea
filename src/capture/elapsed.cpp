#include "capture/elapsed.h"

#include <algorithm>
#include <limits>

#include "capture/capture_state.h"
#include "capture/tick_seams.h"
#include "platform/clock.h"

namespace velm::capture {
namespace {

// base_elapsed_secs comes from the UI unchecked: keep the sum from wrapping.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

void emit_idle_ended(int64_t minutes, int64_t from, int64_t to, int64_t deducted) {
  emit_capture_event("velm:idle-ended", Json{{"minutes", minutes},
                                             {"fromISO", iso_from_unix_secs(from)},
                                             {"toISO", iso_from_unix_secs(to)},
                                             {"deductedSecs", deducted}});
}

}  // namespace

std::string iso_from_unix_secs(int64_t secs) {
  // Nanosecond time points reach about ±292 years around 1970.
  constexpr int64_t kLimit = 9'000'000'000;
  if (secs < -kLimit || secs > kLimit) return format_rfc3339(utc_now());
  return format_rfc3339(from_unix_secs(secs));
}

std::optional<int64_t> get_elapsed() {
  int64_t base = 0;
  std::chrono::nanoseconds started{0};
  {
    auto g = capture_shared.session.lock();
    if (g.damaged() || !*g) return std::nullopt;
    base = (*g)->base_elapsed_secs;
    started = (*g)->started;
  }
  auto run = platform::clock().monotonic() - started;
  int64_t run_secs = run.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(run).count() : 0;
  int64_t value = sat_sub(sat_add(base, run_secs), capture_shared.away_secs.load());
  return std::max<int64_t>(value, 0);
}

int64_t deduct_away_span(int64_t from, int64_t to) {
  int64_t counted = capture_shared.away_counted_until_secs.load();
  if (to <= counted) return 0;
  int64_t start = std::max(counted, from);
  int64_t deducted = sat_sub(to, start);
  if (deducted <= 0) return 0;
  capture_shared.away_secs.fetch_add(deducted);
  capture_shared.away_counted_until_secs.store(to);
  return deducted;
}

void end_idle(int64_t from, int64_t to) {
  // An input in the very second of the previous one leaves the flag to that
  // input's own call. Otherwise, when the hook thread and the tick thread move
  // the last activity to the same second at once, the thread that saw no span
  // could take the flag from the one that holds the whole idle span, and the
  // span would be neither deducted nor announced.
  if (from == to) return;
  bool reported = capture_shared.idle_reported.exchange(false);
  if (!reported || from <= 0 || sat_sub(to, from) <= 0) return;
  int64_t deducted = deduct_away_span(from, to);
  if (deducted == 0) return;
  emit_idle_ended((to - from) / 60, from, to, deducted);
}

bool handle_resume_gap(int64_t now) {
  int64_t previous = capture_shared.last_tick_secs.exchange(now);
  if (previous <= 0) return false;
  int64_t gap = sat_sub(now, previous);
  if (gap < 121) return false;
  emit_capture_event("velm:resumed", Json{{"gapSecs", gap}});
  int64_t deducted = deduct_away_span(previous, now);
  if (deducted > 0) emit_idle_ended(gap / 60, previous, now, deducted);
  capture_shared.idle_reported.store(false);
  capture_shared.last_activity_secs.store(now);
  tick_seams.finalise_block(false);
  return true;
}

int64_t idle_threshold_secs() {
  auto g = capture_shared.session.lock();
  if (g.damaged() || !*g) return 300;
  return (*g)->idle_secs;
}

void detect_idle(const IdleSource& source, int64_t since_activity, int64_t threshold) {
  int64_t idle = 0;
  switch (source.kind) {
    case IdleSource::os_idle:
      idle = std::min(since_activity, source.os_idle_secs);
      break;
    case IdleSource::since_activity:
      idle = since_activity;
      break;
    case IdleSource::none:
      return;
  }
  if (idle < threshold) return;
  if (!capture_shared.idle_reported.exchange(true)) emit_capture_event("velm:idle", Json{{"minutes", idle / 60}});
}

void keep_away_time(int64_t seconds) {
  if (seconds <= 0) return;
  int64_t cur = capture_shared.away_secs.load();
  while (!capture_shared.away_secs.compare_exchange_weak(cur, std::max<int64_t>(sat_sub(cur, seconds), 0))) {
  }
}

}  // namespace velm::capture
