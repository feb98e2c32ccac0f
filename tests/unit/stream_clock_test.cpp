// The stream clock: its start from the host clock, its stamps, the seconds resync and the
// millisecond that follows it, and the time of the stand-alone stop record.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "platform/date.h"

namespace quenlo {
namespace {

// Drives a control from a virtual clock and raw stream bytes, and checks the time it keeps as a
// start date, m_dtLinkStart, plus a 32-bit millisecond count, m_lLinkMs. The fixture gives the
// control its clock and marks the link as running; tests then set the two fields or feed bytes,
// and read back the count, a stamp or a popped ring record. Dates count in days, so milliseconds
// are divided by kMsPerDay before they are added.
constexpr double kMsPerDay = 86400000.0;
const LocalTime kStart{2026, 3, 14, 9, 26, 53, 0};

class StreamClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctrl.SetPlatform(&clock, nullptr);
    ctrl.LinkState = LINK_RUNNING;
  }
  void Feed(const std::vector<uint8_t>& bytes) {
    ctrl.DecodeBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  // Declared before ctrl, so it is destroyed after the control that was given its address.
  VirtualClock clock{kStart};
  CQuenloCtrl ctrl;
};

TEST_F(StreamClockTest, StartTakesWholeSecondsAndMilliseconds) {
  // 1234 ms moves 09:26:53.000 to 09:26:54.234: the whole second belongs in the start date, the
  // 234 in the count.
  clock.Advance(1234);
  ctrl.StartStreamClock();
  LocalTime second = kStart;
  second.second += 1;
  EXPECT_DOUBLE_EQ(ctrl.m_dtLinkStart, LocalTimeToDate(second));
  EXPECT_EQ(ctrl.m_lLinkMs, 234u);
}

TEST_F(StreamClockTest, StampIsStartPlusCountAndOffset) {
  ctrl.m_dtLinkStart = 46000.0;
  ctrl.m_lLinkMs = 0;
  EXPECT_DOUBLE_EQ(ctrl.StreamStamp(), 46000.0 + 0.001 / kMsPerDay);
  ctrl.m_lLinkMs = 43200000;
  EXPECT_DOUBLE_EQ(ctrl.StreamStamp(), 46000.0 + 43200000.001 / kMsPerDay);
}

TEST_F(StreamClockTest, HighBitCountIsUnsigned) {
  ctrl.m_dtLinkStart = 46000.0;
  ctrl.m_lLinkMs = 2147483648u;
  // 2147483648 / 86400000 is about 24.855 days; read as signed, the count would put the stamp that
  // far before the start.
  EXPECT_NEAR(ctrl.StreamStamp() - 46000.0, 24.855, 0.001);
}

TEST_F(StreamClockTest, HostStampHasMilliseconds) {
  // 61789 ms is one minute, one second and 789 ms.
  clock.Advance(61789);
  LocalTime t = kStart;
  t.minute += 1;
  t.second += 1;
  EXPECT_DOUBLE_EQ(ctrl.HostStamp(), LocalTimeToDate(t) + 789 / kMsPerDay);
}

struct ResyncCase {
  uint32_t before;
  uint8_t seconds;
  uint32_t after;
};

class StreamClockResync : public StreamClockTest,
                          public ::testing::WithParamInterface<ResyncCase> {};

TEST_P(StreamClockResync, MovesToNearestMatchingSecond) {
  const ResyncCase& c = GetParam();
  ctrl.m_lLinkMs = c.before;
  ctrl.ResyncSeconds(c.seconds);
  EXPECT_EQ(ctrl.m_lLinkMs, c.after);
  EXPECT_EQ(ctrl.m_bTimeSyncPending, 1);
}

// Seconds match modulo 100. From 123 s, 25 means +2, giving 125000; 90 would be +67, so it becomes
// -33, giving 90000. Milliseconds are dropped, and results wrap at 32 bits: 10 s less 20 s gives
// 4294957296.
INSTANTIATE_TEST_SUITE_P(Table, StreamClockResync,
                         ::testing::Values(ResyncCase{123456, 25, 125000},
                                           ResyncCase{123456, 90, 90000},
                                           ResyncCase{123456, 73, 173000},  // +50 kept
                                           ResyncCase{150000, 0, 100000},   // -50 kept
                                           ResyncCase{10000, 90, 4294957296u},
                                           ResyncCase{123456, 23, 123000},
                                           ResyncCase{0, 255, 155000},  // not a real count
                                           ResyncCase{4294967295u, 95, 27704u}));

TEST_F(StreamClockTest, LongMillisecondAfterResync) {
  ctrl.m_lLinkMs = 123456;
  Feed({0xF2, 25});
  ASSERT_EQ(ctrl.m_lLinkMs, 125000u);
  // The low three bits of the first byte count 128 ms each: 3 * 128 + 16 = 400.
  Feed({0x93, 0x10});
  EXPECT_EQ(ctrl.m_lLinkMs, 125400u);
  EXPECT_EQ(ctrl.m_bTimeSyncPending, 0);
  EXPECT_EQ(ctrl.m_nDecoderState, DEC_IDLE);
}

TEST_F(StreamClockTest, ShortMillisecondAfterResync) {
  ctrl.m_lLinkMs = 123456;
  Feed({0xF2, 25, 0xD7});
  EXPECT_EQ(ctrl.m_lLinkMs, 125007u);
  EXPECT_EQ(ctrl.m_bTimeSyncPending, 0);
  // Without a resync pending, a stop between messages leaves the clock alone.
  Feed({0xD7, 0x93, 0x10});
  EXPECT_EQ(ctrl.m_lLinkMs, 125007u);
}

TEST_F(StreamClockTest, DeltasWrapModulo32Bits) {
  ctrl.m_lLinkMs = 0xFFFFFFFFu;
  // Adds 2 ms, which carries the largest count past zero to 1.
  Feed({0xC2});
  EXPECT_EQ(ctrl.m_lLinkMs, 1u);
  Feed({0xF1});
  EXPECT_EQ(ctrl.m_lLinkMs, 1001u);
  Feed({0x87, 0x7F});
  EXPECT_EQ(ctrl.m_lLinkMs, 2024u);
}

TEST_F(StreamClockTest, LoneStopTakesLaterOfHostAndStream) {
  const DATE host = LocalTimeToDate(kStart);
  // Stream clock two seconds behind the host.
  ctrl.m_dtLinkStart = host - 2000.0 / kMsPerDay;
  ctrl.m_lLinkMs = 0;
  Feed({0xF9});
  CI2CMessageRecord r = ctrl.m_MessageRing.Pop();
  EXPECT_DOUBLE_EQ(r.dtStart, host);
  EXPECT_DOUBLE_EQ(r.dtEnd, host);
  // Stream clock ahead.
  ctrl.m_lLinkMs = 5000;
  // The stream is now 5 - 2 = 3 seconds ahead, so its stamp wins; the stop itself must not move
  // the count.
  Feed({0xF9});
  r = ctrl.m_MessageRing.Pop();
  EXPECT_DOUBLE_EQ(r.dtStart, ctrl.StreamStamp());
  EXPECT_EQ(ctrl.m_lLinkMs, 5000u);
}

}  // namespace
}  // namespace quenlo
