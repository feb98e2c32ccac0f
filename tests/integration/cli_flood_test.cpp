// The monitor under a flood it cannot keep up with: whatever it has to drop, every message it
// prints is whole, its time stamps keep to the wall clock, and the losses it reports on stderr
// add up to what its closing line says.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "integration/cli_command.h"
#include "platform/clock.h"
#include "platform/date.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using namespace cli_test;

constexpr double kMsPerDay = 86400000.0;
// A stamp may not be earlier than the run by more than this: the host's stream clock starts at
// the sync byte, from its own wall clock.
constexpr double kEarlyMs = 500;
// The largest step between two printed messages. The simulator's messages last about a
// millisecond of bus time each and an unpaced flood leaves no gaps; bytes the host drops take
// their deltas with them, so they leave no step either. Dropped message records would: a
// thousand of them step the stamps by a second.
constexpr double kMaxStepMs = 500;

DATE WallNow() {
  const LocalTime t = RealClock().LocalNow();
  return LocalTimeToDate(t) + t.millisecond / kMsPerDay;
}

// What the simulator's traffic generator puts on the bus: an EEPROM read of 8 bytes and a
// sensor read of 2, each a pointer write and a read after a repeated start, and now and then an
// address nobody answers.
// (Whether a read follows its write with a repeated start is not checked: after bytes were
// dropped the decoder cannot know that the bus was still held.)
struct Shape {
  size_t length;
  bool stop;
};
const std::map<int, Shape> kTraffic{{0xA0, {2, false}},
                                    {0xA1, {9, true}},
                                    {0x90, {2, false}},
                                    {0x91, {3, true}},
                                    {0xA4, {1, true}}};

// "1234 received bytes and 5 messages" as counts by what they count.
std::map<std::string, uint64_t> ParseLoss(const std::string& text) {
  std::map<std::string, uint64_t> counts;
  static const std::regex part(R"((\d+) (received bytes?|messages?|triggers?))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), part); it != std::sregex_iterator();
       ++it) {
    std::string what = (*it)[2];
    if (what.back() != 's') what += 's';
    counts[what] = std::stoull((*it)[1]);
  }
  return counts;
}

// Checks each jsonl line as it comes, without keeping the output.
class StreamCheck {
 public:
  StreamCheck() : started_(WallNow()) {}

  void Line(const std::string& line) {
    // One fault is enough to see; the rest of a flood would only bury it.
    if (::testing::Test::HasFailure()) return;
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j["event"] != "message") return;
    ++messages_;
    const bool overrun = j["overrun"].get<bool>();
    overruns_ += overrun;
    const auto& data = j["data"];
    if (!overrun) {
      // A message made of two halves has the wrong length, flags or address.
      ASSERT_FALSE(j["address"].is_null()) << line;
      const auto shape = kTraffic.find(j["address"].get<int>());
      ASSERT_NE(shape, kTraffic.end()) << "an address the simulator never uses: " << line;
      EXPECT_EQ(data.size() + 1, shape->second.length) << line;
      EXPECT_EQ(j["stop"].get<bool>(), shape->second.stop) << line;
    }
    const DATE date = j["date"].get<double>();
    EXPECT_GE(date, started_ - kEarlyMs / kMsPerDay) << line;
    if (last_date_ > 0) {
      EXPECT_GE(date, last_date_) << "a stamp that goes back: " << line;
      EXPECT_LE((date - last_date_) * kMsPerDay, kMaxStepMs) << "a jump: " << line;
    }
    last_date_ = date;
  }

  uint64_t messages() const { return messages_; }
  uint64_t overruns() const { return overruns_; }

 private:
  DATE started_;
  DATE last_date_ = 0;
  uint64_t messages_ = 0;
  uint64_t overruns_ = 0;
};

// The loss lines and the closing line on stderr: the last loss line's totals are the closing
// line's, and the closing line counts the messages printed. The totals, for the caller.
std::map<std::string, uint64_t> ExpectLossReport(const std::string& err, const std::string& path,
                                                 uint64_t messages) {
  static const std::regex loss_line(R"(lost (.+) so far \((.+)\))");
  static const std::regex closing(R"(closed (.+) after (\d+) messages?, (0 lost|lost (.+)))");
  std::optional<std::map<std::string, uint64_t>> last_loss;
  std::optional<std::map<std::string, uint64_t>> closed;
  for (const std::string& line : Lines(err)) {
    std::smatch m;
    if (std::regex_match(line, m, loss_line)) {
      EXPECT_FALSE(closed) << "a loss line after the closing line";
      const auto counts = ParseLoss(m[1]);
      EXPECT_FALSE(counts.empty()) << line;
      if (last_loss) {
        for (const auto& [what, n] : *last_loss) EXPECT_GE(counts.at(what), n) << line;
      }
      last_loss = counts;
    } else if (std::regex_match(line, m, closing)) {
      EXPECT_EQ(m[1], path) << line;
      EXPECT_EQ(std::stoull(m[2]), messages) << line;
      closed = m[3] == "0 lost" ? std::map<std::string, uint64_t>{} : ParseLoss(m[4]);
    }
  }
  EXPECT_TRUE(closed) << "no closing line:\n" << err;
  if (!closed) return {};
  EXPECT_EQ(*closed, last_loss.value_or(std::map<std::string, uint64_t>{})) << err;
  return *closed;
}

TEST(CliFlood, UnpacedSimulatorIntoJsonLines) {
  Command sim({"sim", "--rate", "0"});
  ASSERT_TRUE(sim.WaitForLines(1)) << sim.err();
  const std::string path = Lines(sim.out()).at(0);

  StreamCheck check;
  Command monitor({"monitor", "--device", path, "--format", "jsonl", "--duration", "3"},
                  {.on_line = [&](const std::string& line) { check.Line(line); }});
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_GT(check.messages(), 0u);
  ExpectLossReport(monitor.err(), path, check.messages());

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Finish(), 0) << sim.err();
}

// A reader that stops while the flood goes on: the monitor stops taking the adapter's data,
// which is then lost, counted and said, and goes on once the reader is back.
TEST(CliFlood, ReaderThatFallsBehind) {
  const auto link = StartAdapter(true, false, 0);
  StreamCheck check;
  Command monitor(
      {"monitor", "--device", link->path(), "--format", "jsonl", "--count", "20000"},
      {.hold_stdout = true, .on_line = [&](const std::string& line) { check.Line(line); }});
  // Far more than the monitor's output buffer, its receive ring and the pty hold together.
  ASSERT_TRUE(monitor.Until([&] { return link->pumped() >= 60000; })) << monitor.err();
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_EQ(check.messages(), 20000u);
  const auto totals = ExpectLossReport(monitor.err(), link->path(), check.messages());
  EXPECT_GT(totals.count("received bytes") ? totals.at("received bytes") : 0, 0u) << monitor.err();
  EXPECT_TRUE(Contains(monitor.err(), "(the output was not read fast enough)")) << monitor.err();
}

}  // namespace
}  // namespace quenlo
