// The report-stream decoder, fed bytes directly: its grammar as a table of streams and the
// records they must give, then the side channels (line status, acknowledges, triggers, slave
// requests), the master and slave steps at the close of a message, and the ring limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "support/event_log.h"

namespace quenlo {
namespace {

constexpr DATE kLinkStart = 46023.5;  // 2026-01-01 12:00:00
constexpr double kMsPerDay = 86400000.0;

// The same 0.001 ms the decoder adds to a stamp, which keeps a whole millisecond from falling just
// below itself when the stamp is cut to milliseconds.
DATE StampAt(int64_t ms) {
  return kLinkStart + (static_cast<double>(ms) + 0.001) / kMsPerDay;
}

// Payload bytes for bus bytes, seven bits each, most significant first, the last one padded.
std::vector<uint8_t> Bits(std::initializer_list<uint8_t> bytes) {
  // For 0xA1 the first payload byte is 0xA1 >> 1 = 0x50; the one bit left over is moved to the top
  // of the next, giving 0x40. Old bits stay in acc and are masked away with 0x7F. Seven bytes are
  // 56 bits and fill eight payload bytes with no padding.
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int nbits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    nbits += 8;
    while (nbits >= 7) {
      out.push_back(static_cast<uint8_t>((acc >> (nbits - 7)) & 0x7F));
      nbits -= 7;
    }
  }
  if (nbits > 0) out.push_back(static_cast<uint8_t>((acc << (7 - nbits)) & 0x7F));
  return out;
}

// As Bits, with a 0xF3 right after the payload byte that completes each byte in `nacked`.
std::vector<uint8_t> BitsNack(std::initializer_list<uint8_t> bytes, std::set<size_t> nacked) {
  // Indexes in nacked count from 0. For {0xA0, 0x01, 0x02} with byte 1 refused, byte 1 needs 16
  // bits; two payload bytes bring 14 and the third 21, so 0xF3 follows the third.
  std::vector<uint8_t> out;
  size_t bits_sent = 0;
  size_t complete = 0;
  for (uint8_t p : Bits(bytes)) {
    out.push_back(p);
    bits_sent += 7;
    while (complete < bytes.size() && bits_sent >= 8 * (complete + 1)) {
      if (nacked.count(complete)) out.push_back(0xF3);
      ++complete;
    }
  }
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Times count up from the link start, so a negative value cannot be a real end time.
constexpr int64_t kOverrun = -1;

// What a record must hold as the decoder reports it: acks already has the last entry of a read
// inverted, and the times are milliseconds from the link start.
struct Expected {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> acks;
  char start;
  uint8_t stop;
  uint8_t transmitted;
  int64_t start_ms;
  int64_t end_ms;  // kOverrun: dtEnd 0.0
};

struct GrammarCase {
  std::string name;
  std::vector<uint8_t> stream;
  std::vector<Expected> records;
  uint8_t final_state = DEC_IDLE;
};

class DecoderFixture : public ::testing::Test {
 protected:
  // The link is declared running by hand, as no handshake takes place, and the clock starts from a
  // known zero.
  void SetUp() override {
    ctrl.SetPlatform(&clock, nullptr);
    ctrl.LinkState = LINK_RUNNING;
    ctrl.m_dtLinkStart = kLinkStart;
    ctrl.m_lLinkMs = 0;
  }
  // The decoder keeps its state in the control, so a stream may be cut at any byte. Tests use this
  // to look at or change fields in the middle of a message.
  void Feed(const std::vector<uint8_t>& bytes) {
    ctrl.DecodeBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  std::vector<CI2CMessageRecord> Drain() {
    std::vector<CI2CMessageRecord> out;
    while (!ctrl.m_MessageRing.IsEmpty()) out.push_back(ctrl.m_MessageRing.Pop());
    // Nothing pumps the window here, so the flag that a message is already posted is reset by
    // hand, as handling that message would do.
    ctrl.m_bMessagePosted = 0;
    return out;
  }

  VirtualClock clock;
  CQuenloCtrl ctrl;
};

void ExpectRecord(const CI2CMessageRecord& r, const Expected& e, const std::string& where) {
  SCOPED_TRACE(where);
  // The ASSERT lines end this helper but not the calling test; they keep a wrong length or a null
  // buffer from being read below. Both buffers must exist even for a message with no complete
  // byte.
  ASSERT_EQ(r.wLength, e.bytes.size());
  ASSERT_NE(r.pbData, nullptr);
  ASSERT_NE(r.pbAcks, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(r.pbData.get(), r.pbData.get() + r.wLength), e.bytes);
  EXPECT_EQ(std::vector<uint8_t>(r.pbAcks.get(), r.pbAcks.get() + r.wLength), e.acks);
  EXPECT_EQ(r.cStartType, e.start);
  EXPECT_EQ(r.bStop, e.stop);
  EXPECT_EQ(r.bTransmitted, e.transmitted);
  // The comparison allows four units in the last place, about 0.0025 ms for a date of this size,
  // so a stamp one millisecond off still fails.
  EXPECT_DOUBLE_EQ(r.dtStart, StampAt(e.start_ms));
  if (e.end_ms == kOverrun) {
    EXPECT_EQ(r.dtEnd, 0.0);
  } else {
    EXPECT_DOUBLE_EQ(r.dtEnd, StampAt(e.end_ms));
  }
}

class DecoderGrammar : public DecoderFixture, public ::testing::WithParamInterface<GrammarCase> {};

// The count is asserted before the loop, since the records are matched by index. The final state
// is checked too, because a stream can give the right records and still leave the decoder waiting.
TEST_P(DecoderGrammar, StreamGivesRecords) {
  const GrammarCase& c = GetParam();
  Feed(c.stream);
  std::vector<CI2CMessageRecord> got = Drain();
  ASSERT_EQ(got.size(), c.records.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ExpectRecord(got[i], c.records[i], "record " + std::to_string(i));
  }
  EXPECT_EQ(ctrl.m_nDecoderState, c.final_state) << DecoderStateName(ctrl.m_nDecoderState);
}

const std::vector<uint8_t> kA1 = {0x50, 0x40};  // the bus byte 0xA1 in two payload bytes

// A short token carries its delay in its low bits: 0xC3 starts at 3 ms and 0xD5 stops 5 ms later,
// at 8. A long one adds a byte: 0x85 0x10 is 5 * 128 + 16 = 656 ms. 0xE4 and 0x8D are the own
// forms of a start, and a start inside a message is a repeated one. 0xF1 adds 1000 ms. 0xF8 closes
// the message and makes the next start a repeated one, unless a trigger or payload comes between.
// After 0xF2 and its seconds byte, the next long token gives the millisecond within the second.
const GrammarCase kGrammar[] = {
    {"ShortStartStop", {0xC3, 0x50, 0x40, 0xD5}, {{{0xA1}, {0}, 'S', 1, 0, 3, 8}}},
    {"SevenBytesFromEightPayloads",
     Cat({{0xC0}, std::vector<uint8_t>(8, 0x7F), {0xD0}}),
     {{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 1, 1, 1, 1, 1, 0}, 'S', 1, 0, 0, 0}}},
    {"LongDeltaStart", Cat({{0x85, 0x10}, kA1, {0xD0}}), {{{0xA1}, {0}, 'S', 1, 0, 656, 656}}},
    {"LongDeltaStartOwn", Cat({{0x8D, 0x10}, kA1, {0xD0}}), {{{0xA1}, {0}, 'S', 1, 1, 656, 656}}},
    {"LongStop", Cat({{0xC0}, kA1, {0x92, 0x05}}), {{{0xA1}, {0}, 'S', 1, 0, 0, 261}}},
    {"LongRepeatedStart",
     Cat({{0xC0}, kA1, {0x82, 0x05}, kA1, {0xD1}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 261}, {{0xA1}, {0}, 'R', 1, 0, 261, 262}}},
    {"LongRepeatedStartOwn",
     Cat({{0xC0}, kA1, {0x8A, 0x05}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 261}, {{0xA1}, {0}, 'R', 1, 1, 261, 261}}},
    {"ShortRepeatedStartOwn",
     Cat({{0xC0}, kA1, {0xE4}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 4}, {{0xA1}, {0}, 'R', 1, 1, 4, 4}},
     DEC_IDLE},
    {"ShortRepeatedStartStaysOpen",
     Cat({{0xC0}, kA1, {0xC4}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 4}},
     DEC_IN_MESSAGE},
    {"RepeatedAheadThenStart",
     Cat({{0xC0}, kA1, {0xF8, 0xC2}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 0}, {{0xA1}, {0}, 'R', 1, 0, 2, 2}}},
    {"RepeatedAheadSurvivesTickAndAck",
     Cat({{0xC0}, kA1, {0xF8, 0xF1, 0xF4, 0xF6, 0xC0}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 0}, {{0xA1}, {0}, 'R', 1, 0, 1000, 1000}}},
    {"RepeatedAheadLostToTrigger",
     Cat({{0xC0}, kA1, {0xF8, 0xA0, 0x01, 0xC0}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 0}, {{0xA1}, {0}, 'S', 1, 0, 1, 1}}},
    {"RepeatedAheadLostToPayload",
     Cat({{0xC0}, kA1, {0xF8, 0x05, 0xC0}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 0}, {{0xA1}, {0}, 'S', 1, 0, 0, 0}}},
    {"RepeatedAheadLongStart",
     Cat({{0xC0}, kA1, {0xF8, 0x80, 0x03}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, 0}, {{0xA1}, {0}, 'R', 1, 0, 3, 3}}},
    {"NackOfSecondByte",
     Cat({{0xC0}, BitsNack({0xA0, 0x01, 0x02}, {1}), {0xD0}}),
     {{{0xA0, 0x01, 0x02}, {1, 0, 1}, 'S', 1, 0, 0, 0}}},
    {"NackBeforeAnyByteIgnored",
     Cat({{0xC0, 0xF3}, Bits({0xA0, 0x01, 0x02}), {0xD0}}),
     {{{0xA0, 0x01, 0x02}, {1, 1, 1}, 'S', 1, 0, 0, 0}}},
    {"ReadLastNackInverted",
     Cat({{0xC0}, BitsNack({0xA1, 0x55}, {1}), {0xD0}}),
     {{{0xA1, 0x55}, {1, 1}, 'S', 1, 0, 0, 0}}},
    {"ReadLastAckInverted",
     Cat({{0xC0}, Bits({0xA1, 0x55}), {0xD0}}),
     {{{0xA1, 0x55}, {1, 0}, 'S', 1, 0, 0, 0}}},
    {"NoCompleteByte", {0xC0, 0x50, 0xD2}, {{{}, {}, 'S', 1, 0, 0, 2}}},
    {"OverrunInsideMessage",
     Cat({{0xC0}, kA1, {0xF2, 0x17, 0x93, 0x10}}),
     {{{0xA1}, {0}, 'S', 0, 0, 0, kOverrun}}},
    {"OverrunThenLongStartIsMillisecond", {0xF2, 0x17, 0x80, 0x05, 0x50, 0x40, 0xD0}, {}},
    {"SecondsByteMayLookLikeToken", {0xF2, 0xD0, 0xC0, 0x50}, {}, DEC_IN_MESSAGE},
    {"LoneStopInsideMessageIgnored",
     Cat({{0xC0}, kA1, {0xF9, 0xD0}}),
     {{{0xA1}, {0}, 'S', 1, 0, 0, 0}}},
    {"SlaveRequestInsideMessage", {0xC0, 0x50, 0xB3, 0x40, 0xD0}, {{{0xA1}, {0}, 'S', 1, 0, 0, 0}}},
    {"TriggerInsideMessageContinues",
     Cat({{0xC1}, Bits({0xA0, 0x01, 0x02}), {0xA8, 0x02, 0xD1}}),
     {{{0xA0, 0x01, 0x02}, {1, 1, 1}, 'S', 1, 0, 1, 4}}},
    {"NackWhileWaitingForDelta",
     Cat({{0xC0}, kA1, {0x92, 0xF3, 0x05}}),
     {{{0xA1}, {0}, 'S', 1, 0, 0, 261}}},
    {"StopAbandonedByToken", Cat({{0xC0}, kA1, {0x92, 0xF1}}), {}},
    {"RepeatedStartAbandonedByToken", Cat({{0xC0}, kA1, {0x82, 0xD0, 0xD0}}), {}},
    {"StopAbandonedByOverrun", Cat({{0xC0}, kA1, {0x92, 0xF2}}), {}, DEC_WAIT_SECONDS},
    {"RepeatedStartAbandonedByResync",
     Cat({{0xF2, 0x00, 0xC0}, kA1, {0x82, 0x07, 0xC0}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 1, 0, 263, 263}}},
    {"TokensIgnoredInsideMessage",
     Cat({{0xC0, 0xF0}, kA1, {0xF4, 0xF6, 0xF7, 0xFA, 0xFF, 0xD0}}),
     {{{0xA1}, {0}, 'S', 1, 0, 0, 0}}},
    {"TickInsideMessage", Cat({{0xC0}, kA1, {0xF1, 0xD3}}), {{{0xA1}, {0}, 'S', 1, 0, 0, 1003}}},
    {"IdleIgnoresStrayStopsAndPayload",
     Cat({{0x10, 0xD5, 0x93, 0x05, 0xC0}, kA1, {0xD0}}),
     {{{0xA1}, {0}, 'S', 1, 0, 0, 0}}},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, DecoderGrammar, ::testing::ValuesIn(kGrammar),
                         [](const auto& info) { return info.param.name; });

// Two payload bytes bring 14 bits: 0x50 gives the top seven of 0xA1 and the first bit of 0x40 the
// last, with six bits left over in the next byte.
TEST_F(DecoderFixture, DataBitsAssembleByteAndPhase) {
  Feed({0xC3, 0x50, 0x40});
  EXPECT_EQ(ctrl.m_nDecoderState, DEC_IN_MESSAGE);
  EXPECT_EQ(ctrl.m_nMsgBytes, 1);
  EXPECT_EQ(ctrl.m_nBitPhase, 2);
  EXPECT_EQ(ctrl.m_abMsgData[0], 0xA1);
  EXPECT_EQ(ctrl.m_lLinkMs, 3u);
}

// The seconds byte 0x17 sets the clock to 23000 ms and leaves the millisecond part open. 0x93 0x10
// supplies it as 3 * 128 + 16 = 400, so the clock becomes 23400 and no stop is made of it. The one
// record is the message that the overrun cut off.
TEST_F(DecoderFixture, OverrunResyncsClockAndOpensNothing) {
  Feed({0xC0, 0x50, 0x40, 0xF2});
  EXPECT_EQ(ctrl.m_nDecoderState, DEC_WAIT_SECONDS);
  Feed({0x17});
  EXPECT_EQ(ctrl.m_lLinkMs, 23000u);
  EXPECT_EQ(ctrl.m_bTimeSyncPending, 1);
  Feed({0x93, 0x10});
  EXPECT_EQ(ctrl.m_lLinkMs, 23400u);
  EXPECT_EQ(ctrl.m_bTimeSyncPending, 0);
  EXPECT_EQ(ctrl.m_nDecoderState, DEC_IDLE);
  EXPECT_EQ(Drain().size(), 1u);
}

// A message cut by an overrun proves nothing about what was on the bus, so even an own one neither
// completes the transfer nor triggers the reload of a slave; both wait for a complete message.
TEST_F(DecoderFixture, OverrunLeavesTransferAndSlaveReload) {
  ctrl.m_CurrentTransfer.bInProgress = 1;
  ctrl.m_CurrentTransfer.wAddress = 0xA1;
  Feed({0xE0, 0x50});
  ctrl.m_WorkRecord.nReloadSlave = 2;
  Feed({0x40, 0xF2, 0x00});
  EXPECT_EQ(ctrl.m_CurrentTransfer.bInProgress, 1);
  EXPECT_EQ(ctrl.m_WorkRecord.nReloadSlave, 2);
  // The next complete message of someone else's reloads the slave.
  Feed({0xD0, 0xC0, 0x50, 0x40, 0xD0});
  // The 0xD0 before the start was a stray stop and gave no record, hence two in all: the cut
  // message and the complete one.
  EXPECT_EQ(ctrl.m_WorkRecord.nReloadSlave, 0);
  EXPECT_EQ(Drain().size(), 2u);
}

// 0xF8 closes the message, but the bus goes on to a repeated start, so the reload of slave 3 is
// held until a message ends with a stop.
TEST_F(DecoderFixture, RepeatedAheadSkipsSlaveStep) {
  Feed({0xC0, 0x50});
  ctrl.m_WorkRecord.nReloadSlave = 3;
  Feed({0x40, 0xF8});
  EXPECT_EQ(ctrl.m_WorkRecord.nReloadSlave, 3);
  Feed({0xC0, 0x50, 0x40, 0xD0});
  EXPECT_EQ(ctrl.m_WorkRecord.nReloadSlave, 0);
}

TEST_F(DecoderFixture, MessageLongerThanBufferIsCapped) {
  // 65537 bus bytes of 0xFF: 7 bytes per 8 payload bytes.
  std::vector<uint8_t> stream = {0xC0};
  // 65537 / 7 is 9362, and one more group gives 9363 groups or 65541 bus bytes, past the limit for
  // certain.
  const size_t groups = 65537 / 7 + 1;
  stream.insert(stream.end(), groups * 8, 0x7F);
  Feed(stream);
  // Further payload is dropped while the message stays open; the stop that follows still closes it
  // and gives a record with the capped length.
  EXPECT_EQ(ctrl.m_nMsgBytes, MSG_BUFFER_BYTES);
  Feed({0xD0});
  std::vector<CI2CMessageRecord> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wLength, 65535);
  EXPECT_EQ(got[0].pbData[MSG_BUFFER_BYTES - 1], 0xFF);
}

// In idle 0xF9 makes a record of its own with null buffers and start type 0, so code that reads a
// record must check for null first. It counts as transmitted, carries no delay, and so leaves the
// clock where it was.
TEST_F(DecoderFixture, LoneStopRecordInIdle) {
  Feed({0xF9});
  std::vector<CI2CMessageRecord> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  const CI2CMessageRecord& r = got[0];
  EXPECT_EQ(r.wLength, 0);
  EXPECT_EQ(r.pbData, nullptr);
  EXPECT_EQ(r.pbAcks, nullptr);
  EXPECT_EQ(r.bStop, 1);
  EXPECT_EQ(r.bTransmitted, 1);
  EXPECT_EQ(r.cStartType, 0);
  EXPECT_EQ(r.dtStart, r.dtEnd);
  EXPECT_EQ(ctrl.m_lLinkMs, 0u);
}

// No message follows a lone stop that could carry out the reload, so the pending number is dropped
// with it.
TEST_F(DecoderFixture, LoneStopCancelsSlaveReload) {
  ctrl.m_WorkRecord.nReloadSlave = 1;
  Feed({0xF9});
  EXPECT_EQ(ctrl.m_WorkRecord.nReloadSlave, 0);
}

// ---- Window messages: line status, slave requests, triggers, posting of messages.

class DecoderEvents : public DecoderFixture {
 protected:
  // The base SetUp comes first. Enabling comes last, once the site that receives the events is in
  // place.
  void SetUp() override {
    DecoderFixture::SetUp();
    ctrl.SetClientSite(&site);
    ctrl.m_bEnabled = 1;
  }
  // site and sink belong to this class and are destroyed before the base's ctrl, so the control is
  // disabled while they still exist.
  void TearDown() override { ctrl.m_bEnabled = 0; }
  // Decoding just posts window messages; events reach the sink when these are pumped, so the
  // checks on sink come after this call.
  void Pump() { ctrl.GetWindow().PumpPending(); }

