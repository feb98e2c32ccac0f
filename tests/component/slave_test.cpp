// Emulated slaves and the trigger's match sequence against the in-process simulated adapter:
// the commands each method becomes as the adapter received them, the refills an external
// master's long read asks for and the reload after it, the Slave event's rules, and the
// address properties.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "support/command_bytes.h"
#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using testing::BufferWrite;
using testing::Bytes;
using testing::Cat;
using testing::Counting;
using testing::EventLog;
using testing::I2Array;
using testing::SimControl;
using testing::VariantArray;

// Fixture for a connected control whose outgoing bytes can be checked step by step. SetUp
// connects, lets the simulation settle and drops the connection's events and bytes, so a test sees
// only what it causes itself. A test sets up its slaves, calls Mark, acts, runs the simulation if
// the adapter has something to say, and then compares Sent with the exact bytes expected.
class Slaves : public ::testing::Test {
 protected:
  // Type 2 accepts the slave and match methods; SlavesOnOtherTypes covers types that refuse them.
  explicit Slaves(uint8_t type = 2) : s(sim::AdapterConfig{.device_type = type}), site(&events) {}
  void SetUp() override {
    s.ctrl.SetClientSite(&site);
    ASSERT_TRUE(s.Connect());
    s.RunFor(50);
    events.Clear();  // the connection's own events
    Mark();
  }
  void Mark() { mark = s.HostBytes().size(); }
  // Everything the host sent since the last Mark. Reading does not move the mark, so a second call
  // without a new Mark returns the earlier bytes again.
  Bytes Sent() {
    const Bytes all = s.HostBytes();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
  // Both configuration bytes with the slaves' bit 7 on, as they go out.
  Bytes ConfigOn() {
    // Built from the control's current values, so the tests take it before the call under test.
    // Taken afterwards, it would also accept a call that had changed bits other than bit 7.
    return {0xA1, 0x49, static_cast<uint8_t>(s.ctrl.m_nConfig1 | 0x80),
            static_cast<uint8_t>(s.ctrl.m_nConfig2 | 0x80)};
  }

  SimControl s;
  EventLog events;
  TypedEventSite site;
  // Index into HostBytes of the first byte that Sent returns.
  size_t mark = 0;
};

TEST_F(Slaves, ShortDataLoadsOneHalfThenAddressLengthConfigurationAndMask) {
  s.ctrl.SetSlaveAddress(1, 0x50);
  Mark();
  const Bytes config = ConfigOn();
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(
      1, VariantArray({Variant::I2(1), Variant::I2(2), Variant::I2(300)}), Variant::Missing()));
  // Slave 1 has its first half at 0x20, its address at 0x91, its length at 0x89 and bit 1 in the
  // mask at 0x41. 300 is 0x12C and only its low byte 0x2C goes out; the address 0x50 goes out with
  // bit 0 set, as 0x51. The mask comes last, after everything it switches on has been loaded.
  EXPECT_EQ(Sent(), Cat({{0xB2, 0x20, 0x01, 0x02, 0x2C, 0xA0, 0x91, 0x51, 0xA0, 0x89, 0x03},
                         config,
                         {0xA0, 0x41, 0x02}}));
  EXPECT_EQ(s.ctrl.m_bSuppressTrigger, 1);
}

TEST_F(Slaves, TwentyBytesLoadBothHalves) {
  s.ctrl.SetSlaveAddress(2, 0x52);
  Mark();
  const Bytes data = Counting(20, 0x30);
  const Bytes config = ConfigOn();
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(2, I2Array(data), Variant::Missing()));
  // Each slave's places follow from its number: halves at 0x20 * n and 16 further on, address at
  // 0x90 + n, length at 0x88 + n, mask bit 1 << n. For slave 2 that gives 0x40, 0x50, 0x92, 0x8A
  // and 0x04. Twenty bytes split into 16 and 4, with the length sent as 0x14.
  EXPECT_EQ(Sent(), Cat({BufferWrite(0x40, data, 0, 16),
                         BufferWrite(0x50, data, 16, 4),
                         {0xA0, 0x92, 0x53, 0xA0, 0x8A, 0x14},
                         config,
                         {0xA0, 0x41, 0x04}}));
}

// A hundred bytes: the first half only, then a half for every refill the adapter asks for while
// an external master reads, starting over at the end; the read's end loads the slave again.
TEST_F(Slaves, LongDataIsStreamedOnRefillsAndReloadedWhenTheReadEnds) {
  s.ctrl.SetSlaveAddress(3, 0x60);
  const Bytes data = Counting(100, 0x80);
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(3, I2Array(data), Variant::Missing()));
  // The count is of whole 32-byte blocks: 100 / 32 is 3, and the 4 bytes left over are not
  // counted. It stays pending until the first refill announces it.
  EXPECT_EQ(s.ctrl.m_Slaves[2].nPendingBlocks, 3);
  Mark();
  // A read of address byte 0x61 by someone else: its start, the address byte's bits, then the
  // adapter's refill requests.
  s.adapter().Send({0xC1, 0x30, 0x40, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5});
  s.RunFor(20);
  // The block count goes out once, ahead of the first refill. The half follows from the offset in
  // the data: 16, 48 and 80 go to 0x70, while 32, 64 and 96 go to 0x60. The last piece has only 4
  // bytes, and starting over at offset 0 means 0x60 again, so that half is written twice in a row.
  EXPECT_EQ(Sent(), Cat({{0xA1, 0x42, 0x00, 0x03},
                         BufferWrite(0x70, data, 16, 16),
                         BufferWrite(0x60, data, 32, 16),
                         BufferWrite(0x70, data, 48, 16),
                         BufferWrite(0x60, data, 64, 16),
                         BufferWrite(0x70, data, 80, 16),
                         BufferWrite(0x60, data, 96, 4),
                         BufferWrite(0x60, data, 0, 16)}));
  // The reload is only noted while the read is running; no address, length or mask is sent until
  // the stop arrives.
  EXPECT_EQ(s.ctrl.m_WorkRecord.nReloadSlave, 3);
  Mark();
  const Bytes config = ConfigOn();
  s.adapter().Send({0x00, 0xD2});  // the read ends with a stop
  s.RunFor(20);
  // The same sequence as a first load. The length byte for 100 is 0x84: the remainder 100 - 3 * 32
  // = 4 with bit 7 set, since the blocks are counted separately.
  EXPECT_EQ(Sent(), Cat({BufferWrite(0x60, data, 0, 16),
                         {0xA0, 0x93, 0x61, 0xA0, 0x8B, 0x84},
                         config,
                         {0xA0, 0x41, 0x08}}));
}

// The start of another master's read of address_byte as the adapter reports it: the start
// token and the address byte's bits, seven to a payload byte.
Bytes ReadStart(uint8_t address_byte) {
  // For 0x61 this gives 0xC1, 0x30, 0x40: the upper seven bits are 0x30, and the low bit, 1 for a
  // read, moves to bit 6 of the next byte.
  return {0xC1, static_cast<uint8_t>(address_byte >> 1),
          static_cast<uint8_t>((address_byte & 1) << 6)};
}

// Whatever is loaded or streamed after a slave with long data, that slave's first refill still
// announces its own block count: the adapter has one block-count register for all buffers.
struct BetweenCase {
  const char* name;
  // Runs after slave 1 is loaded and before the Mark, so its own traffic is not part of the
  // comparison.
  std::function<void(SimControl&, EventLog&)> between;
};

// Takes the parameter through WithParamInterface because Slaves is already a gtest fixture;
// TestWithParam would bring in a second Test base.
class SlavesBlockCounts : public Slaves, public ::testing::WithParamInterface<BetweenCase> {};

TEST_P(SlavesBlockCounts, EachStreamedSlaveAnnouncesItsOwn) {
  s.ctrl.SetSlaveAddress(1, 0x50);
  s.ctrl.SetSlaveAddress(2, 0x52);
  const Bytes data = Counting(100, 0x40);
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(1, I2Array(data), Variant::Missing()));
  // An ASSERT that fails inside the step returns from the step only. The test is marked as failed
  // but carries on with the lines below.
  GetParam().between(s, events);
  Mark();
  s.adapter().Send(Cat({ReadStart(0x51), {0xF5}}));
  s.RunFor(20);
  // Slave 1's own count for 100 bytes, 3, and its second half at 0x30, whatever the step in
  // between has sent.
  EXPECT_EQ(Sent(), Cat({{0xA1, 0x42, 0x00, 0x03}, BufferWrite(0x30, data, 16, 16)}));
  EXPECT_EQ(s.ctrl.m_WorkRecord.nReloadSlave, 1) << "loaded again when the read ends";
}

