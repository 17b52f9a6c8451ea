// Working time of the session: elapsed time minus away time, where away time is
// what idle spans and sleep gaps add when they end. Each end is announced with
// its exact span so that the UI can offer to keep the time (keep_away_time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velm::capture {

// Where this tick's idle value comes from (decided by the input-source check).
struct IdleSource {
  enum Kind { os_idle, since_activity, none } kind = none;
  int64_t os_idle_secs = 0;  // whole seconds, for os_idle
};

// base + monotonic seconds since the start - away seconds, never below 0;
// none while no session is open (or its cell is damaged).
std::optional<int64_t> get_elapsed();

// Closes a reported idle span [from, to] on new real input: deducts it and
// emits "velm:idle-ended". Every call clears the reported flag.
void end_idle(int64_t from, int64_t to);

// Adds the part of [from, to] not yet counted to the away seconds; the seconds
// deducted, 0 when nothing was.
int64_t deduct_away_span(int64_t from, int64_t to);

// Tick step 2: a gap of 121 s or more since the previous tick is a sleep or a
// clock jump; it is deducted and the open block is sealed. True when it was.
bool handle_resume_gap(int64_t now);

// The open session's idle threshold in seconds; 300 without a session.
int64_t idle_threshold_secs();

// Tick step 6: emits "velm:idle" once per span when idle reaches the threshold.
void detect_idle(const IdleSource& source, int64_t since_activity, int64_t threshold);

// The keep_away_time command: gives `seconds` back (floor 0); 0 or less does nothing.
void keep_away_time(int64_t seconds);

// RFC 3339 text of a Unix second; the current time for one outside the calendar.
std::string iso_from_unix_secs(int64_t secs);

}  // namespace velm::capture
