// The stored end of a session's hash chain. It is written after every sealed
// block that is not the session's last, so that after a crash or a killed
// process the same session continues its chain instead of restarting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velm::capture {

struct ChainHead {
  uint32_t seq = 0;       // sequence number of the next block to be sealed
  std::string prev_hash;  // hash of the last sealed block
};

// "chain-<session id>.json"
std::string chain_head_file_name(const std::string& session_id);
std::filesystem::path chain_head_path(const std::filesystem::path& queue_dir, const std::string& session_id);
// Where a head is written before it is renamed into place ("chain-<id>.json.tmp").
std::filesystem::path chain_head_temp_path(const std::filesystem::path& queue_dir, const std::string& session_id);

// Accepts {"seq":N,"prev_hash":"..."} (other keys skipped, duplicates refused)
// or [N,"..."], N an integer 0..4294967295 written without fraction or
// exponent, followed only by spaces, tabs, CR and LF. Anything else is none.
std::optional<ChainHead> decode_chain_head(const std::string& text);
// Compact JSON in field order: {"seq":N,"prev_hash":"..."}.
std::string encode_chain_head(const ChainHead& head);

// Writes the head through a temporary file and a rename, so that a crash in
// the middle never leaves a truncated head behind. Failures are the caller's
// to ignore.
bool write_chain_head(const std::filesystem::path& queue_dir, const std::string& session_id, const ChainHead& head);

}  // namespace velm::capture