INSTANTIATE_TEST_SUITE_P(
    Between, SlavesBlockCounts,
    ::testing::Values(
        BetweenCase{
            "ShortBufferData",
            [](SimControl& s, EventLog&) {
              ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(2, I2Array({1, 2, 3}), Variant::Missing()));
            }},
        BetweenCase{"AnAnswerInEventMode",
                    [](SimControl& s, EventLog& events) {
                      // SlaveData is accepted only while a request is being handled, so slave 2
                      // goes into event mode and the answer is given from the handler.
                      ASSERT_TRUE(s.ctrl.SlaveConfigEvent(2));
                      BOOL answered = FALSE;
                      events.on_slave = [&](int16_t n, int16_t, bool request) {
                        if (request && n == 2) {
                          answered = s.ctrl.SlaveData(I2Array({1, 2, 3}), Variant::Missing());
                        }
                      };
                      // The request token carries the slave's number in its low bits: 0xB2 asks
                      // for slave 2.
                      s.adapter().Send({0xB2});
                      s.RunFor(20);
                      // The handler refers to the local variable answered, so it must be removed
                      // before this step returns; a later request would otherwise write to a
                      // variable that is gone.
                      events.on_slave = nullptr;
                      ASSERT_TRUE(answered);
                    }},
        BetweenCase{"AStreamedMasterWrite",
                    [](SimControl& s, EventLog&) {
                      ASSERT_TRUE(s.ctrl.Transmit(0xA0, I2Array(Counting(40)), Variant::Missing(),
                                                  Variant::Missing()));
                      s.RunFor(10);
                      // The adapter's own write asks for its second half, then ends.
                      s.adapter().Send({0xE0, 0x50, 0x00, 0xF5, 0x00, 0xD2});
                      s.RunFor(20);
                      // The report did not match: the write is sent again, and waits.
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two slaves at one address: the refill takes the lower-numbered one that holds data, not one
// without any.
TEST_F(Slaves, ARefillTakesTheLowestSlaveAtTheAddressThatHoldsData) {
  s.ctrl.SetSlaveAddress(1, 0x60);
  ASSERT_TRUE(s.ctrl.SlaveConfigEvent(1));  // in event mode: no data until a request
  s.ctrl.SetSlaveAddress(3, 0x60);
  const Bytes data = Counting(100, 0x80);
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(3, I2Array(data), Variant::Missing()));
  // Precondition of the case: slave 1 shares the address and has the lower number but holds
  // nothing to send. With data in slave 1 the refill would rightly be its own.
  ASSERT_EQ(s.ctrl.m_Slaves[0].pData, nullptr);
  Mark();
  s.adapter().Send(Cat({ReadStart(0x61), {0xF5}}));
  s.RunFor(20);
  // 0x70 is the second half of slave 3; slave 1's would be 0x30.
  EXPECT_EQ(Sent(), Cat({{0xA1, 0x42, 0x00, 0x03}, BufferWrite(0x70, data, 16, 16)}));
}

// An answer of 32 bytes or more announces its blocks and has the slave loaded again after the
// read; one of 31 fits the buffer and does neither.
struct AnswerCase {
  size_t length;
  Bytes head;  // before the first half of the data
  // The expected nReloadSlave: the slave's number, or 0 when no reload is due.
  uint8_t reload;
};

class SlaveAnswers : public Slaves, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SlaveAnswers, AnnounceTheirBlocksFromThirtyTwoBytesOn) {
  const AnswerCase& c = GetParam();
  s.ctrl.SetSlaveAddress(2, 0x52);
  // Slave 2 first gets 100 bytes, which make 3 blocks, before it changes to event mode. The answer
  // must then announce its own count and not that older one.
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(2, I2Array(Counting(100)), Variant::Missing()));
  ASSERT_TRUE(s.ctrl.SlaveConfigEvent(2));
  const Bytes data = Counting(c.length, 0x10);
  events.on_slave = [&](int16_t n, int16_t, bool request) {
    if (request && n == 2) {
      ASSERT_TRUE(s.ctrl.SlaveData(I2Array(data), Variant::Missing()));
    }
  };
  Mark();
  s.adapter().Send({0xB2});
  s.RunFor(20);
  // Only the first 16 bytes go out with the answer, even when 31 would fit the buffer; the second
  // half is not sent at this point.
  EXPECT_EQ(Sent(), Cat({c.head, BufferWrite(0x40, data, 0, 16)}));
  EXPECT_EQ(s.ctrl.m_WorkRecord.nReloadSlave, c.reload);
  EXPECT_EQ(s.ctrl.m_Slaves[1].nPendingBlocks, 0) << "the count went out with the answer";
}

