// The Address property at the short end: a message of the address byte alone still has one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"

namespace quenlo {
namespace {

TEST(MessageAddress, AnAddressByteAloneIsTheMessagesAddress) {
  struct Handler : IQuenloEvents {
    CQuenloCtrl* ctrl = nullptr;
    std::vector<int> seen;  // the event's argument, Len, Address
    void OnI2CMessage(int16_t address) override {
      seen = {address, ctrl->GetLen(), ctrl->GetAddress()};
    }
  } handler;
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
  EXPECT_EQ(handler.seen, (std::vector<int>{0xA1, 1, 0xA1}));
  ctrl.m_bEnabled = 0;
}

}  // namespace
}  // namespace quenlo
