// The serial port on Windows against real far ends: the simulated adapter (`quenlo sim`) and an
// echo (tests/wine/echo_pty.py), each on a pseudo-terminal that tests/wine/build_check.sh maps
// to a COM port and names in QUENLO_WINE_SIM_PORT and QUENLO_WINE_ECHO_PORT. Without them (the
// unit tests run on their own) these cases are skipped and say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/serial.h"
#include "support/wait_for.h"

#include <windows.h>

namespace quenlo {
namespace {

constexpr uint32_t kGuardMs = 30000;

std::optional<int> PortFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::atoi(value);
}

std::string DeviceName(int number) {
  return "\\\\.\\COM" + std::to_string(number);
}

// Reads until done(bytes) holds; a guard ends a hang (the far end died) instead of the test.
template <typename Done>
std::vector<uint8_t> ReadUntil(SerialPort& port, Done done, uint32_t guard_ms = kGuardMs) {
  Event stop(Event::Reset::Manual);
  Event finished(Event::Reset::Manual);
  std::thread guard([&] {
    if (RealClock().WaitOne(finished, guard_ms) == WAIT_TIMEOUT) stop.Set();
  });
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  while (!done(bytes)) {
    size_t got = 0;
    if (port.Read(buf, sizeof buf, got, stop) != ReadResult::Data) break;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  finished.Set();
  guard.join();
  return bytes;
}

std::vector<uint8_t> ReadCount(SerialPort& port, size_t count) {
  return ReadUntil(port, [count](const std::vector<uint8_t>& b) { return b.size() >= count; });
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (const uint8_t b : bytes) {
    char two[4];
    std::snprintf(two, sizeof two, "%02X ", b);
    out += two;
  }
  return out.empty() ? "nothing" : out;
}

void WriteAll(SerialPort& port, const std::vector<uint8_t>& bytes) {
  Event stop(Event::Reset::Manual);
  size_t written = 0;
  ASSERT_EQ(port.Write(bytes.data(), bytes.size(), written, stop, kGuardMs), WriteResult::Done);
  ASSERT_EQ(written, bytes.size());
}

// A port opened and set up as the connection does it.
std::unique_ptr<SerialPort> OpenConfigured(int number, uint32_t baud = 115200) {
  std::unique_ptr<SerialPort> port;
  const ErrorCode e = SystemSerialBackend().Open(DeviceName(number), port);
  EXPECT_EQ(e, 0u) << "COM" << number << ": " << e;
  if (e != 0) return nullptr;
  EXPECT_EQ(port->SetQueues(2048, 2048), 0u);
  EXPECT_EQ(port->SetTimeouts(), 0u);
  EXPECT_EQ(port->SetSettings({baud, true, true}), 0u);
  return port;
}

size_t BytesWaiting(SerialPort& /*port*/, HANDLE handle) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handle, &errors, &status)) return 0;
  return status.cbInQue;
}

class Win32SerialEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    number_ = PortFromEnvironment("QUENLO_WINE_ECHO_PORT");
    if (!number_)
      GTEST_SKIP() << "QUENLO_WINE_ECHO_PORT is not set (tests/wine/build_check.sh sets it)";
    port_ = OpenConfigured(*number_);
    ASSERT_NE(port_, nullptr);
  }
  std::optional<int> number_;
  std::unique_ptr<SerialPort> port_;
};

