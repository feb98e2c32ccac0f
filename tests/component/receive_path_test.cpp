// The receive path under faults, end to end through the control's own receive thread and the
// in-process simulated adapter: bursts, a receive ring that overflows, a speed the driver
// replaces, a line that stalls in the middle of a command, a process out of descriptors, a
// device that goes away, and noise that keeps restarting the handshake.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"
#include "support/wait_for.h"

namespace quenlo {
namespace {

using testing::EventLog;
using testing::SimControl;

// A one-byte message (the address byte 0xA1) in the fewest report bytes: start, two payload
// bytes, stop.
const std::vector<uint8_t> kShortMessage = {0xC3, 0x50, 0x40, 0xD5};
// Another one, address byte 0x90.
const std::vector<uint8_t> kOtherMessage = {0xC3, 0x48, 0x00, 0xD5};

using quenlo::test::WaitFor;

std::vector<uint8_t> Repeat(const std::vector<uint8_t>& piece, size_t times) {
  std::vector<uint8_t> out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

class ReceivePath : public ::testing::Test {
 protected:
  void SetUp() override {
    host.ctrl = &s.ctrl;
    site = std::make_unique<TypedEventSite>(&host);
    s.ctrl.SetClientSite(site.get());
    s.ctrl.SetLinkNotices(&host);
  }
  bool Connect() {
    if (!s.Connect()) return false;
    s.RunFor(50);
    host.messages.clear();
    return true;
  }

  SimControl s;
  EventLog host;  // what a host's handler sees of each message, and what the notices tell it
  std::unique_ptr<TypedEventSite> site;
};

// Four thousand messages in one read burst: more than the message ring holds, all within the
// receive ring. The host keeps up on average, so nothing may be lost.
TEST_F(ReceivePath, ABurstOfMoreMessagesThanTheRingHoldsArrivesWhole) {
  ASSERT_TRUE(Connect());
  s.adapter().Send(Repeat(kShortMessage, 4000));
  ASSERT_TRUE(s.RunUntil([&] { return host.messages.size() >= 4000; }));
  s.RunFor(100);
  EXPECT_EQ(host.messages.size(), 4000u);
  for (const EventLog::Message& m : host.messages) {
    ASSERT_EQ(m.input, std::vector<int>{0xA1});
    ASSERT_FALSE(m.overrun);
  }
  EXPECT_EQ(s.ctrl.GetLossCounts(), LossCounts{});
  EXPECT_TRUE(host.losses.empty());
}

// More bytes arrive than the receive ring holds while the host is busy: the ring keeps the
// first 16 383 and drops the rest. The message the hole cut ends as an overrun, the bytes
// after the hole are not joined to it, the host hears of the loss, and the counts are exact.
TEST_F(ReceivePath, BytesTheReceiveRingDroppedEndTheCutMessageAsAnOverrun) {
  ASSERT_TRUE(Connect());
  const std::vector<uint8_t> first = Repeat(kShortMessage, 5000);  // 20 000 bytes
  s.adapter().Send(first);
  s.link.Settle();  // the receive thread took everything; the window has not run
  ASSERT_EQ(s.ctrl.m_RxRing.Count(), RX_RING_SLOTS - 1);
  const uint64_t dropped = first.size() - (RX_RING_SLOTS - 1);
  EXPECT_EQ(s.ctrl.GetLossCounts().rx_bytes, dropped);

  ASSERT_TRUE(s.RunUntil([&] { return s.ctrl.m_RxRing.IsEmpty() && !host.losses.empty(); }));
  s.adapter().Send(Repeat(kOtherMessage, 10));
  const size_t kept = (RX_RING_SLOTS - 1) / kShortMessage.size();  // whole messages kept
  ASSERT_TRUE(s.RunUntil([&] { return host.messages.size() >= kept + 1 + 10; }));
  s.RunFor(100);

  ASSERT_EQ(host.messages.size(), kept + 1 + 10);
  for (size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(host.messages[i].input, std::vector<int>{0xA1}) << i;
    ASSERT_FALSE(host.messages[i].overrun) << i;
  }
  // The hole came after start, two payload bytes of the next message: its one complete byte.
  EXPECT_TRUE(host.messages[kept].overrun);
  EXPECT_EQ(host.messages[kept].input, std::vector<int>{0xA1});
  for (size_t i = kept + 1; i < host.messages.size(); ++i) {
    EXPECT_EQ(host.messages[i].input, std::vector<int>{0x90}) << i;
    EXPECT_FALSE(host.messages[i].overrun) << i;
  }
  ASSERT_FALSE(host.losses.empty());
  EXPECT_EQ(host.losses.back().rx_bytes, dropped);
  EXPECT_EQ(host.losses.back().messages, 0u);
  EXPECT_EQ(s.ctrl.GetLossCounts().rx_bytes, dropped);
}

// A driver that takes a speed change but runs at another speed has refused it: the control
// falls back to 115200 and the handshake starts over, as for a change the driver refuses.
TEST_F(ReceivePath, ASpeedTheDriverReplacesIsARefusal) {
  s.link.SubstituteBaud(921600, 460800);
  s.ctrl.SetBaudRate(921600);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(s.ctrl.GetBaudRate(), 115200);
  EXPECT_EQ(s.link.settings().baud, 115200u);
  EXPECT_EQ(s.ctrl.GetLinkDiagnostics().last_fault, HandshakeFault::SpeedRefused);
  const std::vector<uint8_t> bytes = s.HostBytes();
  const std::string sent(bytes.begin(), bytes.end());
  const size_t first = sent.find("b921\r");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(sent.find("b115\r", first), std::string::npos);
}

// The line stops taking bytes in the middle of a command: what it did not take goes out, whole
// and first, with the next write, so the adapter never reads half a command joined to the
// next one.
TEST_F(ReceivePath, ACommandCutShortByAStalledLineIsFinishedBeforeTheNext) {
  ASSERT_TRUE(Connect());
  const size_t before = s.adapter().commands().size();
  s.link.SetWriteBudget(2);
  s.ctrl.SetAckDetect(TRUE);  // a three-byte register write; the line takes two
  const uint8_t on = s.ctrl.m_nConfig2;
  EXPECT_FALSE(s.ctrl.m_PendingWrite.empty());
  s.link.SetWriteBudget(std::nullopt);
  s.ctrl.SetAckDetect(FALSE);
  const uint8_t off = s.ctrl.m_nConfig2;
  EXPECT_TRUE(s.ctrl.m_PendingWrite.empty());
  s.RunFor(500);

  const auto commands = s.adapter().commands();
  ASSERT_EQ(commands.size(), before + 2);
  EXPECT_EQ(commands[before], (std::vector<uint8_t>{0xA0, REG_CONFIG2, on}));
  EXPECT_EQ(commands[before + 1], (std::vector<uint8_t>{0xA0, REG_CONFIG2, off}));
  EXPECT_EQ(s.adapter().registers()[REG_CONFIG2], off);
}

// A process out of descriptors cannot make the connection's events: the host gets the
// automation error of a failed open, and the port is closed again.
TEST_F(ReceivePath, EventsThatCannotBeMadeFailTheOpenAndCloseThePort) {
  // Once through first: a sanitizer's checks of the calls involved need descriptors of their
  // own the first time they meet a type.
  ASSERT_TRUE(Connect());
  s.ctrl.SetEnabled(FALSE);
  try {
    throw DispatchException(0, "");
  } catch (const DispatchException& e) {
    EXPECT_EQ(e.scode(), 0);
  }
  // The lowest free descriptor number: with the limit there, no new descriptor can be made.
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  SCODE scode = 0;
  try {
    s.ctrl.SetEnabled(TRUE);
  } catch (const DispatchException& e) {
    scode = e.scode();
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(static_cast<uint32_t>(scode), FACILITY_CONTROL_BASE | EMFILE);
  EXPECT_EQ(s.ctrl.GetEnabled(), FALSE);
  EXPECT_FALSE(s.link.IsOpen());
  // Nothing was left behind: the next open works.
  EXPECT_TRUE(Connect());
}

// The device goes away under a running link: the host is told once, the control stays
// enabled as for a silent adapter, and closing still works.
TEST_F(ReceivePath, ADeviceThatGoesAwayIsReportedOnceAndClosesCleanly) {
  ASSERT_TRUE(Connect());
  EXPECT_FALSE(s.ctrl.IsDeviceLost());
  s.link.HangUp();
  // The receive thread notices on its own time; virtual time must not run on before it has
  // told the window.
  ASSERT_TRUE(WaitFor([&] {
    pollfd p{s.window().Fd(), POLLIN, 0};
    return s.ctrl.IsDeviceLost() && poll(&p, 1, 0) == 1;
  }));
  ASSERT_TRUE(s.RunUntil([&] { return !host.lost_devices.empty(); }));
  s.RunFor(3000);
  EXPECT_EQ(host.lost_devices.size(), 1u);
  EXPECT_NE(host.lost_devices[0], 0u);
  EXPECT_TRUE(s.ctrl.IsDeviceLost());
  EXPECT_EQ(s.ctrl.GetEnabled(), TRUE);
  s.ctrl.SetEnabled(FALSE);
  EXPECT_FALSE(s.link.IsOpen());
  // A new connection starts with the device there again.
  ASSERT_TRUE(Connect());
  EXPECT_FALSE(s.ctrl.IsDeviceLost());
}

// Noise with sync bytes in it (another device, a wrong speed) keeps restarting the handshake
// while more of it arrives. Each restart waits for half a second or more; the drain must give
// the loop its turn after one, so the watchdog gives up on time.
TEST_F(ReceivePath, NoiseThatKeepsRestartingTheHandshakeStillLetsTheWatchdogGiveUp) {
  s.adapter().faults().silent = true;
  const std::vector<uint8_t> noise = {0xF0, 0x02, 0x23, 0x55, 0x11, 0xF0, 0x06, 0x11, 0x22};
  int arrivals = 0;
  // Before every wait more noise arrives, as it would on a real line. Bounded, so that a
  // drain that never ends fails instead of hanging.
  s.clock.SetSettle([&] {
    if (++arrivals < 5000) s.adapter().Send(noise);
    s.link.Settle();
  });
  s.ctrl.SetEnabled(TRUE);
  ASSERT_TRUE(s.RunUntil([&] { return !s.ctrl.GetEnabled(); }, 60000));
  EXPECT_EQ(std::ranges::count(host.Args(DISPID_STATUS), Status_Enabled), 1);
  EXPECT_LT(arrivals, 5000);
  // Three watchdog ticks of two seconds, each at most one restart (a pulse of the lines and a
  // wake, 900 ms) late; a late tick's next one is a period after it.
  EXPECT_LE(s.clock.NowMs(), 6000 + 3 * 900 + 500);
  EXPECT_GT(s.ctrl.GetLinkDiagnostics().restarts, 0u);
  EXPECT_EQ(s.ctrl.GetLinkDiagnostics().last_fault, HandshakeFault::WrongEcho);
}

}  // namespace
}  // namespace quenlo
