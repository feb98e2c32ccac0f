// Local time of a Unix time by the system's zone rules, through the C runtime's 64-bit
// localtime (which reads the zone from the system, as GetLocalTime does).
#include <time.h>

#include "platform/date.h"

namespace quenlo {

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
