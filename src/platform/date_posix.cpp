// Local time of a Unix time by the system's zone rules, through localtime_r.
#include <time.h>

#include "platform/date.h"

namespace quenlo {

LocalTime UnixSecondsToLocalTime(int64_t seconds) {
  const auto when = static_cast<time_t>(seconds);
  tm parts{};
  localtime_r(&when, &parts);
  LocalTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec < 59 ? parts.tm_sec : 59;  // a leap second shows as :59
  return t;
}

}  // namespace quenlo
