// The link handshake against the in-process simulated adapter: every device type and speed,
// the configuration write, and each way the adapter can make the host start over.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using testing::SimControl;

struct TypeCase {
  uint8_t type;
  bool configured;
};

class HandshakeTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(HandshakeTypes, ReachesRunningAndConfiguresOnlyBusMasters) {
  const TypeCase c = GetParam();
  SimControl s({c.type, 0x19});
  s.ctrl.m_nConfig1 = 0x87;
  s.ctrl.m_nConfig2 = 0xC5;
  s.ctrl.m_bPullups = 1;
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  EXPECT_EQ(s.ctrl.GetDeviceType(), c.type);
  EXPECT_FLOAT_EQ(s.ctrl.GetDeviceVersion(), 1.9f);
  EXPECT_EQ(s.events.Count(DISPID_STATUS), 1);
  EXPECT_EQ(s.events.entries.at(0).a, Status_Enabled);
  EXPECT_TRUE(s.adapter().monitoring());
  const auto commands = s.adapter().commands();
  if (!c.configured) {
    EXPECT_TRUE(commands.empty());
    return;
  }
  ASSERT_EQ(commands.size(), 1u);
  const uint8_t c1 = c.type == 4 ? 0x87 & 0x78 : 0x87;
  const uint8_t c2 = c.type == 4 ? 0xC5 & 0xE0 : 0xC5;
  EXPECT_EQ(commands[0], (std::vector<uint8_t>{0xA2, 0x49, c1, c2, 0x60}));
  EXPECT_TRUE(s.adapter().pullups());
  // The configuration went out in one write, the pull-up command appended.
  const std::vector<uint8_t> host = s.HostBytes();
  const std::vector<uint8_t> expected = {0xA2, 0x49, c1, c2, 0x60, 0x90, 0x0D};
  EXPECT_EQ(std::vector<uint8_t>(host.end() - 7, host.end()), expected);
  EXPECT_EQ(s.ctrl.m_nPendingAcks, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, HandshakeTypes,
                         ::testing::Values(TypeCase{1, false}, TypeCase{2, true}, TypeCase{4, true},
                                           TypeCase{5, false}, TypeCase{6, true}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

TEST(Handshake, EveryBaudRateSendsItsCommandAndSwitchesSpeed) {
  struct Case {
    int32_t baud;
    std::vector<uint8_t> command;
  };
  for (const Case& c :
       {Case{57600, {0x62, 0x35, 0x37, 0x0D}}, Case{115200, {0x62, 0x31, 0x31, 0x35, 0x0D}},
        Case{230400, {0x62, 0x32, 0x33, 0x30, 0x0D}}, Case{460800, {0x62, 0x34, 0x36, 0x30, 0x0D}},
        Case{921600, {0x62, 0x39, 0x32, 0x31, 0x0D}}}) {
    SimControl s({1, 0x10});
    s.ctrl.SetBaudRate(c.baud);
    ASSERT_TRUE(s.Connect()) << c.baud;
    const std::vector<uint8_t> host = s.HostBytes();
    // After the wake (00 00 E2) comes the baud command, then the start byte.
    std::vector<uint8_t> expected = {0x00, 0x00, 0xE2};
    expected.insert(expected.end(), c.command.begin(), c.command.end());
    expected.push_back(0x0D);
    EXPECT_EQ(host, expected) << c.baud;
    EXPECT_EQ(s.link.settings().baud, static_cast<uint32_t>(c.baud));
    EXPECT_EQ(s.adapter().baud(), static_cast<uint32_t>(c.baud));
  }
}

TEST(Handshake, TypeFourResetsTriggerAndSlaves) {
  SimControl s({4, 0x21});
  s.ctrl.m_lTriggerType = Trigger_InputEdge;
  s.ctrl.m_Slaves[0].nMode = Slave_Buffer;
  s.ctrl.m_Slaves[0].nAddress = 0xA0;
  s.ctrl.m_nSlaveEnableMask = 0x02;
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.ctrl.m_lTriggerType, Trigger_OutputLow);
  EXPECT_FALSE(s.ctrl.m_Slaves[0].IsActive());
  EXPECT_EQ(s.ctrl.m_Slaves[0].nAddress, 0xA0);
  EXPECT_EQ(s.ctrl.m_nSlaveEnableMask, 0);

  SimControl high({4, 0x21});
  high.ctrl.m_lTriggerType = Trigger_OutputHigh;
  ASSERT_TRUE(high.Connect());
  EXPECT_EQ(high.ctrl.m_lTriggerType, Trigger_OutputHigh);
}

TEST(Handshake, TransmitRateAndPullupsGoIntoTheConfiguration) {
  SimControl s({6, 0x30});
  s.ctrl.m_lTransmitBaud = 100000;
  s.ctrl.m_bPullups = 1;
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.adapter().commands().at(0)[4], 0xB0);
  EXPECT_TRUE(s.adapter().pullups());
}

TEST(Handshake, OverrunInsideTheEchoIsExcused) {
  SimControl s;
  s.adapter().faults().echo_overrun_index = 2;
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.adapter().wake_count(), 1u);
  EXPECT_EQ(s.ctrl.m_nDecoderState, DEC_IDLE);
}

