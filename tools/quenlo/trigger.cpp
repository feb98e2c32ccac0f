// `quenlo trigger`: program the adapter's trigger line, then monitor, on the monitor's
// connection, and print its trigger events with everything else it reports.
//
// With --match the line is an output that the adapter drives when the bytes pass on the bus;
// with --edge it is an input whose edges the adapter reports.
#include <quenlo/quenlo.h>
#include <quenlo/simulator.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "cli.h"
#include "connected_commands.h"
#include "docs.h"
#include "output.h"
#include "persist_commands.h"

namespace quenlo::cli {

namespace {

// The adapter's buffer for the sequence holds 32 bytes.
constexpr size_t kMaxMatchBytes = 32;

// RunTrigger's limits are spelled out here in plain text: the 32 bytes repeat kMaxMatchBytes and
// the device types repeat the refusals in OnConnected, so a change to either must be made here
// too.
const char* const kTriggerNotes =
    "Programs the adapter's trigger line, then monitors as quenlo monitor does and prints the\n"
    "trigger events among the messages: \"trigger, rising\" for a rising edge, \"trigger,\n"
    "falling\" for a falling one (jsonl and csv: direction true and false).\n\n"
    "--match (device types 2 and 6) gives 1 to 32 bytes as they pass on the bus, the address\n"
    "byte with its read/write bit included (0xA0,0x00: a write to the device at 0x50 whose\n"
    "first byte is 0x00), to be matched right after a start or repeated start, or anywhere\n"
    "with --no-start. On a match the trigger line goes to --level (high: it rests low and\n"
    "goes high; low: the other way) and the adapter reports the edge. --edge (device types\n"
    "2, 5 and 6) makes the line an input and reports its rising edges, its falling ones or\n"
    "both.\n\n"
    "With --simulate the bus has the EEPROM at 0x50 and the sensor at 0x48, and\n"
    "--master-script FILE has another master on it run the transfers in FILE, as for quenlo\n"
    "slave; its lines trigger high and trigger low drive the trigger input. An adapter that\n"
    "cannot do what is asked ends the command with one line on stderr and exit 1; malformed\n"
    "options are usage errors, exit 2, before anything is opened. Runs until Ctrl-C, SIGTERM\n"
    "or SIGHUP, or --count or --duration; --output FILE with SIGHUP and the --rotate\n"
    "options, --time-format, the filters and --settings go as for quenlo monitor.\n\n"
    "Examples:\n"
    "  $ printf 'w2@0x50 0x00 0x11\\nw2@0x50 0x10 0x00\\n' > writes.txt\n"
    "  $ quenlo trigger --simulate --match 0xA0,0x00 --level high --master-script writes.txt\n"
    "  10:22:30.053  status: connected, acknowledges not monitored (...)\n"
    "  10:22:30.073  trigger, rising\n"
    "  10:22:30.073      0 ms  S  50 W  00 11 P\n"
    "  10:22:30.073      0 ms  S  50 W  10 00 P\n"
    "  $ printf 'trigger high\\nsleep 20\\ntrigger low\\n' > edges.txt\n"
    "  $ quenlo trigger --simulate --edge both --master-script edges.txt\n"
    "  10:22:32.273  status: connected, acknowledges not monitored (...)\n"
    "  10:22:32.273  trigger, rising\n"
    "  10:22:32.293  trigger, falling\n\n"
    "The second write (A0 10 00) holds 0x00 too, but not right after its start, so only the\n"
    "first fires.\n\n";

// Carries a checked request to the point where the adapter is connected. Whether match_ holds a
// value decides the mode: with one the line is an output driven on a match, without one it is an
// input whose edges are reported.
class TriggerHooks final : public MonitorHooks {
 public:
  TriggerHooks(std::optional<std::vector<uint8_t>> match, bool start, TriggerType trigger_type,
               std::optional<std::string> script)
      : match_(std::move(match)),
        start_(start),
        trigger_type_(trigger_type),
        script_(std::move(script)) {}

