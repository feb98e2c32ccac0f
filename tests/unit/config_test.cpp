// The bus configuration properties: rate rounding, the trigger modes and what each adapter
// model may carry, acknowledge detection, pull-ups, the design-time rules, and the bytes each
// setter sends while a connection is open.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"

namespace quenlo {
namespace {

// A port that records what the control writes and never answers.
class RecordingPort : public SerialPort {
 public:
  // The port only borrows the vector; whoever creates the port must keep the vector alive for as
  // long as the port can be written to.
  explicit RecordingPort(std::vector<std::vector<uint8_t>>* writes) : writes_(writes) {}
  ErrorCode SetQueues(uint32_t, uint32_t) override { return 0; }
  ErrorCode SetTimeouts() override { return 0; }
  ErrorCode GetSettings(LineSettings& out) override {
    out = {};
    return 0;
  }
  ErrorCode SetSettings(const LineSettings&) override { return 0; }
  ErrorCode PurgeInput() override { return 0; }
  void ClearErrors() override {}
  // Reports the stop result with no bytes, so a reader gets neither data nor a wait.
  ReadResult Read(uint8_t*, size_t, size_t& got, Event&) override {
    got = 0;
    return ReadResult::Stopped;
  }
  // One call makes one entry in the list, so the tests can count commands by writes.size() and
  // compare a whole command at once. The full count is reported as written, which leaves a caller
  // no partial write to continue.
  WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event&, uint32_t) override {
    writes_->emplace_back(data, data + count);
    written = count;
    return WriteResult::Done;
  }

 private:
  std::vector<std::vector<uint8_t>>* writes_;
};

class BusConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctrl.SetPlatform(&clock, nullptr);
    ctrl.SetClientSite(&site);
  }
  // writes is declared after ctrl and is therefore destroyed before it. Dropping the port here,
  // while the vector still exists, means that no port is left pointing at a dead vector when ctrl
  // goes.
  void TearDown() override {
    ctrl.m_bEnabled = 0;
    ctrl.m_hPort.reset();
  }
  // An open connection as far as the setters can tell, without a receive thread: nothing
  // acknowledges, so each acknowledged command is written once.
  void Connect(uint8_t type) {
    // The model is put straight into the field, since no handshake runs here to find it out. Tests
    // may change it later while the same port stays in place.
    ctrl.m_nDeviceType = type;
    ctrl.m_bEnabled = 1;
    ctrl.m_hPort = std::make_unique<RecordingPort>(&writes);
    ctrl.m_hStopEvent = std::make_unique<Event>(Event::Reset::Manual);
    ctrl.m_ovWrite.hEvent = std::make_unique<Event>(Event::Reset::Manual);
  }

  // clock and site stand before ctrl because members are destroyed in reverse order: the objects
  // whose addresses SetUp hands to the control then outlive it.
  VirtualClock clock;
  TypedEventSite site{nullptr};
  CQuenloCtrl ctrl;
  std::vector<std::vector<uint8_t>> writes;
};

// A rate as the caller asks for it and the rate that must read back afterwards.
struct BaudCase {
  int32_t requested;
  int32_t stored;
};

class BusConfigTransmitBaud : public BusConfigTest,
                              public ::testing::WithParamInterface<BaudCase> {};

