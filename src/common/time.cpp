#include "common/time.h"

#include <cstdio>
#include <cstring>

namespace velm {

using namespace std::chrono;

int64_t unix_secs(UtcTime t) { return floor<seconds>(t).time_since_epoch().count(); }
int64_t unix_millis(UtcTime t) { return floor<milliseconds>(t).time_since_epoch().count(); }
UtcTime from_unix_secs(int64_t secs) { return UtcTime(seconds(secs)); }

std::string format_rfc3339(UtcTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()),
                static_cast<int>(duration_cast<milliseconds>(tod.subseconds()).count()));
  return buf;
}

std::optional<UtcTime> parse_rfc3339(const std::string& text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  const char* p = text.c_str() + consumed;
  int64_t frac_ns = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      if (digits < 9) frac_ns = frac_ns * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  int64_t offset_min = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int oh, om;
    if (std::sscanf(p + 1, "%2d:%2d", &oh, &om) != 2 || std::strlen(p) < 6) return std::nullopt;
    offset_min = (oh * 60 + om) * (*p == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (*p != '\0') return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return UtcTime(sys_days{ymd}) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(frac_ns) -
         minutes(offset_min);
}

}  // namespace velm