  // Declared before site, which holds its address.
  testing::EventLog sink;
  TypedEventSite site{&sink};
};

// 0xF6 stands for bit 1 and 0xF7 for bit 2 of the status. They are gathered until the tick 0xF1,
// which compares the result with the last status and posts on a change. The ticks here give 3, 1,
// 0 and 0 again, so three events come and the fourth tick is silent.
TEST_F(DecoderEvents, LineStatusChangesPostOnce) {
  Feed({0xF6, 0xF7, 0xF1});
  Pump();
  EXPECT_EQ(ctrl.m_nLineStatus, 3);
  EXPECT_EQ(sink.Args(DISPID_STATUS), (std::vector<int32_t>{Status_LineStatus}));
  Feed({0xF6, 0xF1});
  Pump();
  EXPECT_EQ(ctrl.m_nLineStatus, 1);
  Feed({0xF1});
  Pump();
  EXPECT_EQ(ctrl.m_nLineStatus, 0);
  EXPECT_EQ(sink.Args(DISPID_STATUS).size(), 3u);
  Feed({0xF1});
  Pump();
  EXPECT_EQ(sink.Args(DISPID_STATUS).size(), 3u);
}

// Marks seen while a message is open are passed over, so the tick after the stop finds none
// gathered.
TEST_F(DecoderEvents, StuckMarksInsideMessageNotCounted) {
  Feed({0xC0, 0xF6, 0xF7, 0xD0, 0xF1});
  Pump();
  EXPECT_EQ(ctrl.m_nLineStatus, 0);
  EXPECT_TRUE(sink.Of(DISPID_STATUS).empty());
}

// The stray payload 0x12 between the marks must not reset what has been gathered: both bits still
// arrive at the tick.
TEST_F(DecoderEvents, PayloadDoesNotEndStuckRun) {
  Feed({0xF6, 0x12, 0xF7, 0xF1});
  Pump();
  EXPECT_EQ(ctrl.m_nLineStatus, 3);
}

// Slaves are numbered from 1 in the stream and from 0 in the array: 0xB3 is slave 3, kept in
// m_Slaves[2]. Its address 0x60 is reported as 0x61, with the read bit set.
TEST_F(DecoderEvents, SlaveRequestPostsNumber) {
  ctrl.m_Slaves[2].nMode = Slave_Buffer;
  ctrl.m_Slaves[2].nAddress = 0x60;
  Feed({0xB3});
  EXPECT_EQ(ctrl.m_nDecoderState, DEC_IDLE);
  Pump();
  EXPECT_EQ(sink.Of(DISPID_SLAVE),
            (std::vector<testing::EventLog::Entry>{{DISPID_SLAVE, 3, 0x61, 1}}));
}

// The posted flag lets one window message stand for the whole burst, and its handler empties the
// ring. The argument is the first byte of the message, or -1 for the lone stop, which has none.
// The flag must be clear afterwards, or later messages would not be posted.
TEST_F(DecoderEvents, OneWindowMessageForBurst) {
  Feed(Cat({{0xC0}, kA1, {0xD0, 0xC0}, Bits({0xA0}), {0xD0, 0xF9}}));
  EXPECT_EQ(ctrl.m_bMessagePosted, 1);
  EXPECT_EQ(ctrl.GetWindow().PumpPending(), 1u);
  EXPECT_EQ(sink.Args(DISPID_I2CMESSAGE), (std::vector<int32_t>{0xA1, 0xA0, -1}));
  EXPECT_EQ(ctrl.m_bMessagePosted, 0);
}

// The ring keeps one slot free, so it holds one record fewer than it has slots. When full it drops
// the newcomer and not the oldest: the last event is still 0xA1. The buffers of the dropped
// message must be freed, which the null pbData shows.
TEST_F(DecoderEvents, FullRingDropsAndReleases) {
  std::vector<uint8_t> one = Cat({{0xC0}, kA1, {0xD0}});
  for (int i = 0; i < MESSAGE_RING_SLOTS - 1; ++i) Feed(one);
  EXPECT_EQ(ctrl.m_MessageRing.Count(), MESSAGE_RING_SLOTS - 1);
  Feed(Cat({{0xC0}, Bits({0xA0}), {0xD0}}));
  EXPECT_EQ(ctrl.m_MessageRing.Count(), MESSAGE_RING_SLOTS - 1);
  EXPECT_EQ(ctrl.m_WorkRecord.pbData, nullptr);
  Pump();
  ASSERT_EQ(sink.Args(DISPID_I2CMESSAGE).size(), static_cast<size_t>(MESSAGE_RING_SLOTS - 1));
  EXPECT_EQ(sink.Args(DISPID_I2CMESSAGE).back(), 0xA1);
  // Room again: the next message is queued and posted.
  Feed(Cat({{0xC0}, Bits({0xA0}), {0xD0}}));
  Pump();
  EXPECT_EQ(sink.Args(DISPID_I2CMESSAGE).back(), 0xA0);
}

// In an input mode the suppress flag does not hide the trigger, but it is still cleared, so it
// cannot swallow one after a later change of mode.
TEST_F(DecoderEvents, TriggerInputModeReported) {
  ctrl.m_lTriggerType = Trigger_InputEdge;
  ctrl.m_bSuppressTrigger = 1;
  Feed({0xA8, 0x01});
  ASSERT_EQ(ctrl.m_TriggerRing.Count(), 1);
  EXPECT_EQ(ctrl.m_bSuppressTrigger, 0);
  Pump();
  const auto triggers = sink.Of(DISPID_TRIGGER);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].a, 1);  // rising
  EXPECT_DOUBLE_EQ(triggers[0].time, StampAt(1));
}

