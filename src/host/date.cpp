// The public calendar conversions over the platform's date service.
#include "quenlo/date.h"

#include "platform/date.h"

namespace quenlo {

namespace {

// The braces fill the fields by position, so the order here has to follow the declaration order of
// LocalTime; two swapped int fields would still compile.
LocalTime ToLocal(const CalendarTime& t) {
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond};
}

CalendarTime ToCalendar(const LocalTime& t) {
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond};
}

}  // namespace

// Nothing is checked or normalized at this level: an out-of-range month or hour reaches the
// platform's conversion as given.
double CalendarToDate(const CalendarTime& time) {
  return LocalTimeToDate(ToLocal(time));
}

CalendarTime DateToCalendar(double date) {
  return ToCalendar(DateToLocalTime(date));
}

int64_t CalendarToUnixSeconds(const CalendarTime& time) {
  return LocalTimeToUnixSeconds(ToLocal(time));
}

CalendarTime UnixSecondsToCalendar(int64_t seconds) {
  return ToCalendar(UnixSecondsToLocalTime(seconds));
}

}  // namespace quenlo
