// The options monitor, slave and trigger share.
#include "watch_options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "bus_commands.h"
#include "cli.h"
#include "docs.h"
#include "options.h"

namespace quenlo::cli {

namespace {

// Has to stay within uint32_t, the type of RunArgs::rotate_count.
constexpr uint64_t kMaxRotateCount = 1000000;

// CLI11 takes an empty result as a pass and other text as the error to show. The string is only
// tested and stays as typed; PrepareRunOptions parses it again for the number and can then
// dereference the result unchecked.
CLI::Validator Size() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        if (ParseSize(s)) return std::string();
        return s +
               " is not a size: a whole number of bytes from 1 to 1T, with k, M or G for "
               "1024, 1024^2 or 1024^3 (10M)";
      },
      "");
}

}  // namespace

// Without with_address, filter.addresses stays empty and ResolveFilter adds no address, while the
// direction and origin flags work as usual.
void AddFilterOptions(CLI::App& command, FilterArgs& filter, bool with_address) {
  if (with_address) {
    // The delimiter splits 0x50,0x51 into two addresses, each checked by itself. Without
    // allow_extra_args(false) a vector option would also swallow the plain arguments after it; so
    // each --address takes one argument.
    command
        .add_option("--address", filter.addresses,
                    "show only messages to this 7-bit address, 0x00 to 0x7F (0x50 or 80), and "
                    "its slave events; repeat, or list with commas, for more; --count then "
                    "counts the messages shown, and the closing line says how many were seen "
                    "in all")
        ->check(SevenBitAddress())
        ->delimiter(',')
        ->allow_extra_args(false);
  }
  auto* read = command.add_flag("--read", filter.read,
                                "show only reads (and slave events of reads), as the address "
                                "byte's R/W bit says");
  auto* write = command.add_flag("--write", filter.write,
                                 "show only writes (and slave events of "
                                 "writes)");
  // ResolveFilter has one direction to set, so the command line may give only one of the pair.
  read->excludes(write);
  auto* own = command.add_flag("--own", filter.own,
                               "show only the adapter's own transfers (own in the text format)");
  auto* not_own = command.add_flag("--not-own", filter.not_own,
                                   "show only the other masters' transfers, not the adapter's own");
  own->excludes(not_own);
}

// Dereferences ParseAddress without a test, so the addresses must have passed SevenBitAddress. Of
// two opposite flags the later assignment would win; the excludes in AddFilterOptions keep that
// from arising.
MessageFilter ResolveFilter(const FilterArgs& filter) {
  MessageFilter f;
  for (const std::string& a : filter.addresses) f.addresses.insert(*ParseAddress(a));
  if (filter.read) f.direction = MessageFilter::Direction::Read;
  if (filter.write) f.direction = MessageFilter::Direction::Write;
  if (filter.own) f.origin = MessageFilter::Origin::Own;
  if (filter.not_own) f.origin = MessageFilter::Origin::NotOwn;
  return f;
}

// capture_default_str puts the value that time_format holds at this call into the help, so the
// default must be set beforehand. The names stand twice, for the check and for completion, and
// must match, as must those TimeFormatNamed knows.
void AddTimeFormatOption(CLI::App& command, std::string& time_format) {
  CompleteWith(command
                   .add_option("--time-format", time_format,
                               "the text format's times: time (17:45:01.123), date (2026-12-22 "
                               "17:45:01.123), iso (RFC 3339 with the UTC offset), epoch (Unix "
                               "seconds) or relative (seconds since the first line's time)")
                   ->check(CLI::IsMember({"time", "date", "iso", "epoch", "relative"}))
                   ->capture_default_str(),
               {"time", "date", "iso", "epoch", "relative"});
}

// Sets time even when it returns a refusal. The name must have passed the IsMember check, since
// the lookup is dereferenced untested. The default, time, goes with every format: jsonl with time
// passes, jsonl with iso is refused.
std::optional<std::string> TimeFormatRefusal(const std::string& time_format,
                                             const std::string& format, TimeFormat& time) {
  time = *TimeFormatNamed(time_format);
  if (time == TimeFormat::Time || format == "text") return std::nullopt;
  return "--time-format is the text format's: jsonl and csv carry time (RFC 3339) and ts (Unix "
         "seconds) on every line";
}

