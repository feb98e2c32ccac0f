// The public calendar conversions (quenlo/date.h) and the enumerations' values (quenlo/enums.h):
// each value and rule as the control has it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "idl/quenlo_enums.h"
#include "quenlo/date.h"
#include "quenlo/enums.h"
#include "support/with_zone.h"

namespace quenlo {

// GoogleTest finds this overload by argument-dependent lookup, so it stands in the namespace of
// CalendarTime and outside the unnamed one below. Fields print without zero padding: a time with 5
// milliseconds ends in ".5", not ".005".
void PrintTo(const CalendarTime& t, std::ostream* os) {
  *os << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":"
      << t.second << "." << t.millisecond;
}

namespace {

// A POSIX zone rule, where the offset's sign runs against common usage: "-1" means one hour ahead
// of UTC. Summer time starts on the last Sunday of March (M3.5.0, at the default 02:00) and ends
// on the last Sunday of October at 03:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

struct DateCase {
  const char* name;
  CalendarTime time;
  // Days from 30 December 1899, with the time of day as the fraction. The fraction's size counts
  // forward from midnight even when the number is negative, so -1.25 is day -1 plus a quarter day:
  // 29 December at 06:00, not 28 December at 18:00.
  double date;
};

// Each row is checked in both directions, so its milliseconds must be zero: CalendarToDate drops
// them and they would not come back. The 1900 row pins the real calendar: 1 January is 2, 1
// February is 33, and 28 days later 1 March is 61; a false leap day would give 62.
const DateCase kDates[] = {
    {"the epoch", {1899, 12, 30, 0, 0, 0, 0}, 0.0},
    {"the next day", {1899, 12, 31, 0, 0, 0, 0}, 1.0},
    {"no 29 February 1900", {1900, 3, 1, 0, 0, 0, 0}, 61.0},
    {"noon", {2000, 1, 1, 12, 0, 0, 0}, 36526.5},
    {"a leap day", {2000, 2, 29, 0, 0, 0, 0}, 36585.0},
    {"six in the morning", {2000, 3, 1, 6, 0, 0, 0}, 36586.25},
    {"before the epoch, the time counts forward", {1899, 12, 29, 6, 0, 0, 0}, -1.25},
    {"the day before the epoch", {1899, 12, 29, 0, 0, 0, 0}, -1.0},
    {"the first showable year", {100, 1, 1, 0, 0, 0, 0}, -657434.0},
    {"the last day of 9999", {9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
};

TEST(HostDate, CalendarToDateAndBack) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(c.name);
    // The double is compared within a few units in the last place, while the calendar fields on
    // the next line must match exactly.
    EXPECT_DOUBLE_EQ(CalendarToDate(c.time), c.date);
    EXPECT_EQ(DateToCalendar(c.date), c.time);
  }
}

// These rows run only from date to calendar. A fraction such as a quarter second has no exact
// double, so the result has to be rounded to the nearest millisecond. The midnight row lies about
// 9 microseconds short of day 1, and the rounding must carry through every field into 31 December.
TEST(HostDate, MillisecondsGoOneWay) {
  struct Case {
    const char* name;
    double date;
    CalendarTime expected;
  } cases[] = {
      {"a quarter second", 36526.5 + 0.25 / 86400, {2000, 1, 1, 12, 0, 0, 250}},
      {"under a millisecond before midnight is midnight", 1.0 - 1e-10, {1899, 12, 31, 0, 0, 0, 0}},
      {"before the epoch", -1.25 - 0.5 / 86400, {1899, 12, 29, 6, 0, 0, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DateToCalendar(c.date), c.expected);
  }
  // A date is made to the second: the millisecond is left out.
  EXPECT_DOUBLE_EQ(CalendarToDate({2000, 1, 1, 12, 0, 0, 999}), 36526.5);
}

TEST(HostDate, UnixSecondsByTheZonesRules) {
  // The conversions take no zone argument, so the zone is set around them and this object must
  // outlive every call in the test.
  const test::WithZone zone(kCentralEurope);
  struct Case {
    const char* name;
    CalendarTime local;
    int64_t unix_seconds;
  } cases[] = {
      {"winter, an hour ahead of UTC", {2026, 12, 22, 17, 45, 1, 0}, 1797957901},
      {"summer, two hours ahead", {2026, 7, 1, 12, 0, 0, 0}, 1782900000},
      {"the Unix epoch", {1970, 1, 1, 1, 0, 0, 0}, 0},
  };
  // Worked for the summer row: 12:00 local less two hours is 10:00 UTC, which is 1782900000. The
  // winter row takes off one hour, 17:45:01 to 16:45:01.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalendarToUnixSeconds(c.local), c.unix_seconds);
    EXPECT_EQ(UnixSecondsToCalendar(c.unix_seconds), c.local);
  }
  // The millisecond is neither read nor made.
  EXPECT_EQ(CalendarToUnixSeconds({2026, 12, 22, 17, 45, 1, 999}), 1797957901);
  EXPECT_EQ(UnixSecondsToCalendar(1797957901).millisecond, 0);
}

// The same local time is converted under two zones in one process, so a result that kept using the
// first zone's rules would fail here.
TEST(HostDate, UnixSecondsFollowTheZone) {
  const CalendarTime noon{2026, 12, 22, 12, 0, 0, 0};
  int64_t utc = 0;
  {
    // The inner block ends this zone's object before the next is made, so the two settings never
    // overlap.
    const test::WithZone zone("UTC0");
    utc = CalendarToUnixSeconds(noon);
  }
  const test::WithZone zone(kCentralEurope);
  // Noon an hour ahead of UTC is 11:00 UTC, hence 3600 seconds fewer. The date is in December, so
  // summer time plays no part.
  EXPECT_EQ(CalendarToUnixSeconds(noon), utc - 3600);
}

// The public values are the type library's.
constexpr bool Same(int32_t ours, int32_t library) {
  return ours == library;
}
// A mismatch in these pairs stops the build instead of failing a test run.
static_assert(Same(enums::DeviceTypeType::Not_Known, idl::DeviceTypeType::Not_Known));
static_assert(Same(enums::DeviceTypeType::Dev_Pell, idl::DeviceTypeType::Dev_Pell));
static_assert(Same(enums::DeviceTypeType::Dev_Quay, idl::DeviceTypeType::Dev_Quay));
static_assert(Same(enums::DeviceTypeType::Dev_Rook, idl::DeviceTypeType::Dev_Rook));
static_assert(Same(enums::DeviceTypeType::Dev_Sable, idl::DeviceTypeType::Dev_Sable));
static_assert(Same(enums::DeviceTypeType::Dev_Tarn, idl::DeviceTypeType::Dev_Tarn));
static_assert(Same(enums::BaudRateType::Baud_57k6, idl::BaudRateType::Baud_57k6));
static_assert(Same(enums::BaudRateType::Baud_115k2, idl::BaudRateType::Baud_115k2));
static_assert(Same(enums::BaudRateType::Baud_230k4, idl::BaudRateType::Baud_230k4));
static_assert(Same(enums::BaudRateType::Baud_460k8, idl::BaudRateType::Baud_460k8));
static_assert(Same(enums::BaudRateType::Baud_921k6, idl::BaudRateType::Baud_921k6));
static_assert(Same(enums::TxBaudRateType::TxBaud_50k, idl::TxBaudRateType::TxBaud_50k));
static_assert(Same(enums::TxBaudRateType::TxBaud_100k, idl::TxBaudRateType::TxBaud_100k));
static_assert(Same(enums::TxBaudRateType::TxBaud_200k, idl::TxBaudRateType::TxBaud_200k));
static_assert(Same(enums::TxBaudRateType::TxBaud_400k, idl::TxBaudRateType::TxBaud_400k));
static_assert(Same(enums::StatusEventType::Status_Enabled, idl::StatusEventType::Status_Enabled));
static_assert(Same(enums::StatusEventType::Status_LineStatus,
                   idl::StatusEventType::Status_LineStatus));
static_assert(Same(enums::LineStatusType::Status_OK, idl::LineStatusType::Status_OK));
static_assert(Same(enums::LineStatusType::Clock_Line_Stuck, idl::LineStatusType::Clock_Line_Stuck));
static_assert(Same(enums::LineStatusType::Data_Line_Stuck, idl::LineStatusType::Data_Line_Stuck));
static_assert(Same(enums::LineStatusType::Clock_and_Data_Line_Stuck,
                   idl::LineStatusType::Clock_and_Data_Line_Stuck));

TEST(HostEnums, TriggerTypesAreTheTypeLibrarys) {
  // Entries pair up by position with the array below, and the loop takes its length from this one,
  // so a new value must go into both at the same place.
  const int32_t ours[] = {
      enums::TriggerType::Off,
      enums::TriggerType::InputEdge,
      enums::TriggerType::InputRisingEdge,
      enums::TriggerType::InputFallingEdge,
      enums::TriggerType::OutputHighOnMatch,
      enums::TriggerType::OutputLowOnMatch,
      enums::TriggerType::OutputHighOnSlave,
      enums::TriggerType::OutputLowOnSlave,
      enums::TriggerType::OutputHighOnMaster,
      enums::TriggerType::OutputLowOnMaster,
      enums::TriggerType::OutputHigh,
      enums::TriggerType::OutputLow,
  };
  const int32_t library[] = {
      idl::TriggerType::Off,
      idl::TriggerType::InputEdge,
      idl::TriggerType::InputRisingEdge,
      idl::TriggerType::InputFallingEdge,
      idl::TriggerType::OutputHighOnMatch,
      idl::TriggerType::OutputLowOnMatch,
      idl::TriggerType::OutputHighOnSlave,
      idl::TriggerType::OutputLowOnSlave,
      idl::TriggerType::OutputHighOnMaster,
      idl::TriggerType::OutputLowOnMaster,
      idl::TriggerType::OutputHigh,
      idl::TriggerType::OutputLow,
  };
  // The index is printed on failure: 4, for example, points to OutputHighOnMatch.
  for (size_t i = 0; i < std::size(ours); ++i) EXPECT_EQ(ours[i], library[i]) << i;
}

// CanBeMaster takes a plain number, so values outside the enumeration must give false too. 258 is
// 256 + 2: cut down to one byte it would become 2 and wrongly pass.
TEST(HostEnums, WhichDeviceTypesCanBeMaster) {
  struct Case {
    int32_t type;
    bool master;
  } cases[] = {{0, false}, {1, false}, {2, true},  {3, false},  {4, true},
               {5, false}, {6, true},  {7, false}, {-1, false}, {258, false}};
  for (const Case& c : cases) EXPECT_EQ(enums::CanBeMaster(c.type), c.master) << c.type;
}

}  // namespace
}  // namespace quenlo
