// The pseudo-terminal link's faults, seen by a raw host on the other side of the line: late
// acknowledges in real time, a hang-up, a stalled input and noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/serial.h"
#include "sim/pty_link.h"
#include "support/wait_for.h"

namespace quenlo::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::steady_clock;

using quenlo::test::WaitFor;

// A host that talks to the link through the platform's own serial port.
class RawHost : public ::testing::Test {
 protected:
  void Open(PtyLink& link) {
    ASSERT_EQ(OpenSerialDevice(link.path(), port_), 0u);
    ASSERT_EQ(port_->SetSettings({115200, true, true}), 0u);
  }
  WriteResult Write(const Bytes& bytes, size_t& written, uint32_t limit_ms = 2000) {
    return port_->Write(bytes.data(), bytes.size(), written, stop_, limit_ms);
  }
  void Write(const Bytes& bytes) {
    size_t written = 0;
    ASSERT_EQ(Write(bytes, written), WriteResult::Done);
  }
  // Wakes the adapter and takes its identity, so it answers commands.
  void Wake(PtyLink& link) {
    ASSERT_EQ(port_->SetSettings({4800, true, true}), 0u);
    Write(Bytes{0x00, 0x00});
    ASSERT_TRUE(WaitFor([&] { return link.adapter().wake_count() == 1; }));
    ASSERT_EQ(port_->SetSettings({115200, true, true}), 0u);
    Write(Bytes{0xE2});
    EXPECT_EQ(Read(3), (Bytes{0xF0, 0x02, 0x23}));
  }
  // Reads until n bytes came or the read ends otherwise; last_ tells how it ended.
  Bytes Read(size_t n) {
    Bytes got;
    uint8_t buf[256];
    while (got.size() < n) {
      size_t k = 0;
      last_ = port_->Read(buf, std::min(sizeof buf, n - got.size()), k, stop_);
      if (last_ != ReadResult::Data) break;
      got.insert(got.end(), buf, buf + k);
    }
    return got;
  }
  std::unique_ptr<SerialPort> port_;
  Event stop_{Event::Reset::Manual};
  ReadResult last_ = ReadResult::Data;
};

TEST_F(RawHost, LateAcknowledgeComesInRealTimeAndPollsQueueBehindIt) {
  PtyLink link;
  link.adapter().faults().late_ack_ms = 1000;
  ASSERT_EQ(link.Start(), 0u);
  Open(link);
  Wake(link);
  Write(Bytes{0xA0, 0x41, 0x01, 0xC5});
  ASSERT_TRUE(WaitFor([&] { return link.adapter().single_commands().back() == 0xC5; }));
  // Both are in the adapter's hands, and their answers are held back.
  EXPECT_EQ(link.adapter().acks_sent(), 1u);
  EXPECT_EQ(link.adapter().polls_answered(), 1u);
  EXPECT_TRUE(link.adapter().NextDue().has_value());
  EXPECT_EQ(Read(2), (Bytes{0xF4, 0xF4}));
  EXPECT_FALSE(link.adapter().NextDue().has_value());
  // With nothing waiting, a poll is answered at once.
  Write(Bytes{0xC5});
  EXPECT_EQ(Read(1), Bytes{0xF4});
}

struct HangUpCase {
  uint64_t after;
  size_t sent;
};

