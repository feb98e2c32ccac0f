// The control on real pseudo-terminals: what the far side sees of the wake, an exclusive open,
// and the whole handshake with the simulated adapter at every speed and for every type.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/ports.h"
#include "sim/pty_link.h"
#include "support/event_log.h"
#include "support/pty.h"
#include "support/wait_for.h"

namespace quenlo {
namespace {

constexpr int kPort = 230;

// A bare pseudo-terminal whose master side records every byte with the speed the slave side
// was set to when the byte arrived.
class RecordingPty {
 public:
  RecordingPty() {
    EXPECT_TRUE(pty_.ok());
    reader_ = std::thread([this] { Read(); });
  }
  ~RecordingPty() {
    stop_ = true;
    reader_.join();
  }
  const std::string& path() const { return pty_.path(); }
  struct Byte {
    uint8_t value;
    speed_t speed;
  };
  std::vector<Byte> bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool WaitFor(size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (bytes().size() >= count) return true;
      poll(nullptr, 0, 10);  // guard loop while another thread produces; not a timing assertion
    }
    return false;
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[64];
      const ssize_t n = read(pty_.master(), buf, sizeof buf);
      if (n <= 0) continue;
      termios t{};
      tcgetattr(pty_.master(), &t);
      std::lock_guard lock(mutex_);
      for (ssize_t i = 0; i < n; ++i) bytes_.push_back({buf[i], cfgetispeed(&t)});
    }
  }
  // A slave stays open so the master never sees a hang-up between the control's opens.
  testing::Pty pty_{{.raw = true, .hold_slave = true}};
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Byte> bytes_;
};

TEST(LinkPty, WakeSendsTwoZerosAt4800ThenStartAt115200) {
  RecordingPty pty;
  PortNamespace::Instance().RegisterAlias(kPort, pty.path());
  {
    CQuenloCtrl ctrl;
    ctrl.SetComPort(kPort);
    ctrl.SetEnabled(TRUE);
    EXPECT_EQ(ctrl.LinkState, LINK_WAIT_SYNC);
    ASSERT_TRUE(pty.WaitFor(3));
    const auto b = pty.bytes();
    EXPECT_EQ(b[0].value, 0x00);
    EXPECT_EQ(b[0].speed, B4800);
    EXPECT_EQ(b[1].value, 0x00);
    EXPECT_EQ(b[1].speed, B4800);
    EXPECT_EQ(b[2].value, 0xE2);
    EXPECT_EQ(b[2].speed, B115200);
    ctrl.SetEnabled(FALSE);
    ASSERT_TRUE(pty.WaitFor(4));
    EXPECT_EQ(pty.bytes()[3].value, 0x11);
  }
  PortNamespace::Instance().RemoveAlias(kPort);
}

TEST(LinkPty, PortHeldByAnotherOpenerIsBusy) {
  RecordingPty pty;
  std::unique_ptr<SerialPort> holder;
  ASSERT_EQ(OpenSerialDevice(pty.path(), holder), 0u);
  PortNamespace::Instance().RegisterAlias(kPort, pty.path());
  CQuenloCtrl ctrl;
  ctrl.SetComPort(kPort);
  try {
    ctrl.SetEnabled(TRUE);
    FAIL() << "opened a port held by another opener";
  } catch (const DispatchException& e) {
    EXPECT_EQ(static_cast<uint32_t>(e.scode()), 0x800A0000u | EBUSY);
    EXPECT_EQ(e.description(), "Device or resource busy");
  }
  EXPECT_EQ(ctrl.GetEnabled(), FALSE);
  PortNamespace::Instance().RemoveAlias(kPort);
}

struct PtyCase {
  uint8_t type;
  int32_t baud;
};

class LinkPtyHandshake : public ::testing::TestWithParam<PtyCase> {};

TEST_P(LinkPtyHandshake, ReachesRunningWithTheSimulatedAdapter) {
  const PtyCase c = GetParam();
  sim::PtyLink link({c.type, 0x42});
  ASSERT_EQ(link.Start(), 0u);
  PortNamespace::Instance().RegisterAlias(kPort + c.type, link.path());
  testing::EventLog sink;
  TypedEventSite site(&sink);
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  ctrl.SetComPort(static_cast<int16_t>(kPort + c.type));
  ctrl.SetBaudRate(c.baud);
  ctrl.m_nConfig1 = 0x80;
  ctrl.m_nConfig2 = 0x40;
  ctrl.SetEnabled(TRUE);
  ASSERT_TRUE(ctrl.GetWindow().RunUntil(
      [&] { return std::ranges::count(sink.Args(DISPID_STATUS), Status_Enabled) > 0; }, 8000));
  EXPECT_EQ(ctrl.LinkState, LINK_RUNNING);
  EXPECT_EQ(ctrl.GetDeviceType(), c.type);
  EXPECT_FLOAT_EQ(ctrl.GetDeviceVersion(), 4.2f);
  EXPECT_EQ(link.adapter().baud(), static_cast<uint32_t>(c.baud));
  const auto commands = link.adapter().commands();
  if (IsMasterCapable(c.type)) {
    ASSERT_EQ(commands.size(), 1u);
    const uint8_t c1 = c.type == Dev_Rook ? 0x00 : 0x80;
    EXPECT_EQ(commands[0], (std::vector<uint8_t>{0xA2, 0x49, c1, 0x40, 0x60}));
  } else {
    EXPECT_TRUE(commands.empty());
  }
  ctrl.SetEnabled(FALSE);
  EXPECT_EQ(link.adapter().close_count(), 1u);
  PortNamespace::Instance().RemoveAlias(kPort + c.type);
}