// The count is length / 32 and the length byte is the remainder with 0xC0 added. 33 gives 1 block
// and 0xC1; 65535 gives 2047 blocks, 0x07FF, and 31 + 0xC0 = 0xDF. Exactly 32 is the edge: it
// announces 1 block, yet its length goes out as plain 0x20.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SlaveAnswers,
    ::testing::Values(AnswerCase{31, {0xA0, 0x4C, 0x1F}, 0},
                      AnswerCase{32, {0xA1, 0x42, 0x00, 0x01, 0xA0, 0x4C, 0x20}, 2},
                      AnswerCase{33, {0xA1, 0x42, 0x00, 0x01, 0xA0, 0x4C, 0xC1}, 2},
                      AnswerCase{65535, {0xA1, 0x42, 0x07, 0xFF, 0xA0, 0x4C, 0xDF}, 2}),
    [](const auto& info) { return std::to_string(info.param.length); });

TEST_F(Slaves, AnswerToOneRequestGoesOutFromInsideTheRequestEvent) {
  s.ctrl.SetSlaveAddress(2, 0x52);
  ASSERT_TRUE(s.ctrl.SlaveConfigEvent(2));
  const Bytes data = Counting(40, 0x10);
  BOOL answered = FALSE;
  events.on_slave = [&](int16_t n, int16_t, bool request) {
    if (request && n == 2) answered = s.ctrl.SlaveData(I2Array(data), Variant::Missing());
  };
  // Slave 2 is in event mode, but no request is pending, so there is nothing to answer.
  EXPECT_FALSE(s.ctrl.SlaveData(I2Array(data), Variant::Missing())) << "outside a request";
  Mark();
  s.adapter().Send({0xB2});
  s.RunFor(20);
  EXPECT_TRUE(answered);
  // 40 is one block of 32 and 8 more: count 1 and length byte 0xC0 + 8 = 0xC8.
  EXPECT_EQ(Sent(),
            Cat({{0xA1, 0x42, 0x00, 0x01, 0xA0, 0x4C, 0xC8}, BufferWrite(0x40, data, 0, 16)}));
  // The offset at which the next refill continues, just past the half already sent.
  EXPECT_EQ(s.ctrl.m_Slaves[1].nPosition, 16);
  // Back to 0 once the handler has returned, so the request does not stay open after its event.
  EXPECT_EQ(s.ctrl.m_nRequestingSlave, 0);
  ASSERT_FALSE(events.entries.empty());
  // The event carries the slave's number, its address with the read bit set (0x52 becomes 0x53)
  // and 1 for a request.
  EXPECT_EQ(events.entries.back(), (EventLog::Entry{DISPID_SLAVE, 2, 0x53, 1}));
}

TEST_F(Slaves, EventModeSendsAddressModeConfigurationAndMask) {
  s.ctrl.SetSlaveAddress(1, 0xA0);
  Mark();
  const Bytes config = ConfigOn();
  // Called by name, so the lookup and the conversion of the arguments are covered along with the
  // method.
  ASSERT_TRUE(s.ctrl.CallMethod("SlaveConfigEvent", {Variant::I2(1)}).boolVal);
  // Event mode writes no buffer. The place that holds the length in buffer mode, 0x89, receives
  // 0xC0 instead.
  EXPECT_EQ(Sent(), Cat({{0xA0, 0x91, 0xA1, 0xA0, 0x89, 0xC0}, config, {0xA0, 0x41, 0x02}}));
  EXPECT_EQ(s.ctrl.m_Slaves[0].nMode, Slave_Event);
}

struct DisableCase {
  const char* name;
  bool ack_detect;
};

class SlaveDisables : public Slaves, public ::testing::WithParamInterface<DisableCase> {};