class RawHostHangUp : public RawHost, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(RawHostHangUp, HostReadsWhatCameThenAHangUp) {
  const HangUpCase c = GetParam();
  PtyLink link;
  ASSERT_EQ(link.Start(), 0u);
  Open(link);
  Wake(link);
  link.HangUp(c.after);
  Bytes report;
  for (size_t i = 0; i < c.sent; ++i) report.push_back(static_cast<uint8_t>(0x10 + i % 0x60));
  link.adapter().Send(report);
  const Bytes got = Read(c.sent + 1);
  EXPECT_EQ(last_, ReadResult::HungUp);
  // What the host had not read when the line went is lost with it, as with an unplugged
  // adapter; what it did read is the start of the report, never more than was sent.
  ASSERT_LE(got.size(), c.after);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), report.begin()));
  EXPECT_TRUE(link.hung_up());
  // The line is gone for writes too, and reads keep telling so.
  // The kernel may tell a reader that the far side closed a moment before it has hung the
  // line up for writers.
  size_t written = 0;
  EXPECT_TRUE(WaitFor([&] { return Write(Bytes{0xC5}, written) == WriteResult::HungUp; }));
  Read(1);
  EXPECT_EQ(last_, ReadResult::HungUp);
  EXPECT_FALSE(link.Stall());
  link.Stop();
}

INSTANTIATE_TEST_SUITE_P(Counts, RawHostHangUp,
                         ::testing::Values(HangUpCase{0, 0}, HangUpCase{0, 40}, HangUpCase{25, 40},
                                           HangUpCase{5000, 6000}),
                         [](const auto& info) {
                           return "After" + std::to_string(info.param.after) + "Of" +
                                  std::to_string(info.param.sent);
                         });

class RawHostStall : public RawHost, public ::testing::WithParamInterface<size_t> {};

TEST_P(RawHostStall, WritesTakeTheRoomThenBlockAndResumeWhole) {
  const size_t room = GetParam();
  PtyLink link;
  ASSERT_EQ(link.Start(), 0u);
  Open(link);
  Wake(link);
  // Unread bytes of the host before the stall still reach the adapter.
  Write(Bytes{0xA0, 0x41, 0x07});
  ASSERT_TRUE(link.Stall(room));
  const Bytes command{0xA2, 0x49, 0x11, 0x22, 0x33, 0x90};
  size_t written = 0;
  EXPECT_EQ(Write(command, written, 100), WriteResult::TimedOut);
  EXPECT_EQ(written, room);
  EXPECT_EQ(link.adapter().commands().size(), 1u);
  link.Resume();
  Write(Bytes(command.begin() + static_cast<std::ptrdiff_t>(written), command.end()));
  EXPECT_EQ(Read(2), (Bytes{0xF4, 0xF4}));
  const auto commands = link.adapter().commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (Bytes{0xA0, 0x41, 0x07}));
  EXPECT_EQ(commands[1], Bytes(command.begin(), command.end() - 1));
  // The adapter saw the host's bytes and nothing of the link's own filling. The last byte, a
  // command of its own, gets no answer to wait for.
  EXPECT_TRUE(WaitFor([&] { return link.adapter().pullups(); }));
  const auto log = link.adapter().host_log();
  Bytes tail;
  for (size_t i = log.size() - 9; i < log.size(); ++i) tail.push_back(log[i].value);
  EXPECT_EQ(tail, (Bytes{0xA0, 0x41, 0x07, 0xA2, 0x49, 0x11, 0x22, 0x33, 0x90}));
  EXPECT_EQ(log.size(), 3u + 9u);
}

INSTANTIATE_TEST_SUITE_P(Room, RawHostStall, ::testing::Values(0, 1, 3, 5),
                         [](const auto& info) { return "Room" + std::to_string(info.param); });

TEST_F(RawHost, NoiseOfAWrongDeviceKeepsComingWithSyncBytes) {
  PtyLink link;
  link.adapter().faults().silent = true;
  link.adapter().faults().handshake_noise = Noise{4000, 1.0 / 16, 3};
  ASSERT_EQ(link.Start(), 0u);
  Open(link);
  const Bytes noise = Read(400);
  ASSERT_EQ(noise.size(), 400u);
  EXPECT_GT(std::count(noise.begin(), noise.end(), uint8_t{0xF0}), 5);
  // Whatever the host says, the wrong device does not answer.
  Write(Bytes{0xE2, 0xC5});
  EXPECT_EQ(link.adapter().polls_answered(), 0u);
}

}  // namespace
}  // namespace quenlo::sim