  void OnSimulator(Simulator::Options& options) override {
    // The script's writes to 0x50 are acknowledged, so that the bytes after the address pass.
    options.default_devices = true;
  }

  // Returns the line that refuses the adapter, or nullopt once the trigger is set. The steps build
  // on each other: device type first, so that an unable adapter is sent no trigger setting, then
  // the sequence, then the mode, then the script.
  std::optional<std::string> OnConnected(Adapter& adapter, const std::string& label,
                                         Simulator* simulator) override {
    // The two modes need different adapters. As the refusals list them, type 5 will do for --edge
    // but not for --match, so the test has to follow the mode.
    const int type = adapter.DeviceType();
    const bool able = match_ ? IsSlaveType(type) : ReportsTriggerEdges(type);
    if (!able) {
      return AdapterOn(label) + " is device type " + std::to_string(type) + " (" +
             DeviceTypeName(type) + "), which " +
             (match_ ? "cannot watch the bus for a sequence: --match needs device type 2 or 6"
                     : "cannot report the edges of its trigger input: --edge needs device type "
                       "2, 5 or 6");
    }
    // In edge mode match_ is empty and the short circuit skips SetTriggerMatch altogether. In
    // match mode a false result ends here, before the trigger mode is touched.
    if (match_ && !adapter.SetTriggerMatch(*match_, start_)) {
      return AdapterOn(label) + " refused the match sequence";
    }
    // A match mode is taken only once the sequence is loaded.
    adapter.SetTrigger(trigger_type_);
    // The script starts last: its first write or edge would otherwise pass before the trigger was
    // set and go unreported. The simulator pointer is tested because it can be null; a script is
    // then left unrun.
    if (script_ && simulator) simulator->RunMasterScript(*script_);
    return std::nullopt;
  }