TEST_F(Win32SerialEcho, EverySpeedOfTheProtocolReadsBackAndTheLinesFollowTheSetting) {
  const uint32_t speeds[] = {4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
  for (const uint32_t baud : speeds) {
    for (const bool lines : {true, false}) {
      SCOPED_TRACE(std::to_string(baud) + (lines ? " DTR+RTS" : " no lines"));
      ASSERT_EQ(port_->SetSettings({baud, lines, lines}), 0u);
      LineSettings now;
      ASSERT_EQ(port_->GetSettings(now), 0u);
      EXPECT_EQ(now.baud, baud);
      EXPECT_EQ(now.dtr, lines);
      EXPECT_EQ(now.rts, lines);
    }
  }
}

TEST_F(Win32SerialEcho, RoundTripsLoseNothing) {
  // Single bytes, each waited for: the latency of a write and a read through the driver.
  std::vector<double> trips_ms;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  for (int i = 0; i < 200; ++i) {
    const std::vector<uint8_t> one = {static_cast<uint8_t>(i * 7 + 1)};
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceCounter(&start);
    WriteAll(*port_, one);
    const std::vector<uint8_t> back = ReadCount(*port_, 1);
    QueryPerformanceCounter(&end);
    ASSERT_EQ(back, one) << "round trip " << i;
    trips_ms.push_back(1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                       static_cast<double>(frequency.QuadPart));
  }
  // Then a stream: 256 KiB in writes of up to 1 KiB while a thread reads, every value of a byte.
  std::vector<uint8_t> sent(256 * 1024);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + i / 256);
  std::vector<uint8_t> received;
  std::thread reader([&] { received = ReadCount(*port_, sent.size()); });
  for (size_t at = 0; at < sent.size(); at += 1024) {
    const size_t n = std::min<size_t>(1024, sent.size() - at);
    WriteAll(*port_, std::vector<uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(at),
                                          sent.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  reader.join();
  EXPECT_EQ(received.size(), sent.size()) << "bytes lost: " << sent.size() - received.size();
  EXPECT_TRUE(received == sent) << "the stream came back changed";
  std::sort(trips_ms.begin(), trips_ms.end());
  // A measurement, not a check: the report reads it.
  std::printf(
      "serial round trip through the driver: median %.2f ms, max %.2f ms (200 trips); "
      "%zu bytes streamed, %zu lost\n",
      trips_ms[trips_ms.size() / 2], trips_ms.back(), sent.size(),
      sent.size() - std::min(received.size(), sent.size()));
}

TEST_F(Win32SerialEcho, PurgeDiscardsWhatTheDriverHolds) {
  // The handle underneath, to see the driver's count: the same device opened by the port.
  port_.reset();
  const HANDLE raw =
      CreateFileW(std::wstring(L"\\\\.\\COM" + std::to_wstring(*number_)).c_str(),
                  GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  CloseHandle(raw);
  port_ = OpenConfigured(*number_);
  ASSERT_NE(port_, nullptr);
  const HANDLE probe =
      CreateFileW(std::wstring(L"\\\\.\\COM" + std::to_wstring(*number_)).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  const std::vector<uint8_t> stale = {1, 2, 3, 4, 5, 6, 7, 8};
  WriteAll(*port_, stale);
  if (probe != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(test::WaitFor([&] { return BytesWaiting(*port_, probe) >= stale.size(); }))
        << "the echo never reached the driver";
  }
  ASSERT_EQ(port_->PurgeInput(), 0u);
  if (probe != INVALID_HANDLE_VALUE) {
    EXPECT_EQ(BytesWaiting(*port_, probe), 0u);
    CloseHandle(probe);
  }
  const std::vector<uint8_t> fresh = {0x42};
  WriteAll(*port_, fresh);
  EXPECT_EQ(ReadCount(*port_, 1), fresh) << "a purged byte came back";
}

TEST_F(Win32SerialEcho, StopEndsAPendingReadAtOnce) {
  Event stop(Event::Reset::Manual);
  ReadResult result = ReadResult::Data;
  size_t got = 99;
  std::thread reader([&] {
    uint8_t buf[64];
    result = port_->Read(buf, sizeof buf, got, stop);
  });
  stop.Set();
  reader.join();
  EXPECT_EQ(result, ReadResult::Stopped);
  EXPECT_EQ(got, 0u);
  // The port reads on after a stopped read.
  const std::vector<uint8_t> one = {0x5A};
  WriteAll(*port_, one);
  EXPECT_EQ(ReadCount(*port_, 1), one);
}

TEST_F(Win32SerialEcho, ASecondOpenerIsRefusedUntilTheFirstCloses) {
  std::unique_ptr<SerialPort> second;
  EXPECT_EQ(SystemSerialBackend().Open(DeviceName(*number_), second),
            static_cast<ErrorCode>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(second, nullptr);
  port_.reset();
  EXPECT_EQ(SystemSerialBackend().Open(DeviceName(*number_), second), 0u);
  EXPECT_NE(second, nullptr);
}

TEST(Win32Serial, AnAbsentPortIsFileNotFound) {
  for (const char* name : {"\\\\.\\COM0", "\\\\.\\COM200", "\\\\.\\COM256", "\\\\.\\NOPORT9"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<SerialPort> port;
    EXPECT_EQ(SystemSerialBackend().Open(name, port), static_cast<ErrorCode>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(port, nullptr);
  }
}

// Anything, then the sync byte, the device type and the firmware version.
bool HasIdentity(const std::vector<uint8_t>& b) {
  const auto sync = std::find(b.begin(), b.end(), 0xF0);
  return sync != b.end() && b.end() - sync >= 3;
}

// The wake and the start as the link sends them, with the protocol's pauses, until the adapter
// answers with its identity; what it sent. The adapter takes a byte's speed from the line when
// it reads the byte, so a speed changed too soon makes the wake noise. A loaded machine can
// outlast the pauses; the link then wakes the adapter again, and so does this.
std::vector<uint8_t> WakeAndStart(SerialPort& port) {
  std::vector<uint8_t> hello;
  for (int attempt = 0; attempt < 3 && !HasIdentity(hello); ++attempt) {
    EXPECT_EQ(port.SetSettings({4800, true, true}), 0u);
    Sleep(200);
    WriteAll(port, {0x00});
    Sleep(100);
    WriteAll(port, {0x00});
    Sleep(100);
    EXPECT_EQ(port.SetSettings({115200, true, true}), 0u);
    Sleep(100);
    EXPECT_EQ(port.PurgeInput(), 0u);
    WriteAll(port, {0xE2});
    hello = ReadUntil(port, HasIdentity, 2000);
  }
  return hello;
}

// The adapter's side of the handshake, byte for byte, through the Windows port.
TEST(Win32SerialSim, TheWakeAndTheHandshakeBytesGoThrough) {
  const std::optional<int> number = PortFromEnvironment("QUENLO_WINE_SIM_PORT");
  if (!number)
    GTEST_SKIP() << "QUENLO_WINE_SIM_PORT is not set (tests/wine/build_check.sh sets it)";
  std::unique_ptr<SerialPort> port = OpenConfigured(*number, 4800);
  ASSERT_NE(port, nullptr);
  const std::vector<uint8_t> hello = WakeAndStart(*port);
  const auto sync = std::find(hello.begin(), hello.end(), 0xF0);
  ASSERT_TRUE(HasIdentity(hello)) << "no sync byte and identity in " << Hex(hello);
  EXPECT_EQ(sync[1], 2) << "device type";
  EXPECT_EQ(sync[2], 0x23) << "firmware version";
  // The baud command comes back as sent, then a reply that ends with a carriage return.
  const std::vector<uint8_t> command = {'b', '1', '1', '5', 0x0D};
  WriteAll(*port, command);
  const std::vector<uint8_t> answer = ReadUntil(*port, [&](const std::vector<uint8_t>& b) {
    return b.size() > command.size() && b.back() == 0x0D;
  });
  ASSERT_GT(answer.size(), command.size());
  EXPECT_TRUE(std::equal(command.begin(), command.end(), answer.begin())) << "the echo";
  EXPECT_LE(answer.size() - command.size(), 16u) << "the reply";
}

// An adapter that goes away (`quenlo sim --hang-up-after 1s`, as a USB adapter unplugged): the
// pending read ends as a hang-up, not as a failure to retry, and so does a write.
TEST(Win32SerialSim, AnAdapterThatGoesAwayEndsTheReadAsAHangUp) {
  const std::optional<int> number = PortFromEnvironment("QUENLO_WINE_HANGUP_PORT");
  if (!number)
    GTEST_SKIP() << "QUENLO_WINE_HANGUP_PORT is not set (tests/wine/build_check.sh sets it)";
  std::unique_ptr<SerialPort> port = OpenConfigured(*number, 4800);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(HasIdentity(WakeAndStart(*port))) << "the adapter never answered";
  Event stop(Event::Reset::Manual);
  Event finished(Event::Reset::Manual);
  std::thread guard([&] {
    if (RealClock().WaitOne(finished, kGuardMs) == WAIT_TIMEOUT) stop.Set();
  });
  uint8_t buf[4096];
  size_t got = 0;
  ReadResult result;
  while ((result = port->Read(buf, sizeof buf, got, stop)) == ReadResult::Data) {
  }
  finished.Set();
  guard.join();
  EXPECT_EQ(result, ReadResult::HungUp);
  size_t written = 0;
  const uint8_t one = 0x11;
  EXPECT_EQ(port->Write(&one, 1, written, stop, kGuardMs), WriteResult::HungUp);
}

}  // namespace
}  // namespace quenlo
