#include "local_time.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

namespace quenlo::cli {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The automation dates of 1 January 100 and of 1 January 10000, the automation date's own
// bounds; beyond them a year no longer has four digits.
constexpr double kFirstShowableDate = -657434.0;
constexpr double kEndOfShowableDates = 2958466.0;
constexpr int kFirstShowableYear = 100;
constexpr int kLastShowableYear = 9999;

// The fields of a local time read as if they were UTC, in seconds since 1970.
int64_t AsUtc(const CalendarTime& t) {
  using namespace std::chrono;
  const sys_days day = year{t.year} / month{static_cast<unsigned>(t.month)} /
                       std::chrono::day{static_cast<unsigned>(t.day)};
  return day.time_since_epoch().count() * kSecondsPerDay + t.hour * 3600LL + t.minute * 60LL +
         t.second;
}

// The UTC offset in force at a Unix time, or nothing if the system cannot say.
std::optional<int64_t> OffsetAt(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return std::nullopt;
  return static_cast<int64_t>(parts.tm_gmtoff);
}

// The Unix time of a local time by the zone's rules, as mktime gives it, except for a time that
// the clocks going back passed twice: mktime starts its search from what its previous call
// found, so it gives either of the two, and the first is taken here whatever came before. The
// other candidate lies one change of the clocks away, so the offsets a day before and after
// name it.
int64_t ZoneUnixSeconds(const CalendarTime& t, int64_t as_utc) {
  const int64_t found = CalendarToUnixSeconds(t);
  int64_t first = found;
  for (const int64_t probe : {found - kSecondsPerDay, found + kSecondsPerDay}) {
    const std::optional<int64_t> offset = OffsetAt(probe);
    if (!offset) continue;
    const int64_t candidate = as_utc - *offset;
    if (candidate < first && OffsetAt(candidate) == *offset) first = candidate;
  }
  return first;
}

void Digits2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The Unix times whose whole milliseconds as seconds (ts) are written without a number
// conversion: their shortest text is the seconds, a point and the milliseconds without
// trailing zeros. Below 2^32 the point lies well inside the interval of the decimals that read
// back as the double (the milliseconds fall at most 0.496 of a step from the double, and the
// conversions' own error is a few thousandths of a step), so the JSON library's digit search
// and the standard's shortest form both give exactly that text (as two thousand million random
// times between those bounds confirmed).
constexpr int64_t kPlainUnixFrom = int64_t{1} << 30;  // 2004
constexpr int64_t kPlainUnixTo = int64_t{1} << 32;    // 2106

bool SameSecond(const CalendarTime& a, const CalendarTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

}  // namespace

std::optional<CalendarTime> ShowableTime(double date) {
  // A day of margin on either side, as the conversion's rounding can carry into the next day:
  // the year decides.
  if (!(date > kFirstShowableDate - 1 && date < kEndOfShowableDates + 1)) return std::nullopt;
  const CalendarTime t = DateToCalendar(date);
  if (t.year < kFirstShowableYear || t.year > kLastShowableYear) return std::nullopt;
  return t;
}

bool OrdinaryTime(const CalendarTime& t) {
  return t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         t.second >= 0 && t.second <= 60 && t.millisecond >= 0 && t.millisecond <= 999;
}

Moment ToMoment(const CalendarTime& local) {
  Moment m;
  m.local = local;
  const int64_t as_utc = AsUtc(local);
  m.unix_seconds = ZoneUnixSeconds(local, as_utc);
  m.offset_seconds = static_cast<int>(as_utc - m.unix_seconds);
  const int minutes = std::abs(m.offset_seconds) / 60;
  m.plain = OrdinaryTime(local) && minutes / 60 <= 99;
  if (m.plain) {
    char* p = m.second_text;
    Digits2(p, local.year / 100);
    Digits2(p + 2, local.year % 100);
    p[4] = '-';
    Digits2(p + 5, local.month);
    p[7] = '-';
    Digits2(p + 8, local.day);
    p[10] = 'T';
    Digits2(p + 11, local.hour);
    p[13] = ':';
    Digits2(p + 14, local.minute);
    p[16] = ':';
    Digits2(p + 17, local.second);
    m.offset_text[0] = m.offset_seconds < 0 ? '-' : '+';
    Digits2(m.offset_text + 1, minutes / 60);
    m.offset_text[3] = ':';
    Digits2(m.offset_text + 4, minutes % 60);
  }
  if (m.unix_seconds >= kPlainUnixFrom && m.unix_seconds < kPlainUnixTo) {
    const char* end =
        std::to_chars(m.unix_text, m.unix_text + sizeof m.unix_text, m.unix_seconds).ptr;
    m.unix_length = static_cast<uint8_t>(end - m.unix_text);
  }
  return m;
}

double UnixSecondsOf(const Moment& m) {
  return static_cast<double>(m.unix_seconds * 1000 + m.local.millisecond) / 1000.0;
}

Moment ZoneCache::At(double date) {
  const std::optional<CalendarTime> shown = ShowableTime(date);
  if (!shown) {
    Moment unknown;
    unknown.known = false;
    return unknown;
  }
  const CalendarTime& local = *shown;
  for (int i = 0; i < 2; ++i) {
    if (kept_[i].local.year != kNone && SameSecond(kept_[i].local, local)) {
      next_ = i ^ 1;
      Moment m = kept_[i];
      m.local.millisecond = local.millisecond;
      return m;
    }
  }
  Moment& slot = kept_[next_];
  next_ ^= 1;
  slot = ToMoment(local);
  return slot;
}

}  // namespace quenlo::cli
