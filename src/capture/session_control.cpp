#include "capture/session_control.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "capture/account.h"
#include "capture/allowed_backend.h"
#include "capture/block_seal.h"
#include "common/whitespace.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/random.h"

namespace velm::capture {
namespace {

bool refused_session_id(const std::string& id) { return id.find_first_of("/\\:") != std::string::npos; }

int64_t wall_millis(UtcTime t) { return std::max<int64_t>(unix_millis(t), 0); }

// Offsets that lie this far past the block's end can never come due: a tick
// gap of 121 s or more seals the block early. Cutting the count there keeps an
// absurd screenshots-per-block setting from filling memory, and leaves every
// offset that could be reached exactly as it would otherwise be.
constexpr int64_t kReachBeyondBlockSecs = 3600;

}  // namespace

int64_t block_secs_from_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kDefaultBlockSecs;
  std::string_view s = *text;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultBlockSecs;
  // from_chars takes a leading "-" but not a "+".
  std::string_view number = s.front() == '+' ? digits : s;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return kDefaultBlockSecs;
  return std::clamp(value, kMinBlockSecs, kMaxBlockSecs);
}

int64_t block_secs_from_env() {
  const char* raw = std::getenv("VELM_BLOCK_SECS");
  if (!raw) return block_secs_from_text(std::nullopt);
  return block_secs_from_text(std::string(raw));
}

void start_block(CaptureSession& session) {
  session.schedule.clear();
  session.shots_taken.clear();
  session.shot_attempts.clear();
  const int64_t n_asked = session.screenshots_per_block;
  if (n_asked == 0) return;
  const int64_t b = session.block_secs;
  const int64_t c = std::max<int64_t>(b, 6);
  const int64_t d = std::max<int64_t>(c / n_asked, 1);
  // With n > c every slice is one second wide (d = 1) and shot i lands on i,
  // so shots past this count would only add offsets that can never come due.
  const int64_t n = std::min(n_asked, c + kReachBeyondBlockSecs);
  std::vector<int64_t> offsets;
  offsets.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    int64_t lo, hi;
    if (i == 0) {
      lo = std::min<int64_t>(c, 11) - 1;
      hi = std::min<int64_t>(std::max<int64_t>(b, 11), 60);
    } else {
      lo = std::max<int64_t>(i * d, 10);
      hi = i == n_asked - 1 ? c : (i + 1) * d;
      hi = std::max(hi, i * d + 1);
    }
    offsets.push_back(hi > lo ? platform::random_range(lo, hi) : lo);
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  session.schedule = std::move(offsets);
}

CaptureSession new_capture_session(std::string token, std::string backend, std::string session_id,
                                   uint32_t screenshots_per_block, bool blur, int64_t idle_secs,
                                   std::filesystem::path queue_dir, int64_t block_secs, int64_t base_elapsed_secs,
                                   const std::optional<ChainHead>& head) {
  CaptureSession s;
  s.token = std::move(token);
  s.backend = std::move(backend);
  s.session_id = std::move(session_id);
  s.screenshots_per_block = screenshots_per_block;
  s.blur = blur;
  s.idle_secs = idle_secs;
  s.queue_dir = std::move(queue_dir);
  s.block_secs = block_secs;
  s.base_elapsed_secs = base_elapsed_secs;
  if (head) {
    s.seq = head->seq;
    s.prev_hash = head->prev_hash;
  } else {
    s.seq = 0;
    s.prev_hash = "GENESIS";
  }
  auto& clock = platform::clock();
  UtcTime now = clock.utc_now();
  s.block_start = now;
  s.started = clock.monotonic();
  s.block_unbiased_ns = clock.unbiased_interrupt_time() * 100;
  s.block_interrupt_ns = clock.interrupt_time() * 100;
  s.block_wall_ms = wall_millis(now);
  start_block(s);
  return s;
}

Status begin_capture(const AppHandlePtr& app, const BeginCaptureArgs& args) {
  // Order matters: the backend is judged before the token is looked at, and
  // nothing is touched before the session id has passed.
  if (!is_allowed_backend(args.backend)) return make_error(kErrBackendNotAllowed);
  if (is_blank(args.token)) return make_error(kErrMissingToken);
  if (refused_session_id(args.sessionId)) return make_error(kErrBadSessionId);

  set_account_from_token(args.token);
  auto queue_dir = account_queue_dir(app);
  if (!queue_dir) return make_error(kErrNoQueueDir);

  const int64_t block_secs = block_secs_from_env();
  (void)create_dir_all(*queue_dir);

  std::optional<ChainHead> head;
  if (auto text = read_text_file(chain_head_path(*queue_dir, args.sessionId))) {
    head = decode_chain_head(*text);
    if (head && head->prev_hash.empty()) head.reset();
  }
  if (head) emit_capture_event("velm:chain-resumed", Json{{"sessionId", args.sessionId}, {"sequenceNo", head->seq}});

  const int64_t now_s = unix_secs(utc_now());
  capture_shared.last_activity_secs = now_s;
  capture_shared.last_tick_secs = now_s;
  capture_shared.away_counted_until_secs = now_s;
  capture_shared.idle_reported = false;
  capture_shared.away_secs = 0;

  const int64_t idle_secs = std::clamp<int64_t>(args.idleMinutes, 1, 60) * 60;
  const int64_t base_elapsed = args.baseElapsedSecs.value_or(0) >= 1 ? *args.baseElapsedSecs : 0;
  {
    auto cell = capture_shared.session.lock();
    cell.clear_damage();
    // A running session is replaced as it stands: its open block is dropped
    // unsealed and its chain head file stays.
    *cell = new_capture_session(args.token, args.backend, args.sessionId, args.screenshotsPerBlock, args.blur,
                                idle_secs, *queue_dir, block_secs, base_elapsed, head);
  }
  capture_shared.tracking = true;
  return {};
}

void stop_capture() {
  capture_shared.tracking = false;
  finalise_block(/*final=*/true);
  auto cell = capture_shared.session.lock();
  if (cell.damaged() || !*cell) return;
  const CaptureSession& s = **cell;
  (void)remove_file(chain_head_path(s.queue_dir, s.session_id));
  // A write that a crash cut short may have left its temporary file behind.
  (void)remove_file(chain_head_temp_path(s.queue_dir, s.session_id));
  cell->reset();
}

Json end_capture_body() noexcept {
  try {
    stop_capture();
  } catch (...) {
    // The UI waits only for completion; a failed stop still answers null.
  }
  return Json(nullptr);
}

}  // namespace velm::capture
