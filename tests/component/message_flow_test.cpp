// Messages from the simulated adapter's report stream to the host's handler, and what the
// message properties read in each state of the connection.
#include <gtest/gtest.h>

#include "sim/encoder.h"
#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using testing::EventLog;
using testing::SimControl;

// Bus messages are encoded into report bytes, sent by the simulated adapter and given 50 ms to
// reach the control's message event. The event site passes that event to an EventLog, which keeps
// what the control's properties read while the handler runs; getters called afterwards show the
// state between messages. The client site and the connection must be in place before a test sends
// anything. Elements turns an array variant into plain ints, giving an empty vector for anything
// that is not an array.
std::vector<int> Elements(const Variant& v, VARTYPE* element_type = nullptr) {
  std::vector<int> out;
  if (!(v.vt & VT_ARRAY) || !v.parray) return out;
  if (element_type) *element_type = v.parray->ElementType();
  for (uint32_t i = 0; i < v.parray->Count(); ++i) {
    out.push_back(v.parray->ElementType() == VT_VARIANT ? v.parray->VariantAt(i).iVal
                                                        : v.parray->I2At(i));
  }
  return out;
}

class MessageFlow : public ::testing::Test {
 protected:
  // The log gets its control pointer and the site is attached before Connect, so events raised
  // while opening find both ready. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    reader.ctrl = &s.ctrl;  // what a host's handler reads, through the automation interface
    s.ctrl.SetClientSite(&site);
    ASSERT_TRUE(s.Connect());
    s.RunFor(50);
  }
  // One encoder takes the whole list and its output goes out in one Send, so a repeated start
  // directly follows the message it belongs to.
  void Send(const std::vector<sim::BusMessage>& messages) {
    sim::Encoder enc;
    for (const auto& m : messages) enc.Message(m);
    s.adapter().Send(enc.Take());
    s.RunFor(50);
  }
  SimControl s;
  EventLog reader;
  TypedEventSite site{&reader};
};

TEST_F(MessageFlow, RightAfterOpeningTheCurrentMessageIsTheResetRecord) {
  EXPECT_EQ(s.ctrl.GetLen(), 1);
  EXPECT_EQ(s.ctrl.GetAddress(), -1);
  VARTYPE type = 0;
  const Variant input = s.ctrl.GetInput();
  // An empty array still carries its element type, so a host can tell it from a variant with no
  // array.
  EXPECT_EQ(input.vt, VT_ARRAY | VT_I2);
  EXPECT_TRUE(Elements(input, &type).empty());
  EXPECT_EQ(s.ctrl.GetAcks().vt, VT_ARRAY | VT_I2);
  EXPECT_EQ(s.ctrl.GetTimeStamp(), 0.0);
  EXPECT_EQ(s.ctrl.GetEndTimeStamp(), 0.0);
  EXPECT_EQ(s.ctrl.GetOverRun(), TRUE);
  EXPECT_EQ(s.ctrl.GetRepeatedStart(), FALSE);
}

TEST_F(MessageFlow, HandlerReadsEveryPropertyOfEachMessage) {
  s.ctrl.SetAckDetect(TRUE);
  // Gives the acknowledge setting time to reach the adapter before the first message is sent.
  s.RunFor(50);
  sim::BusMessage write;
  write.gap_ms = 3;
  write.bytes = {0xA0, 0x01, 0x02};
  write.acks = {true, true, false};
  write.duration_ms = 2;
  write.stop = false;
  sim::BusMessage read;
  read.repeated = true;
  read.bytes = {0xA1, 0x55};
  read.acks = {true, false};  // the master ends the read without an acknowledge
  read.duration_ms = 1;
  Send({write, read});
  ASSERT_EQ(reader.messages.size(), 2u);
  const EventLog::Message& w = reader.messages[0];
  EXPECT_EQ(w.address, 160);
  EXPECT_EQ(w.len, 3);
  EXPECT_EQ(w.address_property, 160);
  EXPECT_EQ(w.input, (std::vector<int>{160, 1, 2}));
  // A write's entries come through as sent: the final false stays 0, while the read below reports
  // its final false as 1.
  EXPECT_EQ(w.acks, (std::vector<int>{1, 1, 0}));
  EXPECT_FALSE(w.repeated);
  EXPECT_FALSE(w.stop);
  EXPECT_FALSE(w.overrun);
  const EventLog::Message& r = reader.messages[1];
  EXPECT_EQ(r.address, 161);
  EXPECT_EQ(r.acks, (std::vector<int>{1, 1}));  // the read's last entry is reported inverted
  EXPECT_TRUE(r.repeated);
  EXPECT_TRUE(r.stop);
  EXPECT_DOUBLE_EQ(w.end, r.start);
  // A DATE counts days, so multiplying by 86,400,000 gives milliseconds; the write lasted 2 ms.
  EXPECT_NEAR((w.end - w.start) * 86400000.0, 2.0, 1e-3);
}

TEST_F(MessageFlow, AfterClosingTheGatedPropertiesReadEmpty) {
  sim::BusMessage m;
  m.gap_ms = 1;
  m.own = true;
  m.bytes = {0x90, 0x00};
  m.acks = {true, true};
  m.duration_ms = 4;
  Send({m});
  ASSERT_EQ(reader.messages.size(), 1u);
  EXPECT_TRUE(reader.messages[0].transmitted);
  const DATE end = s.ctrl.GetEndTimeStamp();
  EXPECT_NE(end, 0.0);
  s.ctrl.SetEnabled(FALSE);
  EXPECT_EQ(s.ctrl.GetLen(), 0);
  EXPECT_EQ(s.ctrl.GetAddress(), -1);
  EXPECT_EQ(s.ctrl.GetTransmitted(), FALSE);
  EXPECT_EQ(s.ctrl.GetRepeatedStart(), FALSE);
  EXPECT_EQ(s.ctrl.GetOverRun(), FALSE);
  EXPECT_EQ(s.ctrl.GetStopCondition(), FALSE);
  EXPECT_EQ(s.ctrl.GetTimeStamp(), 0.0);
  EXPECT_EQ(s.ctrl.GetInput().vt, VT_ARRAY | VT_I2);
  // The end time is not gated by the connection: it keeps the value read before closing, while the
  // start time reads 0.
  EXPECT_EQ(s.ctrl.GetEndTimeStamp(), end);
  EXPECT_EQ(s.ctrl.GetDeviceType(), 0);
  EXPECT_EQ(s.ctrl.GetDeviceVersion(), 0.0f);
  // The next connection starts from the reset record; the last message's flags remain.
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.ctrl.GetLen(), 1);
  EXPECT_EQ(s.ctrl.GetTransmitted(), TRUE);
  EXPECT_EQ(s.ctrl.GetStopCondition(), TRUE);
}

TEST_F(MessageFlow, LineStatusChangesRaiseStatusOne) {
  // Swaps in the fixture's own site, because this test counts status events in s.events and not in
  // reader.
  s.ctrl.SetClientSite(&s.site);
  s.adapter().Send({0xF6, 0xF7, 0xF1});
  s.RunFor(50);
  EXPECT_EQ(s.ctrl.GetLineStatus(), Clock_and_Data_Line_Stuck);
  ASSERT_EQ(s.events.Count(DISPID_STATUS), 1);
  EXPECT_EQ(s.events.entries.back().a, Status_LineStatus);
}

}  // namespace
}  // namespace quenlo
