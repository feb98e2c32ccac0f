// The monitor's path for a line allocates nothing once it has run a while: one MessageView
// refilled in place for every message, and every line appended to one buffer that is kept
// and emptied as a write empties it. Counted by this program's operator new, which every
// allocation of the test program goes through; a count, not a time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formats.h"
#include "platform/date.h"
#include "support/allocation_count.h"
#include "support/with_zone.h"

namespace quenlo::cli {
namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr size_t kWriteBlock = 64 * 1024;

// What the control hands the monitor for one message, before it is put into the view.
struct Raw {
  DATE date;
  DATE end_date;
  std::vector<uint8_t> bytes;
  std::optional<std::vector<uint8_t>> acks;
  bool repeated_start, stop, transmitted, overrun;
};

// Messages of 1 to 64 bytes with and without acknowledges, 1 to 400 ms apart, so that the
// seconds, and in Central Europe the offset (the clocks go back at 03:00), change under way.
std::vector<Raw> Messages() {
  std::mt19937 rng(7);
  auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  LocalTime start;
  start.year = 2026;
  start.month = 10;
  start.day = 25;
  start.hour = 2;
  start.minute = 59;
  start.second = 50;
  DATE date = LocalTimeToDate(start);
  std::vector<Raw> raw;
  for (int i = 0; i < 600; ++i) {
    date += (1 + below(400)) / kMsPerDay;
    Raw r{date,
          date + below(30) / kMsPerDay,
          {},
          std::nullopt,
          below(4) == 0,
          below(2) == 0,
          below(8) == 0,
          below(50) == 0};
    r.bytes.resize(1 + below(64));
    for (uint8_t& b : r.bytes) b = static_cast<uint8_t>(below(256));
    if (below(2) == 0) r.acks = std::vector<uint8_t>(r.bytes.size(), 1);
    if (r.overrun) r.end_date = 0.0;
    raw.push_back(std::move(r));
  }
  return raw;
}

// Refills the view as the monitor does, and appends the line and a trigger, slave and status
// line now and then; the buffer is emptied as a write would.
void FormatAll(const Formatter& f, const std::vector<Raw>& raw, MessageView& m,
               std::string& buffer) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const Raw& r = raw[i];
    m.date = r.date;
    m.end_date = r.end_date;
    m.bytes.assign(r.bytes.begin(), r.bytes.end());
    if (r.acks) {
      m.acks.emplace().assign(r.acks->begin(), r.acks->end());
    } else {
      m.acks.reset();
    }
    m.repeated_start = r.repeated_start;
    m.stop = r.stop;
    m.transmitted = r.transmitted;
    m.overrun = r.overrun;
    f.AppendMessage(buffer, m);
    buffer.push_back('\n');
    if (i % 16 == 0) {
      f.AppendTrigger(buffer, {r.date, true});
      f.AppendSlave(buffer, {2, 0xA1, i % 32 == 0, r.date});
      f.AppendStatus(buffer, {static_cast<int32_t>(i % 2), 1, true, r.date});
      buffer.push_back('\n');
    }
    if (buffer.size() >= kWriteBlock) buffer.clear();
  }
}

using test::WithZone;

// Under a sanitizer the lines are still made, for its checks, but not counted.
TEST(CliFormatAllocations, NoneAfterTheFirstRound) {
  const WithZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::vector<Raw> raw = Messages();
  struct Case {
    const char* name;
    Format format;
    FormatOptions options;
  };
  const Case cases[] = {
      {"text", Format::Text, {}},
      {"text, colour, acks", Format::Text, {.color = true, .ack_detect = true}},
      {"jsonl", Format::Jsonl, {}},
      {"csv", Format::Csv, {}},
  };
  for (const Case& c : cases) {
    const auto f = MakeFormatter(c.format, c.options);
    MessageView m;
    std::string buffer;
    FormatAll(*f, raw, m, buffer);  // the buffer and the view grow to their sizes
    const uint64_t before = test::AllocationCount();
    for (int round = 0; round < 3; ++round) FormatAll(*f, raw, m, buffer);
    const uint64_t allocations = test::AllocationCount() - before;
    // The counting sees allocations: the string forms make one per line.
    const uint64_t strings_before = test::AllocationCount();
    const std::string line = f->Message(m);
    const uint64_t string_allocations = test::AllocationCount() - strings_before;
    EXPECT_FALSE(line.empty());
    if (!test::kAllocationsCounted) continue;
    EXPECT_EQ(allocations, 0u) << c.name;
    EXPECT_GE(string_allocations, 1u) << c.name;
  }
  if (!test::kAllocationsCounted)
    GTEST_SKIP() << "not counted: the sanitizer's runtime brings its own operator new";
}

}  // namespace
}  // namespace quenlo::cli
