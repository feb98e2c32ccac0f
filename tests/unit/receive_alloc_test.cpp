// Allocations on the way from the receive ring to the host's handler: a steady stream must
// allocate nothing per message once the control is warm.
#include <gtest/gtest.h>

#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "sim/encoder.h"
#include "support/allocation_count.h"

namespace quenlo {
namespace {

// What a host typically does in its handler: reads the plain message properties.
class Reader final : public IQuenloEvents {
 public:
  explicit Reader(CQuenloCtrl& ctrl) : ctrl_(ctrl) {}
  void OnI2CMessage(int16_t address) override {
    ++messages;
    bytes += static_cast<uint64_t>(ctrl_.GetLen());
    last_address = address;
    last_time = ctrl_.GetTimeStamp();
  }
  uint64_t messages = 0;
  uint64_t bytes = 0;
  int16_t last_address = 0;
  DATE last_time = 0.0;

 private:
  CQuenloCtrl& ctrl_;
};

// Messages of 1 to 33 bytes, reads and writes, some without a stop.
std::vector<uint8_t> Stream(int count) {
  sim::Encoder encoder;
  sim::BusMessage m;
  for (int i = 0; i < count; ++i) {
    const size_t n = 1 + static_cast<size_t>(i % 33);
    m.bytes.assign(n, static_cast<uint8_t>(i));
    m.bytes[0] = static_cast<uint8_t>(0xA0 | (i & 1));
    m.acks.assign(n, i % 7 != 0);
    m.gap_ms = static_cast<uint32_t>(i % 3);
    m.duration_ms = 1;
    m.repeated = i % 5 == 1;
    m.stop = i % 5 != 0;
    encoder.Message(m);
  }
  return encoder.Take();
}

TEST(Allocations, AWarmControlAllocatesNothingPerMessageOnTheWayToTheHandler) {
  VirtualClock clock;
  CQuenloCtrl ctrl;
  Reader reader(ctrl);
  TypedEventSite site(&reader);
  ctrl.SetClientSite(&site);
  ctrl.SetPlatform(&clock, nullptr);
  ctrl.LinkState = LINK_RUNNING;
  ctrl.StartStreamClock();
  ctrl.m_bEnabled = 1;

  const std::vector<uint8_t> stream = Stream(20000);
  Window& window = ctrl.GetWindow();
  // Chunks of the size a busy line delivers per read, each posted as the receive thread does.
  auto feed = [&](size_t from, size_t to) {
    constexpr size_t kChunk = 61;
    for (size_t pos = from; pos < to;) {
      const size_t n = std::min(kChunk, to - pos);
      for (size_t i = 0; i < n; ++i) ASSERT_FALSE(ctrl.m_RxRing.Push(stream[pos + i]));
      pos += n;
      ctrl.PostRxData();
      while (window.PumpPending() > 0) {
      }
    }
  };
  const size_t warm = stream.size() / 4;
  feed(0, warm);
  const uint64_t warm_messages = reader.messages;
  ASSERT_GT(warm_messages, 1000u);

  const uint64_t before = test::AllocationCount();
  feed(warm, stream.size());
  const uint64_t allocations = test::AllocationCount() - before;

  EXPECT_GT(reader.messages - warm_messages, 10000u);
  ctrl.m_bEnabled = 0;
  if (!test::kAllocationsCounted) GTEST_SKIP() << "not counted: the sanitizer brings its own";
  EXPECT_EQ(allocations, 0u) << "allocations for " << reader.messages - warm_messages
                             << " messages";
}

}  // namespace
}  // namespace quenlo
