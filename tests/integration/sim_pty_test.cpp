#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/serial.h"
#include "sim/pty_link.h"
#include "support/serial_read.h"
#include "support/wait_for.h"

namespace quenlo::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::steady_clock;

using quenlo::test::ReadAtLeast;
using quenlo::test::WaitFor;

TEST(SimPtyLink, AnswersARawHost) {
  size_t written = 0;
  PtyLink link(AdapterConfig{6, 0x31, "OK\r"});
  ASSERT_EQ(link.Start(), 0u);
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(link.path(), port), 0u);
  Event stop(Event::Reset::Manual);

  ASSERT_EQ(port->SetSettings({4800, true, true}), 0u);
  const uint8_t wake[] = {0x00, 0x00};
  ASSERT_EQ(port->Write(wake, 2, written, stop, 2000), WriteResult::Done);
  ASSERT_TRUE(WaitFor([&] { return link.adapter().wake_count() == 1; }));
  ASSERT_EQ(port->SetSettings({115200, true, true}), 0u);
  const uint8_t start[] = {0xE2};
  ASSERT_EQ(port->Write(start, 1, written, stop, 2000), WriteResult::Done);
  EXPECT_EQ(ReadAtLeast(*port, 3, stop), (Bytes{0xF0, 0x06, 0x31}));

  const uint8_t baud[] = {'b', '1', '1', '5', 0x0D};
  port->Write(baud, sizeof baud, written, stop, 2000);
  EXPECT_EQ(ReadAtLeast(*port, 8, stop), (Bytes{'b', '1', '1', '5', 0x0D, 'O', 'K', 0x0D}));
  const auto log = link.adapter().host_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].baud, 4800u);
  EXPECT_EQ(log[2].baud, 115200u);
}

TEST(SimPtyLink, HostMayReopenAndPumpStreamsWhileMonitoring) {
  size_t written = 0;
  PtyLink link;
  PumpOptions pump;
  pump.enabled = true;
  pump.messages_per_second = 0;
  pump.count = 20;
  link.SetPump(pump);
  ASSERT_EQ(link.Start(), 0u);
  Event stop(Event::Reset::Manual);
  {
    std::unique_ptr<SerialPort> first;
    ASSERT_EQ(OpenSerialDevice(link.path(), first), 0u);
  }
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(link.path(), port), 0u);
  port->SetSettings({4800, false, false});
  const uint8_t wake[] = {0x00, 0x00};
  port->Write(wake, 2, written, stop, 2000);
  ASSERT_TRUE(WaitFor([&] { return link.adapter().wake_count() == 1; }));
  port->SetSettings({115200, false, false});
  const uint8_t handshake[] = {0xE2, 'b', '1', '1', '5', 0x0D};
  port->Write(handshake, sizeof handshake, written, stop, 2000);
  EXPECT_EQ(ReadAtLeast(*port, 11, stop).size(), 11u);
  const uint8_t monitor[] = {0x0D};
  port->Write(monitor, 1, written, stop, 2000);
  ASSERT_TRUE(WaitFor([&] { return link.pumped() == 20; }));
  // Twenty messages of at least four bytes each.
  EXPECT_GE(ReadAtLeast(*port, 80, stop).size(), 80u);
  const uint8_t close_byte[] = {0x11};
  port->Write(close_byte, 1, written, stop, 2000);
  ASSERT_TRUE(WaitFor([&] { return !link.adapter().monitoring(); }));
  link.Stop();
}

// Connects a raw host at 115200 baud and starts monitoring, so that the pump streams.
void StartMonitoring(PtyLink& link, SerialPort& port, Event& stop) {
  size_t written = 0;
  port.SetSettings({4800, false, false});
  const uint8_t wake[] = {0x00, 0x00};
  port.Write(wake, 2, written, stop, 2000);
  ASSERT_TRUE(WaitFor([&] { return link.adapter().wake_count() == 1; }));
  port.SetSettings({115200, false, false});
  const uint8_t handshake[] = {0xE2, 'b', '1', '1', '5', 0x0D};
  port.Write(handshake, sizeof handshake, written, stop, 2000);
  ASSERT_EQ(ReadAtLeast(port, 11, stop).size(), 11u);
  const uint8_t monitor[] = {0x0D};
  port.Write(monitor, 1, written, stop, 2000);
  ASSERT_TRUE(WaitFor([&] { return link.adapter().monitoring(); }));
}

