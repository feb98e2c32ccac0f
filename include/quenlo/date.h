// Local calendar time, and the automation dates the control stamps its events with (days since
// 1899-12-30 00:00 local time, the time of day as the fraction, as Message::start_date): for a
// program that shows the dates or makes them from a calendar time.
#pragma once

#include <cstdint>

namespace quenlo {

// A local time by its fields, as a clock on the wall reads it.
struct CalendarTime {
  int year = 1899;
  int month = 12;  // 1 to 12
  int day = 30;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // 0 to 999; CalendarToDate leaves it out
  bool operator==(const CalendarTime&) const = default;
};

// The automation date of a calendar time, to the second: whole days from 1899-12-30, the time
// of day as the fraction. Before that day the days are negative while the fraction still counts
// forward from midnight (1899-12-29 06:00 is -1.25).
double CalendarToDate(const CalendarTime& time);
// The calendar time of an automation date, to the nearest millisecond.
CalendarTime DateToCalendar(double date);
// The Unix time of a local calendar time, to the second, by the system's zone rules (whether
// daylight saving time held is theirs to say); the millisecond is left out.
int64_t CalendarToUnixSeconds(const CalendarTime& time);
// The local calendar time of a Unix time, by the system's zone rules; the millisecond is 0. A
// leap second, where the system gives one, is the last second of its minute.
CalendarTime UnixSecondsToCalendar(int64_t seconds);

}  // namespace quenlo
