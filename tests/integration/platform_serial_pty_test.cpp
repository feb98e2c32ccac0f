// The termios serial port over a pseudo-terminal: the slave side is the port, the master side
// stands for the adapter.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/serial.h"
#include "support/pty.h"

namespace quenlo {
namespace {

constexpr int kGuardMs = 10000;

class PlatformSerialPtyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }
  void TearDown() override {
    port_.reset();
    CloseMaster();
  }
  void CloseMaster() { pty_.CloseMaster(); }
  void OpenPort() {
    ASSERT_EQ(OpenSerialDevice(pty_.path(), port_), 0u);
    ASSERT_EQ(port_->SetSettings(LineSettings{115200, false, false}), 0u);
  }
  // Reads exactly n bytes from the master, with a guard against a hang.
  std::string ReadMaster(size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, kGuardMs) <= 0) break;
      char buf[256];
      const ssize_t r = read(pty_.master(), buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  testing::Pty pty_;  // raw, so bytes pass unchanged in both directions
  std::unique_ptr<SerialPort> port_;
};

TEST_F(PlatformSerialPtyTest, OpenIsExclusiveAndMissingPathIsENOENT) {
  OpenPort();
  std::unique_ptr<SerialPort> second;
  EXPECT_EQ(OpenSerialDevice(pty_.path(), second), static_cast<ErrorCode>(EBUSY));
  EXPECT_FALSE(second);
  EXPECT_EQ(OpenSerialDevice("/dev/quenlo-no-such-port", second), static_cast<ErrorCode>(ENOENT));
  EXPECT_EQ(OpenSerialDevice("/dev/null", second), static_cast<ErrorCode>(ENOTTY));
  // Free again once closed.
  port_.reset();
  EXPECT_EQ(OpenSerialDevice(pty_.path(), second), 0u);
}

TEST_F(PlatformSerialPtyTest, BackendOpensThroughAnAlias) {
  constexpr int kNumber = 4000;
  PortNamespace::Instance().RegisterAlias(kNumber, pty_.path());
  std::unique_ptr<SerialPort> port;
  EXPECT_EQ(SystemSerialBackend().Open("\\\\.\\COM4000", port), 0u);
  EXPECT_TRUE(port);
  PortNamespace::Instance().RemoveAlias(kNumber);
  std::unique_ptr<SerialPort> none;
  EXPECT_EQ(SystemSerialBackend().Open("\\\\.\\COM4000", none), static_cast<ErrorCode>(ENOENT));
  EXPECT_EQ(SystemSerialBackend().Open("bogus", none), static_cast<ErrorCode>(ENOENT));
}

TEST_F(PlatformSerialPtyTest, SettingsReachTheLineAndBadSpeedChangesNothing) {
  OpenPort();
  EXPECT_EQ(port_->SetQueues(4096, 4096), 0u);
  EXPECT_EQ(port_->SetTimeouts(), 0u);
  // DTR and RTS cannot be driven on a pty; asking for them is harmless.
  ASSERT_EQ(port_->SetSettings(LineSettings{4800, true, true}), 0u);
  termios tio{};
  ASSERT_EQ(tcgetattr(pty_.master(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B4800));
  LineSettings now;
  ASSERT_EQ(port_->GetSettings(now), 0u);
  EXPECT_EQ(now.baud, 4800u);
  EXPECT_TRUE(now.dtr);
  EXPECT_TRUE(now.rts);

  EXPECT_EQ(port_->SetSettings(LineSettings{12345, false, false}), static_cast<ErrorCode>(EINVAL));
  ASSERT_EQ(port_->GetSettings(now), 0u);
  EXPECT_EQ(now.baud, 4800u);
  EXPECT_TRUE(now.dtr);

  ASSERT_EQ(port_->SetSettings(LineSettings{921600, false, true}), 0u);
  ASSERT_EQ(port_->GetSettings(now), 0u);
  EXPECT_EQ(now.baud, 921600u);
  EXPECT_EQ(port_->PurgeInput(), 0u);
  port_->ClearErrors();
}

TEST_F(PlatformSerialPtyTest, ReadAndWriteCarryBytes) {
  size_t written = 0;
  OpenPort();
  Event stop(Event::Reset::Manual);
  const uint8_t out[] = {0x00, 0xE2, 0x0D, 0x11, 0xFF};
  EXPECT_EQ(port_->Write(out, sizeof out, written, stop, 2000), WriteResult::Done);
  EXPECT_EQ(ReadMaster(sizeof out), std::string(reinterpret_cast<const char*>(out), sizeof out));

  const uint8_t in[] = {0xF4, 0x10, 0xF4, 0xF4, 0x20};
  ASSERT_EQ(write(pty_.master(), in, sizeof in), static_cast<ssize_t>(sizeof in));
  std::string got;
  while (got.size() < sizeof in) {
    uint8_t buf[1024];
    size_t n = 0;
    ASSERT_EQ(port_->Read(buf, sizeof buf, n, stop), ReadResult::Data);
    ASSERT_GT(n, 0u);
    got.append(reinterpret_cast<const char*>(buf), n);
  }
  EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(in), sizeof in));
}

TEST_F(PlatformSerialPtyTest, StopEndsABlockedRead) {
  OpenPort();
  Event stop(Event::Reset::Manual);
  std::thread stopper([&] { stop.Set(); });
  uint8_t buf[16];
  size_t n = 99;
  EXPECT_EQ(port_->Read(buf, sizeof buf, n, stop), ReadResult::Stopped);
  EXPECT_EQ(n, 0u);
  stopper.join();
  // A set stop is seen first even when data is waiting.
  const uint8_t b = 1;
  ASSERT_EQ(write(pty_.master(), &b, 1), 1);
  EXPECT_EQ(port_->Read(buf, sizeof buf, n, stop), ReadResult::Stopped);
}

TEST_F(PlatformSerialPtyTest, ReadHangsUpOnceTheOtherSideCloses) {
  OpenPort();
  Event stop(Event::Reset::Manual);
  std::thread closer([&] { CloseMaster(); });
  uint8_t buf[16];
  size_t n = 0;
  EXPECT_EQ(port_->Read(buf, sizeof buf, n, stop), ReadResult::HungUp);
  closer.join();
  // And again at once, not a spin or a hang.
  EXPECT_EQ(port_->Read(buf, sizeof buf, n, stop), ReadResult::HungUp);
}

TEST_F(PlatformSerialPtyTest, WriteIntoAFullQueueTimesOutOrStops) {
  size_t written = 0;
  OpenPort();
  Event stop(Event::Reset::Manual);
  // Nobody reads the master: the pty's buffer fills and the write has to wait.
  std::vector<uint8_t> big(1 << 20, 0x55);
  EXPECT_EQ(port_->Write(big.data(), big.size(), written, stop, 50), WriteResult::TimedOut);
  // What the queue took is told, so the writer can keep the rest.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  stop.Set();
  EXPECT_EQ(port_->Write(big.data(), big.size(), written, stop, kGuardMs), WriteResult::Stopped);
}

}  // namespace
}  // namespace quenlo
