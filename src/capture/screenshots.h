// Screenshots of the open block: which scheduled offsets are due, and one pass
// that captures and encodes every monitor outside the session lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_state.h"

namespace velm::capture {

inline constexpr const char* kNoScreensReason = "No screens could be found to capture.";
inline constexpr const char* kNoneCapturedReason = "Screens were found but none could be captured.";
// Passes per offset that may yield no image before the offset is given up.
inline constexpr uint32_t kShotRetries = 2;

// Called by the tick under the session lock: the schedule offsets that are due
// at `block_elapsed_secs` and not yet taken, in schedule order, marked taken.
std::vector<int64_t> collect_due_offsets(CaptureSession& session, int64_t block_elapsed_secs);

// Called by the tick without the session lock when `due` is not empty. Captures
// and encodes every monitor, then stores the images with the open block and
// their preview copies. Throws when the encoder fails: the pass's images are
// dropped and its offsets stay taken.
void run_screenshot_pass(const std::vector<int64_t>& due);

// The account's preview directory: the sibling "shots" of the queue directory.
std::filesystem::path shots_dir_for(const std::filesystem::path& queue_dir);
// "<session id>-<unix ms>-m<monitor index>.webp"
std::string preview_file_name(const std::string& session_id, UtcTime taken_at, uint32_t monitor_index);

}  // namespace velm::capture
