// The screenshots this computer kept for the signed-in account, newest first,
// each marked with whether it still waits in the queue, is being uploaded right
// now, or has left the computer. Nothing is remembered between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/app_handle.h"
#include "common/json.h"

namespace velm::capture {

inline constexpr size_t kLocalShotsLimit = 24;

// Capture time and monitor index read from a preview copy's name
// "{session}-{unix ms}-m{monitor}.webp", parsed from the right.
struct PreviewName {
  int64_t taken_ms = 0;
  uint32_t monitor_index = 0;
};
std::optional<PreviewName> parse_preview_name(const std::string& name);

// JSON array of {dataUrl, monitorIndex, status, takenAt}; never fails, every
// failure only shortens the answer.
Json local_shots(const AppHandlePtr& app);

}  // namespace velm::capture
