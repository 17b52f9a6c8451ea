// Starting and ending a capture session: the checks of begin_capture, the block
// length from the environment, the resumed chain, the new session record with
// its first screenshot schedule, and the stop that seals the last block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "capture/capture_state.h"
#include "capture/chain_head.h"
#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace velm::capture {

// The arguments of the begin_capture command, named as the UI sends them.
struct BeginCaptureArgs {
  std::string token;
  std::string backend;
  std::string sessionId;
  uint32_t screenshotsPerBlock = 0;
  bool blur = false;
  int64_t idleMinutes = 0;
  std::optional<int64_t> baseElapsedSecs;
};

// Error texts returned to the UI unchanged.
inline constexpr const char* kErrBackendNotAllowed = "backend not allowed";
inline constexpr const char* kErrMissingToken = "missing token";
inline constexpr const char* kErrBadSessionId = "session id must not contain '/', '\\' or ':'";
inline constexpr const char* kErrNoQueueDir = "no queue dir for this account";

inline constexpr int64_t kDefaultBlockSecs = 600;
inline constexpr int64_t kMinBlockSecs = 30;
inline constexpr int64_t kMaxBlockSecs = 3600;

Status begin_capture(const AppHandlePtr& app, const BeginCaptureArgs& args);

// Block length from the text of VELM_BLOCK_SECS (none = unset): a whole
// decimal integer with optional sign, clamped to 30..3600; 600 otherwise.
int64_t block_secs_from_text(const std::optional<std::string>& text);
// Reads VELM_BLOCK_SECS afresh.
int64_t block_secs_from_env();

CaptureSession new_capture_session(std::string token, std::string backend, std::string session_id,
                                   uint32_t screenshots_per_block, bool blur, int64_t idle_secs,
                                   std::filesystem::path queue_dir, int64_t block_secs, int64_t base_elapsed_secs,
                                   const std::optional<ChainHead>& head);

// Renews the open block's screenshot schedule and empties what was taken.
void start_block(CaptureSession& session);

// Seals the last block as final, deletes the chain head file, drops the
// session. Safe to call when no session runs.
void stop_capture();

// Body of the end_capture command: stop_capture, then null, also when the stop
// failed.
Json end_capture_body() noexcept;

}  // namespace velm::capture