// Nothing is opened or compared here; PrepareRunOptions does that after parsing. A count left at 0
// means it was not given, which works because the checks for --count and --rotate-count start at
// 1.
void AddRunOptions(CLI::App& command, RunArgs& run, bool with_address) {
  command
      .add_option("--count", run.count,
                  "stop after this many messages, 1 to " + std::to_string(kMaxCount))
      ->check(WholeNumberBetween(1, kMaxCount, " of messages"));
  command
      .add_option("--duration", run.duration,
                  "stop after this many seconds, " + PlainNumber(kMinDurationS) + " to " +
                      PlainNumber(kMaxDurationS) + " (a year)")
      ->check(NumberBetween(kMinDurationS, kMaxDurationS, "seconds", nullptr));
  CompleteFiles(
      command
          .add_option("--output", run.output,
                      "write to FILE instead of the standard output (- is the standard output); "
                      "SIGHUP then opens FILE anew (after logrotate renamed it) instead of "
                      "ending the run; a capture of --format pcap is never written to a terminal")
          ->type_name("FILE"));
  command
      .add_option("--rotate-size", run.rotate_size,
                  "with --output FILE: a new file once FILE holds this many bytes (k, M, G: "
                  "1024, 1024^2, 1024^3), FILE.1 the one before (tcpdump's -C)")
      ->type_name("SIZE")
      ->check(Size());
  command
      .add_option("--rotate-seconds", run.rotate_seconds,
                  "with --output FILE: a new file when FILE is this many seconds old (tcpdump's "
                  "-G)")
      ->type_name("N")
      ->check(NumberBetween(kMinDurationS, kMaxDurationS, "seconds", nullptr));
  // With N at 3 the files kept are FILE, FILE.1 and FILE.2.
  command
      .add_option("--rotate-count", run.rotate_count,
                  "with --rotate-size or --rotate-seconds: keep this many files, FILE to "
                  "FILE.(N-1), the oldest removed (tcpdump's -W); without it every file is kept")
      ->type_name("N")
      ->check(WholeNumberBetween(1, kMaxRotateCount, " of files"));
  AddTimeFormatOption(command, run.time_format);
  AddFilterOptions(command, run.filter, with_address);
}

// Returns nullopt when the run can go, otherwise the exit code, with the reason already on stderr.
// It also fills in resolved_filter, time and log for ApplyRunOptions, so it must run first. Checks
// that need only the options come before the output is opened, so such a mistake leaves the file
// untouched.
std::optional<int> PrepareRunOptions(RunArgs& run, const std::string& format, const char* command) {
  const auto usage = [&](const std::string& line) {
    std::fprintf(stderr, "quenlo %s: %s\n", command, line.c_str());
    return kExitUsage;
  };
  // A lone - is the standard output, so --output - with --rotate-size 10M is refused just as if
  // --output were missing.
  const bool to_file = run.output && *run.output != "-";
  const bool rotates = run.rotate_size || run.rotate_seconds != 0;
  if ((rotates || run.rotate_count != 0) && !to_file) {
    // Names the first option given in this order: size, seconds, count.
    return usage(std::string(run.rotate_size      ? "--rotate-size"
                             : run.rotate_seconds ? "--rotate-seconds"
                                                  : "--rotate-count") +
                 " rotates the file of --output FILE: give --output");
  }
  if (run.rotate_count != 0 && !rotates) {
    return usage(
        "--rotate-count says how many files to keep: give --rotate-size or "
        "--rotate-seconds too");
  }
  if (const std::optional<std::string> refused =
          TimeFormatRefusal(run.time_format, format, run.time)) {
    return usage(*refused);
  }
  // Done ahead of the early return below, because a run that writes to the standard output needs
  // its filter too.
  run.resolved_filter = ResolveFilter(run.filter);
  if (!to_file) return std::nullopt;
  bool regular = false;
  if (const std::optional<std::string> failed = OpenOutputFile(*run.output, regular)) {
    std::fprintf(stderr, "quenlo %s: %s\n", command, failed->c_str());
    return kExitFailure;
  }
  // Only opening the output tells whether it is a regular file, so this check cannot join those
  // above. A pipe or a device such as /dev/null is accepted without rotation and refused with it.
  if (!regular && rotates) {
    return usage("--output " + *run.output +
                 " is no regular file, and only a regular file rotates: leave the --rotate "
                 "options out");
  }
  // The log is set for a regular file even without rotation. For anything else it stays empty, and
  // the output opened above is all there is. A --rotate-size of 10M becomes 10 * 1024 * 1024 =
  // 10485760 bytes.
  if (regular) {
    LogOptions log;
    log.path = *run.output;
    if (run.rotate_size) log.rotate_size = *ParseSize(*run.rotate_size);
    log.rotate_seconds = run.rotate_seconds;
    log.rotate_count = run.rotate_count;
    run.log = log;
  }
  return std::nullopt;
}

// Plain copies, so a later change to run does not reach the monitor. The filter, time and log come
// from PrepareRunOptions, not from the options as typed.
void ApplyRunOptions(const RunArgs& run, MonitorOptions& monitor) {
  monitor.count = run.count;
  monitor.duration = run.duration;
  monitor.filter = run.resolved_filter;
  monitor.time_format = run.time;
  monitor.log = run.log;
}

// The command pointers are tested before parsed() because either may be null. When neither command
// was given the result is nullopt, the same as for a run that can go.
std::optional<int> PrepareWatchingCommands(BusCommands& bus) {
  if (bus.slave_cmd && bus.slave_cmd->parsed()) {
    return PrepareRunOptions(bus.slave.run, bus.slave.format, "slave");
  }
  if (bus.trigger_cmd && bus.trigger_cmd->parsed()) {
    return PrepareRunOptions(bus.trigger.run, bus.trigger.format, "trigger");
  }
  return std::nullopt;
}

}  // namespace quenlo::cli
