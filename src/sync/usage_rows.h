// Usage rows: seconds per foreground application or browser domain within one
// block, as they travel in the usage posts and in queued block files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace velm::sync {

using UsagePairs = std::vector<std::pair<std::string, int64_t>>;

// [{"appName":..,"seconds":..}, ...] in the order given.
Json app_usage_json_rows(const UsagePairs& pairs);
// [{"domain":..,"seconds":..}, ...] in the order given.
Json url_usage_json_rows(const UsagePairs& pairs);

// One queued row read back: the member `name_key` must be a string (empty is
// fine) and `seconds` an integer that fits in signed 64 bits (negative too;
// no fraction or exponent). Anything else skips the row.
std::optional<std::pair<std::string, int64_t>> read_usage_entry(const std::string& name_key, const Json& element);

// Every accepted row of a queued array, in order; none when it is no array.
UsagePairs read_usage_rows(const std::string& name_key, const Json* array);

}  // namespace velm::sync