// In an output mode the flag swallows one trigger, with neither a record nor a window message. Its
// 1 ms still moves the clock, so the second one, 2 ms later, is stamped 3.
TEST_F(DecoderEvents, TriggerSuppressedOnceInOutputMode) {
  ctrl.m_lTriggerType = Trigger_OutputHighOnMatch;
  ctrl.m_bSuppressTrigger = 1;
  Feed({0xA8, 0x01});
  EXPECT_TRUE(ctrl.m_TriggerRing.IsEmpty());
  EXPECT_EQ(ctrl.m_bSuppressTrigger, 0);
  EXPECT_EQ(ctrl.GetWindow().PumpPending(), 0u);
  Feed({0xA0, 0x02});
  Pump();
  const auto triggers = sink.Of(DISPID_TRIGGER);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].a, 0);  // falling
  EXPECT_DOUBLE_EQ(triggers[0].time, StampAt(3));
}

// The offset counts complete bytes: the four payload bytes bring 28 bits, which makes 3 bytes.
// After the stop it is 0 again. A trigger does not close the message.
TEST_F(DecoderEvents, TriggerInsideMessageCarriesOffset) {
  Feed(Cat({{0xC0}, Bits({0xA0, 0x01, 0x02}), {0xA0, 0x05}}));
  EXPECT_EQ(ctrl.m_nDecoderState, DEC_IN_MESSAGE);
  CI2CTriggerRecord t = ctrl.m_TriggerRing.Pop();
  EXPECT_EQ(t.nByteOffset, 3u);
  EXPECT_EQ(t.nDirection, 0u);
  Feed({0xD0, 0xA8, 0x05});
  t = ctrl.m_TriggerRing.Pop();
  EXPECT_EQ(t.nByteOffset, 0u);
  EXPECT_EQ(t.nDirection, 1u);
}

