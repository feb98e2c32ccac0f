/*
 * Pins the exact bytes the simulated encoder makes from bus messages, then checks the generated
 * traffic that feeds it. A message goes in through Message() and the stream comes out through
 * Take(), which empties the output but leaves the clock running, so a test can take midway and
 * compare just the new bytes. The golden cases each start from a fresh encoder at time 0, while
 * the later tests build up state across calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/encoder.h"
#include "sim/traffic.h"

namespace quenlo::sim {
namespace {

using Bytes = std::vector<uint8_t>;

BusMessage Msg(uint32_t gap, Bytes bytes, uint32_t duration, bool own = false) {
  BusMessage m;
  m.gap_ms = gap;
  m.bytes = std::move(bytes);
  // Sized from m.bytes because the parameter has already been moved from; each byte starts out
  // acknowledged.
  m.acks.assign(m.bytes.size(), true);
  m.duration_ms = duration;
  m.own = own;
  return m;
}

struct GoldenCase {
  std::string name;
  BusMessage message;
  Bytes expected;
};

class SimEncoderGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SimEncoderGolden, EncodesMessage) {
  Encoder e;
  e.Message(GetParam().message);
  EXPECT_EQ(e.Take(), GetParam().expected);
}

// The second byte is refused. Sixteen bits need three 7-bit payloads, so 0xF3 comes after the
// third one, 0x20, and before the payload that ends the last byte.
BusMessage Nacked() {
  BusMessage m = Msg(0, {0x50, 0x01, 0x02}, 0);
  m.acks = {true, false, true};
  return m;
}

// The trigger comes 5 ms into the 9 ms message, so the stop token carries just the remaining 4 ms
// (0xD4).
BusMessage TriggerAfterThree() {
  BusMessage m = Msg(0, {0x01, 0x02, 0x03, 0x04}, 9);
  m.triggers.push_back({3, 5, true});
  return m;
}

// Data bits are packed seven to a payload, high bit first, the last one padded with zeros: 0xA1
// gives 0x50, 0x40. A delta up to 15 ms sits in the token's low four bits; up to 1023 ms it takes
// two bytes, so 656 = 5 * 128 + 16 is 0x85, 0x10. Beyond that a 0xF1 tick takes off 1000 ms first,
// and 1024 leaves 24 (0x18).
INSTANTIATE_TEST_SUITE_P(
    Cases, SimEncoderGolden,
    ::testing::Values(
        GoldenCase{"OneByteShortDeltas", Msg(3, {0xA1}, 5), {0xC3, 0x50, 0x40, 0xD5}},
        GoldenCase{"SevenBytesEightPayloads",
                   Msg(0, Bytes(7, 0xFF), 0),
                   {0xC0, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xD0}},
        GoldenCase{"LongDelta656", Msg(656, {0xA1}, 0), {0x85, 0x10, 0x50, 0x40, 0xD0}},
        GoldenCase{"OwnLongDelta", Msg(656, {0xA1}, 0, true), {0x8D, 0x10, 0x50, 0x40, 0xD0}},
        GoldenCase{"OwnShortDelta", Msg(4, {0xA1}, 0, true), {0xE4, 0x50, 0x40, 0xD0}},
        GoldenCase{"Delta15IsShort", Msg(15, {0x00}, 15), {0xCF, 0x00, 0x00, 0xDF}},
        GoldenCase{"Delta16IsLong", Msg(16, {0x00}, 16), {0x80, 0x10, 0x00, 0x00, 0x90, 0x10}},
        GoldenCase{"Delta1023IsLong", Msg(1023, {0x00}, 0), {0x87, 0x7F, 0x00, 0x00, 0xD0}},
        GoldenCase{
            "Delta1024TicksFirst", Msg(1024, {0x00}, 0), {0xF1, 0x80, 0x18, 0x00, 0x00, 0xD0}},
        GoldenCase{
            "TickInsideLongMessage", Msg(0, {0x10}, 2000), {0xC0, 0x08, 0x00, 0xF1, 0x97, 0x68}},
        GoldenCase{"NackAfterSecondByte", Nacked(), {0xC0, 0x28, 0x00, 0x20, 0xF3, 0x20, 0xD0}},
        GoldenCase{"TriggerAfterThreeBytes",
                   TriggerAfterThree(),
                   // 01 02 03 04 -> payloads 00 40 40 30 20 (padded); the third byte
                   // completes with the fourth payload byte.
                   {0xC0, 0x00, 0x40, 0x40, 0x30, 0xA8, 0x05, 0x20, 0xD4}}),
    [](const auto& info) { return info.param.name; });

// The write has no stop token, so its 1 ms duration travels in the repeated start as 0xE1, and
// that start also sets the write's end time.
TEST(SimEncoder, RepeatedStartClosesOpenMessage) {
  Encoder e;
  BusMessage write = Msg(2, {0xA0, 0x00}, 1);
  write.stop = false;
  BusMessage read = Msg(0, {0xA1, 0xFF}, 3);
  read.repeated = true;
  read.own = true;
  e.Message(write);
  EXPECT_TRUE(e.message_open());
  e.Message(read);
  EXPECT_EQ(e.Take(), (Bytes{0xC2, 0x50, 0x00, 0x00, 0xE1, 0x50, 0x7F, 0x60, 0xD3}));
  ASSERT_EQ(e.times().size(), 2u);
  EXPECT_EQ(e.times()[0].start_ms, 2u);
  EXPECT_EQ(e.times()[0].end_ms, 3u);
  EXPECT_EQ(e.times()[1].start_ms, 3u);
  EXPECT_EQ(e.times()[1].end_ms, 6u);
}

// With no message open, 0xF8 must precede the start. Sending it beforehand through RepeatedAhead()
// keeps Message() from adding a second one, so both rounds give the same bytes.
TEST(SimEncoder, RepeatedWithoutOpenMessageGoesAfterRepeatAhead) {
  Encoder e;
  BusMessage m = Msg(1, {0x00}, 0);
  m.repeated = true;
  e.Message(m);
  EXPECT_EQ(e.Take(), (Bytes{0xF8, 0xC1, 0x00, 0x00, 0xD0}));
  e.RepeatedAhead();
  e.Message(m);
  EXPECT_EQ(e.Take(), (Bytes{0xF8, 0xC1, 0x00, 0x00, 0xD0}));
}

// Two ticks cover 2000 ms; the other 500 ms is on the clock at once but reaches the stream with
// the next start, as 3 * 128 + 116 (0x83, 0x74).
TEST(SimEncoder, IdleTicksAndTheRemainderGoToTheNextToken) {
  Encoder e;
  e.Idle(2500);
  EXPECT_EQ(e.Take(), (Bytes{0xF1, 0xF1}));
  EXPECT_EQ(e.NowMs(), 2500u);
  e.Message(Msg(0, {0x00}, 0));
  EXPECT_EQ(e.Take(), (Bytes{0x83, 0x74, 0x00, 0x00, 0xD0}));
  EXPECT_EQ(e.times().back().start_ms, 2500u);
}

// An overrun sends the clock's absolute position, not a delta: the second 7 ms gives 407 within
// second 2, hence 0x93, 0x17.
TEST(SimEncoder, OverrunSendsSecondsAndMillisecond) {
  Encoder e;
  e.Idle(2000);
  e.Take();
  e.Overrun(400);
  EXPECT_EQ(e.Take(), (Bytes{0xF2, 0x02, 0x93, 0x10}));
  EXPECT_EQ(e.NowMs(), 2400u);
  e.Overrun(7);
  EXPECT_EQ(e.Take(), (Bytes{0xF2, 0x02, 0x93, 0x17}));
}

// The seconds byte wraps, so second 105 goes out as 0x05.
TEST(SimEncoder, OverrunWithinFirstMillisecondsUsesShortForm) {
  Encoder e;
  e.Idle(105000);
  e.Take();
  e.Overrun(7);
  EXPECT_EQ(e.Take(), (Bytes{0xF2, 0x05, 0xD7}));
}

// The overrun token takes the place of the stop, and the lost time counts on top of the gap and
// duration.
TEST(SimEncoder, MessageCutByOverrun) {
  Encoder e;
  BusMessage m = Msg(1, {0xA1}, 2);
  m.overrun = true;
  m.lost_ms = 10;
  e.Message(m);
  // 13 ms on the clock: second 0, millisecond 13.
  EXPECT_EQ(e.Take(), (Bytes{0xC1, 0x50, 0x40, 0xF2, 0x00, 0xDD}));
  EXPECT_TRUE(e.times()[0].overrun);
}

TEST(SimEncoder, SingleTokens) {
  Encoder e;
  e.Trigger(20, true);
  e.Trigger(300, false);
  e.LineStatus(true, true);
  e.LineStatus(false, false);
  e.SlaveRequest(3);
  e.Ack();
  e.RefillRequest();
  e.LoneStop();
  EXPECT_EQ(e.Take(),
            (Bytes{0xA8, 0x14, 0xA2, 0x2C, 0xF6, 0xF7, 0xF1, 0xF1, 0xB3, 0xF4, 0xF5, 0xF9}));
}

TEST(SimEncoder, TimesFollowTheDeltas) {
  // The encoder's clock is the sum of every delta and tick it sent, so a decoder that adds
  // them gets the same start and end of every message.
  Encoder e;
  uint64_t expected = 0;
  // The sum leaves out lost_ms, so it holds only for traffic without overruns.
  for (const BusMessage& m : TrafficGenerator::Random(7, 200)) {
    const size_t i = e.Message(m);
    expected += m.gap_ms;
    EXPECT_EQ(e.times()[i].start_ms, expected);
    expected += m.duration_ms;
    // A message left open gets its end time only when the next start closes it.
    if (m.stop) {
      EXPECT_EQ(e.times()[i].end_ms, expected);
    }
  }
  EXPECT_EQ(e.NowMs(), expected);
}

TEST(SimTraffic, SameSeedSameTraffic) {
  TrafficGenerator a(5), b(5);
  for (int i = 0; i < 50; ++i) {
    BusMessage x = a.Next(), y = b.Next();
    EXPECT_EQ(x.bytes, y.bytes);
    EXPECT_EQ(x.gap_ms, y.gap_ms);
  }
}

TEST(SimTraffic, ReadsFollowWritesWithRepeatedStart) {
  TrafficOptions options;
  // The loop takes messages strictly in pairs, a write and then its read, so no absent device may
  // break the alternation.
  options.absent_rate = 0;
  TrafficGenerator g(3, options);
  for (int i = 0; i < 20; ++i) {
    BusMessage write = g.Next();
    BusMessage read = g.Next();
    EXPECT_FALSE(write.stop);
    EXPECT_TRUE(read.repeated);
    EXPECT_EQ(read.bytes[0], write.bytes[0] | 1);
    // A master refuses the last byte it reads to end the transfer.
    EXPECT_FALSE(read.acks.back());
    // The address byte counts too: 1 + 8 for 0xA0, 1 + 2 otherwise.
    EXPECT_EQ(read.bytes.size(), write.bytes[0] == 0xA0 ? 9u : 3u);
  }
}

TEST(SimTraffic, RandomPairsOpenMessagesWithRepeatedStarts) {
  auto v = TrafficGenerator::Random(11, 500);
  ASSERT_EQ(v.size(), 500u);
  // A final message without a stop would have no repeated start to close it.
  EXPECT_TRUE(v.back().stop);
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_GE(v[i].bytes.size(), 2u);
    EXPECT_LE(v[i].bytes.size(), 64u);
    if (i > 0) {
      EXPECT_EQ(v[i].repeated, !v[i - 1].stop);
    }
  }
}

}  // namespace
}  // namespace quenlo::sim
