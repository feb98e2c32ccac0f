// The Address property at the short end: a message of the address byte alone still has one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "support/event_log.h"

namespace quenlo {
namespace {

TEST(MessageAddress, AnAddressByteAloneIsTheMessagesAddress) {
  testing::EventLog handler;  // reads the message properties in the event
  VirtualClock clock;
  CQuenloCtrl ctrl;
  handler.ctrl = &ctrl;
  TypedEventSite site(&handler);
  ctrl.SetPlatform(&clock, nullptr);
  ctrl.SetClientSite(&site);
  ctrl.LinkState = LINK_RUNNING;
  ctrl.m_bEnabled = 1;
  // A read addressed to 0x50, stopped before any data byte.
  const uint8_t stream[] = {0xC3, 0x50, 0x40, 0xD5};
  ctrl.DecodeBytes(stream, sizeof stream);
  ctrl.GetWindow().PumpPending();
  // The event's argument, Len, Address.
  ASSERT_EQ(handler.messages.size(), 1u);
  const testing::EventLog::Message& m = handler.messages[0];
  EXPECT_EQ((std::vector<int>{m.address, m.len, m.address_property}),
            (std::vector<int>{0xA1, 1, 0xA1}));
  ctrl.m_bEnabled = 0;
}

}  // namespace
}  // namespace quenlo
