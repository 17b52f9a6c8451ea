// One screenshot pass: capture and encode run on the tick thread without the
// session lock (the hook thread takes it on every input event); only the retry
// bookkeeping and the storing of the finished images take it, briefly. Each
// monitor's frame is freed as soon as it is encoded, so a pass holds at most
// one raw frame plus the encoder's working copy at a time.
#include "capture/screenshots.h"

#include <stdexcept>
#include <utility>

#include "capture/webp_encode.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/screen.h"

namespace velm::capture {
namespace {

struct EncodedImage {
  uint32_t monitor_index;
  Bytes webp;
};

struct PassOutcome {
  std::vector<EncodedImage> images;
  std::optional<std::string> reason;  // why no image, when there is none
};

PassOutcome capture_all_monitors() {
  PassOutcome out;
  auto monitors = platform::screen().list_monitors();
  if (!monitors) {
    out.reason = kNoScreensReason;
    return out;
  }
  for (size_t i = 0; i < monitors->size(); ++i) {
    auto frame = platform::screen().capture_monitor((*monitors)[i]);
    // A monitor without area has nothing to show: skipped like a failed one.
    if (!frame || frame->width == 0 || frame->height == 0) continue;
    auto encoded = encode_webp_rgba(frame->rgba.data(), frame->rgba.size(), frame->width, frame->height);
    std::vector<uint8_t>().swap(frame->rgba);
    if (!encoded) throw std::runtime_error("screenshot encoding failed: " + encoded.error());
    out.images.push_back({static_cast<uint32_t>(i), std::move(*encoded)});
  }
  if (out.images.empty()) out.reason = kNoneCapturedReason;
  return out;
}

void note_failed_pass(const std::vector<int64_t>& due) {
  auto cell = capture_shared.session.lock();
  if (cell.damaged() || !cell->has_value()) return;
  CaptureSession& s = **cell;
  for (int64_t o : due) {
    uint32_t attempts = ++s.shot_attempts[o];
    if (attempts <= kShotRetries) s.shots_taken.erase(o);
  }
}

void report_health(bool ok, const std::optional<std::string>& reason) {
  bool was = capture_shared.screenshots_ok.exchange(ok);
  if (was == ok) return;
  Json payload = Json::object();
  payload["screenshots"] = ok;
  payload["screenshotsReason"] = ok || !reason ? Json(nullptr) : Json(*reason);
  emit_capture_event("velm:capture-health", payload);
}

// Stores the images with the open block; gives the payloads of the preview
// copies that were written. Nothing is stored when the session has gone.
std::vector<Json> store_images(std::vector<EncodedImage>& images) {
  std::vector<Json> written;
  auto cell = capture_shared.session.lock();
  if (cell.damaged() || !cell->has_value()) return written;
  CaptureSession& s = **cell;
  const auto dir = shots_dir_for(s.queue_dir);
  (void)create_dir_all(dir);  // a failure shows as failed writes below
  for (auto& image : images) {
    UtcTime taken_at = utc_now();
    auto path = dir / preview_file_name(s.session_id, taken_at, image.monitor_index);
    if (write_file(path, image.webp)) {
      Json payload = Json::object();
      payload["path"] = path.string();
      payload["takenAt"] = format_rfc3339(taken_at);
      payload["monitorIndex"] = image.monitor_index;
      written.push_back(std::move(payload));
    }
    s.shots.push_back(PendingShot{std::move(image.webp), taken_at, image.monitor_index});
  }
  return written;
}

}  // namespace

std::vector<int64_t> collect_due_offsets(CaptureSession& session, int64_t block_elapsed_secs) {
  std::vector<int64_t> due;
  for (int64_t o : session.schedule) {
    if (o > block_elapsed_secs) continue;
    if (session.shots_taken.insert(o).second) due.push_back(o);
  }
  return due;
}

void run_screenshot_pass(const std::vector<int64_t>& due) {
  if (due.empty()) return;
  PassOutcome pass = capture_all_monitors();
  const bool ok = !pass.images.empty();
  if (!ok) note_failed_pass(due);
  report_health(ok, pass.reason);
  if (!ok) return;
  for (auto& payload : store_images(pass.images)) emit_capture_event("velm:shot-captured", payload);
}

std::filesystem::path shots_dir_for(const std::filesystem::path& queue_dir) {
  auto parent = queue_dir.parent_path();
  return (parent.empty() ? queue_dir : parent) / "shots";
}

std::string preview_file_name(const std::string& session_id, UtcTime taken_at, uint32_t monitor_index) {
  return session_id + "-" + std::to_string(unix_millis(taken_at)) + "-m" + std::to_string(monitor_index) + ".webp";
}

}  // namespace velm::capture