// One trigger more than the ring holds, with no pump in between: the last is dropped, but those
// already queued must still be announced and delivered.
TEST_F(DecoderEvents, FullTriggerRingStillPosts) {
  ctrl.m_lTriggerType = Trigger_InputEdge;
  for (int i = 0; i < TRIGGER_RING_SLOTS; ++i) Feed({0xA0, 0x00});
  EXPECT_EQ(ctrl.m_TriggerRing.Count(), TRIGGER_RING_SLOTS - 1);
  Pump();
  EXPECT_EQ(sink.Of(DISPID_TRIGGER).size(), static_cast<size_t>(TRIGGER_RING_SLOTS - 1));
}

// ---- Command acknowledges.

TEST_F(DecoderFixture, LastAckStartsMasterTimer) {
  // Reaching 0 with a transfer in progress starts the master timer; both conditions are needed.
  ctrl.m_nPendingAcks = 1;
  ctrl.m_CurrentTransfer.bInProgress = 1;
  Feed({0xF4});
  EXPECT_EQ(ctrl.m_nPendingAcks, 0);
  EXPECT_TRUE(ctrl.GetWindow().HasTimer(TIMER_MASTER));
}

// The count is one byte wide, so an acknowledge nobody waited for takes it from 0 to 255. That is
// not the step to 0, so the timer stays off even with a transfer in progress.
TEST_F(DecoderFixture, AckCountWrapsWithoutTimer) {
  ctrl.m_nPendingAcks = 0;
  ctrl.m_CurrentTransfer.bInProgress = 1;
  Feed({0xF4});
  EXPECT_EQ(ctrl.m_nPendingAcks, 255);
  EXPECT_FALSE(ctrl.GetWindow().HasTimer(TIMER_MASTER));
}

