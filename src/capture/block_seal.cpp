// A seal measures the block on three clocks because each one lies in its own
// way: the awake-only counter ignores sleep (so percentages are shares of the
// time the user could have worked), the including-sleep counter shows how long
// the machine slept, and the wall clock against it shows a clock the user set.
// The session lock is held from the first read of the session to the start of
// the next block, never while the process list is read or the block handed on.
#include "capture/block_seal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "capture/capture_state.h"
#include "capture/chain_head.h"
#include "capture/handoff.h"
#include "capture/session_control.h"
#include "platform/clock.h"
#include "platform/processes.h"

namespace velm::capture {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kNsPerSec = 1'000'000'000;

constexpr const char* kJigglerPatterns[] = {
    "mousejiggler", "movemouse", "move mouse", "caffeine", "autoclicker", "auto clicker",
    "mousemover",   "jiggler",   "wiggler",    "clickermann", "pressplay",
};

// Lower-cased for the pattern test. Only ASCII letters and the Kelvin sign
// (which lower-cases to an ASCII "k") can end up as pattern letters; every
// other character, valid or not, can never match and is left as it is.
std::string lower_for_match(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0xe2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
        static_cast<unsigned char>(name[i + 2]) == 0xaa) {
      out.push_back('k');
      i += 2;
      continue;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return out;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  return r;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}

size_t count_in_window(const std::set<int64_t>& secs, int64_t lo, int64_t hi) {
  if (lo > hi) return 0;
  return static_cast<size_t>(std::distance(secs.lower_bound(lo), secs.upper_bound(hi)));
}

// Seconds made active by input: every input second s activates s, s+1, s+2
// (the pause definition) as far as they lie in the window. The three sets are
// walked together in ascending order and the spans merged as they come, so
// the count needs no allocation however busy the block was.
size_t count_active(const CaptureSession& s, int64_t lo, int64_t hi) {
  if (lo > hi) return 0;
  std::set<int64_t>::const_iterator it[3] = {s.keyboard_secs.begin(), s.mouse_secs.begin(), s.os_input_secs.begin()};
  const std::set<int64_t>::const_iterator end[3] = {s.keyboard_secs.end(), s.mouse_secs.end(),
                                                    s.os_input_secs.end()};
  size_t count = 0;
  bool any = false;
  int64_t covered_to = 0;  // last second already counted, valid once `any`
  for (;;) {
    int next = -1;
    for (int k = 0; k < 3; ++k)
      if (it[k] != end[k] && (next < 0 || *it[k] < *it[next])) next = k;
    if (next < 0) break;
    const int64_t sec = *it[next]++;
    // Span [sec, sec + 3) with the end saturating at the type's limit.
    const int64_t last = sec > kI64Max - 3 ? kI64Max - 1 : sec + 2;
    int64_t from = std::max(sec, lo);
    const int64_t to = std::min(last, hi);
    if (any) from = std::max(from, covered_to == kI64Max ? kI64Max : covered_to + 1);
    if (from > to) continue;
    count += static_cast<size_t>(to - from) + 1;
    covered_to = to;
    any = true;
  }
  return count;
}

std::vector<std::pair<std::string, int64_t>> take_usage(std::map<std::string, int64_t>& usage) {
  std::vector<std::pair<std::string, int64_t>> out(usage.begin(), usage.end());
  usage.clear();
  return out;
}

std::optional<std::string> scan_for_jiggler() {
  auto list = capture_shared.process_list.lock();
  if (list.damaged()) return std::nullopt;
  *list = platform::processes().process_names();
  return find_jiggler(**list);
}

}  // namespace

std::optional<std::string> find_jiggler(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string lower = lower_for_match(name);
    for (const char* pattern : kJigglerPatterns)
      if (lower.find(pattern) != std::string::npos) return name;
  }
  return std::nullopt;
}

int64_t count_synthetic_only_secs(const std::set<int64_t>& synthetic, const std::set<int64_t>& keyboard,
                                  const std::set<int64_t>& mouse) {
  int64_t n = 0;
  for (int64_t s : synthetic)
    if (!keyboard.count(s) && !mouse.count(s)) ++n;
  return n;
}

double block_pct(int64_t count, int64_t length) {
  double share = std::min(static_cast<double>(count) / static_cast<double>(length) * 100.0, 100.0);
  return std::round(share * 100.0) / 100.0;  // std::round: half away from zero
}

