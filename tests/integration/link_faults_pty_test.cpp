// The control on the real clock over a pseudo-terminal whose adapter misbehaves as real ones do:
// acknowledges that come late, a device that goes away mid-stream, a flood that overruns the
// receive ring, a wrong device chattering sync bytes, and an adapter that stops reading.
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "sim/encoder.h"
#include "sim/pty_link.h"
#include "sim/traffic.h"
#include "support/wait_for.h"

namespace quenlo {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::steady_clock;

constexpr int kPort = 240;
// Guards only: every wait ends as soon as its condition holds.
constexpr uint32_t kGuardMs = 15000;
constexpr auto kGuard = std::chrono::milliseconds(kGuardMs);

using quenlo::test::WaitFor;

struct Delivered {
  Bytes bytes;
  bool overrun;
  DATE start;
  DATE end;
};

// The host: records every message as the handler sees it, the status events and the notices.
struct Host : IQuenloEvents {
  CQuenloCtrl* ctrl = nullptr;
  std::vector<Delivered> messages;
  std::vector<int32_t> statuses;
  int lost = 0;
  ErrorCode lost_code = 0;
  std::function<void()> then;  // after each message is recorded

  void OnI2CMessage(int16_t) override {
    const CI2CMessageRecord& m = ctrl->m_CurrentMessage;
    const uint8_t* data = m.pbData.get();
    messages.push_back({data ? Bytes(data, data + m.wLength) : Bytes{}, ctrl->GetOverRun() != 0,
                        ctrl->GetTimeStamp(), ctrl->GetEndTimeStamp()});
    if (then) then();
  }
  void OnStatus(int32_t status) override { statuses.push_back(status); }
  void OnDeviceLost(ErrorCode code) override {
    ++lost;
    lost_code = code;
  }
  int Enabled() const {
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), Status_Enabled));
  }
};

// Closes the connection at the end of a test that owns a link declared after the control: the
// control must stop writing to it before the link goes.
struct CloseFirst {
  CQuenloCtrl& ctrl;
  ~CloseFirst() {
    if (ctrl.GetEnabled()) ctrl.SetEnabled(FALSE);
  }
};

class LinkFaults : public ::testing::Test {
 protected:
  LinkFaults() : site_(&host_) {
    host_.ctrl = &ctrl_;
    ctrl_.SetClientSite(&site_);
    ctrl_.SetLinkNotices(&host_);
  }
  ~LinkFaults() override {
    if (ctrl_.GetEnabled()) ctrl_.SetEnabled(FALSE);
    PortNamespace::Instance().RemoveAlias(kPort);
  }
  void Attach(sim::PtyLink& link) {
    ASSERT_EQ(link.Start(), 0u);
    PortNamespace::Instance().RegisterAlias(kPort, link.path());
    ctrl_.SetComPort(kPort);
  }
  // Enabled, then the loop until the link runs.
  void Connect() {
    ctrl_.SetEnabled(TRUE);
    ASSERT_TRUE(Run([&] { return host_.Enabled() > 0; }));
    ASSERT_EQ(ctrl_.LinkState, LINK_RUNNING);
  }
  bool Run(const std::function<bool()>& pred) { return ctrl_.GetWindow().RunUntil(pred, kGuardMs); }
  // A link that streams messages_per_second (count of them; 0: on and on), connected, and the
  // loop run until the window thread reads the port.
  void StreamUntilTheWindowReads(sim::PtyLink& link, double messages_per_second,
                                 uint64_t count = 0) {
    sim::PumpOptions pump;
    pump.enabled = true;
    pump.messages_per_second = messages_per_second;
    pump.count = count;
    link.SetPump(pump);
    Attach(link);
    Connect();
    ASSERT_TRUE(Run([&] {
      return ctrl_.m_nReader.load() == CQuenloCtrl::READER_WINDOW && host_.messages.size() >= 20;
    }));
  }
  Bytes HostLog(sim::PtyLink& link) {
    Bytes out;
    for (const auto& b : link.adapter().host_log()) out.push_back(b.value);
    return out;
  }