// Three acknowledges in three places take the count from 3 to 0, even where a delay or a seconds
// byte is due. No transfer is in progress, so reaching 0 starts no timer.
TEST_F(DecoderFixture, AckCountedInEveryState) {
  ctrl.m_nPendingAcks = 3;
  Feed({0xC0, 0xF4, 0x50, 0x92, 0xF4});  // in a message, then waiting for a delta
  EXPECT_EQ(ctrl.m_nPendingAcks, 1);
  Feed({0xF2, 0xF4});  // the seconds byte
  EXPECT_EQ(ctrl.m_nPendingAcks, 0);
  EXPECT_FALSE(ctrl.GetWindow().HasTimer(TIMER_MASTER));
}

// ---- The master transfer in progress at the close of an own message.

TEST_F(DecoderFixture, OwnMessageCompletesRead) {
  // 0xA1 has bit 0 set and is thus a read, with no sent data to hold an echo against; an own
  // message completes it whatever it contains.
  ctrl.m_CurrentTransfer.bInProgress = 1;
  ctrl.m_CurrentTransfer.wAddress = 0xA1;
  Feed(Cat({{0xE0}, Bits({0x12, 0x34}), {0xD0}}));  // bytes unrelated to the read
  EXPECT_EQ(ctrl.m_CurrentTransfer.bInProgress, 0);
}