 private:
  // Empty in edge mode, so it must agree with trigger_type_: an output type goes with a sequence,
  // an input type with none.
  std::optional<std::vector<uint8_t>> match_;
  // The opposite sense of --no-start: true ties the match to a start or repeated start. It has no
  // effect in edge mode.
  bool start_;
  TriggerType trigger_type_;
  // What ReadScript returned for the file, not its path, so nothing is read from disk once the
  // adapter is connected.
  std::optional<std::string> script_;
};

}  // namespace

// TriggerHooks is local to this file, so other code gets one through here, as a MonitorHooks.
// Nothing is checked on the way: the caller must pair a sequence with an output type, or no
// sequence with an input type.
std::unique_ptr<MonitorHooks> MakeTriggerHooks(std::optional<std::vector<uint8_t>> match,
                                               bool after_start, TriggerType type,
                                               std::optional<std::string> script) {
  return std::make_unique<TriggerHooks>(std::move(match), after_start, type, std::move(script));
}

// CLI11 keeps references to the fields of options and fills them in when it parses, so options
// must outlive the parsing. Only single values are checked here; which options go together, and
// the bytes of --match, are left to RunTrigger.
CLI::App* AddTriggerCommand(CLI::App& app, TriggerOptions& options, const std::string& footer) {
  CLI::App* command =
      app.add_subcommand("trigger", "drive the trigger line on a match, or watch its edges");
  command->footer(kTriggerNotes + footer);
  AddWhereOptions(*command, options.where);
  AddSettingsOption(*command, options.where.settings);
  command->add_option("--match", options.match,
                      "the bytes to watch for, with commas between (0xA0,0x00)");
  command->add_flag("--no-start", options.no_start,
                    "the sequence may begin at any byte, not only after a start");
  // RunTrigger relies on this check: it compares the level with "high" alone and takes anything
  // else as low.
  CompleteWith(
      command->add_option("--level", options.level, "the level of the trigger line on a match")
          ->check(CLI::IsMember({"high", "low"})),
      {"high", "low"});
  // Here too the check carries weight: RunTrigger treats whatever is neither "rising" nor
  // "falling" as both.
  CompleteWith(command->add_option("--edge", options.edge, "report the trigger input's edges")
                   ->check(CLI::IsMember({"rising", "falling", "both"})),
               {"rising", "falling", "both"});
  AddWatchingOptions(*command, options.format, options.master_script);
  AddRunOptions(*command, options.run);
  return command;
}

// Works from the cheapest refusal to the costliest: combinations of options, the bytes, the script
// file, the settings, and only then RunMonitor. Mistakes in the options give kExitUsage; a script
// or settings that cannot be used give kExitFailure.
int RunTrigger(const TriggerOptions& options, SignalWatch& signals, Outputs& io) {
  const auto usage = [&](const std::string& line) {
    return Conclude(io, signals, false, kExitUsage, {"quenlo trigger: " + line});
  };
  if (std::optional<std::string> line = CheckWhere(options.where, "trigger")) {
    return Conclude(io, signals, false, kExitUsage, {*line});
  }
  // This check and the next three leave exactly one of --match and --edge, and a level with every
  // --match. The dereferences of options.level and options.edge further down depend on that.
  if (options.match && options.edge) {
    return usage(
        "--match drives the trigger line as an output and --edge watches it as an "
        "input: give one of them");
  }
  // One option is named even if both are there: --edge rising --level high --no-start is refused
  // for --level.
  if (!options.match && (options.level || options.no_start)) {
    return usage(std::string(options.level ? "--level" : "--no-start") + " goes with --match");
  }
  if (!options.match && !options.edge) {
    return usage("say what the trigger does: --match 0xA0,0x00 --level high, or --edge rising");
  }
  if (options.match && !options.level) {
    return usage("--match needs --level high or --level low: the level of the line on a match");
  }
  if (options.master_script && !options.where.simulate) {
    return usage("--master-script runs on the simulated bus: add --simulate");
  }
  // Stays empty for --edge, which is how TriggerHooks recognises that mode.
  std::optional<std::vector<uint8_t>> match;
  TriggerType type = TriggerType::Off;
  if (options.match) {
    // For 0xA0,0x00 this gives the two bytes A0 and 00. A list that does not parse is a usage
    // error, and the parser's own reason follows the option's name.
    const Parsed<std::vector<uint8_t>> bytes = ParseByteList(*options.match, kMaxMatchBytes);
    if (!bytes) return usage("--match " + bytes.error);
    match = *bytes.value;
    type =
        *options.level == "high" ? TriggerType::OutputHighOnMatch : TriggerType::OutputLowOnMatch;
  } else {
    type = *options.edge == "rising"    ? TriggerType::InputRisingEdge
           : *options.edge == "falling" ? TriggerType::InputFallingEdge
                                        : TriggerType::InputEdge;
  }
  std::optional<std::string> script;
  if (options.master_script) {
    Parsed<std::string> read = ReadScript(*options.master_script, signals.fd());
    if (!read) {
      return Conclude(io, signals, false, kExitFailure,
                      {"quenlo trigger: --master-script: " + read.error});
    }
    script = std::move(read.value);
  }

  // ApplyRunOptions copies the filter, time format and log that PrepareRunOptions worked out, so
  // PrepareWatchingCommands must have run before this function; otherwise those three would still
  // hold their defaults.
  MonitorOptions monitor = WatchingMonitor(options.where, options.format);
  ApplyRunOptions(options.run, monitor);
  if (std::optional<std::string> bad = PrepareMonitorSettings(monitor)) {
    return Conclude(io, signals, false, kExitFailure, {"quenlo trigger: " + *bad});
  }
  monitor.sim.no_traffic = true;
  // The hooks live on this stack frame and RunMonitor gets only their address, which holds because
  // it returns before they go. match and script are moved from here and must not be used below.
  TriggerHooks hooks(std::move(match), !options.no_start, type, std::move(script));
  return RunMonitor(monitor, signals, io, &hooks);
}

}  // namespace quenlo::cli
