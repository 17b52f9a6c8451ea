// Calendar time: UTC instants with nanosecond precision and their RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velm {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whole Unix seconds, rounded toward negative infinity (fraction dropped).
int64_t unix_secs(UtcTime t);
// Whole Unix milliseconds, rounded toward negative infinity.
int64_t unix_millis(UtcTime t);
UtcTime from_unix_secs(int64_t secs);

// "2025-03-04T09:10:11.123Z": UTC, exactly three fraction digits (truncated), "Z".
std::string format_rfc3339(UtcTime t);
// Accepts RFC 3339 with any fraction length and a "Z" or numeric offset.
std::optional<UtcTime> parse_rfc3339(const std::string& text);

}  // namespace velm
