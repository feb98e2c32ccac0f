// The output formats of `quenlo monitor` on a realistic mix of events: messages of 1 to 32 data
// bytes, reads and writes, acknowledges monitored or not, repeated starts, overruns and the
// adapter's own transfers, times 77 µs apart as at the link's full rate, and now and then a
// trigger, a slave or a status line. Lines per second (items/s) and bytes per second.
//
// BM_Append: each line appended to one buffer that is kept, as the monitor does, and emptied
// when a write would take it (64 KiB). BM_Strings: the same lines, each as a string of its own.
//
// allocs/line counts the calls of operator new during the timed loop, divided by the lines;
// BM_Append fails with an error when it is not 0. (Not counted in sanitizer builds, whose
// runtime brings its own operator new.)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "formats.h"
#include "platform/date.h"
#include "support/allocation_count.h"

namespace {

using quenlo::DATE;
using namespace quenlo::cli;

constexpr double kMsPerDay = 86400000.0;
constexpr size_t kEvents = 8192;
constexpr size_t kWriteBlock = 64 * 1024;
// 13 000 messages a second.
constexpr double kMessageGapMs = 1000.0 / 13000.0;

enum class Kind { Message, Trigger, Slave, Status };

struct Event {
  Kind kind = Kind::Message;
  MessageView message;
  TriggerView trigger;
  SlaveView slave;
  StatusView status;
};

std::vector<Event> MakeEvents() {
  std::mt19937 rng(20261222);
  auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  quenlo::LocalTime start;
  start.year = 2026;
  start.month = 12;
  start.day = 22;
  start.hour = 17;
  start.minute = 45;
  DATE date = quenlo::LocalTimeToDate(start);
  std::vector<Event> events(kEvents);
  for (Event& e : events) {
    date += kMessageGapMs / kMsPerDay;
    const uint32_t pick = below(64);
    if (pick == 0) {
      e.kind = Kind::Trigger;
      e.trigger = {date, below(2) == 0};
      continue;
    }
    if (pick == 1) {
      e.kind = Kind::Slave;
      e.slave = {static_cast<int>(1 + below(4)), static_cast<int>(0xA0 | below(2)), below(2) == 0,
                 date};
      continue;
    }
    if (pick == 2) {
      e.kind = Kind::Status;
      e.status = {static_cast<int32_t>(below(2)), static_cast<int>(below(4)), true, date};
      continue;
    }
    MessageView& m = e.message;
    m.date = date;
    const size_t data = 1 + below(32);
    m.end_date = date + (0.09 * static_cast<double>(data + 1)) / kMsPerDay;
    const uint8_t address = static_cast<uint8_t>((0x48 + below(12)) << 1 | below(2));
    m.bytes.push_back(address);
    for (size_t i = 0; i < data; ++i) m.bytes.push_back(static_cast<uint8_t>(below(256)));
    if (below(2) == 0) {
      std::vector<uint8_t>& acks = m.acks.emplace();
      for (size_t i = 0; i < m.bytes.size(); ++i) acks.push_back(below(20) != 0);
    }
    m.repeated_start = below(10) == 0;
    m.stop = !m.repeated_start || below(2) == 0;
    m.transmitted = below(8) == 0;
    if (below(200) == 0) {
      m.overrun = true;
      m.end_date = 0.0;
    }
  }
  return events;
}

const std::vector<Event>& Events() {
  static const std::vector<Event> events = MakeEvents();
  return events;
}

void Append(const Formatter& f, std::string& out, const Event& e) {
  switch (e.kind) {
    case Kind::Message:
      f.AppendMessage(out, e.message);
      break;
    case Kind::Trigger:
      f.AppendTrigger(out, e.trigger);
      break;
    case Kind::Slave:
      f.AppendSlave(out, e.slave);
      break;
    case Kind::Status:
      f.AppendStatus(out, e.status);
      break;
  }
  out.push_back('\n');
}

std::string Line(const Formatter& f, const Event& e) {
  switch (e.kind) {
    case Kind::Trigger:
      return f.Trigger(e.trigger);
    case Kind::Slave:
      return f.Slave(e.slave);
    case Kind::Status:
      return f.Status(e.status);
    case Kind::Message:
      break;
  }
  return f.Message(e.message);
}

FormatOptions Options(const benchmark::State& state) {
  return {.color = state.range(1) != 0, .ack_detect = true};
}

Format FormatOf(const benchmark::State& state) {
  return static_cast<Format>(state.range(0));
}

void Report(benchmark::State& state, uint64_t lines, uint64_t bytes, uint64_t allocations) {
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (quenlo::test::kAllocationsCounted) {
    state.counters["allocs/line"] = benchmark::Counter(
        lines ? static_cast<double>(allocations) / static_cast<double>(lines) : 0);
  }
}

void BM_Append(benchmark::State& state) {
  const auto f = MakeFormatter(FormatOf(state), Options(state));
  const std::vector<Event>& events = Events();
  std::string buffer;
  // One round first, so that the buffer has grown and the zone has been asked.
  for (const Event& e : events) {
    Append(*f, buffer, e);
    if (buffer.size() >= kWriteBlock) buffer.clear();
  }
  buffer.clear();
  uint64_t lines = 0;
  uint64_t bytes = 0;
  size_t next = 0;
  const uint64_t allocations_before = quenlo::test::AllocationCount();
  for (auto _ : state) {
    Append(*f, buffer, events[next]);
    if (++next == events.size()) next = 0;
    ++lines;
    if (buffer.size() >= kWriteBlock) {
      benchmark::DoNotOptimize(buffer.data());
      bytes += buffer.size();
      buffer.clear();
    }
  }
  bytes += buffer.size();
  const uint64_t allocations = quenlo::test::AllocationCount() - allocations_before;
  Report(state, lines, bytes, allocations);
  if (quenlo::test::kAllocationsCounted && allocations != 0) {
    state.SkipWithError(("allocated " + std::to_string(allocations) + " times in " +
                         std::to_string(lines) + " lines")
                            .c_str());
  }
}

void BM_Strings(benchmark::State& state) {
  const auto f = MakeFormatter(FormatOf(state), Options(state));
  const std::vector<Event>& events = Events();
  uint64_t lines = 0;
  uint64_t bytes = 0;
  size_t next = 0;
  const uint64_t allocations_before = quenlo::test::AllocationCount();
  for (auto _ : state) {
    const std::string line = Line(*f, events[next]);
    benchmark::DoNotOptimize(line.data());
    if (++next == events.size()) next = 0;
    ++lines;
    bytes += line.size() + 1;
  }
  Report(state, lines, bytes, quenlo::test::AllocationCount() - allocations_before);
}

// Format (0 text, 1 jsonl, 2 csv), colour.
void Formats(benchmark::internal::Benchmark* b) {
  b->ArgNames({"format", "color"});
  b->Args({static_cast<int>(Format::Text), 0});
  b->Args({static_cast<int>(Format::Text), 1});
  b->Args({static_cast<int>(Format::Jsonl), 0});
  b->Args({static_cast<int>(Format::Csv), 0});
}

BENCHMARK(BM_Append)->Apply(Formats);
BENCHMARK(BM_Strings)->Apply(Formats);

}  // namespace

BENCHMARK_MAIN();
