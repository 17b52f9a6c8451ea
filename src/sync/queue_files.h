// The on-disk queue of blocks that wait for upload: file names, the block
// file's JSON (compact, keys sorted), the one writer the hand-off uses and the
// lenient reader the flush and the other readers use.
//
// A block file is written under a temporary name that does not begin with
// "block-" and then renamed, so that a crash mid-write never leaves a truncated
// block file behind (the flush deletes an undecodable one, and with it the
// block). Screenshot files are written first and need no such care: until the
// block file names them they are orphans at worst.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "common/json.h"
#include "common/result.h"
#include "sync/usage_rows.h"

namespace velm::sync {

// "{session}-{seq}"
std::string queue_stem(const std::string& session_id, uint32_t seq);
// "block-{stem}.json"
std::string block_file_name(const std::string& session_id, uint32_t seq);
// "shot-{stem}-{index}.webp"
std::string shot_file_name(const std::string& session_id, uint32_t seq, size_t index);
// Starts with "block-" and ends with ".json": what the flush sends.
bool is_block_file_name(const std::string& name);
// A name that can only mean a file directly inside the queue directory: not
// empty, not "." or "..", no path separator, no drive.
bool is_plain_file_name(const std::string& name);

// One element of a block file's `shots`.
struct QueuedShot {
  std::string file;  // name in the queue directory
  uint32_t monitorIndex = 0;
  std::string takenAt;  // RFC 3339, three fraction digits, "Z"
};

Json queued_shot_json(const QueuedShot& shot);

// The block file's object; `block` is the serialised activity block.
Json queued_block_json(const std::string& session_id, uint32_t seq, bool blur, const Json& block,
                       const std::vector<QueuedShot>& shots, const UsagePairs& app_usage,
                       const UsagePairs& url_usage);

// The hand-off's queue write: every shot's WebP bytes to its shot file (a shot
// that cannot be written is left out of `shots`, its position is not reused),
// then the block file. The status is that of the block file.
Status write_queued_block(const std::filesystem::path& dir, const std::string& session_id, uint32_t seq, bool blur,
                          const Json& block, const std::vector<capture::PendingShot>& shots,
                          const UsagePairs& app_usage, const UsagePairs& url_usage);

// A `shots` entry as read back. `file` is set only for a plain file name;
// `takenAt` only when a non-empty string.
struct QueuedShotEntry {
  std::optional<std::string> file;
  uint32_t monitor_index = 0;
  std::optional<std::string> taken_at;
};

// A block file's content read member by member; a missing or ill-typed member
// takes its default, so every JSON document gives a value.
struct QueuedBlock {
  std::string session_id;
  uint32_t seq = 0;
  bool blur = false;
  Json block;  // sent unchanged; null when absent
  std::optional<std::string> block_start;
  std::vector<QueuedShotEntry> shots;
  UsagePairs app_usage;
  UsagePairs url_usage;
};

QueuedBlock read_queued_block(const Json& doc);

}  // namespace velm::sync
