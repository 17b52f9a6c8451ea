#include "capture/screenshots.h"

namespace velm::capture {

// Screen capture is not wired in yet: nothing is ever due.
std::vector<int64_t> collect_due_offsets(CaptureSession&, int64_t) { return {}; }
void run_screenshot_pass(const std::vector<int64_t>&) {}

}  // namespace velm::capture