// Bit 7 of the second configuration byte is shared with acknowledge detection. Turning off the
// last slave clears it only when that detection is off, while bit 7 of the first byte is cleared
// either way.
TEST_P(SlaveDisables, TheLastSlaveOffClearsTheConfigurationBit) {
  s.ctrl.SetAckDetect(GetParam().ack_detect ? TRUE : FALSE);
  // Slaves 2 and 4 at 0x44 and 0x48 make the mask 0x04 + 0x10 = 0x14. Disabling slave 2 leaves
  // 0x10, and the configuration is not sent again because one slave is still on.
  for (int n : {2, 4}) {
    s.ctrl.SetSlaveAddress(n, static_cast<int16_t>(0x40 + 2 * n));
    ASSERT_TRUE(s.ctrl.SlaveConfigEvent(static_cast<int16_t>(n)));
  }
  Mark();
  ASSERT_TRUE(s.ctrl.SlaveDisable(2));
  EXPECT_EQ(Sent(), (Bytes{0xA0, 0x41, 0x10})) << "slave 4 still answers";
  Mark();
  // Worked out before the call, from the values in force while slave 4 is still on.
  const uint8_t c1 = s.ctrl.m_nConfig1 & 0x7F;
  const uint8_t c2 = GetParam().ack_detect ? s.ctrl.m_nConfig2 : (s.ctrl.m_nConfig2 & 0x7F);
  ASSERT_TRUE(s.ctrl.SlaveDisable(4));
  EXPECT_EQ(Sent(), (Bytes{0xA0, 0x41, 0x00, 0xA1, 0x49, c1, c2}));
  EXPECT_EQ(s.ctrl.GetSlaveAddress(4), ADDRESS_DISABLED);
  EXPECT_EQ(s.ctrl.m_Slaves[3].nAddress, 0x48) << "the address is kept";
  Mark();
  // Slaves are numbered from 1 to 4; a number outside that range is refused before anything is
  // sent.
  EXPECT_FALSE(s.ctrl.SlaveDisable(0));
  EXPECT_FALSE(s.ctrl.SlaveDisable(5));
  EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(AckDetect, SlaveDisables,
                         ::testing::Values(DisableCase{"Off", false}, DisableCase{"On", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Slaves, DataArgumentsAndLengths) {
  s.ctrl.SetSlaveAddress(1, 0x50);
  const Variant five = I2Array({1, 2, 3, 4, 5});
  // A length shorter than the array is allowed and cuts the data: two of the five elements are
  // used.
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(1, five, Variant::I2(2)));
  EXPECT_EQ(s.ctrl.m_Slaves[0].nLength, 2);
  ExcepInfo info;
  // The arguments stand in the order of the direct call: slave, data, length. Six is past the five
  // elements, which raises an exception instead of returning false.
  std::vector<Variant> args = {Variant::I2(1), five, Variant::I2(6)};
  EXPECT_EQ(s.ctrl.Invoke(28, DISPATCH_METHOD, args, nullptr, &info), DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, E_INVALIDARG);
  SafeArray ui1(VT_UI1, 0, 2);
  // The wrong kind of data, an array of VT_UI1 or a plain number, makes the method return false
  // without an exception.
  EXPECT_FALSE(s.ctrl.SlaveConfigBuffer(1, Variant::Array(std::move(ui1)), Variant::Missing()));
  EXPECT_FALSE(s.ctrl.SlaveConfigBuffer(1, Variant::I2(3), Variant::Missing()));
  // An empty array: no data to load, a length of 0, and the slave answers.
  Mark();
  const Bytes config = ConfigOn();
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(1, I2Array({}), Variant::Missing()));
  EXPECT_EQ(Sent(), Cat({{0xA0, 0x91, 0x51, 0xA0, 0x89, 0x00}, config, {0xA0, 0x41, 0x02}}));
  EXPECT_FALSE(s.ctrl.SlaveConfigBuffer(2, five, Variant::Missing())) << "slave 2 is off";
  EXPECT_FALSE(s.ctrl.SlaveConfigBuffer(5, five, Variant::Missing()));
}

TEST_F(Slaves, AddressProperties) {
  // Bit 0 of an address is dropped on the way in: 0x51 reads back as 0x50.
  s.ctrl.SetProperty("Slave1Address", Variant::I2(0x51));
  EXPECT_EQ(s.ctrl.GetProperty("Slave1Address").iVal, 0x50);
  // A valid address is stored before every value, so each one has to turn the slave off by itself
  // and cannot pass on the result of the one before.
  for (int16_t off : {256, -5, -1}) {
    s.ctrl.SetProperty("Slave2Address", Variant::I2(0x20));
    s.ctrl.SetProperty("Slave2Address", Variant::I2(off));
    EXPECT_EQ(s.ctrl.GetProperty("Slave2Address").iVal, ADDRESS_DISABLED) << off;
  }
  EXPECT_EQ(s.ctrl.GetProperty("Slave4Address").iVal, ADDRESS_DISABLED) << "never set";
}

// Uses a bare SimControl because the Slaves fixture would connect. Addresses can be set and read
// without a connection, but the methods that need the adapter return false.
TEST(SlavesClosed, WithoutAConnectionNothingIsSent) {
  SimControl s;
  s.ctrl.SetSlaveAddress(3, 0x40);
  EXPECT_EQ(s.ctrl.GetSlaveAddress(3), 0x40);
  EXPECT_FALSE(s.ctrl.SlaveConfigEvent(3));
  EXPECT_FALSE(s.ctrl.SlaveDisable(3));
  // Off is off, with or without an adapter to tell.
  s.ctrl.SetSlaveAddress(3, ADDRESS_DISABLED);
  EXPECT_EQ(s.ctrl.GetSlaveAddress(3), ADDRESS_DISABLED);
  EXPECT_FALSE(s.ctrl.TriggerMatchSequence(I2Array({1}), Variant::Missing(), Variant::Missing()));
}

// Monitored messages raise Slave for every active slave at their address, in slave order,
// before I2CMessage; a request for a slave that does not exist raises nothing.
TEST_F(Slaves, SlaveEventsOfMonitoredMessagesAndRequests) {
  s.ctrl.SetSlaveAddress(1, 0xA0);
  s.ctrl.SetSlaveAddress(3, 0xA0);
  s.adapter().Send({0xC1, 0x50, 0x40, 0xD1});  // a message of the address byte 0xA1
  s.RunFor(20);
  // The slaves' address 0xA0 matches the byte 0xA1 because the read bit does not count, and the
  // events report the byte as it was seen. The last field is 0 since these are messages, not
  // requests. Slave 2 has no address and gets no event.
  EXPECT_EQ(events.entries, (std::vector<EventLog::Entry>{{DISPID_SLAVE, 1, 0xA1, 0},
                                                          {DISPID_SLAVE, 3, 0xA1, 0},
                                                          {DISPID_I2CMESSAGE, 0xA1}}));
  events.Clear();
  s.adapter().Send({0xB5, 0xF9});  // a request for slave 5, then an empty record
  s.RunFor(20);
  // The whole log is compared, so this also shows that the request for slave 5 raised nothing.
  EXPECT_EQ(events.entries, (std::vector<EventLog::Entry>{{DISPID_I2CMESSAGE, -1}}))
      << "an empty record raises no Slave";
}

struct MatchCase {
  const char* name;
  size_t elements;
  // Missing means the whole array, up to the 32 bytes the buffer holds.
  Variant length;
  Variant start;
  Bytes expected;  // after the buffer writes
  // How many bytes should reach the buffer, which is less than elements when a length is given or
  // the array is too long.
  size_t loaded;
};

class MatchSequences : public Slaves, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchSequences, LoadBufferSevenItsLengthAndConfigurationByteOne) {
  const MatchCase& c = GetParam();
  // With a first configuration byte of 0, the value expected at 0x49 consists only of the bits
  // this method sets.
  ASSERT_EQ(s.ctrl.m_nConfig1, 0);
  const Bytes data = Counting(c.elements, 0xA0);
  ASSERT_TRUE(s.ctrl.TriggerMatchSequence(I2Array(data), c.length, c.start));
  Bytes expected;
  // Buffer 7 follows the same scheme as the slaves: 7 * 0x20 is 0xE0 for the first 16 bytes, 0xF0
  // takes the rest, and the length goes to 0x88 + 7 = 0x8F.
  if (c.loaded > 0) expected = BufferWrite(0xE0, data, 0, std::min<size_t>(16, c.loaded));
  if (c.loaded > 16) expected = Cat({expected, BufferWrite(0xF0, data, 16, c.loaded - 16)});
  EXPECT_EQ(Sent(), Cat({expected, c.expected}));
}

