// The record of one sealed activity block, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace velm::capture {

struct ActivityBlock {
  std::string blockStart;  // RFC 3339, three fraction digits, "Z"
  std::string blockEnd;
  double keyboardPct = 0;
  double mousePct = 0;
  double activityPct = 0;
  int64_t idleSeconds = 0;
  uint32_t sequenceNo = 0;
  std::string prevHash;
  std::string hash;
  std::optional<std::string> jigglerProcess;
  uint64_t creditedSeconds = 0;
  uint64_t suspendedSeconds = 0;
  int64_t clockSkewSeconds = 0;
  int64_t pauseDefinitionSecs = 3;
  int64_t syntheticInputSecs = 0;
};

// Keys byte-wise sorted; jigglerProcess left out when absent.
Json serialize_activity_block(const ActivityBlock& block);

}  // namespace velm::capture
