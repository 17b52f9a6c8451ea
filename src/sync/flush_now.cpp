#include "capture/account.h"
#include "capture/allowed_backend.h"
#include "capture/session_control.h"
#include "sync/flush.h"

namespace velm::sync {

uint64_t flush_now(const AppHandlePtr& app, const std::string& token, const std::string& backend) {
  capture::stop_capture();
  auto dir = capture::account_queue_dir(app);
  if (!dir) return 0;
  if (capture::is_allowed_backend(backend))
    (void)flush_queue(*dir, backend, token, kFlushNowTimeoutSecs, false);  // outcome not recorded
  return capture::count_block_files(*dir);
}

}  // namespace velm::sync