// Leaving out the start argument gives 0x06, and passing false gives 0x02, so a missing start
// counts as true and is carried by bit 2. Forty elements with no length are cut to 32, sent as
// 0x20.
INSTANTIATE_TEST_SUITE_P(Lengths, MatchSequences,
                         ::testing::Values(MatchCase{"Two",
                                                     2,
                                                     Variant::Missing(),
                                                     Variant::Missing(),
                                                     {0xA0, 0x8F, 0x02, 0xA0, 0x49, 0x06},
                                                     2},
                                           MatchCase{"TwoAnywhere",
                                                     2,
                                                     Variant::Missing(),
                                                     Variant::Bool(false),
                                                     {0xA0, 0x8F, 0x02, 0xA0, 0x49, 0x02},
                                                     2},
                                           MatchCase{"Twenty",
                                                     20,
                                                     Variant::Missing(),
                                                     Variant::Missing(),
                                                     {0xA0, 0x8F, 0x14, 0xA0, 0x49, 0x06},
                                                     20},
                                           MatchCase{"FortyKeepsThirtyTwo",
                                                     40,
                                                     Variant::Missing(),
                                                     Variant::Missing(),
                                                     {0xA0, 0x8F, 0x20, 0xA0, 0x49, 0x06},
                                                     32},
                                           MatchCase{"LengthThreeOfTen",
                                                     10,
                                                     Variant::I2(3),
                                                     Variant::Missing(),
                                                     {0xA0, 0x8F, 0x03, 0xA0, 0x49, 0x06},
                                                     3},
                                           MatchCase{"EmptySendsNoBufferWrite",
                                                     0,
                                                     Variant::Missing(),
                                                     Variant::Missing(),
                                                     {0xA0, 0x8F, 0x00, 0xA0, 0x49, 0x06},
                                                     0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Slaves, MatchModesNeedASequenceAndLengthsPastTheArrayFail) {
  // Without a loaded sequence the match mode is not taken up, and the type reads back as
  // Trigger_Off.
  s.ctrl.SetTriggerType(Trigger_OutputLowOnMatch);
  EXPECT_EQ(s.ctrl.GetTriggerType(), Trigger_Off);
  Mark();
  ExcepInfo info;
  // An explicit length of 3 for two elements is an error, unlike an array that is too long, which
  // is shortened. The failed call sends nothing.
  std::vector<Variant> args = {I2Array({1, 2}), Variant::I2(3)};
  EXPECT_EQ(s.ctrl.Invoke(30, DISPATCH_METHOD, args, nullptr, &info), DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, E_INVALIDARG);
  EXPECT_TRUE(Sent().empty());
  ASSERT_TRUE(s.ctrl.CallMethod("TriggerMatchSequence", {I2Array({0xA0, 0x00})}).boolVal);
  // The same setting is accepted now that a sequence has been loaded.
  s.ctrl.SetTriggerType(Trigger_OutputLowOnMatch);
  EXPECT_EQ(s.ctrl.GetTriggerType(), Trigger_OutputLowOnMatch);
}

// Does not derive from Slaves, whose SetUp would connect as type 2 before the parameter could
// choose another type.
class SlavesOnOtherTypes : public ::testing::TestWithParam<uint8_t> {};

TEST_P(SlavesOnOtherTypes, RefuseEverySlaveAndMatchMethod) {
  sim::AdapterConfig config;
  config.device_type = GetParam();
  SimControl s(config);
  // Set before connecting, so the handshake finds an address already stored.
  s.ctrl.SetSlaveAddress(1, 0xA0);
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  // Counted after the handshake, so any growth later on would come from the refused calls.
  const size_t before = s.HostBytes().size();
  EXPECT_FALSE(s.ctrl.SlaveConfigEvent(1));
  EXPECT_FALSE(s.ctrl.SlaveConfigBuffer(1, I2Array({1}), Variant::Missing()));
  EXPECT_FALSE(s.ctrl.SlaveDisable(1));
  EXPECT_FALSE(s.ctrl.TriggerMatchSequence(I2Array({1}), Variant::Missing(), Variant::Missing()));
  EXPECT_EQ(s.HostBytes().size(), before);
  if (GetParam() == Dev_Rook) {
    // The handshake of this type turns every slave off; the addresses stay stored.
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(s.ctrl.GetSlaveAddress(n), ADDRESS_DISABLED) << n;
    // Only the on state is lost: the getter reports the slave as disabled while its stored address
    // is unchanged.
    EXPECT_EQ(s.ctrl.m_Slaves[0].nAddress, 0xA0);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, SlavesOnOtherTypes,
                         ::testing::Values(Dev_Pell, Dev_Rook, Dev_Sable));

}  // namespace
}  // namespace quenlo
