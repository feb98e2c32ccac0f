// The automation DATE and its inverse.
#include <gtest/gtest.h>

#include "platform/date.h"

namespace quenlo {
namespace {

// The initialisers of t run year, month, day, hour, minute, second, millisecond.
struct DateCase {
  LocalTime t;
  DATE d;
};

TEST(PlatformDate, ConversionTable) {
  const DateCase cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1899, 12, 31, 0, 0, 0, 0}, 1.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1900, 3, 1, 0, 0, 0, 0}, 61.0},  // proleptic: no 29 February 1900
      {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
      {{2000, 2, 29, 0, 0, 0, 0}, 36585.0},
      {{2000, 3, 1, 6, 0, 0, 0}, 36586.25},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // before the epoch: negative day, positive time
      {{1899, 12, 29, 0, 0, 0, 0}, -1.0},
  };
  for (const DateCase& c : cases) {
    EXPECT_DOUBLE_EQ(LocalTimeToDate(c.t), c.d) << c.t.year << "-" << c.t.month << "-" << c.t.day;
    const LocalTime back = DateToLocalTime(c.d);
    EXPECT_EQ(back.year, c.t.year);
    EXPECT_EQ(back.month, c.t.month);
    EXPECT_EQ(back.day, c.t.day);
    EXPECT_EQ(back.hour, c.t.hour);
  }
}

TEST(PlatformDate, RoundTripToTheSecond) {
  for (const LocalTime& t :
       {LocalTime{2026, 1, 1, 23, 59, 59, 0}, LocalTime{1999, 12, 31, 0, 0, 1, 0},
        LocalTime{2024, 2, 29, 13, 14, 15, 0}, LocalTime{1850, 6, 15, 18, 30, 45, 0}}) {
    const LocalTime back = DateToLocalTime(LocalTimeToDate(t));
    EXPECT_EQ(back.year, t.year);
    EXPECT_EQ(back.month, t.month);
    EXPECT_EQ(back.day, t.day);
    EXPECT_EQ(back.hour, t.hour);
    EXPECT_EQ(back.minute, t.minute);
    EXPECT_EQ(back.second, t.second);
    // A second is not an exact binary fraction of a day, so the inverse must round; truncating
    // could give 999 ms of the second before.
    EXPECT_EQ(back.millisecond, 0);
  }
  // The inverse keeps milliseconds a DATE carries.
  const LocalTime ms = DateToLocalTime(36526.5 + 0.25 / 86400);
  EXPECT_EQ(ms.hour, 12);
  EXPECT_EQ(ms.second, 0);
  EXPECT_EQ(ms.millisecond, 250);
  // Just under midnight rounds to the next day.
  const LocalTime next = DateToLocalTime(1.0 - 1e-10);
  // 1e-10 of a day is about 9 microseconds, so rounding to the millisecond must carry into the day
  // as well.
  EXPECT_EQ(next.day, 31);
  EXPECT_EQ(next.hour, 0);
}

}  // namespace
}  // namespace quenlo
