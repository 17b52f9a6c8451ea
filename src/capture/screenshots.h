// Screenshots of the open block: which scheduled offsets are due, and one pass
// that captures and encodes every monitor outside the session lock.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/capture_state.h"

namespace velm::capture {

// Called by the tick under the session lock: the schedule offsets that are due
// at `block_elapsed_secs` and not yet taken, marked taken.
std::vector<int64_t> collect_due_offsets(CaptureSession& session, int64_t block_elapsed_secs);

// Called by the tick without the session lock when `due` is not empty.
void run_screenshot_pass(const std::vector<int64_t>& due);

}  // namespace velm::capture
