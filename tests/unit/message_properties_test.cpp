// The message properties as a host reads them inside its I2CMessage handler, their exact
// automation types, the Enabled gating, and the adapter's type, version and line status.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "support/event_log.h"

namespace quenlo {
namespace {

// Flattens an array Variant into plain integers for comparison. A null array gives an empty
// vector, so that case looks the same as a zero-length array; tests that care check parray or
// Count() themselves. An element that is not VT_I2 fails the test, but the walk goes on.
std::vector<int16_t> Elements(const Variant& v) {
  std::vector<int16_t> out;
  if (!v.parray) return out;
  for (uint32_t i = 0; i < v.parray->Count(); ++i) {
    const Variant& e = v.parray->VariantAt(i);
    EXPECT_EQ(e.vt, VT_I2);
    out.push_back(e.iVal);
  }
  return out;
}

// The ASSERT returns from this helper only, so after a null array the caller's remaining checks
// still run. The element type matters: VT_I2 here, where an array belonging to a message holds
// VT_VARIANT.
void ExpectEmptyI2Array(const Variant& v) {
  EXPECT_EQ(v.vt, VT_ARRAY | VT_I2);
  ASSERT_NE(v.parray, nullptr);
  EXPECT_EQ(v.parray->ElementType(), VT_I2);
  EXPECT_EQ(v.parray->Count(), 0u);
  EXPECT_EQ(v.parray->LowerBound(), 0);
}

// Runs a check inside every I2CMessage (the log's on_message), as a host's handler would.
class MessagePropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctrl.SetPlatform(&clock, nullptr);
    ctrl.SetClientSite(&site);
    ctrl.LinkState = LINK_RUNNING;
    // A known start that message times are compared with; WriteMessageInHandler expects a stamp
    // greater than this value.
    ctrl.m_dtLinkStart = 46023.5;
    ctrl.m_bEnabled = 1;
  }
  void TearDown() override { ctrl.m_bEnabled = 0; }
  // Pumping after the decode dispatches whatever is pending in the control's window before the
  // test goes on to check what its handler recorded.
  void Deliver(const std::vector<uint8_t>& bytes) {
    ctrl.DecodeBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ctrl.GetWindow().PumpPending();
  }

  // Members are destroyed in reverse order, so ctrl goes first, while the clock, sink and site it
  // was given pointers to still exist.
  VirtualClock clock;
  testing::EventLog sink;
  TypedEventSite site{&sink};
  CQuenloCtrl ctrl;
};

// 0xA0 0x01 0x02 in payload bytes, with and without a 0xF3 after the third byte.
const std::vector<uint8_t> kWrite = {0xC0, 0x50, 0x00, 0x20, 0x20, 0xD0};
const std::vector<uint8_t> kWriteNack = {0xC0, 0x50, 0x00, 0x20, 0x20, 0xF3, 0xD0};

// Len counts the address byte: 160, 1 and 2 make a length of 3, and the address is also element 0
// of the input.
TEST_F(MessagePropertiesTest, WriteMessageInHandler) {
  sink.on_message = [&](int16_t) {
    EXPECT_EQ(ctrl.GetLen(), 3);
    EXPECT_EQ(ctrl.GetAddress(), 160);
    const Variant input = ctrl.GetInput();
    EXPECT_EQ(input.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_NE(input.parray, nullptr);
    EXPECT_EQ(input.parray->LowerBound(), 0);
    EXPECT_EQ(Elements(input), (std::vector<int16_t>{160, 1, 2}));
    ExpectEmptyI2Array(ctrl.GetAcks());  // AckDetect is off
    EXPECT_FALSE(ctrl.GetRepeatedStart());
    EXPECT_TRUE(ctrl.GetStopCondition());
    EXPECT_FALSE(ctrl.GetTransmitted());
    EXPECT_FALSE(ctrl.GetOverRun());
    EXPECT_DOUBLE_EQ(ctrl.GetTimeStamp(), ctrl.m_CurrentMessage.dtStart);
    EXPECT_GT(ctrl.GetTimeStamp(), 46023.5);
  };
  Deliver(kWrite);
  // Proves that the handler ran exactly once; without this, the checks inside the lambda could be
  // skipped unnoticed.
  EXPECT_EQ(sink.Args(DISPID_I2CMESSAGE), (std::vector<int32_t>{160}));
}

TEST_F(MessagePropertiesTest, AcksWithAckDetect) {
  ctrl.m_bAckDetect = TRUE;
  // Overwritten by each message, so after a Deliver it holds the acknowledgements of the latest
  // one only.
  std::vector<int16_t> acks;
  sink.on_message = [&](int16_t) {
    const Variant v = ctrl.GetAcks();
    EXPECT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    acks = Elements(v);
  };
  Deliver(kWriteNack);
  // One entry per byte; the 0xF3 after the third byte turns only that entry to 0.
  EXPECT_EQ(acks, (std::vector<int16_t>{1, 1, 0}));
  // A read whose last byte the master did not acknowledge: reported as acknowledged.
  Deliver({0xC0, 0x50, 0x55, 0x20, 0xF3, 0xD0});
  EXPECT_EQ(acks, (std::vector<int16_t>{1, 1}));
}

TEST_F(MessagePropertiesTest, RepeatedOwnAndOverrun) {
  // Each message appends four flags in a fixed order: repeated start, transmitted, stop, overrun.
  std::vector<int> seen;
  sink.on_message = [&](int16_t) {
    seen.push_back(ctrl.GetRepeatedStart());
    seen.push_back(ctrl.GetTransmitted());
    seen.push_back(ctrl.GetStopCondition());
    seen.push_back(ctrl.GetOverRun());
  };
  // A message ended by a repeated start, then an own one cut short by an overrun.
  Deliver({0xC0, 0x50, 0x40, 0xE1, 0x50, 0x40, 0xF2, 0x00});
  // The first four values are the message ended by the repeated start: no stop, yet no overrun
  // either. The last four are the second message, which began with the repeated start, is an own
  // one and was cut off before a stop.
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 0, 1, 1, 0, 1}));
  EXPECT_EQ(ctrl.GetEndTimeStamp(), 0.0);
}