// The address matches, but 0xC0 marks the message as someone else's, and that mark decides.
TEST_F(DecoderFixture, ForeignMessageLeavesTransfer) {
  ctrl.m_CurrentTransfer.bInProgress = 1;
  ctrl.m_CurrentTransfer.wAddress = 0xA1;
  Feed(Cat({{0xC0}, Bits({0xA1, 0x34}), {0xD0}}));
  EXPECT_EQ(ctrl.m_CurrentTransfer.bInProgress, 1);
}

// An own write is compared with what was to be sent: 0x56 came back for 0x55, so the transfer
// stays current. The message itself is still recorded as it was seen on the bus.
TEST_F(DecoderFixture, RejectedEchoResendsWrite) {
  ctrl.m_CurrentTransfer.bInProgress = 1;
  ctrl.m_CurrentTransfer.wAddress = 0xA0;
  ctrl.m_CurrentTransfer.wTxLength = 1;
  ctrl.m_CurrentTransfer.pbTxData = std::make_unique<uint8_t[]>(1);
  ctrl.m_CurrentTransfer.pbTxData[0] = 0x55;
  ctrl.m_MasterQueue.Push(CI2CMasterTransfer{});
  Feed(Cat({{0xE0}, Bits({0xA0, 0x56}), {0xD0}}));
  // Not completed: the next queued transfer is not started.
  EXPECT_EQ(ctrl.m_MasterQueue.Count(), 1);
  EXPECT_EQ(Drain().size(), 1u);
}

