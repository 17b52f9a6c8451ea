#include "capture/capture_state.h"

namespace velm::capture {

CaptureShared capture_shared;

void emit_capture_event(const std::string& name, const Json& payload) {
  auto app = capture_shared.app.lock();
  if (app.damaged() || !*app) return;
  // Delivery is best effort: the caller never learns the outcome.
  (void)(*app)->emit_event(name, payload);
}

}  // namespace velm::capture