std::string canonical_hash_text(const std::string& session_id, const ActivityBlock& b) {
  char pcts[128];
  std::snprintf(pcts, sizeof pcts, "%.2f|%.2f|%.2f", b.keyboardPct, b.mousePct, b.activityPct);
  return session_id + "|" + std::to_string(b.sequenceNo) + "|" + b.blockStart + "|" + b.blockEnd + "|" + pcts +
         "|" + std::to_string(b.idleSeconds);
}

SealedBlock seal_open_block(CaptureSession& s, std::optional<std::string> jiggler, bool final) {
  SealedBlock sealed;
  auto& clock = platform::clock();
  const UtcTime now = clock.utc_now();
  const uint64_t unb = clock.unbiased_interrupt_time() * 100;
  const uint64_t intr = clock.interrupt_time() * 100;
  const int64_t wall = std::max<int64_t>(unix_millis(now), 0);

  const uint64_t U = unb > s.block_unbiased_ns ? unb - s.block_unbiased_ns : 0;
  const uint64_t I = intr > s.block_interrupt_ns ? intr - s.block_interrupt_ns : 0;
  const int64_t W = saturating_mul(wall - s.block_wall_ms, 1'000'000);
  const uint64_t credited = U / kNsPerSec;
  const uint64_t suspended = (I > U ? I - U : 0) / kNsPerSec;
  const int64_t I_signed = I > static_cast<uint64_t>(kI64Max) ? kI64Max : static_cast<int64_t>(I);
  const int64_t skew = saturating_sub(W, I_signed) / static_cast<int64_t>(kNsPerSec);
  int64_t L;
  if (U >= kNsPerSec) {
    L = static_cast<int64_t>(U / kNsPerSec);
  } else {
    L = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - s.block_start).count(), 1);
  }

  const int64_t start_s = unix_secs(s.block_start);
  const int64_t now_s = unix_secs(now);
  const auto k = static_cast<int64_t>(count_in_window(s.keyboard_secs, start_s, now_s));
  const auto m = static_cast<int64_t>(count_in_window(s.mouse_secs, start_s, now_s));
  const auto a = static_cast<int64_t>(count_active(s, start_s, now_s));

  ActivityBlock& r = sealed.record;
  r.keyboardPct = block_pct(k, L);
  r.mousePct = block_pct(m, L);
  r.activityPct = block_pct(a, L);
  r.idleSeconds = std::max<int64_t>(L - a, 0);
  r.syntheticInputSecs = count_synthetic_only_secs(s.synthetic_secs, s.keyboard_secs, s.mouse_secs);
  r.blockStart = format_rfc3339(s.block_start);
  r.blockEnd = format_rfc3339(now);
  r.sequenceNo = s.seq;
  r.prevHash = s.prev_hash;
  r.hash = sha256_hex(s.prev_hash + canonical_hash_text(s.session_id, r));
  r.jigglerProcess = std::move(jiggler);
  r.creditedSeconds = credited;
  r.suspendedSeconds = suspended;
  r.clockSkewSeconds = skew;
  r.pauseDefinitionSecs = 3;

  sealed.shots = std::move(s.shots);
  s.shots.clear();
  sealed.app_usage = take_usage(s.app_usage);
  sealed.url_usage = take_usage(s.url_usage);
  sealed.session_id = s.session_id;
  sealed.backend = s.backend;
  sealed.token = s.token;
  sealed.blur = s.blur;
  sealed.seq = s.seq;
  sealed.queue_dir = s.queue_dir;

  if (!final) {
    s.seq += 1;
    s.prev_hash = r.hash;
    (void)write_chain_head(s.queue_dir, s.session_id, ChainHead{s.seq, s.prev_hash});
    s.block_start = now;
    s.block_unbiased_ns = unb;
    s.block_interrupt_ns = intr;
    s.block_wall_ms = wall;
    s.keyboard_secs.clear();
    s.mouse_secs.clear();
    s.os_input_secs.clear();
    s.synthetic_secs.clear();
    start_block(s);
  }
  return sealed;
}

void finalise_block(bool final) {
  try {
    std::optional<std::string> jiggler = scan_for_jiggler();
    SealedBlock sealed;
    {
      auto cell = capture_shared.session.lock();
      if (cell.damaged() || !*cell) return;
      sealed = seal_open_block(**cell, std::move(jiggler), final);
    }
    hand_off_block(std::move(sealed), final);
  } catch (...) {
    // A seal never fails its caller; a failure under the session lock has
    // marked the cell damaged, which the next begin_capture takes over.
  }
}

}  // namespace velm::capture