// The rows fit a whole divisor k = 8000000 / rate, truncated and held to 1 to 255, with the stored
// rate being 8000000 / k truncated again. 150000 gives k = 53 and 150943; 20000 would need k =
// 400, is held to 255 and gives 31372; 31373 just misses 255, so k = 254 and 31496. Rates above
// 8000000 and negative ones end at k = 1. Zero stands apart and selects 50000.
TEST_P(BusConfigTransmitBaud, StoresProducibleRate) {
  ctrl.m_nDeviceType = Dev_Quay;
  // Cleared first, so that the later IsModified check can only be met by the setter.
  ctrl.SetModifiedFlag(false);
  ctrl.SetTransmitBaud(GetParam().requested);
  EXPECT_EQ(ctrl.GetTransmitBaud(), GetParam().stored);
  EXPECT_TRUE(ctrl.IsModified());
  EXPECT_TRUE(writes.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BusConfigTransmitBaud,
                         ::testing::Values(BaudCase{0, 50000}, BaudCase{100000, 100000},
                                           BaudCase{400000, 400000},
                                           BaudCase{150000, 150943},  // k = 53
                                           BaudCase{20000, 31372}, BaudCase{31373, 31496},
                                           BaudCase{10000000, 8000000}, BaudCase{-5, 8000000},
                                           BaudCase{8000000, 8000000}));

// For these three types the setter leaves both the stored rate and the modified flag alone, and
// the getter answers 0 although the field still holds 50000. The field is therefore checked as
// well as the getter.
TEST_F(BusConfigTest, TransmitBaudIgnoredAtRunTimeWithoutMaster) {
  ctrl.m_lTransmitBaud = 50000;
  ctrl.SetModifiedFlag(false);
  for (uint8_t type : {Not_Known, Dev_Pell, Dev_Sable}) {
    ctrl.m_nDeviceType = type;
    ctrl.SetTransmitBaud(100000);
    EXPECT_EQ(ctrl.m_lTransmitBaud, 50000);
    EXPECT_EQ(ctrl.GetTransmitBaud(), 0);
  }
  EXPECT_FALSE(ctrl.IsModified());
}

// With user mode off the device type no longer matters: a rate is taken with no model set by the
// test, and a Pell takes the trigger type that TriggerTypeIgnoredOnPellAtRunTime sees ignored.
TEST_F(BusConfigTest, DesignTimeWorksOnStoredValues) {
  site.SetUserMode(false);
  ctrl.SetTransmitBaud(100000);
  EXPECT_EQ(ctrl.GetTransmitBaud(), 100000);
  ctrl.m_nDeviceType = Dev_Pell;
  ctrl.SetTriggerType(Trigger_InputEdge);
  EXPECT_EQ(ctrl.GetTriggerType(), Trigger_InputEdge);
}

// The register value is 256 - k, with k = 8000000 / rate truncated: 100000 gives k = 80 and 176,
// which is 0xB0. The ends are k = 255 for 0x01 and k = 1 for 0xFF. A rate of 0 must give 0x00 and
// not reach the division.
TEST_F(BusConfigTest, TransmitDivisor) {
  EXPECT_EQ(CQuenloCtrl::TransmitDivisor(50000), 0x60);
  EXPECT_EQ(CQuenloCtrl::TransmitDivisor(100000), 0xB0);
  EXPECT_EQ(CQuenloCtrl::TransmitDivisor(200000), 0xD8);
  EXPECT_EQ(CQuenloCtrl::TransmitDivisor(400000), 0xEC);
  EXPECT_EQ(CQuenloCtrl::TransmitDivisor(31372), 0x01);
  EXPECT_EQ(CQuenloCtrl::TransmitDivisor(8000000), 0xFF);
  EXPECT_EQ(CQuenloCtrl::TransmitDivisor(0), 0x00);
}

TEST_F(BusConfigTest, TriggerTypeIgnoredOnPellAtRunTime) {
  ctrl.m_nDeviceType = Dev_Pell;
  ctrl.SetModifiedFlag(false);
  ctrl.SetTriggerType(Trigger_InputEdge);
  EXPECT_EQ(ctrl.m_lTriggerType, Trigger_Off);
  EXPECT_FALSE(ctrl.IsModified());
}

// Bit 0x02 of m_nConfig1 says that a match sequence is present. Without it the request falls back
// to Trigger_Off; with it bit 0x01 is added, giving 0x03, and both configuration bytes go out in
// one command after 0xA1 0x49.
TEST_F(BusConfigTest, MatchOutputNeedsMatchSequence) {
  Connect(Dev_Quay);
  ctrl.SetTriggerType(Trigger_OutputHighOnMatch);
  EXPECT_EQ(ctrl.GetTriggerType(), Trigger_Off);
  ctrl.m_nConfig1 = 0x02;  // a match sequence was loaded
  // The refused request may have sent a command of its own, so the list is emptied before the one
  // that is measured.
  writes.clear();
  EXPECT_TRUE(ctrl.ApplyTriggerType(Trigger_OutputHighOnMatch));
  EXPECT_EQ(ctrl.m_lTriggerType, Trigger_OutputHighOnMatch);
  EXPECT_EQ(ctrl.m_nConfig1, 0x03);
  EXPECT_EQ(ctrl.m_nConfig2, 0x10);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::vector<uint8_t>{0xA1, 0x49, 0x03, 0x10}));
}