TEST(Handshake, WrongEchoPulsesTheLinesAndStartsOver) {
  SimControl s;
  s.adapter().faults().wrong_echo_index = 2;
  s.ctrl.SetEnabled(TRUE);
  // The adapter answers each new wake at once, so how many restarts one drain of the receive
  // ring sees depends on the receive thread; at least one happened.
  s.RunUntil([&] { return s.adapter().wake_count() >= 2; }, 1000);
  EXPECT_GE(s.adapter().wake_count(), 2u);
  // DTR and RTS went low, then high again, before the next wake.
  bool low = false, high_after_low = false;
  for (const sim::LinkEvent& e : s.link.timeline()) {
    if (e.kind != sim::LinkEvent::Kind::Settings) continue;
    if (!e.settings.dtr && !e.settings.rts) low = true;
    if (low && e.settings.dtr && e.settings.rts) high_after_low = true;
  }
  EXPECT_TRUE(low);
  EXPECT_TRUE(high_after_low);
  s.adapter().faults().wrong_echo_index = -1;
  EXPECT_TRUE(s.RunUntil([&] { return s.ctrl.LinkState == LINK_RUNNING; }, 1000));
}

TEST(Handshake, OverlongReplyStartsOverWithoutPulsing) {
  SimControl s;
  s.adapter().faults().long_reply = true;
  s.ctrl.SetEnabled(TRUE);
  s.RunUntil([&] { return s.adapter().wake_count() >= 2; }, 1000);
  EXPECT_GE(s.adapter().wake_count(), 2u);
  for (const sim::LinkEvent& e : s.link.timeline()) {
    if (e.kind == sim::LinkEvent::Kind::Settings) {
      EXPECT_TRUE(e.settings.dtr);
    }
  }
}

TEST(Handshake, RefusedSpeedFallsBackTo115200ForGood) {
  SimControl s;
  s.ctrl.SetBaudRate(921600);
  s.ctrl.SetEnabled(TRUE);
  // The port takes the speed when it opens and refuses it at the switch after the reply.
  s.link.RefuseBaud(921600);
  ASSERT_TRUE(s.RunUntil([&] { return s.ctrl.LinkState == LINK_RUNNING; }));
  EXPECT_EQ(s.ctrl.GetBaudRate(), 115200);
  EXPECT_EQ(s.adapter().wake_count(), 2u);
  const std::vector<uint8_t> host = s.HostBytes();
  const std::vector<uint8_t> second = {0x62, 0x31, 0x31, 0x35, 0x0D};
  EXPECT_NE(std::search(host.begin(), host.end(), second.begin(), second.end()), host.end());
  s.ctrl.SetEnabled(FALSE);
  EXPECT_EQ(s.ctrl.GetBaudRate(), 115200);
}

TEST(Handshake, UnacknowledgedConfigurationIsRetriedByTheWatchdog) {
  SimControl s({2, 0x23});
  s.adapter().faults().drop_acks = 1;
  s.adapter().faults().ignore_polls = 16;
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.adapter().wake_count(), 2u);  // the watchdog's first tick woke it again
}

// Bytes fed straight into the state machine, with a silent adapter that only records.
class HandshakeBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    s.adapter().faults().silent = true;
    s.ctrl.SetEnabled(TRUE);
    ASSERT_EQ(s.ctrl.LinkState, LINK_WAIT_SYNC);
    mark = s.HostBytes().size();
  }
  void Feed(std::vector<uint8_t> bytes) {
    for (uint8_t b : bytes) s.ctrl.OnLinkBytes(&b, 1);
  }
  std::vector<uint8_t> Sent() {
    const auto all = s.HostBytes();
    return {all.begin() + static_cast<long>(mark), all.end()};
  }
  SimControl s;
  size_t mark = 0;
};