// The counterpart of RejectedEchoResendsWrite: the echo is the address and the same data byte, so
// the write is complete, its buffer is let go and the next queued transfer is taken at once.
TEST_F(DecoderFixture, AcceptedEchoCompletesWriteAndReleasesData) {
  ctrl.m_CurrentTransfer.bInProgress = 1;
  ctrl.m_CurrentTransfer.wAddress = 0xA0;
  ctrl.m_CurrentTransfer.wTxLength = 1;
  ctrl.m_CurrentTransfer.pbTxData = std::make_unique<uint8_t[]>(1);
  ctrl.m_CurrentTransfer.pbTxData[0] = 0x55;
  ctrl.m_MasterQueue.Push(CI2CMasterTransfer{});
  Feed(Cat({{0xE0}, Bits({0xA0, 0x55}), {0xD0}}));
  EXPECT_EQ(ctrl.m_MasterQueue.Count(), 0);
  EXPECT_EQ(ctrl.m_CurrentTransfer.pbTxData, nullptr);
}

// A repeated start in either form, and a follow-on count from the smallest that counts.
class DecoderFollowOn
    : public DecoderFixture,
      public ::testing::WithParamInterface<std::tuple<std::vector<uint8_t>, uint8_t>> {};

// Both forms of repeated start used here carry the own mark, yet the read that follows an own
// write with a follow-on count is recorded as not transmitted, since its data comes from the
// device. The write keeps its own mark, and after the stop the transfer is finished.
TEST_P(DecoderFollowOn, ReadAfterWriteIsNotOwn) {
  const auto& [repeated_start, follow_on] = GetParam();
  ctrl.m_CurrentTransfer.bInProgress = 1;
  ctrl.m_CurrentTransfer.wAddress = 0xA0;
  ctrl.m_CurrentTransfer.bFollowOn = follow_on;
  Feed(Cat({{0xE0}, Bits({0xA0, 0x00}), repeated_start, Bits({0xA1, 0x11, 0x22}), {0xD0}}));
  std::vector<CI2CMessageRecord> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bTransmitted, 1);
  EXPECT_EQ(got[1].bTransmitted, 0);
  EXPECT_EQ(got[1].cStartType, 'R');
  EXPECT_EQ(ctrl.m_CurrentTransfer.bInProgress, 0);
}

