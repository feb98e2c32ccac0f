// Property: bus traffic written as a report stream by the simulated adapter's encoder and read
// back by the decoder gives the same messages: bytes, acknowledges (with the read inversion),
// start type, stop, own mark, overrun, and start and end times to the millisecond. Random
// traffic over many seeds, with triggers, ticks, line marks, acknowledges and overruns mixed in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "sim/encoder.h"
#include "sim/traffic.h"

namespace quenlo {
namespace {

// A DATE counts days, so the .5 is noon and kMsPerDay turns a difference of two stamps into
// milliseconds.
constexpr DATE kLinkStart = 46023.5;
constexpr double kMsPerDay = 86400000.0;
// 200 seeds of 50 messages make 10000 messages in all.
constexpr int kSeeds = 200;
constexpr size_t kMessages = 50;

// The decoder's stamps lie 0.001 ms past the whole millisecond, which is taken off again here. A
// double of this size steps by about 0.0006 ms, so rounding to the nearest millisecond absorbs
// what is left of the error.
int64_t MsOf(DATE stamp) {
  return std::llround((stamp - kLinkStart) * kMsPerDay - 0.001);
}

// ms counts from the link start; offset is the number of whole bytes before the trigger, 0 outside
// a message.
struct ExpectedTrigger {
  uint64_t ms;
  uint32_t offset;
  bool direction;
};

// Adds overruns and triggers to the generator's messages, deterministically from the seed.
std::vector<sim::BusMessage> Traffic(uint64_t seed) {
  std::vector<sim::BusMessage> msgs = sim::TrafficGenerator::Random(seed, kMessages);
  // A generator of its own, seeded from the test's seed, keeps these draws apart from those of the
  // test body. Adding or reordering a draw changes the rest of the traffic for that seed.
  std::mt19937_64 rng(seed * 7919 + 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (size_t i = 0; i < msgs.size(); ++i) {
    sim::BusMessage& m = msgs[i];
    // An overrun closes the message without a stop, so it is kept away from a message that the
    // next one continues by a repeated start.
    const bool next_repeated = i + 1 < msgs.size() && msgs[i + 1].repeated;
    if (m.stop && !next_repeated && percent(rng) < 5) {
      m.overrun = true;
      // Between 0 and 99 * 97 = 9603 ms, so some losses cross several whole seconds.
      m.lost_ms = static_cast<uint32_t>(percent(rng) * 97);
    }
    if (percent(rng) < 10 && m.duration_ms > 0) {
      sim::InnerTrigger t;
      // Integer halves keep the trigger inside the message: 5 bytes over 7 ms put it after 2 bytes
      // at 3 ms.
      t.after_bytes = m.bytes.size() / 2;
      t.at_ms = m.duration_ms / 2;
      t.direction = percent(rng) < 50;
      m.triggers.push_back(t);
    }
  }
  return msgs;
}

class DecoderRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(DecoderRoundTrip, EncodedTrafficDecodesToSameMessages) {
  const uint64_t seed = static_cast<uint64_t>(GetParam());
  const std::vector<sim::BusMessage> msgs = Traffic(seed);
  std::mt19937_64 rng(seed + 12345);
  std::uniform_int_distribution<int> percent(0, 99);

  sim::Encoder enc;
  std::vector<ExpectedTrigger> triggers;
  for (const sim::BusMessage& m : msgs) {
    // Traffic the decoder must pass over without effect on the messages.
    if (!enc.message_open()) {
      // One draw picks at most one extra: 5 in 100 idle time, 5 a trigger, 3 line marks, 3 an
      // acknowledge, 2 a slave request, and 82 nothing.
      const int r = percent(rng);
      if (r < 5) {
        enc.Idle(static_cast<uint32_t>(percent(rng) * 37));
      } else if (r < 10) {
        const bool dir = percent(rng) < 50;
        enc.Trigger(static_cast<uint32_t>(percent(rng)), dir);
        // Read after the trigger is encoded, so that the encoder's clock already includes the
        // trigger's own delay.
        triggers.push_back({enc.NowMs(), 0, dir});
      } else if (r < 13) {
        enc.LineStatus(percent(rng) < 50, percent(rng) < 50);
      } else if (r < 16) {
        enc.Ack();
      } else if (r < 18) {
        enc.SlaveRequest(1 + percent(rng) % 4);
      }
    }
    // Inner triggers are added after any trigger sent ahead of the message, so the list keeps
    // stream order, which is the order the ring gives them back in.
    const size_t index = enc.Message(m);
    for (const sim::InnerTrigger& t : m.triggers) {
      triggers.push_back({enc.times()[index].start_ms + t.at_ms,
                          static_cast<uint32_t>(t.after_bytes), t.direction});
    }
  }
  const std::vector<uint8_t> stream = enc.Take();

  VirtualClock clock;
  CQuenloCtrl ctrl;
  ctrl.SetPlatform(&clock, nullptr);
  // The state a handshake would leave is set by hand. The link clock must start at 0, as the
  // encoder's does, or all times would be off by the difference.
  ctrl.LinkState = LINK_RUNNING;
  ctrl.m_dtLinkStart = kLinkStart;
  ctrl.m_lLinkMs = 0;
  ctrl.DecodeBytes(stream.data(), static_cast<uint32_t>(stream.size()));

  ASSERT_EQ(ctrl.m_MessageRing.Count(), static_cast<int>(msgs.size()));
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " message " + std::to_string(i));
    const sim::BusMessage& m = msgs[i];
    const sim::MessageTimes& when = enc.times()[i];
    const CI2CMessageRecord r = ctrl.m_MessageRing.Pop();
    ASSERT_EQ(r.wLength, m.bytes.size());
    std::vector<uint8_t> acks(m.bytes.size());
    for (size_t j = 0; j < acks.size(); ++j) acks[j] = m.acks[j] ? 1 : 0;
    // In a read, marked by bit 0 of the first byte, the decoder turns the last acknowledge round:
    // 1, 0 on the bus is expected as 1, 1. The test for empty comes first because a message may
    // have no bytes to look at.
    if (!acks.empty() && (m.bytes[0] & 1)) acks.back() = acks.back() ? 0 : 1;
    EXPECT_EQ(std::vector<uint8_t>(r.pbData.get(), r.pbData.get() + r.wLength), m.bytes);
    EXPECT_EQ(std::vector<uint8_t>(r.pbAcks.get(), r.pbAcks.get() + r.wLength), acks);
    EXPECT_EQ(r.cStartType, m.repeated ? 'R' : 'S');
    EXPECT_EQ(r.bStop, m.stop && !m.overrun ? 1 : 0);
    EXPECT_EQ(r.bTransmitted, m.own ? 1 : 0);
    EXPECT_EQ(MsOf(r.dtStart), static_cast<int64_t>(when.start_ms));
    // An overrun hides when the message ended, so the record holds plain 0.0 rather than a stamp.
    if (m.overrun) {
      EXPECT_EQ(r.dtEnd, 0.0);
    } else {
      EXPECT_EQ(MsOf(r.dtEnd), static_cast<int64_t>(when.end_ms));
    }
  }

  ASSERT_EQ(ctrl.m_TriggerRing.Count(), static_cast<int>(triggers.size()));
  for (const ExpectedTrigger& e : triggers) {
    const CI2CTriggerRecord t = ctrl.m_TriggerRing.Pop();
    EXPECT_EQ(MsOf(t.dtTime), static_cast<int64_t>(e.ms));
    EXPECT_EQ(t.nByteOffset, e.offset);
    EXPECT_EQ(t.nDirection, e.direction ? 1u : 0u);
  }
  // Nothing may be left half read once the whole stream has been taken.
  EXPECT_EQ(ctrl.m_nDecoderState, DEC_IDLE);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DecoderRoundTrip, ::testing::Range(0, kSeeds));

}  // namespace
}  // namespace quenlo