  Host host_;
  TypedEventSite site_;
  CQuenloCtrl ctrl_;
};

// ---- Late acknowledges.

// What an acknowledged send wrote, from its command on: W for the command, P for a poll, M for
// the start of monitoring, x for anything else.
std::string SendShape(const Bytes& log, const Bytes& command, uint8_t end) {
  const auto first = std::search(log.begin(), log.end(), command.begin(), command.end());
  std::string shape;
  for (auto it = first; it != log.end();) {
    if (static_cast<size_t>(log.end() - it) >= command.size() &&
        std::equal(command.begin(), command.end(), it)) {
      shape += 'W';
      it += static_cast<std::ptrdiff_t>(command.size());
    } else {
      shape += *it == CMD_POLL ? 'P' : *it == end ? 'E' : 'x';
      ++it;
    }
  }
  return shape;
}

// The command, then polls until one is answered, the command again after each answered poll
// (three answers at most), and nothing else in between.
const std::regex kAcknowledgedSend("W(P{1,16}W){0,2}(P{1,16})?E");

struct LateAckCase {
  const char* name;
  bool while_running;
};

class LinkFaultsLateAck : public LinkFaults, public ::testing::WithParamInterface<LateAckCase> {};

TEST_P(LinkFaultsLateAck, HostPollsAndTheLinkCarriesOn) {
  constexpr uint32_t kLateMs = 250;  // past the host's 100 ms wait, within its second poll's
  sim::PtyLink link({Dev_Quay, 0x42});
  if (!GetParam().while_running) link.adapter().faults().late_ack_ms = kLateMs;
  Attach(link);
  ctrl_.m_nConfig1 = 0x80;
  Connect();
  Bytes command;
  if (GetParam().while_running) {
    link.adapter().ChangeFaults([](sim::Faults& f) { f.late_ack_ms = kLateMs; });
    ctrl_.SetAckDetect(TRUE);
    command = {0xA0, REG_CONFIG2, ctrl_.m_nConfig2};
    // A single-byte command behind it: once the adapter has it, it has the whole send.
    ctrl_.SetPullups(TRUE);
    ASSERT_TRUE(WaitFor([&] { return link.adapter().pullups(); }));
  } else {
    command = {0xA2, REG_CONFIG1, 0x80, 0x00, 0x60, CMD_PULLUPS_OFF};
    ASSERT_TRUE(WaitFor([&] { return link.adapter().monitoring(); }));
  }
  const uint8_t end = GetParam().while_running ? CMD_PULLUPS_ON : CMD_MONITOR;
  const std::string shape = SendShape(HostLog(link), command, end);
  EXPECT_TRUE(std::regex_match(shape, kAcknowledgedSend)) << shape;
  EXPECT_EQ(shape.substr(0, 2), "WP") << "the host never polled: the acknowledge was not late";
  // Every command the adapter took is one sent, whole: the configuration (its pull-up byte
  // is a command of its own), then the send of the running link.
  const Bytes config{0xA2, REG_CONFIG1, 0x80, 0x00, 0x60};
  for (const Bytes& c : link.adapter().commands()) {
    EXPECT_TRUE(c == config || c == command) << "a command of " << c.size() << " bytes";
  }
  EXPECT_EQ(link.adapter().registers()[REG_CONFIG2], ctrl_.m_nConfig2);
  // The late acknowledges keep coming after the send has returned; the link runs on.
  ASSERT_TRUE(Run([&] { return !link.adapter().NextDue().has_value(); }));
  link.adapter().Send({0xC3, 0x50, 0x40, 0xD5});
  ASSERT_TRUE(Run([&] { return !host_.messages.empty(); }));
  EXPECT_EQ(host_.messages.back().bytes, Bytes{0xA1});
  EXPECT_EQ(ctrl_.LinkState, LINK_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(Sends, LinkFaultsLateAck,
                         ::testing::Values(LateAckCase{"Handshake", false},
                                           LateAckCase{"AckDetectWhileRunning", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The adapter goes away.

TEST_F(LinkFaults, HangUpMidStreamIsNoticedOnceAndCloses) {
  sim::PtyLink link;
  sim::PumpOptions pump;
  pump.enabled = true;
  pump.messages_per_second = 1000;
  link.SetPump(pump);
  Attach(link);
  Connect();
  ASSERT_TRUE(Run([&] { return host_.messages.size() >= 20; }));
  link.HangUp(200);
  ASSERT_TRUE(Run([&] { return host_.lost > 0; }));
  EXPECT_TRUE(link.hung_up());
  EXPECT_TRUE(ctrl_.IsDeviceLost());
  EXPECT_NE(host_.lost_code, 0u);
  // The control stays enabled, as with a silent adapter, and is told once however long the
  // host's loop runs on.
  ctrl_.GetWindow().RunFor(500);
  EXPECT_EQ(host_.lost, 1);
  EXPECT_TRUE(ctrl_.GetEnabled());
  ctrl_.SetEnabled(FALSE);
  EXPECT_FALSE(ctrl_.GetEnabled());
  EXPECT_FALSE(ctrl_.m_hReadThread.joinable());
  EXPECT_EQ(host_.lost, 1);
}

// ---- Who reads the port: the window thread while it keeps up, the receive thread otherwise.

// Whether the window thread reads the port, as it does a steady stream that the host's loop
// keeps up with.
bool WindowReads(const CQuenloCtrl& ctrl) {
  return ctrl.m_nReader.load() == CQuenloCtrl::READER_WINDOW;
}

TEST_F(LinkFaults, AnAcknowledgedSendFromAHandlerWhileTheWindowReadsNeedsNoPoll) {
  sim::PtyLink link;
  ASSERT_NO_FATAL_FAILURE(StreamUntilTheWindowReads(link, 2000));
  // The handler blocks in the send until the acknowledge comes; nobody runs the loop meanwhile,
  // so the receive thread must be reading by then, or the wait runs out and polls follow.
  const size_t commands_before = link.adapter().commands().size();
  const uint32_t given_back = ctrl_.m_nReaderGiveBacks.load();
  bool sent = false;
  host_.then = [&] {
    if (sent || !WindowReads(ctrl_)) return;
    sent = true;
    ctrl_.SetTriggerType(1);
  };
  ASSERT_TRUE(Run([&] { return sent; }));
  host_.then = nullptr;
  // Given back by the send itself, not found by the receive thread's next look.
  EXPECT_EQ(ctrl_.m_nReaderGiveBacks.load(), given_back + 1);
  EXPECT_EQ(link.adapter().polls_answered(), 0u);
  const std::vector<uint8_t> singles = link.adapter().single_commands();
  EXPECT_EQ(std::count(singles.begin(), singles.end(), CMD_POLL), 0);
  EXPECT_GT(link.adapter().commands().size(), commands_before);
  // Once the loop has caught up again, the window thread reads again.
  ASSERT_TRUE(Run([&] { return WindowReads(ctrl_); }));
  const size_t after = host_.messages.size();
  ASSERT_TRUE(Run([&] { return host_.messages.size() >= after + 50; }));
  EXPECT_EQ(ctrl_.GetLossCounts(), LossCounts{});
}

TEST_F(LinkFaults, HangUpWhileTheWindowReadsIsNoticedOnce) {
  sim::PtyLink link;
  ASSERT_NO_FATAL_FAILURE(StreamUntilTheWindowReads(link, 1000));
  link.HangUp(200);
  ASSERT_TRUE(Run([&] { return host_.lost > 0; }));
  EXPECT_TRUE(ctrl_.IsDeviceLost());
  // The receive thread told it and waits for the close; the loop does not spin on the port.
  EXPECT_FALSE(WindowReads(ctrl_));
  ctrl_.GetWindow().RunFor(200);
  EXPECT_EQ(host_.lost, 1);
  ctrl_.SetEnabled(FALSE);
  EXPECT_FALSE(ctrl_.m_hReadThread.joinable());
}

// Once the stream ends, the receive thread waits on the quiet port instead of looking in.
TEST_F(LinkFaults, AQuietPortIsWaitedOnNotLookedAt) {
  sim::PtyLink link;
  ASSERT_NO_FATAL_FAILURE(StreamUntilTheWindowReads(link, 2000, 400));
  ASSERT_TRUE(Run([&] { return host_.messages.size() >= 400; }));
  ASSERT_TRUE(WindowReads(ctrl_));
  // A look without a byte read and the thread waits on the port; then it looks no more,
  // however long the loop runs.
  ASSERT_TRUE(WaitFor([&] { return ctrl_.m_bReaderWaitsOnPort.load(); }, kGuard));
  const uint32_t looks = ctrl_.m_nReaderLooks.load();
  ctrl_.GetWindow().RunFor(300);
  EXPECT_EQ(ctrl_.m_nReaderLooks.load(), looks);
  EXPECT_TRUE(ctrl_.m_bReaderWaitsOnPort.load());
  EXPECT_TRUE(WindowReads(ctrl_));
}

// ---- A flood that the host's loop does not keep up with.

TEST_F(LinkFaults, FloodOverrunsTheReceiveRingWithoutMakingUpMessages) {
  constexpr uint64_t kSeed = 11;
  constexpr uint64_t kCount = 30000;
  // More than the receive ring, the line and the link's backlog hold together.
  constexpr size_t kHeldBytes = 96 * 1024;
  sim::TrafficOptions traffic;
  traffic.min_gap_ms = 0;
  traffic.max_gap_ms = 1;
  sim::PtyLink link;
  sim::PumpOptions pump;
  pump.enabled = true;
  pump.messages_per_second = 0;
  pump.count = kCount;
  pump.seed = kSeed;
  pump.traffic = traffic;
  link.SetPump(pump);

  // What the generator sends, taken independently, and how many messages make so many bytes
  // that the receive ring, the line and the link's backlog together cannot hold them.
  std::vector<Bytes> sent;
  sim::TrafficGenerator generator(kSeed, traffic);
  sim::Encoder encoder;
  size_t encoded = 0;
  uint64_t hold_until = 0;
  for (uint64_t i = 0; i < kCount; ++i) {
    const sim::BusMessage m = generator.Next();
    sent.push_back(m.bytes);
    encoder.Message(m);
    encoded += encoder.Take().size();
    if (hold_until == 0 && encoded > kHeldBytes) hold_until = i + 1;
  }
  ASSERT_GT(hold_until, 0u);
  ASSERT_GT(encoded, 2 * kHeldBytes) << "the flood must go on after the loop runs again";

  Attach(link);
  Connect();
  // The host's loop is held back while the flood goes on.
  ASSERT_TRUE(link.WaitPumped(hold_until, kGuard));
  ASSERT_TRUE(WaitFor([&] { return ctrl_.GetLossCounts().rx_bytes > 0; }));
  // Then it runs while the rest of the flood comes, and until a message sent after the flood
  // arrives; that is sent again until one does, since a host slower than the flood may lose
  // it too.
  ASSERT_TRUE(Run([&] { return link.pumped() >= kCount; }));
  const Bytes marker_bytes{0x5A, 0xC3, 0x3C};
  sim::BusMessage marker;
  marker.bytes = marker_bytes;
  marker.acks.assign(marker.bytes.size(), true);
  const auto end = steady_clock::now() + kGuard;
  bool seen = false;
  while (!seen && steady_clock::now() < end) {
    sim::Encoder marker_encoder;
    marker_encoder.Message(marker);
    link.adapter().Send(marker_encoder.Take());
    seen = ctrl_.GetWindow().RunUntil(
        [&] { return !host_.messages.empty() && host_.messages.back().bytes == marker_bytes; },
        500);
  }
  ASSERT_TRUE(seen);
  const LossCounts loss = ctrl_.GetLossCounts();
  ctrl_.SetEnabled(FALSE);

  EXPECT_GT(loss.rx_bytes, 0u);
  EXPECT_EQ(loss.messages, 0u) << "the drain waits for the host instead of dropping records";
  // Every message delivered is one the generator sent, whole and in order, or the start of one
  // cut short by the loss and marked as an overrun; none is made of two.
  size_t next = 0;
  size_t whole = 0;
  size_t overruns = 0;
  DATE last_start = 0.0;
  for (const Delivered& d : host_.messages) {
    EXPECT_GE(d.start, last_start) << "time went backwards";
    last_start = d.start;
    if (d.bytes == marker_bytes) continue;
    size_t j = next;
    if (d.overrun) {
      while (j < sent.size() && !(d.bytes.size() <= sent[j].size() &&
                                  std::equal(d.bytes.begin(), d.bytes.end(), sent[j].begin()))) {
        ++j;
      }
      ++overruns;
    } else {
      EXPECT_GE(d.end, d.start);
      while (j < sent.size() && sent[j] != d.bytes) ++j;
      ++whole;
    }
    ASSERT_LT(j, sent.size()) << "message " << whole + overruns << " was never sent";
    next = j + 1;
  }
  EXPECT_GT(whole, 0u);
  // The bytes lost took whole messages with them.
  EXPECT_LT(whole, sent.size());
  EXPECT_GT(sent.size() - whole - overruns, 0u);
}

// ---- A wrong device: noise with sync bytes while the handshake runs.

TEST_F(LinkFaults, NoiseDuringTheHandshakeLetsTheWatchdogGiveUp) {
  sim::PtyLink link;
  link.adapter().faults().silent = true;
  link.adapter().faults().handshake_noise = sim::Noise{3000, 1.0 / 16, 5};
  Attach(link);
  ctrl_.SetEnabled(TRUE);
  // The host's loop keeps getting its turn while the handshake restarts on the noise: each
  // short run of the loop returns.
  int turns = 0;
  const auto end = steady_clock::now() + 2 * kGuard;
  while (ctrl_.GetEnabled() && steady_clock::now() < end) {
    ctrl_.GetWindow().RunUntil([&] { return !ctrl_.GetEnabled(); }, 100);
    ++turns;
  }
  EXPECT_FALSE(ctrl_.GetEnabled());
  EXPECT_EQ(host_.statuses, std::vector<int32_t>{Status_Enabled});
  EXPECT_GE(turns, 3);
  const LinkDiagnostics& diag = ctrl_.GetLinkDiagnostics();
  EXPECT_GT(diag.syncs, 0u);
  EXPECT_GT(diag.bytes, 0u);
  // The close byte went out.
  EXPECT_TRUE(WaitFor([&] { return link.adapter().close_count() > 0; }));
}

// ---- An adapter that stops reading.

// The real clock, but the host's first wait after a stalled write lets the adapter read again:
// by then the write has taken what fitted and given up on the rest.
class ResumingClock final : public Clock {
 public:
  int64_t NowMs() override { return RealClock().NowMs(); }
  LocalTime LocalNow() override { return RealClock().LocalNow(); }
  void Sleep(uint32_t ms) override { RealClock().Sleep(ms); }
  uint32_t WaitOne(Event& e, uint32_t ms) override {
    ResumeNow();
    return RealClock().WaitOne(e, ms);
  }
  uint32_t WaitTwo(Event& a, Event& b, uint32_t ms) override {
    ResumeNow();
    return RealClock().WaitTwo(a, b, ms);
  }
  void WaitReadable(int fd, int64_t deadline_ms) override {
    RealClock().WaitReadable(fd, deadline_ms);
  }
  void ResumeAtNextWait(sim::PtyLink& link) { link_ = &link; }

 private:
  void ResumeNow() {
    if (link_) {
      link_->Resume();
      link_ = nullptr;
    }
  }
  sim::PtyLink* link_ = nullptr;  // host thread only
};

class LinkFaultsStall : public LinkFaults, public ::testing::WithParamInterface<size_t> {};

TEST_P(LinkFaultsStall, CommandsReachTheAdapterWholeAfterItReadsAgain) {
  const size_t room = GetParam();
  ResumingClock clock;
  ctrl_.SetPlatform(&clock, nullptr);
  sim::PtyLink link({Dev_Quay, 0x42});
  Attach(link);
  // The connection ends before the link and this test's clock go, however the test ends.
  const CloseFirst close_first{ctrl_};
  Connect();

  // SetAckDetect writes A0 4A <config 2>: the stalled line takes `room` bytes of it.
  ASSERT_TRUE(link.Stall(room));
  clock.ResumeAtNextWait(link);
  ctrl_.SetAckDetect(TRUE);
  const uint8_t value = ctrl_.m_nConfig2;
  ctrl_.SetPullups(TRUE);
  ASSERT_TRUE(WaitFor([&] { return link.adapter().pullups(); }));

  // Every framed command the adapter parsed is one the host sent, whole.
  const auto commands = link.adapter().commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0][0], 0xA2);  // the handshake's configuration
  for (size_t i = 1; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i], (Bytes{0xA0, REG_CONFIG2, value})) << "command " << i;
  }
  EXPECT_EQ(link.adapter().registers()[REG_CONFIG2], value);
  // The link carries on: more commands and the report stream.
  ctrl_.SetAckDetect(FALSE);
  ctrl_.SetPullups(FALSE);
  ASSERT_TRUE(WaitFor([&] { return !link.adapter().pullups(); }));
  EXPECT_EQ(link.adapter().commands().back(), (Bytes{0xA0, REG_CONFIG2, ctrl_.m_nConfig2}));
  link.adapter().Send({0xC3, 0x50, 0x40, 0xD5});
  ASSERT_TRUE(Run([&] { return !host_.messages.empty(); }));
  EXPECT_EQ(host_.messages.back().bytes, Bytes{0xA1});
  EXPECT_EQ(ctrl_.LinkState, LINK_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(Room, LinkFaultsStall, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "Room" + std::to_string(info.param); });

// A host interrupted while the line takes nothing: the write does not wait for room and the
// send writes no poll, so nothing holds the host back; the rest of the command goes first once
// the adapter reads again, and it arrives whole.
TEST_F(LinkFaults, InterruptedWhileTheLineIsStalled) {
  sim::PtyLink link({Dev_Quay, 0x42});
  Attach(link);
  const CloseFirst close_first{ctrl_};
  Connect();
  ASSERT_TRUE(link.Stall(1));
  ctrl_.Interrupt();
  ctrl_.SetAckDetect(TRUE);
  const uint8_t first = ctrl_.m_nConfig2;
  ctrl_.ClearInterrupt();
  link.Resume();
  ctrl_.SetPullups(TRUE);
  ASSERT_TRUE(WaitFor([&] { return link.adapter().pullups(); }));
  EXPECT_EQ(link.adapter().commands().back(), (Bytes{0xA0, REG_CONFIG2, first}));
  // No poll in between: the interrupted send waited for nothing.
  const Bytes log = HostLog(link);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Bytes(log.end() - 4, log.end()), (Bytes{0xA0, REG_CONFIG2, first, CMD_PULLUPS_ON}));
}

}  // namespace
}  // namespace quenlo