// Named outside the macro: a structured binding's comma would split its arguments.
std::string FollowOnCaseName(
    const ::testing::TestParamInfo<std::tuple<std::vector<uint8_t>, uint8_t>>& info) {
  // The one-byte form is the short token and the two-byte form the long one, so {0x88, 0x01} with
  // a count of 2 is named LongFollowOn2.
  const std::vector<uint8_t>& form = std::get<0>(info.param);
  return std::string(form.size() == 1 ? "Short" : "Long") + "FollowOn" +
         std::to_string(std::get<1>(info.param));
}

// Two forms and two counts give four tests. 0xE1 and 0x88 0x01 both mean a delay of 1 ms.
INSTANTIATE_TEST_SUITE_P(RepeatedStartForms, DecoderFollowOn,
                         ::testing::Combine(::testing::Values(std::vector<uint8_t>{0xE1},
                                                              std::vector<uint8_t>{0x88, 0x01}),
                                            ::testing::Values(uint8_t{1}, uint8_t{2})),
                         FollowOnCaseName);

// The same stream without a follow-on count: the second message keeps the mark its start token
// gave it, so the count alone makes the difference.
TEST_F(DecoderFixture, FollowOnNeedsFollowOnCount) {
  ctrl.m_CurrentTransfer.bInProgress = 1;
  ctrl.m_CurrentTransfer.wAddress = 0xA0;
  ctrl.m_CurrentTransfer.bFollowOn = 0;
  Feed(Cat({{0xE0}, Bits({0xA0, 0x00}), {0xE1}, Bits({0xA1, 0x11}), {0xD0}}));
  std::vector<CI2CMessageRecord> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bTransmitted, 1);
}

// A value outside the four states still gives a printable name, so the failure message in
// DecoderGrammar works for a corrupt state too.
TEST(DecoderStateNames, NamesEveryState) {
  EXPECT_STREQ(DecoderStateName(DEC_IDLE), "DEC_IDLE");
  EXPECT_STREQ(DecoderStateName(DEC_WAIT_DELTA), "DEC_WAIT_DELTA");
  EXPECT_STREQ(DecoderStateName(DEC_IN_MESSAGE), "DEC_IN_MESSAGE");
  EXPECT_STREQ(DecoderStateName(DEC_WAIT_SECONDS), "DEC_WAIT_SECONDS");
  EXPECT_STREQ(DecoderStateName(9), "DEC_UNKNOWN");
}

}  // namespace
}  // namespace quenlo
