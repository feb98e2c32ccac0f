/*
 * Drives the simulated adapter byte by byte, first directly and then through an in-memory serial
 * link, and compares its answers with exact byte sequences. The conversation has a fixed order:
 * two zero bytes at 4800 baud wake the adapter, 0xE2 asks for its identity, a "b...\r" command
 * agrees the speed, and one more carriage return starts monitoring. Direct tests collect output
 * through a callback, and the timed ones move a clock by hand so that due times are exact. The
 * link tests add a reader thread, which is ended through a stop event before its port goes away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "protocol/commands.h"
#include "sim/adapter.h"
#include "sim/memory_link.h"
#include "support/stream_decode.h"

namespace quenlo::sim {
namespace {

using Bytes = std::vector<uint8_t>;

class SimAdapterTest : public ::testing::Test {
 protected:
  // The three settings reappear in the answers: the type and 0x23 follow 0xF0 in the identity, and
  // "OK\r" follows the echo of the speed command. Output gathers in out_, and told_ keeps each
  // change of monitoring in order.
  explicit SimAdapterTest(uint8_t type = 2) : adapter_(AdapterConfig{type, 0x23, "OK\r"}) {
    adapter_.SetOutput([this](const uint8_t* d, size_t n) { out_.insert(out_.end(), d, d + n); });
    adapter_.SetTrafficHandler([this](bool on) { told_.push_back(on); });
  }

  // Returns whatever has gathered in out_ since it was last emptied, not just the answer to these
  // bytes. The swap leaves out_ empty, so successive calls don't see the same output twice.
  Bytes Feed(const Bytes& bytes, uint32_t baud = 115200) {
    adapter_.OnHostBytes(bytes.data(), bytes.size(), baud);
    Bytes got;
    got.swap(out_);
    return got;
  }
  Bytes Feed(const std::string& s, uint32_t baud = 115200) {
    return Feed(Bytes(s.begin(), s.end()), baud);
  }
  void Wake() { Feed(Bytes{0x00, 0x00}, 4800); }
  // Stops one carriage return short of monitoring and throws away the identity and echo, so a test
  // that follows starts with no output pending.
  void ToConfigured() {
    Wake();
    Feed(Bytes{0xE2});
    Feed("b115\r");
  }

  Adapter adapter_;
  Bytes out_;
  std::vector<bool> told_;
};

// The flag selects the types for which the handshake test also writes registers before monitoring
// starts.
struct TypeCase {
  uint8_t type;
  bool configured;
};

class SimAdapterHandshake : public SimAdapterTest, public ::testing::WithParamInterface<TypeCase> {
 protected:
  SimAdapterHandshake() : SimAdapterTest(GetParam().type) {}
};

TEST_P(SimAdapterHandshake, ConversationByteByByte) {
  const TypeCase c = GetParam();
  EXPECT_EQ(Feed(Bytes{0x00}, 4800), Bytes{});
  EXPECT_EQ(adapter_.state(), Adapter::State::Asleep);
  EXPECT_EQ(Feed(Bytes{0x00}, 4800), Bytes{});
  EXPECT_EQ(adapter_.state(), Adapter::State::Woken);
  EXPECT_EQ(adapter_.wake_count(), 1u);
  EXPECT_EQ(Feed(Bytes{0xE2}), (Bytes{0xF0, c.type, 0x23}));
  // These are the characters of "b115\r". Each one is echoed as it arrives, and the closing 0x0D
  // also brings the reply text.
  const Bytes command{0x62, 0x31, 0x31, 0x35, 0x0D};
  Bytes echoed;
  for (uint8_t b : command) {
    const Bytes got = Feed(Bytes{b});
    echoed.insert(echoed.end(), got.begin(), got.end());
  }
  EXPECT_EQ(echoed, (Bytes{0x62, 0x31, 0x31, 0x35, 0x0D, 'O', 'K', 0x0D}));
  EXPECT_EQ(adapter_.baud(), 115200u);
  if (c.configured) {
    // The low bits of the first byte give the data count less one: 0xA2 carries three bytes,
    // stored from register 0x49 to 0x4B. The 0x90 after them is a command of its own that turns
    // the pull-ups on without an acknowledge, hence a single 0xF4.
    EXPECT_EQ(Feed(Bytes{0xA2, 0x49, 0x12, 0x34, 0xB0, 0x90}), Bytes{0xF4});
    EXPECT_TRUE(adapter_.pullups());
    const auto regs = adapter_.registers();
    EXPECT_EQ(regs[0x49], 0x12);
    EXPECT_EQ(regs[0x4A], 0x34);
    EXPECT_EQ(regs[0x4B], 0xB0);
    ASSERT_EQ(adapter_.commands().size(), 1u);
    EXPECT_EQ(adapter_.commands()[0], (Bytes{0xA2, 0x49, 0x12, 0x34, 0xB0}));
  }
  EXPECT_FALSE(adapter_.monitoring());
  // The carriage return that starts monitoring is not echoed, unlike the one that ended the speed
  // command.
  EXPECT_EQ(Feed(Bytes{0x0D}), Bytes{});
  EXPECT_TRUE(adapter_.monitoring());
  EXPECT_EQ(told_, std::vector<bool>{true});
}

// The name function labels each case by its type number, so a failure reads as Type4, not as a
// bare index.
INSTANTIATE_TEST_SUITE_P(Types, SimAdapterHandshake,
                         ::testing::Values(TypeCase{1, false}, TypeCase{2, true}, TypeCase{4, true},
                                           TypeCase{5, false}, TypeCase{6, true}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

TEST_F(SimAdapterTest, AsleepIgnoresEverythingButTheWake) {
  EXPECT_EQ(Feed(Bytes{0xE2}), Bytes{});
  EXPECT_EQ(Feed(Bytes{0xC5}), Bytes{});
  // A zero at the wrong speed, or a zero broken up by another slow byte, does not wake it.
  Feed(Bytes{0x00, 0x00});
  // The 0x55 breaks the run, so the zeros on either side of it don't add up to the two in a row
  // that a wake needs.
  Feed(Bytes{0x00, 0x55, 0x00}, 4800);
  EXPECT_EQ(adapter_.state(), Adapter::State::Asleep);
  EXPECT_EQ(adapter_.wake_count(), 0u);
  // Ignored bytes are logged too: 1 + 1 + 2 + 3 = 7. Index 4 is the first byte of the slow group,
  // and its entry keeps the speed it was sent at.
  EXPECT_EQ(adapter_.host_log().size(), 7u);
  EXPECT_EQ(adapter_.host_log()[4].baud, 4800u);
}

struct SpeedCase {
  std::string command;
  uint32_t speed;
};

class SimAdapterSpeed : public SimAdapterTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SimAdapterSpeed, AgreesStandardSpeed) {
  Wake();
  Feed(Bytes{0xE2});
  Feed(GetParam().command);
  EXPECT_EQ(adapter_.baud(), GetParam().speed);
  EXPECT_EQ(adapter_.state(), Adapter::State::Configured);
  // From now on it listens only at the agreed speed.
  const uint32_t other = GetParam().speed == 115200 ? 57600 : 115200;
  // A poll is used as the probe because it brings exactly one 0xF4 when heard.
  EXPECT_EQ(Feed(Bytes{0xC5}, other), Bytes{});
  EXPECT_EQ(Feed(Bytes{0xC5}, GetParam().speed), Bytes{0xF4});
}

INSTANTIATE_TEST_SUITE_P(Speeds, SimAdapterSpeed,
                         ::testing::Values(SpeedCase{"b57\r", 57600}, SpeedCase{"b115\r", 115200},
                                           SpeedCase{"b230\r", 230400}, SpeedCase{"b460\r", 460800},
                                           SpeedCase{"b921\r", 921600}),
                         [](const auto& info) { return std::to_string(info.param.speed); });

TEST_F(SimAdapterTest, SilentNeverAnswers) {
  adapter_.faults().silent = true;
  Wake();
  EXPECT_EQ(Feed(Bytes{0xE2}), Bytes{});
  EXPECT_EQ(Feed("b115\r"), Bytes{});
  EXPECT_EQ(Feed(Bytes{0xA0, 0x41, 0x01, 0xC5}), Bytes{});
}

TEST_F(SimAdapterTest, EchoFaults) {
  Wake();
  Feed(Bytes{0xE2});
  // The index counts from 0 within the echoed command, so 2 is the second '1', which comes back as
  // 0x30 while the rest of the reply goes on as usual.
  adapter_.faults().wrong_echo_index = 2;
  EXPECT_EQ(Feed("b115\r"), (Bytes{0x62, 0x31, 0x30, 0x35, 0x0D, 'O', 'K', 0x0D}));
  adapter_.faults().wrong_echo_index = -1;
  adapter_.faults().echo_overrun_index = 2;
  // A wake is accepted in the configured state as well and restarts the handshake, so one adapter
  // can serve both faults.
  Wake();
  Feed(Bytes{0xE2});
  // The two bytes 0xF2 0x07 stand in place of the third echo, which makes the answer one byte
  // longer than normal.
  EXPECT_EQ(Feed("b115\r"), (Bytes{0x62, 0x31, 0xF2, 0x07, 0x31, 0x35, 0x0D, 'O', 'K', 0x0D}));
}

TEST_F(SimAdapterTest, LongReplyHasSixteenBytesAndNoCr) {
  adapter_.faults().long_reply = true;
  Wake();
  Feed(Bytes{0xE2});
  const Bytes got = Feed("b115\r");
  // Five echoed characters come first, then the sixteen bytes of the reply. The loop starts at 5
  // because the echo itself ends in 0x0D.
  ASSERT_EQ(got.size(), 5u + 16u);
  for (size_t i = 5; i < got.size(); ++i) EXPECT_NE(got[i], 0x0D);
}

TEST_F(SimAdapterTest, AcknowledgeFaults) {
  ToConfigured();
  // This is a countdown: one acknowledge is swallowed and the next command is answered again.
  // ignore_polls works the same way for polls, while polls_only is a switch that stays on.
  adapter_.faults().drop_acks = 1;
  EXPECT_EQ(Feed(Bytes{0xA0, 0x41, 0x01}), Bytes{});
  EXPECT_EQ(Feed(Bytes{0xA0, 0x41, 0x02}), Bytes{0xF4});
  adapter_.faults().ignore_polls = 1;
  EXPECT_EQ(Feed(Bytes{0xC5}), Bytes{});
  EXPECT_EQ(Feed(Bytes{0xC5}), Bytes{0xF4});
  adapter_.faults().polls_only = true;
  EXPECT_EQ(Feed(Bytes{0xB0, 0x00, 0x55}), Bytes{});
  EXPECT_EQ(Feed(Bytes{0xC5}), Bytes{0xF4});
  // Stored all the same.
  EXPECT_EQ(adapter_.registers()[0x41], 0x02);
  EXPECT_EQ(adapter_.buffer_memory()[0x00], 0x55);
  // The two register writes and the buffer write are recorded, the unacknowledged ones included.
  // Polls are not part of this list.
  EXPECT_EQ(adapter_.commands().size(), 3u);
}

TEST_F(SimAdapterTest, SplitCommandsAndStorage) {
  ToConfigured();
  // 0xA5 announces six data bytes, so the command is complete at its eighth byte. Feeding it
  // singly shows that no acknowledge comes before that.
  const Bytes reg{0xA5, 0x44, 1, 2, 3, 4, 5, 6};
  Bytes got;
  for (uint8_t b : reg) {
    const Bytes g = Feed(Bytes{b});
    got.insert(got.end(), g.begin(), g.end());
  }
  EXPECT_EQ(got, Bytes{0xF4});
  // A buffer write of 16 bytes at 0x20, split in two calls, and one that wraps at 0xFF.
  Bytes buf{0xBF, 0x20};
  for (uint8_t i = 0; i < 16; ++i) buf.push_back(static_cast<uint8_t>(0x80 + i));
  // The first seven bytes are the header, the address and five data bytes. The adapter has to keep
  // them until the other eleven arrive.
  EXPECT_EQ(Feed(Bytes(buf.begin(), buf.begin() + 7)), Bytes{});
  EXPECT_EQ(Feed(Bytes(buf.begin() + 7, buf.end())), Bytes{0xF4});
  // Two bytes starting at 0xFF: the first lands in the last cell and the second in cell 0x00.
  EXPECT_EQ(Feed(Bytes{0xB1, 0xFF, 0x11, 0x22}), Bytes{0xF4});
  const auto regs = adapter_.registers();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(regs[0x44 + i], i + 1);
  const auto mem = adapter_.buffer_memory();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mem[0x20 + i], 0x80 + i);
  EXPECT_EQ(mem[0xFF], 0x11);
  EXPECT_EQ(mem[0x00], 0x22);
  ASSERT_EQ(adapter_.commands().size(), 3u);
  EXPECT_EQ(adapter_.commands()[0], reg);
  EXPECT_EQ(adapter_.commands()[1], buf);
  EXPECT_EQ(adapter_.acks_sent(), 3u);
}

TEST_F(SimAdapterTest, PollsAndCommandsAnsweredInEveryAwakeState) {
  Wake();
  EXPECT_EQ(Feed(Bytes{0xC5}), Bytes{0xF4});
  Feed(Bytes{0xE2});
  // The register write and the poll each get their own 0xF4, even though they came in one call and
  // before a speed was agreed.
  EXPECT_EQ(Feed(Bytes{0xA0, 0x40, 0x01, 0xC5}), (Bytes{0xF4, 0xF4}));
  // The first carriage return ends the speed command and the second starts monitoring, so the next
  // line covers that state.
  Feed("b115\r\r");
  // Only the poll is answered. The five bytes behind it are single commands, which take effect
  // without an acknowledge; 0x91 is the one that leaves the pull-ups off.
  EXPECT_EQ(Feed(Bytes{0xC5, 0x91, 0x31, 0x72, 0x12, 0x73}), Bytes{0xF4});
  EXPECT_FALSE(adapter_.pullups());
  EXPECT_EQ(adapter_.polls_answered(), 3u);
  const Bytes singles = adapter_.single_commands();
  // Only the tail is compared, so single bytes logged during the handshake don't matter here.
  EXPECT_EQ(Bytes(singles.end() - 5, singles.end()), (Bytes{0x91, 0x31, 0x72, 0x12, 0x73}));
}

TEST_F(SimAdapterTest, CloseAndWakeEndMonitoring) {
  ToConfigured();
  Feed(Bytes{0x0D});
  ASSERT_TRUE(adapter_.monitoring());
  Feed(Bytes{0x11});
  EXPECT_EQ(adapter_.state(), Adapter::State::Asleep);
  EXPECT_EQ(adapter_.close_count(), 1u);
  EXPECT_EQ(Feed(Bytes{0xE2}), Bytes{});
  ToConfigured();
  Feed(Bytes{0x0D});
  Wake();
  EXPECT_EQ(adapter_.state(), Adapter::State::Woken);
  // One wake from each ToConfigured and one from the direct call.
  EXPECT_EQ(adapter_.wake_count(), 3u);
  // The first false comes from the close byte 0x11 and the second from a wake in the middle of
  // monitoring, so both routes must report the end.
  EXPECT_EQ(told_, (std::vector<bool>{true, false, true, false}));
}

TEST_F(SimAdapterTest, MonitoringNeedsTheBaudCommand) {
  Wake();
  // The adapter is identified but has no agreed speed, so the carriage return starts nothing and
  // the traffic handler is not called.
  Feed(Bytes{0xE2, 0x0D});
  EXPECT_FALSE(adapter_.monitoring());
  EXPECT_TRUE(told_.empty());
}

// The adapter's own timed output on a clock the test moves.
class SimAdapterTimedTest : public SimAdapterTest {
 protected:
  using ms = std::chrono::milliseconds;
  // The adapter reads now_ through the lambda whenever it needs the time, so time stands still
  // until a test moves it.
  SimAdapterTimedTest() {
    adapter_.SetClock([this] { return now_; });
  }
  // The time is counted from start_, not from the previous call: FlushAt(ms(149)) followed by
  // FlushAt(ms(150)) moves the clock by one millisecond.
  Bytes FlushAt(ms elapsed) {
    now_ = start_ + elapsed;
    adapter_.Flush();
    Bytes got;
    got.swap(out_);
    return got;
  }
  Bytes FeedAt(ms elapsed, const Bytes& bytes) {
    now_ = start_ + elapsed;
    return Feed(bytes);
  }

  const Adapter::TimePoint start_ = Adapter::TimePoint{} + std::chrono::hours(1);
  // Must stay below start_, because members are initialised in the order they are declared and
  // this one copies it.
  Adapter::TimePoint now_ = start_;
};

TEST_F(SimAdapterTimedTest, LateAcknowledgeHoldsBackWhatFollowsIt) {
  ToConfigured();
  adapter_.faults().late_ack_ms = 150;
  EXPECT_EQ(FeedAt(ms(0), Bytes{0xA0, 0x41, 0x01}), Bytes{});
  EXPECT_EQ(adapter_.NextDue(), start_ + ms(150));
  // The host's poll after its 100 ms wait: a firmware busy with the command answers it after
  // the command's acknowledge, never before.
  EXPECT_EQ(FeedAt(ms(100), Bytes{0xC5}), Bytes{});
  EXPECT_EQ(FlushAt(ms(149)), Bytes{});
  // The acknowledge falls due at 0 + 150 ms, and the poll's answer, held behind it since 100 ms,
  // goes out in the same flush.
  EXPECT_EQ(FlushAt(ms(150)), (Bytes{0xF4, 0xF4}));
  EXPECT_FALSE(adapter_.NextDue().has_value());
  // With nothing waiting a poll is answered at once.
  EXPECT_EQ(FeedAt(ms(160), Bytes{0xC5}), Bytes{0xF4});

  // Two commands 10 ms apart: each acknowledged 150 ms after it came, in order; host bytes
  // that arrive after a due time send what was due first.
  EXPECT_EQ(FeedAt(ms(200), Bytes{0xA0, 0x41, 0x02}), Bytes{});
  EXPECT_EQ(FeedAt(ms(210), Bytes{0xB0, 0x00, 0x55}), Bytes{});
  // The command sent at 200 is due at 350 and has passed; the one sent at 210 is due at 360 and
  // has not.
  EXPECT_EQ(FlushAt(ms(355)), Bytes{0xF4});
  // At 360 the second command's acknowledge goes first, then the answer to the poll that has just
  // arrived.
  EXPECT_EQ(FeedAt(ms(360), Bytes{0xC5}), (Bytes{0xF4, 0xF4}));
  // Reports sent meanwhile wait too: the output is one stream.
  EXPECT_EQ(FeedAt(ms(400), Bytes{0xA0, 0x41, 0x03}), Bytes{});
  adapter_.Send(Bytes{0xC3, 0x50, 0x40, 0xD5});
  EXPECT_EQ(FlushAt(ms(550)), (Bytes{0xF4, 0xC3, 0x50, 0x40, 0xD5}));
  // Four commands were acknowledged. The 0xF4 bytes that answered polls are counted elsewhere.
  EXPECT_EQ(adapter_.acks_sent(), 4u);
  EXPECT_EQ(adapter_.registers()[0x41], 0x03);
}

TEST_F(SimAdapterTimedTest, LateAcknowledgeOfASilentOrDroppingAdapterNeverComes) {
  ToConfigured();
  adapter_.faults().late_ack_ms = 150;
  adapter_.faults().drop_acks = 1;
  EXPECT_EQ(FeedAt(ms(0), Bytes{0xA0, 0x41, 0x01}), Bytes{});
  // A dropped acknowledge is never queued, so there is no due time to wait for.
  EXPECT_FALSE(adapter_.NextDue().has_value());
  adapter_.faults().silent = true;
  EXPECT_EQ(FeedAt(ms(10), Bytes{0xA0, 0x41, 0x02, 0xC5}), Bytes{});
  EXPECT_EQ(FlushAt(ms(1000)), Bytes{});
}

TEST_F(SimAdapterTimedTest, NoiseFlowsWhileNotMonitoring) {
  adapter_.faults().silent = true;  // a device that never answers, only chatters
  adapter_.faults().handshake_noise = Noise{1000, 0.25, 7};
  EXPECT_EQ(adapter_.NextDue(), start_);
  Bytes noise = FlushAt(ms(0));
  EXPECT_EQ(noise.size(), 1u);
  const Bytes second = FlushAt(ms(500));
  noise.insert(noise.end(), second.begin(), second.end());
  // At 1000 bytes a second there is one byte at 0 ms and one for each millisecond up to 500, which
  // makes 501.
  EXPECT_EQ(noise.size(), 501u);
  const auto syncs = std::count(noise.begin(), noise.end(), uint8_t{0xF0});
  // A quarter of 501 bytes is about 125, so the limits leave wide room on both sides while still
  // catching a share that is ignored.
  EXPECT_GT(syncs, 60);
  EXPECT_LT(syncs, 190);
  EXPECT_GT(adapter_.NextDue(), now_);
  // What the host sends does not change it: the same seed gives the same bytes.
  Adapter other(AdapterConfig{2, 0x23, "OK\r"});
  Bytes other_noise;
  other.SetOutput(
      [&](const uint8_t* d, size_t n) { other_noise.insert(other_noise.end(), d, d + n); });
  other.faults() = adapter_.faults();
  Adapter::TimePoint other_now = start_;
  other.SetClock([&] { return other_now; });
  const uint8_t start[] = {0xE2, 0x0D, 0xC5};
  // The first adapter was sent nothing, this one gets an identity request, a carriage return and a
  // poll. It also covers the 500 ms in one flush, so the noise may not depend on how often it is
  // flushed.
  other.OnHostBytes(start, sizeof start, 115200);
  other_now += ms(500);
  other.Flush();
  EXPECT_EQ(other_noise, noise);
  // A carrier that fell behind gets a bounded burst, not the whole backlog.
  EXPECT_LE(FlushAt(ms(60000)).size(), 1024u);
  EXPECT_GT(adapter_.NextDue(), now_);
}

TEST_F(SimAdapterTimedTest, NoiseStopsWhileMonitoring) {
  adapter_.faults().handshake_noise = Noise{1000, 0.25, 7};
  FlushAt(ms(0));
  ToConfigured();
  FeedAt(ms(0), Bytes{0x0D});
  ASSERT_TRUE(adapter_.monitoring());
  EXPECT_FALSE(adapter_.NextDue().has_value());
  EXPECT_EQ(FlushAt(ms(1000)), Bytes{});
  FeedAt(ms(1000), Bytes{0x11});
  EXPECT_EQ(adapter_.NextDue(), now_);
  // One byte, not 101, for the 100 ms since the close: the pace is not counted from the moment
  // monitoring ended.
  EXPECT_EQ(FlushAt(ms(1100)).size(), 1u);
}

// Noise in the report stream: only while monitoring, at its rate, the same bytes for the same
// seed each time the stream starts, and the adapter's own answers still whole among it.
TEST_F(SimAdapterTimedTest, StreamNoiseFlowsOnlyWhileMonitoring) {
  adapter_.faults().stream_noise = Noise{1000, 0, 9};
  ToConfigured();
  EXPECT_FALSE(adapter_.NextDue().has_value());
  EXPECT_EQ(FlushAt(ms(500)), Bytes{});
  FeedAt(ms(500), Bytes{0x0D});
  ASSERT_TRUE(adapter_.monitoring());
  EXPECT_EQ(adapter_.NextDue(), now_);
  Bytes noise = FlushAt(ms(500));
  const Bytes more = FlushAt(ms(700));
  noise.insert(noise.end(), more.begin(), more.end());
  // One byte at 500 ms and 200 more up to 700 ms.
  EXPECT_EQ(noise.size(), 201u);
  EXPECT_GT(std::set<uint8_t>(noise.begin(), noise.end()).size(), 100u) << "random bytes";
  // A register write among the noise is still acknowledged with its 0xF4 after the noise due.
  const Bytes answer = FeedAt(ms(710), Bytes{0xA0, 0x41, 0x01});
  // Ten bytes of noise for 701 to 710 ms, then the acknowledge.
  ASSERT_EQ(answer.size(), 11u);
  EXPECT_EQ(answer.back(), 0xF4);
  FeedAt(ms(710), Bytes{0x11});
  EXPECT_FALSE(adapter_.NextDue().has_value());
  EXPECT_EQ(FlushAt(ms(2000)), Bytes{});
  // Monitoring again, the noise starts over from its seed.
  ToConfigured();
  FeedAt(ms(2000), Bytes{0x0D});
  Bytes again = FlushAt(ms(2000));
  const Bytes again_more = FlushAt(ms(2200));
  again.insert(again.end(), again_more.begin(), again_more.end());
  // Both runs cover 200 ms from their start, so they can be compared byte for byte. The bytes sent
  // between 700 and 710 ms in the first run must not carry over into the second.
  EXPECT_EQ(again, noise);
}

// The report stream's one clock: the adapter's own transfers, traffic it watches and the ticks
// of a quiet bus, read back by the host's decoder, each at the adapter's time since the sync.
class SimAdapterStreamTest : public SimAdapterTimedTest {
 protected:
  // Identified at the start (the stream's 0), monitoring from 5 ms.
  void Monitor() {
    // This also switches the adapter's own transfers on; without it a start command is accepted
    // but produces no report.
    adapter_.AddDefaultDevices();
    ToConfigured();
    FeedAt(ms(5), Bytes{0x0D});
    ASSERT_TRUE(adapter_.monitoring());
  }
  static BusMessage Message(Bytes bytes, bool stop = true, bool repeated = false) {
    BusMessage m;
    // The acknowledges are sized before the bytes are moved away, since a moved-from vector no
    // longer tells the length.
    m.acks.assign(bytes.size(), true);
    m.bytes = std::move(bytes);
    m.duration_ms = 1;
    m.stop = stop;
    m.repeated = repeated;
    return m;
  }
  // For output caused by calls other than Feed, such as ReportTraffic and ReportTime, which return
  // no bytes themselves.
  Bytes Take() {
    Bytes got;
    got.swap(out_);
    return got;
  }
  static Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(SimAdapterStreamTest, OwnTransfersWatchedTrafficAndTicksShareOneClock) {
  Monitor();
  Bytes stream;
  auto keep = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  now_ = start_ + ms(100);
  // The first message has no stop and the second opens with a repeated start, so the pair is one
  // bus sequence. Each lasts 1 ms, which puts the starts at 100 and 101 and the end at 102.
  ASSERT_TRUE(adapter_.ReportTraffic(
      {Message({0xA0, 0x10}, false), Message({0xA1, 0x55, 0x66}, true, true)}));
  keep(Take());
  now_ = start_ + ms(2600);
  adapter_.ReportTime();
  const Bytes ticks = Take();
  EXPECT_EQ(ticks, (Bytes{TOK_SECOND, TOK_SECOND})) << "2498 ms since the last timed token";
  keep(ticks);
  // A write of two bytes to the EEPROM, loaded and started as the host does it.
  keep(FeedAt(ms(2700), Bytes{0xA0, 0x40, 0x01, 0xA0, 0x90, 0xA0, 0xA0, 0x88, 0x02, 0xB1, 0x00,
                              0x20, 0x77, 0x31}));
  // Both reports are made at the same clock time, yet the first keeps the bus for 1 ms, so the
  // second must be stamped 2751.
  now_ = start_ + ms(2750);
  ASSERT_TRUE(adapter_.ReportTraffic({Message({0x90, 0x00})}));
  ASSERT_TRUE(adapter_.ReportTraffic({Message({0x90, 0x01})}));
  keep(Take());

  const auto got = quenlo::testing::DecodeStream(stream);
  ASSERT_EQ(got.size(), 5u);
  const std::vector<int64_t> starts = {100, 101, 2700, 2750, 2751};
  const std::vector<bool> own = {false, false, true, false, false};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start_ms, starts[i]) << i;
    EXPECT_EQ(got[i].own, own[i]) << i;
  }
  EXPECT_EQ(got[1].start, 'R');
  // The address comes from register 0x90, and the two data bytes are those the 0xB1 command placed
  // at the start of the buffer.
  EXPECT_EQ(got[2].bytes, (Bytes{0xA0, 0x20, 0x77}));
  EXPECT_EQ(got[4].start_ms, got[3].end_ms) << "the second waits for the bus";
  // The adapter's own time remains at the test's 2750 although the last report starts at 2751.
  EXPECT_EQ(adapter_.stream_ms(), 2750u);
}

TEST_F(SimAdapterStreamTest, WatchedTrafficWaitsWhileTheAdaptersOwnTransferHasTheBus) {
  EXPECT_FALSE(adapter_.ReportTraffic({Message({0x90, 0x00})})) << "no stream yet";
  // Set ahead of the handshake in Monitor, so the adapter has this type for the whole stream.
  adapter_.config().device_type = Dev_Tarn;
  Monitor();
  // Traffic whose last message lacks a stop is refused, because it would leave the bus occupied.
  EXPECT_FALSE(adapter_.ReportTraffic({Message({0xA0, 0x10}, false)})) << "a message left open";
  // A held write of one byte: register 'M' = 1.
  FeedAt(ms(10), Bytes{0xA0, 0x4D, 0x01, 0xA0, 0x40, 0x01, 0xA0, 0x90, 0xA0, 0xA0, 0x88, 0x01, 0xB0,
                       0x00, 0x00, 0x31});
  ASSERT_TRUE(adapter_.bus_held());
  EXPECT_FALSE(adapter_.ReportTraffic({Message({0x90, 0x00})}));
  FeedAt(ms(20), Bytes{CMD_RELEASE_HOLD});
  EXPECT_FALSE(adapter_.bus_held());
  EXPECT_TRUE(adapter_.ReportTraffic({Message({0x90, 0x00})}));
  // A streamed write of 40 bytes stands still until its refill comes.
  FeedAt(ms(30), Bytes{0xA0, 0x4D, 0x00, 0xA1, 0x42, 0x00, 0x01, 0xA0, 0x88, 0x88, 0x31});
  ASSERT_TRUE(adapter_.waiting_for_refill());
  EXPECT_FALSE(adapter_.ReportTraffic({Message({0x90, 0x00})}));
  Bytes refill = {0xBF, 0x10};
  // Two header bytes and sixteen data bytes, the length that 0xBF announces.
  refill.resize(18, 0x11);
  FeedAt(ms(31), refill);
  EXPECT_TRUE(adapter_.waiting_for_refill()) << "the next half is still to come";
  // The same block is now aimed at buffer address 0x00, the other half, and this one lets the
  // transfer finish.
  refill[1] = 0x00;
  FeedAt(ms(32), refill);
  EXPECT_FALSE(adapter_.waiting_for_refill());
  EXPECT_TRUE(adapter_.ReportTraffic({Message({0x90, 0x00})}));
}

TEST_F(SimAdapterStreamTest, MasterCommandsAreCarriedOutOnlyWhenAskedForAndWhileMonitoring) {
  // Four commands, each with its own acknowledge. The start byte 0x31 adds none, so four 0xF4
  // bytes and nothing more mean that no transfer took place.
  const Bytes load = {0xA0, 0x40, 0x01, 0xA0, 0x90, 0xA0, 0xA0, 0x88, 0x01, 0xB0, 0x00, 0x05};
  ToConfigured();
  FeedAt(ms(5), Bytes{0x0D});
  EXPECT_EQ(FeedAt(ms(6), Cat(load, {0x31})), Bytes(4, TOK_ACK)) << "master_transfers is off";
  adapter_.AddDefaultDevices();
  // Only the start byte is sent, so the transfer runs on the values loaded while transfers were
  // still off.
  const Bytes report = FeedAt(ms(7), Bytes{0x31});
  ASSERT_EQ(quenlo::testing::DecodeStream(report).size(), 1u);
  FeedAt(ms(8), Bytes{0x11});
  ToConfigured();
  EXPECT_EQ(FeedAt(ms(9), Cat(load, {0x31})), Bytes(4, TOK_ACK)) << "not monitoring";
}

class SimMemoryLinkTest : public ::testing::Test {
 protected:
  MemoryLink link_;
  // Manual reset keeps the event set once it has fired, so a read that begins later ends as well.
  Event stop_{Event::Reset::Manual};
};

TEST_F(SimMemoryLinkTest, OpenIsExclusiveAndInjectable) {
  std::unique_ptr<SerialPort> a, b;
  link_.SetOpenError(ENOENT);
  EXPECT_EQ(link_.Open("\\\\.\\COM3", a), static_cast<ErrorCode>(ENOENT));
  link_.SetOpenError(0);
  ASSERT_EQ(link_.Open("\\\\.\\COM3", a), 0u);
  EXPECT_EQ(link_.Open("\\\\.\\COM3", b), static_cast<ErrorCode>(EBUSY));
  EXPECT_TRUE(link_.IsOpen());
  // Destroying the port object is what closes the link and lets the next open succeed.
  a.reset();
  EXPECT_FALSE(link_.IsOpen());
  EXPECT_EQ(link_.Open("\\\\.\\COM4", b), 0u);
  EXPECT_EQ(link_.opened_name(), "\\\\.\\COM4");
}

TEST_F(SimMemoryLinkTest, WritesReachTheAdapterAtThePortSpeed) {
  size_t written = 0;
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(link_.Open("x", port), 0u);
  link_.RefuseBaud(921600);
  EXPECT_EQ(port->SetSettings({921600, true, true}), static_cast<ErrorCode>(EINVAL));
  ASSERT_EQ(port->SetSettings({4800, true, true}), 0u);
  const uint8_t wake[] = {0x00, 0x00};
  ASSERT_EQ(port->Write(wake, 2, written, stop_, 2000), WriteResult::Done);
  ASSERT_EQ(port->SetSettings({115200, true, true}), 0u);
  const uint8_t start[] = {0xE2};
  port->Write(start, 1, written, stop_, 2000);
  // The wake brings no answer, so these three bytes are the identity. The read below takes two of
  // them and leaves one for the purge to discard.
  EXPECT_EQ(link_.pending_input(), 3u);
  uint8_t buf[16];
  size_t got = 0;
  ASSERT_EQ(port->Read(buf, 2, got, stop_), ReadResult::Data);
  EXPECT_EQ(Bytes(buf, buf + got), (Bytes{0xF0, 0x02}));
  ASSERT_EQ(port->PurgeInput(), 0u);
  EXPECT_EQ(link_.pending_input(), 0u);
  const auto timeline = link_.timeline();
  ASSERT_EQ(timeline.size(), 4u);
  EXPECT_EQ(timeline[1].settings.baud, 4800u);
  EXPECT_EQ(timeline[3].kind, LinkEvent::Kind::Purge);
}

TEST_F(SimMemoryLinkTest, ReadEndsOnStopAndSettleWaitsForTheReader) {
  size_t written = 0;
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(link_.Open("x", port), 0u);
  port->SetSettings({4800, false, false});
  std::vector<uint8_t> received;
  std::mutex m;
  std::thread reader([&] {
    uint8_t buf[64];
    size_t got = 0;
    while (port->Read(buf, sizeof buf, got, stop_) == ReadResult::Data) {
      std::lock_guard lock(m);
      received.insert(received.end(), buf, buf + got);
    }
  });
  const uint8_t wake[] = {0x00, 0x00};
  port->Write(wake, 2, written, stop_, 2000);
  port->SetSettings({115200, false, false});
  const uint8_t start[] = {0xE2, 0xC5};
  port->Write(start, 2, written, stop_, 2000);
  // Returns once the reader has taken the pending input, so the check needs no sleep. The lock is
  // still required because the thread remains alive and shares the vector.
  link_.Settle();
  {
    std::lock_guard lock(m);
    EXPECT_EQ(received, (Bytes{0xF0, 0x02, 0x23, 0xF4}));
  }
  // The reader is blocked in Read by now; without the stop it would not return and the join would
  // hang.
  stop_.Set();
  reader.join();
}

// The adapter's timed output (here a late acknowledge) reaches the reader: at the test clock's
// settle once that clock has passed its time, or, with no clock given, when it falls due.
class SimMemoryLinkTimedTest : public SimMemoryLinkTest {
 protected:
  // Runs the handshake as far as the identity, so every test built on this starts with three bytes
  // received or on their way.
  void SetUp() override {
    ASSERT_EQ(link_.Open("x", port_), 0u);
    reader_ = std::thread([this] {
      uint8_t buf[16];
      size_t got = 0;
      while (port_->Read(buf, sizeof buf, got, stop_) == ReadResult::Data) {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), buf, buf + got);
        cv_.notify_all();
      }
    });
    port_->SetSettings({4800, false, false});
    Write({0x00, 0x00});
    port_->SetSettings({115200, false, false});
    Write({0xE2});
  }
  void TearDown() override {
    // The order matters: the stop ends the blocked read, the join waits for the thread, and only
    // then may the port it was using be destroyed.
    stop_.Set();
    reader_.join();
    port_.reset();
    // A clock owned by a derived fixture is destroyed before the link in the base class, so the
    // link must let go of it here.
    link_.SetClock(nullptr);
  }
  void Write(const Bytes& bytes) {
    size_t written = 0;
    port_->Write(bytes.data(), bytes.size(), written, stop_, 2000);
  }
  Bytes Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Ten seconds is only the limit for a failing run. The predicate is checked before the first
  // wait, so bytes that have already arrived return at once.
  bool WaitForBytes(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
  }

  std::unique_ptr<SerialPort> port_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Bytes received_;
};

class SimMemoryLinkVirtualTest : public SimMemoryLinkTimedTest {
 protected:
  void SetUp() override {
    // Set before the base opens the port and starts the reader, so the whole conversation runs on
    // the virtual clock.
    link_.SetClock(&clock_);
    SimMemoryLinkTimedTest::SetUp();
  }
  VirtualClock clock_;
};

TEST_F(SimMemoryLinkVirtualTest, LateAcknowledgeGoesOutAtTheSettleAfterItsTime) {
  link_.adapter().faults().late_ack_ms = 150;
  Write({0xA0, 0x41, 0x01});
  link_.Settle();
  EXPECT_EQ(Received(), (Bytes{0xF0, 0x02, 0x23}));
  clock_.Advance(149);
  link_.Settle();
  // After 149 of the 150 ms there is still only the identity. One more millisecond makes the
  // acknowledge due, and the settle sends it.
  EXPECT_EQ(Received().size(), 3u);
  clock_.Advance(1);
  link_.Settle();
  EXPECT_EQ(Received(), (Bytes{0xF0, 0x02, 0x23, TOK_ACK}));
}

TEST_F(SimMemoryLinkTimedTest, LateAcknowledgeWakesABlockedReaderWithoutAClock) {
  link_.adapter().faults().late_ack_ms = 20;
  // Waits for the whole identity first, so the fourth byte awaited below can only be the late
  // acknowledge.
  ASSERT_TRUE(WaitForBytes(3));
  Write({0xA0, 0x41, 0x01});
  ASSERT_TRUE(WaitForBytes(4)) << "nothing but the due time makes the acknowledge go out";
  EXPECT_EQ(Received(), (Bytes{0xF0, 0x02, 0x23, TOK_ACK}));
}

}  // namespace
}  // namespace quenlo::sim
