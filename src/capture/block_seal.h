// Sealing the open block: the jiggler scan, the block's length on three
// clocks, the input percentages, the record with its place in the hash chain,
// the stored chain head, the next block, and the hand-off of what was sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/activity_block.h"
#include "capture/capture_state.h"
#include "capture/handoff.h"

namespace velm::capture {

// Seals the open block of the running session; `final` is the session's last
// block (no chain head, no next block). Never reports an error.
void finalise_block(bool final);

// Steps of a seal that work on the session itself, called with the session
// lock held: measures and records the open block, and for a non-final block
// moves the chain, writes the chain head and starts the next block.
SealedBlock seal_open_block(CaptureSession& session, std::optional<std::string> jiggler, bool final);

// Seconds with injected input and neither real keyboard nor mouse input.
int64_t count_synthetic_only_secs(const std::set<int64_t>& synthetic, const std::set<int64_t>& keyboard,
                                  const std::set<int64_t>& mouse);

// The first process name containing a jiggler pattern (case-insensitive), as listed.
std::optional<std::string> find_jiggler(const std::vector<std::string>& names);

// "{session}|{seq}|{start}|{end}|{kb:.2}|{mouse:.2}|{act:.2}|{idle}"
std::string canonical_hash_text(const std::string& session_id, const ActivityBlock& block);
// Share of `count` in `length` seconds, capped at 100, two decimals, half away from zero.
double block_pct(int64_t count, int64_t length);

}  // namespace velm::capture
