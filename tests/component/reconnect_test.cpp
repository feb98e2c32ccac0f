// What a new connection must not inherit from the one before: the registers the adapter was
// last sent, and the count of acknowledges still owed.
#include <gtest/gtest.h>

#include <vector>

#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using sim::WireByte;
using testing::SimControl;

// A new connection may be to an adapter that was reset or replaced, so the master's register
// writes must not be skipped as "already sent" there.
TEST(Reconnect, EveryConnectionForgetsTheMasterRegistersLastSent) {
  SimControl s({2, 0x23});
  s.ctrl.m_lTransmitBaud = 100000;
  for (int connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE(connection);
    // What a master write at this rate leaves behind.
    s.ctrl.m_lLastTransmitBaud = 100000;
    s.ctrl.m_nLastFollowOn = 0;
    s.ctrl.m_bFollowOnSent = true;
    s.ctrl.m_nLastBusHold = 0;
    ASSERT_TRUE(s.Connect());
    EXPECT_EQ(s.ctrl.m_lLastTransmitBaud, 0xFFFF);
    EXPECT_EQ(s.ctrl.m_nLastFollowOn, 0xFF);
    EXPECT_FALSE(s.ctrl.m_bFollowOnSent);
    EXPECT_EQ(s.ctrl.m_nLastBusHold, 0xFF);
    // Enabled set true again on the open connection opens nothing, so it forgets nothing.
    s.ctrl.m_lLastTransmitBaud = 100000;
    s.ctrl.m_nLastFollowOn = 0;
    s.ctrl.m_bFollowOnSent = true;
    s.ctrl.m_nLastBusHold = 0;
    s.ctrl.SetEnabled(TRUE);
    EXPECT_EQ(s.ctrl.m_lLastTransmitBaud, 100000);
    EXPECT_EQ(s.ctrl.m_nLastFollowOn, 0);
    EXPECT_TRUE(s.ctrl.m_bFollowOnSent);
    EXPECT_EQ(s.ctrl.m_nLastBusHold, 0);
    s.ctrl.SetEnabled(FALSE);
  }
}

// A read keeps its transfer across a close (it holds no data to release), and so does a count
// of commands never acknowledged. On a new connection to an adapter without a configuration
// step nothing else clears the count; a stale one would let the new adapter's first acknowledge
// look like the last one of the old read and send it the read's start byte.
TEST(Reconnect, AcknowledgesOwedOnTheLastConnectionAreForgotten) {
  SimControl s({2, 0x23});
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  s.ctrl.m_CurrentTransfer.wAddress = 0xA1;
  s.ctrl.m_CurrentTransfer.bInProgress = 1;
  s.adapter().faults().silent = true;
  const uint8_t command[] = {0xA0, REG_TX_DIVISOR, 0xB0};
  s.ctrl.WritePort(command, sizeof command);
  ASSERT_EQ(s.ctrl.m_nPendingAcks, 1);
  s.ctrl.SetEnabled(FALSE);
  ASSERT_EQ(s.ctrl.m_CurrentTransfer.bInProgress, 1);

  s.adapter().faults().silent = false;
  s.adapter().config().device_type = 1;
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.ctrl.m_nPendingAcks, 0);
  // An acknowledge from the new adapter (an answered poll, say) finds nothing owed.
  const size_t mark = s.link.wire().size();
  s.adapter().Send({TOK_ACK});
  s.RunFor(1000);
  EXPECT_FALSE(s.window().HasTimer(TIMER_MASTER));
  const std::vector<WireByte> wire = s.link.wire();
  std::vector<uint8_t> sent;
  for (size_t i = mark; i < wire.size(); ++i) {
    if (wire[i].from == WireByte::From::Host) sent.push_back(wire[i].value);
  }
  EXPECT_EQ(sent, std::vector<uint8_t>{});
}

}  // namespace
}  // namespace quenlo
