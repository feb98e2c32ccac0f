// The automation DATE: whole days from 1899-12-30 and the time of day as a fraction. Before
// the epoch the day number is negative while the fraction still counts forward from midnight,
// so -1.25 is 1899-12-29 06:00, not 18:00. Local time to Unix time is standard C's mktime; the
// other way needs the system's thread-safe localtime (date_<system>.cpp).
#include <cmath>
#include <cstdint>
#include <ctime>

#include "platform/date.h"

namespace quenlo {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMsPerDay = kSecondsPerDay * 1000;

// Days from 1970-01-01 to a proleptic Gregorian date (the civil-from-days algorithm inverted).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

const int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

}  // namespace

DATE LocalTimeToDate(const LocalTime& t) {
  const int64_t days = DaysFromCivil(t.year, t.month, t.day) - kEpochDays;
  const double fraction =
      static_cast<double>(t.hour * 3600 + t.minute * 60 + t.second) / kSecondsPerDay;
  // Negative days keep a positive time-of-day part: the value moves away from zero.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

LocalTime DateToLocalTime(DATE d) {
  double whole = std::trunc(d);
  double fraction = std::fabs(d - whole);
  int64_t days = static_cast<int64_t>(whole);
  int64_t ms = std::llround(fraction * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {
    // Rounded up to the next midnight: the next calendar day, on either side of the epoch.
    ms -= kMsPerDay;
    days += 1;
  }
  LocalTime t;
  CivilFromDays(days + kEpochDays, t.year, t.month, t.day);
  t.hour = static_cast<int>(ms / 3600000);
  t.minute = static_cast<int>(ms / 60000 % 60);
  t.second = static_cast<int>(ms / 1000 % 60);
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

int64_t LocalTimeToUnixSeconds(const LocalTime& t) {
  std::tm parts{};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&parts));
}

}  // namespace quenlo
