// Local calendar time and its conversion to the automation DATE.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace quenlo {

struct LocalTime {
  int year = 1899;
  int month = 12;  // 1 to 12
  int day = 30;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // 0 to 999; not part of LocalTimeToDate
};

// Days from 30 December 1899 00:00 to the date, plus the time of day (to the second) as the
// fraction. The millisecond is not included.
DATE LocalTimeToDate(const LocalTime& t);
// The inverse, to the nearest millisecond; for display.
LocalTime DateToLocalTime(DATE d);
// The Unix time of a local time, to the second, by the system's zone rules (whether daylight
// saving time held is theirs to say).
int64_t LocalTimeToUnixSeconds(const LocalTime& t);
// The local time of a Unix time, by the system's zone rules; the millisecond is 0. A leap second,
// where the system gives one, is the last second of its minute.
LocalTime UnixSecondsToLocalTime(int64_t seconds);

}  // namespace quenlo