// A false return means that the value was replaced, not that nothing happened: the Rook stores
// Trigger_OutputLow and still sends it, while the Sable turns an output mode into Trigger_Off.
// Index 3 is the second configuration byte, where mask 0x30 picks out bits 4 and 5.
TEST_F(BusConfigTest, ModelRestrictionsReplaceValue) {
  Connect(Dev_Rook);
  EXPECT_FALSE(ctrl.ApplyTriggerType(Trigger_InputEdge));
  EXPECT_EQ(ctrl.m_lTriggerType, Trigger_OutputLow);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0][3] & 0x30, 0x10);
  ctrl.m_nDeviceType = Dev_Sable;
  EXPECT_FALSE(ctrl.ApplyTriggerType(Trigger_OutputHigh));
  EXPECT_EQ(ctrl.m_lTriggerType, Trigger_Off);
  EXPECT_TRUE(ctrl.ApplyTriggerType(Trigger_InputFallingEdge));
  EXPECT_EQ(ctrl.m_nConfig2, 0x08);
}

struct TriggerBitsCase {
  int32_t value;
  uint8_t config2;  // from 0xE0 with bit 5 set
  bool suppress;
};

class BusConfigTriggerBits : public BusConfigTest,
                             public ::testing::WithParamInterface<TriggerBitsCase> {};

// m_nConfig1 starts with the match bit, or values 4 and 5 would be refused. m_nConfig2 starts at
// 0xFF so that cleared bits show as well as set ones: value 4 clears the low five bits and bit 5
// and sets bit 4, giving 0xD0. Bits 6 and 7 belong to other settings and must survive in all rows.
TEST_P(BusConfigTriggerBits, SetsModeBits) {
  ctrl.m_nDeviceType = Dev_Quay;
  ctrl.m_nConfig1 = 0x02;
  ctrl.m_nConfig2 = 0xFF;
  ctrl.m_bSuppressTrigger = 0;
  ctrl.ApplyTriggerType(GetParam().value);
  EXPECT_EQ(ctrl.m_nConfig2, GetParam().config2) << GetParam().value;
  EXPECT_EQ(ctrl.m_bSuppressTrigger != 0, GetParam().suppress);
  const bool on_match = GetParam().value == 4 || GetParam().value == 5;
  EXPECT_EQ(ctrl.m_nConfig1, on_match ? 0x03 : 0x02);
  EXPECT_TRUE(writes.empty());  // not connected
}

// Values 4 to 9 set the suppress flag; 10 and 11 set the same output bits as 5 and 4 without it.
// The unlisted values 12 and -1 give the same bits as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, BusConfigTriggerBits,
    ::testing::Values(TriggerBitsCase{0, 0xE0, false}, TriggerBitsCase{1, 0xEC, false},
                      TriggerBitsCase{2, 0xE4, false}, TriggerBitsCase{3, 0xE8, false},
                      TriggerBitsCase{4, 0xD0, true}, TriggerBitsCase{5, 0xF0, true},
                      TriggerBitsCase{6, 0xD1, true}, TriggerBitsCase{7, 0xF1, true},
                      TriggerBitsCase{8, 0xD2, true}, TriggerBitsCase{9, 0xF2, true},
                      TriggerBitsCase{10, 0xF0, false}, TriggerBitsCase{11, 0xD0, false},
                      TriggerBitsCase{12, 0xE0, false}, TriggerBitsCase{-1, 0xE0, false}));

// Switching off clears just the low five bits: 0x31 & 0xE0 leaves 0x20, so bit 5 stays as the
// output mode set it.
TEST_F(BusConfigTest, OutputLowOnSlaveThenOffKeepsIdleLevel) {
  ctrl.m_nDeviceType = Dev_Quay;
  ctrl.SetTriggerType(Trigger_OutputLowOnSlave);
  EXPECT_EQ(ctrl.m_nConfig2, 0x31);
  EXPECT_EQ(ctrl.m_bSuppressTrigger, 1);
  ctrl.SetTriggerType(Trigger_Off);
  EXPECT_EQ(ctrl.m_nConfig2, 0x20);
}