TEST_F(HandshakeBytes, SkipsNoiseBeforeSyncAndSendsTheBaudCommand) {
  Feed({0x55, 0xF0, 0x02, 0x23});
  EXPECT_EQ(s.ctrl.m_nDeviceType, 2);
  EXPECT_FLOAT_EQ(s.ctrl.GetDeviceVersion(), 2.3f);
  EXPECT_EQ(Sent(), (std::vector<uint8_t>{0x62, 0x31, 0x31, 0x35, 0x0D}));
  EXPECT_EQ(s.ctrl.LinkState, LINK_BAUD_ECHO);
}

TEST_F(HandshakeBytes, WrongEchoRestartsAtTheThirdByte) {
  Feed({0xF0, 0x01, 0x10, 0x62, 0x31});
  EXPECT_EQ(s.ctrl.LinkState, LINK_BAUD_ECHO);
  Feed({0x32});
  EXPECT_EQ(s.ctrl.LinkState, LINK_WAIT_SYNC);
  const std::vector<uint8_t> sent = Sent();
  EXPECT_EQ(std::vector<uint8_t>(sent.end() - 3, sent.end()),
            (std::vector<uint8_t>{0x00, 0x00, 0xE2}));
}

// The adapter's time-sync report may cut in just before the echo's last byte, so that the CR
// is where its seconds byte would be. The echo still ends there, and the decoder must not wait
// for that seconds byte on the running link: it would swallow the first message's start.
TEST_F(HandshakeBytes, EchoEndingInsideATimeSyncLeavesTheDecoderIdle) {
  Feed({0xF0, 0x01, 0x10, 0x62, 0x31, 0x31, 0x35, 0xF2, 0x0D});
  ASSERT_EQ(s.ctrl.LinkState, LINK_BAUD_REPLY);
  EXPECT_EQ(s.ctrl.m_nDecoderState, DEC_IDLE);
  Feed({0x4F, 0x4B, 0x0D});
  ASSERT_EQ(s.ctrl.LinkState, LINK_RUNNING);
  Feed({0xC3, 0x50, 0x40, 0xD5});
  s.RunFor(10);
  ASSERT_EQ(s.events.Count(DISPID_I2CMESSAGE), 1);
  const auto message = std::find_if(s.events.entries.begin(), s.events.entries.end(),
                                    [](const auto& e) { return e.dispid == DISPID_I2CMESSAGE; });
  EXPECT_EQ(message->a, 0xA1);
}

TEST_F(HandshakeBytes, LeadingCarriageReturnOfTheReplyIsContent) {
  Feed({0xF0, 0x01, 0x10, 0x62, 0x31, 0x31, 0x35, 0x0D});
  ASSERT_EQ(s.ctrl.LinkState, LINK_BAUD_REPLY);
  Feed({0x0D});
  EXPECT_EQ(s.ctrl.LinkState, LINK_BAUD_REPLY);
  Feed({0x0D});
  EXPECT_EQ(s.ctrl.LinkState, LINK_RUNNING);
  EXPECT_EQ(Sent().back(), 0x0D);
  s.RunFor(10);
  EXPECT_EQ(s.events.Count(DISPID_STATUS), 1);
}

TEST_F(HandshakeBytes, SixteenByteReplyRestarts) {
  Feed({0xF0, 0x01, 0x10, 0x62, 0x31, 0x31, 0x35, 0x0D});
  Feed(std::vector<uint8_t>(15, 0x41));
  EXPECT_EQ(s.ctrl.LinkState, LINK_BAUD_REPLY);
  Feed({0x41});
  EXPECT_EQ(s.ctrl.LinkState, LINK_WAIT_SYNC);
}

TEST_F(HandshakeBytes, ConfigurationWaitDropsAllButTheAcknowledge) {
  s.adapter().faults().silent = true;
  s.ctrl.m_nDeviceType = 2;
  s.ctrl.LinkState = LINK_WAIT_CONFIG;
  s.ctrl.m_nPendingAcks = 7;
  Feed({0x41, 0xF0, 0x0D});
  EXPECT_EQ(s.ctrl.LinkState, LINK_WAIT_CONFIG);
  Feed({0xF4});
  EXPECT_EQ(s.ctrl.LinkState, LINK_RUNNING);
  EXPECT_EQ(s.ctrl.m_nPendingAcks, 0);
}

TEST_F(HandshakeBytes, IdleDropsEverything) {
  s.ctrl.LinkState = LINK_IDLE;
  Feed({0xF0, 0x02, 0x23});
  EXPECT_EQ(s.ctrl.LinkState, LINK_IDLE);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace quenlo
