// What monitor, slave and trigger share about a run and its output, added to each in one
// place: when it ends (--count, --duration), where its lines go (--output and its rotation),
// how the text format writes times (--time-format), and which events it shows (the filters,
// which replay takes too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filter.h"
#include "formats.h"
#include "log_file.h"

namespace CLI {
class App;
}

namespace quenlo::cli {

struct BusCommands;
struct MonitorOptions;

// --address, --read, --write, --own, --not-own as given.
struct FilterArgs {
  std::vector<std::string> addresses;
  bool read = false;
  bool write = false;
  bool own = false;
  bool not_own = false;
};
// with_address: slave's --address is its slaves' own, so it takes the others alone.
void AddFilterOptions(CLI::App& command, FilterArgs& filter, bool with_address = true);
// The filter the options give (the command line has checked the addresses).
MessageFilter ResolveFilter(const FilterArgs& filter);

// The options of a run as given, and what PrepareRunOptions makes of them.
struct RunArgs {
  uint64_t count = 0;
  double duration = 0.0;
  std::optional<std::string> output;
  std::optional<std::string> rotate_size;
  double rotate_seconds = 0;
  uint32_t rotate_count = 0;
  std::string time_format = "time";
  FilterArgs filter;

  // Made by PrepareRunOptions.
  MessageFilter resolved_filter;
  TimeFormat time = TimeFormat::Time;
  std::optional<LogOptions> log;  // --output to a regular file
};

// --time-format, of the runs and of replay.
void AddTimeFormatOption(CLI::App& command, std::string& time_format);
// The time format named; the line that refuses it for a format other than text.
std::optional<std::string> TimeFormatRefusal(const std::string& time_format,
                                             const std::string& format, TimeFormat& time);

// --count, --duration, --output, --rotate-size, --rotate-seconds, --rotate-count,
// --time-format and the filters.
void AddRunOptions(CLI::App& command, RunArgs& run, bool with_address = true);
// Checks what CLI11 cannot (the rotation needs --output FILE, --time-format the text format)
// and opens --output in the place of the standard output, before anything else is opened.
// format: --format's name. The exit code when the run cannot go, its line printed.
std::optional<int> PrepareRunOptions(RunArgs& run, const std::string& format, const char* command);
// The prepared options into the monitor's.
void ApplyRunOptions(const RunArgs& run, MonitorOptions& monitor);

// PrepareRunOptions for slave or trigger, when one of them was given.
std::optional<int> PrepareWatchingCommands(BusCommands& bus);

}  // namespace quenlo::cli
