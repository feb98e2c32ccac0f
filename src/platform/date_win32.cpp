// Local time by the system's zone rules, through the C runtime's 64-bit mktime and localtime
// (which read the zone from the system, as GetLocalTime does).
#include <time.h>

#include "platform/date.h"

namespace quenlo {

int64_t LocalTimeToUnixSeconds(const LocalTime& t) {
  tm parts{};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(_mktime64(&parts));
}

LocalTime UnixSecondsToLocalTime(int64_t seconds) {
  const __time64_t when = seconds;
  tm parts{};
  LocalTime t;
  // Before 1970 or past 3000 the runtime has no answer; the epoch's date stands in.
  if (_localtime64_s(&parts, &when) != 0) return t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec < 59 ? parts.tm_sec : 59;
  return t;
}

}  // namespace quenlo
