#include <gtest/gtest.h>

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

Bytes ReadAtLeast(SerialPort& port, size_t n, Event& stop) {
  Bytes got;
  uint8_t buf[256];
  while (got.size() < n) {
    size_t k = 0;
    if (port.Read(buf, sizeof buf, k, stop) != ReadResult::Data) break;
    got.insert(got.end(), buf, buf + k);
  }
  return got;
}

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

}  // namespace
}  // namespace quenlo::sim