// Unpaced, at a bus rate far beyond what the host takes while it reads nothing; paced, at the
// line's own rate, once the line's buffer is full.
class SimPtyLinkNoReader : public ::testing::TestWithParam<bool> {};

TEST_P(SimPtyLinkNoReader, OverrunsTheTransmitBufferAndIsToldSo) {
  constexpr uint8_t kOverrun = 0xF2;
  const bool paced = GetParam();
  PtyLink link;
  link.SetPacing(paced);
  PumpOptions pump;
  pump.enabled = true;
  pump.messages_per_second = paced ? 0 : 20000;
  link.SetPump(pump);
  ASSERT_EQ(link.Start(), 0u);
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(link.path(), port), 0u);
  Event stop(Event::Reset::Manual);
  StartMonitoring(link, *port, stop);

  ASSERT_TRUE(WaitFor([&] { return link.messages_dropped() > 0; }));
  EXPECT_GT(link.bytes_dropped(), 0u);
  EXPECT_GT(link.messages_sent(), 0u);
  // Reading again, the host meets the overrun report: the token, the seconds count (below
  // 100), then the millisecond within the second as a stop token (with a payload byte when it
  // is 16 or more). Nothing of the stream carries 0xF2 otherwise: this traffic has no overruns.
  Bytes seen;
  size_t at = 0;
  ASSERT_TRUE(WaitFor([&] {
    const Bytes more = ReadAtLeast(*port, 1, stop);
    seen.insert(seen.end(), more.begin(), more.end());
    for (; at + 3 < seen.size(); ++at) {
      if (seen[at] == kOverrun) return true;
    }
    return false;
  }));
  EXPECT_LT(seen[at + 1], 100);
  const uint8_t ms_token = seen[at + 2] & 0xF0;
  EXPECT_TRUE(ms_token == 0x90 || ms_token == 0xD0) << int(seen[at + 2]);
  if (ms_token == 0x90) {
    EXPECT_LT(seen[at + 3], 0x80);
  }
  link.Stop();
}

INSTANTIATE_TEST_SUITE_P(Lines, SimPtyLinkNoReader, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paced" : "Unpaced"; });

// The pump streams as fast as the paced line goes.
void FloodAtTheLineRate(PtyLink& link) {
  link.SetPacing(true);
  PumpOptions pump;
  pump.enabled = true;
  pump.messages_per_second = 0;
  link.SetPump(pump);
}

TEST(SimPtyLink, APacedFloodThatTheHostReadsLosesNothing) {
  PtyLink link;
  FloodAtTheLineRate(link);
  ASSERT_EQ(link.Start(), 0u);
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(link.path(), port), 0u);
  Event stop(Event::Reset::Manual);
  StartMonitoring(link, *port, stop);
  // A second of the line at 115200 baud, read as it comes.
  EXPECT_GE(ReadAtLeast(*port, 11520, stop).size(), 11520u);
  EXPECT_EQ(link.bytes_dropped(), 0u);
  EXPECT_EQ(link.messages_dropped(), 0u);
  EXPECT_GT(link.messages_sent(), 0u);
  link.Stop();
}

// The process that plays the adapter may wait for a processor on a busy machine while the host
// reads all along: the line would have gone on, so what piled up meanwhile is sent, and no
// byte counts as an overrun. Here the relay is held (from its own line-event callback) until
// more than the whole transmit buffer waits.
TEST(SimPtyLink, ARelayHeldUpWhileTheHostReadsDropsNothing) {
  PtyLink link;
  FloodAtTheLineRate(link);
  LineFaults faults;
  faults.stall.after_bytes = 2000;
  faults.stall_length = std::chrono::milliseconds(1);
  link.SetLineFaults(faults);
  std::atomic<bool> held{false};  // set on the relay thread
  link.SetLineEventHandler([&](LineEvent e) {
    if (e != LineEvent::StallBegins) return;
    held.store(WaitFor([&] { return link.backlog() > PtyLink::kTransmitBufferBytes + 512; }));
  });
  ASSERT_EQ(link.Start(), 0u);
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(link.path(), port), 0u);
  Event stop(Event::Reset::Manual);
  StartMonitoring(link, *port, stop);
  // Well past the hold, read as it comes.
  EXPECT_GE(ReadAtLeast(*port, 16000, stop).size(), 16000u);
  EXPECT_TRUE(held.load());
  EXPECT_EQ(link.bytes_dropped(), 0u);
  EXPECT_EQ(link.messages_dropped(), 0u);
  link.Stop();
}

}  // namespace
}  // namespace quenlo::sim
