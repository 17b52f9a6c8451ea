// What a seal hands on: the sealed record with everything that travels with it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "capture/activity_block.h"
#include "capture/capture_state.h"

namespace velm::capture {

struct SealedBlock {
  ActivityBlock record;
  std::vector<PendingShot> shots;
  std::vector<std::pair<std::string, int64_t>> app_usage;
  std::vector<std::pair<std::string, int64_t>> url_usage;
  std::string session_id;
  std::string backend;
  std::string token;
  bool blur = false;
  uint32_t seq = 0;
  // The session's queue directory as it was at the seal, so that a block whose
  // session was stopped or replaced meanwhile still has a place on disk.
  std::filesystem::path queue_dir;
};

// Runs on the sealing thread after the session lock is released: sends an
// ordinary block at once, and queues it on disk when that fails or when it is
// the session's last block.
void hand_off_block(SealedBlock block, bool final);

}  // namespace velm::capture
