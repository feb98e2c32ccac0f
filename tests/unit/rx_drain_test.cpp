// The window procedure's drain of the receive ring takes runs of data bits at once; it must
// decode exactly as the decoder does one byte at a time, wherever the runs and the ring's wrap
// fall, and at the message buffer's cap.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "sim/encoder.h"
#include "sim/traffic.h"

namespace quenlo {
namespace {

struct Decoded {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::vector<uint8_t>> acks;
  std::vector<double> times;
};

void Collect(CQuenloCtrl& ctrl, Decoded& out) {
  while (!ctrl.m_MessageRing.IsEmpty()) {
    CI2CMessageRecord r = ctrl.m_MessageRing.Pop();
    const uint8_t* d = r.pbData.get();
    const uint8_t* a = r.pbAcks.get();
    out.bytes.emplace_back(d, d ? d + r.wLength : d);
    out.acks.emplace_back(a, a ? a + r.wLength : a);
    out.times.push_back(r.dtEnd - r.dtStart);
  }
  ctrl.m_bMessagePosted = 0;
}

void Prepare(CQuenloCtrl& ctrl, VirtualClock& clock) {
  ctrl.SetPlatform(&clock, nullptr);
  ctrl.LinkState = LINK_RUNNING;
}

Decoded OneAtATime(const std::vector<uint8_t>& stream) {
  VirtualClock clock;
  CQuenloCtrl ctrl;
  Prepare(ctrl, clock);
  Decoded out;
  for (uint8_t b : stream) {
    ctrl.DecodeBytes(&b, 1);
    if (ctrl.m_MessageRing.Count() > 1000) Collect(ctrl, out);
  }
  Collect(ctrl, out);
  return out;
}

Decoded ThroughTheRing(const std::vector<uint8_t>& stream, uint64_t seed) {
  VirtualClock clock;
  CQuenloCtrl ctrl;
  Prepare(ctrl, clock);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> chunk(1, 3000);
  Decoded out;
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t n = std::min(chunk(rng), stream.size() - pos);
    for (size_t i = 0; i < n; ++i) EXPECT_FALSE(ctrl.m_RxRing.Push(stream[pos + i]));
    pos += n;
    // A drain stops when the message ring is full and goes on once the host took them.
    ctrl.OnRxData();
    while (!ctrl.m_RxRing.IsEmpty()) {
      EXPECT_TRUE(ctrl.m_MessageRing.IsFull());
      Collect(ctrl, out);
      ctrl.OnRxData();
    }
    if (ctrl.m_MessageRing.Count() > 500) Collect(ctrl, out);
  }
  Collect(ctrl, out);
  return out;
}

void ExpectSame(const Decoded& a, const Decoded& b) {
  ASSERT_EQ(a.bytes.size(), b.bytes.size());
  for (size_t i = 0; i < a.bytes.size(); ++i) {
    ASSERT_EQ(a.bytes[i], b.bytes[i]) << "message " << i;
    ASSERT_EQ(a.acks[i], b.acks[i]) << "message " << i;
    ASSERT_EQ(a.times[i], b.times[i]) << "message " << i;
  }
}

TEST(RxDrain, RandomTrafficDecodesAsOneByteAtATime) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    sim::Encoder enc;
    for (const sim::BusMessage& m : sim::TrafficGenerator::Random(seed, 300)) enc.Message(m);
    const std::vector<uint8_t> stream = enc.Take();
    ExpectSame(OneAtATime(stream), ThroughTheRing(stream, seed));
  }
}

TEST(RxDrain, MessageLongerThanTheBufferIsCappedTheSameWay) {
  sim::Encoder enc;
  sim::BusMessage big;
  big.gap_ms = 3;
  big.duration_ms = 700;
  for (int i = 0; i < 65540; ++i) {
    big.bytes.push_back(static_cast<uint8_t>(i * 31));
    big.acks.push_back(i % 1000 != 7);
  }
  enc.Message(big);
  sim::BusMessage small;
  small.gap_ms = 5;
  small.bytes = {0xA0, 0x01};
  small.acks = {true, true};
  enc.Message(small);
  const std::vector<uint8_t> stream = enc.Take();
  const Decoded one = OneAtATime(stream);
  ASSERT_EQ(one.bytes.size(), 2u);
  EXPECT_EQ(one.bytes[0].size(), 65535u);
  ExpectSame(one, ThroughTheRing(stream, 7));
}

}  // namespace
}  // namespace quenlo