TEST_F(MessagePropertiesTest, LoneStopRecord) {
  sink.on_message = [&](int16_t) {
    EXPECT_EQ(ctrl.GetLen(), 0);
    EXPECT_EQ(ctrl.GetAddress(), -1);
    EXPECT_TRUE(ctrl.GetTransmitted());
    EXPECT_TRUE(ctrl.GetStopCondition());
    EXPECT_FALSE(ctrl.GetRepeatedStart());
    // With no message bytes at all the input falls back to the VT_I2 array, unlike the started but
    // incomplete message in the next test.
    ExpectEmptyI2Array(ctrl.GetInput());
  };
  Deliver({0xF9});
  EXPECT_EQ(sink.Args(DISPID_I2CMESSAGE), (std::vector<int32_t>{-1}));
}

// A start, too little payload for a whole byte, and a stop still make one message. Its arrays are
// empty but keep the VT_VARIANT element type.
TEST_F(MessagePropertiesTest, NoCompleteByteGivesEmptyVariantArray) {
  ctrl.m_bAckDetect = TRUE;
  sink.on_message = [&](int16_t) {
    EXPECT_EQ(ctrl.GetLen(), 0);
    EXPECT_EQ(ctrl.GetAddress(), -1);
    const Variant input = ctrl.GetInput();
    EXPECT_EQ(input.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_NE(input.parray, nullptr);
    EXPECT_EQ(input.parray->Count(), 0u);
    EXPECT_EQ(ctrl.GetAcks().vt, VT_ARRAY | VT_VARIANT);
  };
  Deliver({0xC0, 0x50, 0xD0});
  EXPECT_EQ(sink.Args(DISPID_I2CMESSAGE).size(), 1u);
}

// The length is read as a signed 16-bit value, so 40000 comes out as 40000 - 65536 = -25536. The
// input array must still use the full unsigned length.
TEST_F(MessagePropertiesTest, LongMessageLengthReadsNegative) {
  constexpr uint16_t kBytes = 40000;
  ctrl.m_CurrentMessage.wLength = kBytes;
  ctrl.m_CurrentMessage.pbData = std::make_unique<uint8_t[]>(kBytes);
  // The rest of the buffer is zeroed by make_unique, so this marker in the last byte shows that
  // the conversion reached the end.
  ctrl.m_CurrentMessage.pbData[kBytes - 1] = 0x7E;
  EXPECT_EQ(ctrl.GetLen(), -25536);
  const Variant input = ctrl.GetInput();
  ASSERT_EQ(input.parray->Count(), kBytes);
  EXPECT_EQ(input.parray->VariantAt(kBytes - 1).iVal, 0x7E);
}

TEST_F(MessagePropertiesTest, DefaultRecordWhileEnabled) {
  EXPECT_EQ(ctrl.GetLen(), 0);
  EXPECT_EQ(ctrl.GetAddress(), -1);
  ExpectEmptyI2Array(ctrl.GetInput());
  ExpectEmptyI2Array(ctrl.GetAcks());
  EXPECT_EQ(ctrl.GetTimeStamp(), 0.0);
  // A record that no message has filled reads as an overrun, although nothing was received.
  EXPECT_TRUE(ctrl.GetOverRun());
}

// The byte views C++ hosts read instead of the arrays give the same bytes in every case.
TEST_F(MessagePropertiesTest, ByteViewsAgreeWithTheArrays) {
  // Widens the bytes to the element type that Elements returns, so both forms compare directly.
  auto as_ints = [](std::span<const uint8_t> bytes) {
    return std::vector<int16_t>(bytes.begin(), bytes.end());
  };
  int checked = 0;
  sink.on_message = [&](int16_t) {
    EXPECT_EQ(as_ints(ctrl.InputBytes()), Elements(ctrl.GetInput()));
    EXPECT_EQ(as_ints(ctrl.AckBytes()), Elements(ctrl.GetAcks()));
    ++checked;
  };
  const std::vector<std::vector<uint8_t>> streams = {
      kWrite, kWriteNack, {0xC0, 0x50, 0x55, 0x20, 0xF3, 0xD0}, {0xF9}, {0xC0, 0x50, 0xD0}};
  for (const BOOL ack_detect : {FALSE, TRUE}) {
    ctrl.m_bAckDetect = ack_detect;
    for (const auto& stream : streams) Deliver(stream);
  }
  // Five streams, each delivered with AckDetect off and on, give ten messages; a stream that
  // raised no event would show here.
  EXPECT_EQ(checked, 10);
  ctrl.m_bEnabled = 0;
  EXPECT_TRUE(ctrl.InputBytes().empty());
  EXPECT_TRUE(ctrl.AckBytes().empty());
}

TEST_F(MessagePropertiesTest, GatedWhenNotEnabled) {
  Deliver(kWrite);
  const DATE end = ctrl.m_CurrentMessage.dtEnd;
  ctrl.m_nDeviceType = Dev_Tarn;
  ctrl.m_nFirmwareVersion = 0x12;
  ctrl.m_nLineStatus = Data_Line_Stuck;
  // The record is given values that would read as true, so the FALSE results below can come only
  // from the control being disabled.
  ctrl.m_CurrentMessage.cStartType = 'R';
  ctrl.m_CurrentMessage.bTransmitted = 1;
  ctrl.m_bAckDetect = TRUE;
  ctrl.m_bEnabled = 0;
  EXPECT_EQ(ctrl.GetLen(), 0);
  EXPECT_EQ(ctrl.GetAddress(), -1);
  EXPECT_FALSE(ctrl.GetTransmitted());
  EXPECT_FALSE(ctrl.GetRepeatedStart());
  EXPECT_FALSE(ctrl.GetOverRun());
  EXPECT_FALSE(ctrl.GetStopCondition());
  EXPECT_EQ(ctrl.GetTimeStamp(), 0.0);
  ExpectEmptyI2Array(ctrl.GetInput());
  ExpectEmptyI2Array(ctrl.GetAcks());
  // From here on the values are not gated: the end time and the adapter's type, version and line
  // status stay readable while disabled.
  EXPECT_EQ(ctrl.GetEndTimeStamp(), end);
  EXPECT_EQ(ctrl.GetDeviceType(), Dev_Tarn);
  EXPECT_FLOAT_EQ(ctrl.GetDeviceVersion(), 1.2f);
  EXPECT_EQ(ctrl.GetLineStatus(), Data_Line_Stuck);
}

TEST_F(MessagePropertiesTest, ConnectionResetRecord) {
  // What opening a connection leaves in the current message until the first one arrives.
  ctrl.m_CurrentMessage.cStartType = 'S';
  ctrl.m_CurrentMessage.wLength = 1;
  // Len follows wLength alone, while the address and the input need actual data, which this record
  // lacks.
  EXPECT_EQ(ctrl.GetLen(), 1);
  EXPECT_EQ(ctrl.GetAddress(), -1);
  ExpectEmptyI2Array(ctrl.GetInput());
  EXPECT_TRUE(ctrl.GetOverRun());
  EXPECT_FALSE(ctrl.GetRepeatedStart());
}

TEST_F(MessagePropertiesTest, InputCopiesAreIndependent) {
  Deliver(kWrite);
  Variant first = ctrl.GetInput();
  Variant second = ctrl.GetInput();
  // Changing one copy and then releasing it must affect neither the other copy nor the control's
  // own message.
  first.parray->VariantAt(0) = Variant::I2(7);
  first = Variant();
  EXPECT_EQ(Elements(second), (std::vector<int16_t>{160, 1, 2}));
  EXPECT_EQ(Elements(ctrl.GetInput()), (std::vector<int16_t>{160, 1, 2}));
}

// The version is the high four bits plus a tenth of the low four: 0x1A gives 1 + 10/10 = 2.0, and
// 0xFF gives 15 + 15/10 = 16.5. The comparison is exact, and 1.9f and 1.89999998f are the same
// float.
TEST_F(MessagePropertiesTest, DeviceVersionInSinglePrecision) {
  const std::pair<uint8_t, float> cases[] = {{0x12, 1.2f},        {0x23, 2.3f}, {0x19, 1.9f},
                                             {0x19, 1.89999998f}, {0x1A, 2.0f}, {0xFF, 16.5f},
                                             {0x00, 0.0f}};
  for (const auto& [v, expected] : cases) {
    ctrl.m_nFirmwareVersion = v;
    EXPECT_EQ(ctrl.GetDeviceVersion(), expected) << static_cast<int>(v);
  }
}

TEST_F(MessagePropertiesTest, ReadOnlyPropertyRefusesWrite) {
  // The properties are addressed by name here, as an automation host would; a refused write must
  // throw and leave the value alone.
  EXPECT_ANY_THROW(ctrl.SetProperty("Len", Variant::I2(3)));
  EXPECT_ANY_THROW(ctrl.SetProperty("Address", Variant::I2(3)));
  EXPECT_EQ(ctrl.GetLen(), 0);
}

}  // namespace
}  // namespace quenlo