INSTANTIATE_TEST_SUITE_P(
    SpeedsAndTypes, LinkPtyHandshake,
    ::testing::Values(PtyCase{2, 57600}, PtyCase{2, 115200}, PtyCase{2, 230400}, PtyCase{2, 460800},
                      PtyCase{2, 921600}, PtyCase{1, 115200}, PtyCase{4, 115200},
                      PtyCase{5, 921600}, PtyCase{6, 460800}),
    [](const auto& info) {
      return "Type" + std::to_string(info.param.type) + "At" + std::to_string(info.param.baud);
    });

// A host that stops taking the line's bytes for 100 ms of it while the line runs at its full
// rate: a handler that blocks, or a loop that is not run. Whoever reads the port at that moment
// (the receive thread, or the window thread while it keeps up), the receive thread reads on
// meanwhile (the adapter's transmit buffer holds far less than the stall brings), and what it
// queued is delivered afterwards, so nothing is lost at either end.
enum class Stall {
  HandlerWhileTheThreadReads,
  HandlerWhileTheWindowReads,
  LoopWhileTheWindowReads
};

class LinkPtyStall : public ::testing::TestWithParam<Stall> {};

TEST_P(LinkPtyStall, ForAHundredMillisecondsOfTheLineLosesNothing) {
  const Stall stall = GetParam();
  constexpr int kStreamPort = kPort + 20;
  constexpr uint32_t kBaud = 921600;
  constexpr uint64_t kMessages = 6000;
  // 100 ms of the line: what the adapter sends while the host does not read.
  constexpr uint64_t kBlockedBytes = kBaud / 10 / 10;
  sim::PtyLink link({1, 0x23});
  link.SetPacing(true);
  sim::PumpOptions pump;
  pump.enabled = true;
  pump.messages_per_second = 0;  // the line's own rate
  pump.count = kMessages;
  link.SetPump(pump);
  ASSERT_EQ(link.Start(), 0u);
  PortNamespace::Instance().RegisterAlias(kStreamPort, link.path());
  testing::EventLog sink;
  TypedEventSite site(&sink);
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  ctrl.SetComPort(static_cast<int16_t>(kStreamPort));
  ctrl.SetBaudRate(static_cast<int32_t>(kBaud));
  const auto window_reads = [&] { return ctrl.m_nReader.load() == CQuenloCtrl::READER_WINDOW; };
  // Blocked by the line's progress, not by a clock: until 100 ms of it has gone out.
  uint64_t sent_while_blocked = 0;
  const auto block = [&] {
    const uint64_t from = link.bytes_sent();
    EXPECT_TRUE(test::WaitFor([&] { return link.bytes_sent() >= from + kBlockedBytes; }));
    sent_while_blocked = link.bytes_sent() - from;
  };
  bool blocked = false;
  uint32_t take_overs_before = 0;
  sink.on_message = [&](int16_t) {
    if (blocked || stall == Stall::LoopWhileTheWindowReads) return;
    if (stall == Stall::HandlerWhileTheWindowReads && !window_reads()) return;
    blocked = true;
    take_overs_before = ctrl.m_nReaderTakeOvers.load();
    block();
  };
  ctrl.SetEnabled(TRUE);
  // As where the host's loop cannot wait on the port (Windows): the receive thread reads all.
  if (stall == Stall::HandlerWhileTheThreadReads) ctrl.m_bWindowCanRead.store(false);
  if (stall == Stall::LoopWhileTheWindowReads) {
    ASSERT_TRUE(ctrl.GetWindow().RunUntil(
        [&] { return window_reads() && sink.Count(DISPID_I2CMESSAGE) > 100; }, 30000));
    take_overs_before = ctrl.m_nReaderTakeOvers.load();
    block();
    blocked = true;
  }
  ASSERT_TRUE(ctrl.GetWindow().RunUntil(
      [&] {
        return link.pumped() == kMessages &&
               sink.Count(DISPID_I2CMESSAGE) == static_cast<int>(kMessages);
      },
      30000));
  EXPECT_TRUE(blocked);
  EXPECT_GE(sent_while_blocked, kBlockedBytes);
  EXPECT_EQ(ctrl.GetLossCounts(), LossCounts{});
  EXPECT_EQ(link.bytes_dropped(), 0u);
  EXPECT_EQ(link.messages_dropped(), 0u);
  if (stall == Stall::HandlerWhileTheThreadReads) {
    EXPECT_EQ(ctrl.m_nReaderTakeOvers.load(), 0u);
  } else {
    // The window thread had read the port; the receive thread took it back for the stall.
    EXPECT_GT(ctrl.m_nReaderTakeOvers.load(), take_overs_before);
  }
  ctrl.SetEnabled(FALSE);
  PortNamespace::Instance().RemoveAlias(kStreamPort);
}

INSTANTIATE_TEST_SUITE_P(Stalls, LinkPtyStall,
                         ::testing::Values(Stall::HandlerWhileTheThreadReads,
                                           Stall::HandlerWhileTheWindowReads,
                                           Stall::LoopWhileTheWindowReads),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stall::HandlerWhileTheThreadReads:
                               return std::string("HandlerWhileTheThreadReads");
                             case Stall::HandlerWhileTheWindowReads:
                               return std::string("HandlerWhileTheWindowReads");
                             case Stall::LoopWhileTheWindowReads:
                               break;
                           }
                           return std::string("LoopWhileTheWindowReads");
                         });

}  // namespace
}  // namespace quenlo
