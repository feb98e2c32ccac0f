// The waits the adapter relies on and the repeat of a master start, measured where the adapter
// would notice them: on the line, against the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using sim::LinkEvent;
using sim::WireByte;
using testing::SimControl;

// One thing that happened on the line: a change of the port or a byte, either way.
struct Step {
  enum class What { Speed, Purge, OtherEvent, FromHost, FromAdapter };
  What what;
  uint32_t baud;
  uint8_t value;
  int64_t ms;
  uint64_t seq;
};

std::vector<Step> History(const sim::MemoryLink& link) {
  std::vector<Step> out;
  uint32_t speed = 0;
  for (const LinkEvent& e : link.timeline()) {
    Step::What what = Step::What::OtherEvent;
    if (e.kind == LinkEvent::Kind::Purge) what = Step::What::Purge;
    // A change of the modem lines alone is no change of speed for the adapter.
    if (e.kind == LinkEvent::Kind::Settings && e.settings.baud != speed) what = Step::What::Speed;
    if (e.kind == LinkEvent::Kind::Settings || e.kind == LinkEvent::Kind::Open) {
      speed = e.settings.baud;
    }
    out.push_back({what, e.settings.baud, 0, e.ms, e.seq});
  }
  for (const WireByte& b : link.wire()) {
    out.push_back({b.from == WireByte::From::Host ? Step::What::FromHost : Step::What::FromAdapter,
                   b.baud, b.value, b.ms, b.seq});
  }
  std::sort(out.begin(), out.end(), [](const Step& a, const Step& b) { return a.seq < b.seq; });
  return out;
}

// ---- The wake sequence.

struct WakeStep {
  const char* name;
  Step::What what;
  uint32_t baud;
  uint8_t value;
  int64_t at_least_ms;  // after the step before it
};

// What the adapter needs to wake and then listen at the handshake's speed. The purge comes
// after the last wait so that nothing it said while the speed changed reaches the handshake.
const WakeStep kWake[] = {
    {"line at 4800", Step::What::Speed, 4800, 0, 0},
    {"first 0x00", Step::What::FromHost, 4800, 0x00, 200},
    {"second 0x00", Step::What::FromHost, 4800, 0x00, 100},
    {"line at 115200", Step::What::Speed, 115200, 0, 100},
    {"input purged", Step::What::Purge, 115200, 0, 100},
    {"0xE2", Step::What::FromHost, 115200, 0xE2, 0},
};

bool Matches(const Step& s, const WakeStep& w) {
  return s.what == w.what && s.baud == w.baud && s.value == w.value;
}

TEST(LinkTiming, EveryWakeSequenceGivesTheAdapterItsTime) {
  SimControl s;
  // Unanswered, the control wakes the adapter three times: at the open and at two ticks.
  s.adapter().faults().silent = true;
  s.ctrl.SetEnabled(TRUE);
  s.RunFor(7000);
  ASSERT_FALSE(s.ctrl.GetEnabled());
  std::vector<Step> line = History(s.link);
  std::erase_if(line, [](const Step& st) { return st.what == Step::What::FromAdapter; });
  int wakes = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (!Matches(line[i], kWake[0])) continue;
    SCOPED_TRACE("wake " + std::to_string(wakes + 1));
    ASSERT_LE(i + std::size(kWake), line.size());
    for (size_t k = 1; k < std::size(kWake); ++k) {
      const Step& now = line[i + k];
      ASSERT_TRUE(Matches(now, kWake[k])) << kWake[k].name;
      EXPECT_GE(now.ms - line[i + k - 1].ms, kWake[k].at_least_ms) << kWake[k].name;
    }
    ++wakes;
  }
  EXPECT_EQ(wakes, 3);
}

// ---- The start of the report stream.

struct MonitorCase {
  uint8_t type;
  uint8_t last_answer;  // the adapter's last byte before the 0x0D: its reply's CR, or 0xF4
};

void PrintTo(const MonitorCase& c, std::ostream* os) {
  *os << "type " << int(c.type);
}

class MonitorStart : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorStart, ComesAtLeastTwentyMillisecondsAfterTheAdaptersLastAnswer) {
  SimControl s({GetParam().type, 0x11});
  ASSERT_TRUE(s.Connect());
  const std::vector<WireByte> wire = s.link.wire();
  ASSERT_FALSE(wire.empty());
  const WireByte& monitor = wire.back();
  ASSERT_EQ(monitor.from, WireByte::From::Host);
  ASSERT_EQ(monitor.value, CMD_MONITOR);
  const auto answer = std::find_if(wire.rbegin(), wire.rend(), [](const WireByte& b) {
    return b.from == WireByte::From::Adapter;
  });
  ASSERT_NE(answer, wire.rend());
  EXPECT_EQ(answer->value, GetParam().last_answer);
  EXPECT_GE(monitor.ms - answer->ms, 20);
}

INSTANTIATE_TEST_SUITE_P(Types, MonitorStart,
                         ::testing::Values(MonitorCase{1, CHAR_CR}, MonitorCase{2, TOK_ACK},
                                           MonitorCase{4, TOK_ACK}, MonitorCase{5, CHAR_CR},
                                           MonitorCase{6, TOK_ACK}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

// ---- TIMER_MASTER: one repeat of the start byte after the last acknowledge of a transfer.

struct MasterStartCase {
  const char* name;
  uint16_t address;             // of the transfer in progress; bit 0: a read
  std::vector<uint8_t> answer;  // what the adapter says, the last acknowledge first
  std::vector<uint8_t> resent;
};

void PrintTo(const MasterStartCase& c, std::ostream* os) {
  *os << c.name;
}

class MasterStartRepeat : public ::testing::TestWithParam<MasterStartCase> {};

TEST_P(MasterStartRepeat, GoesOutOnceAndTheTimerStops) {
  const MasterStartCase& c = GetParam();
  SimControl s({2, 0x23});
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  // The transfer's commands are out and one acknowledge is still owed.
  s.ctrl.m_CurrentTransfer.wAddress = c.address;
  s.ctrl.m_CurrentTransfer.bInProgress = 1;
  s.ctrl.m_nPendingAcks = 1;
  const size_t mark = s.link.wire().size();
  s.adapter().Send(c.answer);
  s.RunFor(1000);
  EXPECT_FALSE(s.window().HasTimer(TIMER_MASTER));
  const std::vector<WireByte> wire = s.link.wire();
  ASSERT_GT(wire.size(), mark);
  const WireByte& ack = wire[mark];
  ASSERT_EQ(ack.value, TOK_ACK);
  std::vector<uint8_t> resent;
  for (size_t i = mark + 1; i < wire.size(); ++i) {
    if (wire[i].from != WireByte::From::Host) continue;
    resent.push_back(wire[i].value);
    EXPECT_GE(wire[i].ms - ack.ms, TIMER_MASTER_MS);
  }
  EXPECT_EQ(resent, c.resent);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, MasterStartRepeat,
    ::testing::Values(
        MasterStartCase{"Write", 0xA0, {TOK_ACK}, {CMD_START_WRITE}},
        MasterStartCase{"Read", 0xA1, {TOK_ACK}, {CMD_START_READ}},
        // The adapter reports the read as its own (start, a byte, stop) before
        // the tick: nothing to repeat.
        MasterStartCase{"ReadReportedBeforeTheTick", 0xA1, {TOK_ACK, 0xE0, 0x50, 0x40, 0xD0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlo
