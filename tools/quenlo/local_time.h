// The local time of the control's dates as the output formats show them: which dates can be
// shown at all, and the Unix time and UTC offset that held at a local time by the zone's rules,
// asked of the system once per local second.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlo/date.h"

namespace quenlo::cli {

// The automation dates the formats can show, as the automation date itself goes: from
// 1 January 100 to the end of 31 December 9999, local time. A date outside them, or no number
// at all, is an unknown time, shown as an overrun's unknown end is: "--" in the text format,
// null in jsonl, an empty field in csv. The local time of a date that can be shown.
std::optional<CalendarTime> ShowableTime(double date);

// A local time with the Unix time and the UTC offset that held then.
struct Moment {
  // False for a date the formats cannot show: nothing else is set then.
  bool known = true;
  CalendarTime local;
  int64_t unix_seconds = 0;
  int offset_seconds = 0;
  // The texts of the second, made once with it: "2026-12-22T17:45:01", "+01:00" and the Unix
  // seconds' digits. Not plain when a field is out of its range (only a date that is no time of
  // day gives that): printf writes the time then, as it always did.
  bool plain = false;
  char second_text[19] = {};
  char offset_text[6] = {};
  char unix_text[12] = {};
  uint8_t unix_length = 0;
};

// Every field in its range (a date that is no time of day gives others), so that the time is
// written digit by digit instead of by printf.
bool OrdinaryTime(const CalendarTime& t);

// The moment of a local time, its texts made.
Moment ToMoment(const CalendarTime& local);

// Whole milliseconds as a decimal number of seconds: the shortest form that reads back as this
// double is then the plain "1798012799.102".
double UnixSecondsOf(const Moment& m);

// The zone's rules asked once per local second: each asking costs a look at the zone file and a
// search, and a line has up to four times. Every new second asks again, so a change of the
// clocks shows from its first second on. The last two seconds are kept, since a message may
// start in one and end in the next.
class ZoneCache {
 public:
  // The moment of a date; not known for one the formats cannot show.
  Moment At(double date);

 private:
  static constexpr int kNone = -1000000;
  Moment kept_[2] = {{true, CalendarTime{kNone}}, {true, CalendarTime{kNone}}};
  int next_ = 0;
};

}  // namespace quenlo::cli
