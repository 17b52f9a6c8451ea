// The second half of a seal. An ordinary block is offered to the backend at
// once; once accepted, its screenshots and usage follow and the queue is
// drained, and nothing is stored. A block the backend did not take, and every
// session's last block, goes to the account's queue on disk for the sync
// thread. The queue directory is the one the block was sealed with: a session
// stopped or replaced while the direct send was in flight must not cost the
// block its place on disk, nor move it into another account's queue.
#include "capture/handoff.h"

#include "common/time.h"
#include "sync/backend_api.h"
#include "sync/flush.h"
#include "sync/queue_files.h"
#include "sync/sync_state.h"

namespace velm::capture {
namespace {

constexpr int64_t kDrainTimeoutSecs = 20;
constexpr const char* kOffline = "offline";

// Failures after an accepted send have no effect: the block is delivered, and
// a screenshot or usage row that did not make it is not retried.
void send_followers(const SealedBlock& b) {
  for (const auto& shot : b.shots)
    (void)sync::upload_screenshot(b.backend, b.token, b.session_id, b.seq, shot.monitor_index,
                                  format_rfc3339(shot.taken_at), shot.webp, b.blur);
  if (!b.app_usage.empty())
    (void)sync::post_app_usage(b.backend, b.token, b.session_id, b.record.blockStart, b.app_usage);
  if (!b.url_usage.empty())
    (void)sync::post_url_usage(b.backend, b.token, b.session_id, b.record.blockStart, b.url_usage);
}

bool send_directly(const SealedBlock& b) {
  if (!sync::send_block_now(b.backend, b.token, b.session_id, b.record)) return false;
  send_followers(b);
  sync::record_sync_result(Status{});
  if (auto dir = sync::sync_queue_dir())
    (void)sync::flush_queue(*dir, b.backend, b.token, kDrainTimeoutSecs, /*keep_on_404=*/false);
  return true;
}

// Shot files first, then the block file. A write that fails is not reported:
// the shot is left out of the block file, or the block is lost.
void write_to_queue(const SealedBlock& b) {
  if (b.queue_dir.empty()) return;  // a session always has one; never write beside the program
  (void)sync::write_queued_block(b.queue_dir, b.session_id, b.seq, b.blur, serialize_activity_block(b.record),
                                 b.shots, b.app_usage, b.url_usage);
  sync::emit_sync_state();  // the UI's count of waiting blocks includes the new file
}

}  // namespace

void hand_off_block(SealedBlock block, bool final) {
  if (!final && send_directly(block)) return;
  write_to_queue(block);
  if (final) {
    // The last block waits for no back-off: the next sync pass may send it.
    sync::clear_retry_gate();
  } else {
    sync::record_sync_result(make_error(kOffline));
  }
}

}  // namespace velm::capture