// There is no range check on the value: 12 is stored and reads back, but adds no mode bits, so
// 0x1F is cleared to 0x00 and sent.
TEST_F(BusConfigTest, UnlistedTriggerTypeKeptAndSent) {
  Connect(Dev_Quay);
  ctrl.m_nConfig2 = 0x1F;
  ctrl.SetTriggerType(12);
  EXPECT_EQ(ctrl.GetTriggerType(), 12);
  EXPECT_EQ(ctrl.m_nConfig2, 0x00);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::vector<uint8_t>{0xA1, 0x49, 0x00, 0x00}));
}

// An unknown type does not hold back the command, unlike a Pell, where the setter does nothing.
TEST_F(BusConfigTest, TriggerTypeSentWhileHandshakeRuns) {
  Connect(Not_Known);
  ctrl.SetTriggerType(Trigger_InputEdge);
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_EQ(ctrl.GetTriggerType(), 0);  // run time, type not known yet
}

// Turning detection on sets 0x80 and 0x40 together, giving 0xC0. This command carries one
// configuration byte after 0xA0 0x4A, where the trigger command carries two after 0xA1 0x49.
TEST_F(BusConfigTest, AckDetectOnSendsConfig2) {
  Connect(Dev_Tarn);
  ctrl.SetModifiedFlag(false);
  ctrl.SetAckDetect(TRUE);
  EXPECT_TRUE(ctrl.GetAckDetect());
  EXPECT_EQ(ctrl.m_nConfig2, 0xC0);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::vector<uint8_t>{0xA0, 0x4A, 0xC0}));
  EXPECT_EQ(ctrl.m_bSuppressTrigger, 1);
  EXPECT_TRUE(ctrl.IsModified());
}

// 0x40 belongs to acknowledge detection alone, but 0x80 is shared with the slaves: it stays while
// slave 1 of the array has a mode and goes once that slave is inactive.
TEST_F(BusConfigTest, AckDetectOffKeepsSlaveBit) {
  ctrl.m_nConfig2 = 0xC0;
  ctrl.m_Slaves[1].nMode = Slave_Buffer;
  ctrl.SetAckDetect(FALSE);
  EXPECT_EQ(ctrl.m_nConfig2, 0x80);
  ctrl.m_Slaves[1].nMode = Slave_Inactive;
  ctrl.SetAckDetect(FALSE);
  EXPECT_EQ(ctrl.m_nConfig2, 0x00);
}

// The setting is still stored on a Sable. The suppress flag stays 0 because it goes with the send,
// which does not take place.
TEST_F(BusConfigTest, AckDetectNotSentToMonitorOnlyModel) {
  Connect(Dev_Sable);
  ctrl.SetAckDetect(TRUE);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(ctrl.m_bSuppressTrigger, 0);
  EXPECT_EQ(ctrl.m_nConfig2, 0xC0);
}

// On is 0x90 and off is 0x91, one byte without parameters. No acknowledge is expected for it, so
// the pending count must stay 0; counting one would leave it waiting for a reply.
TEST_F(BusConfigTest, PullupsPlainWrite) {
  Connect(Dev_Rook);
  ctrl.SetPullups(TRUE);
  ctrl.SetPullups(FALSE);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (std::vector<uint8_t>{0x90}));
  EXPECT_EQ(writes[1], (std::vector<uint8_t>{0x91}));
  EXPECT_EQ(ctrl.m_nPendingAcks, 0);
}

TEST_F(BusConfigTest, PullupsStoredWithoutSendOnMonitorOnlyModel) {
  Connect(Dev_Sable);
  ctrl.SetModifiedFlag(false);
  ctrl.SetPullups(TRUE);
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(ctrl.GetPullups());
  EXPECT_TRUE(ctrl.IsModified());
}

// Values set while closed are kept without a send. The suppress flag must stay 0 too: set here, it
// would swallow a genuine trigger later.
TEST_F(BusConfigTest, NothingSentWhileClosed) {
  ctrl.m_nDeviceType = Dev_Quay;
  ctrl.SetPullups(TRUE);
  ctrl.SetAckDetect(TRUE);
  ctrl.SetTriggerType(Trigger_InputEdge);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(ctrl.m_bSuppressTrigger, 0);
}

}  // namespace
}  // namespace quenlo
