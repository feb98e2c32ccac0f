// The `quenlo` command: argument parsing and the dispatch to the subcommands. Exit codes: 0
// success, 1 a runtime failure, 2 a usage error, 128 + N when a second signal N ended it at
// once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "capture.h"
#include "cli.h"
#include "docs.h"
#include "monitor_parts.h"
#include "options.h"
#include "output.h"
#include "persist_commands.h"
#include "protocol/commands.h"

namespace {

namespace cli = quenlo::cli;
using cli::Format;

const char* const kAllowedSpeeds = "57600 115200 230400 460800 921600";

bool IsBaudRate(long v) {
  return v == quenlo::Baud_57k6 || v == quenlo::Baud_115k2 || v == quenlo::Baud_230k4 ||
         v == quenlo::Baud_460k8 || v == quenlo::Baud_921k6;
}

const char* const kExitCodes =
    "Exit codes:\n"
    "  0    done as asked: a count, a time limit or a signal\n"
    "  1    a failure, said in one line on stderr: the port, the adapter, the output\n"
    "  2    a usage error\n"
    "  130  a second Ctrl-C ended it at once, without the clean close (143: SIGTERM)";

const char* const kMonitorNotes =
    "A text line: the time, the duration, S or Sr (a repeated start), the 7-bit\n"
    "address with R or W, the data bytes in hex, P for a stop, own for the adapter's\n"
    "own transfers, OVERRUN when the adapter lost data during the message.\n\n"
    "Acknowledges: only with --ack-detect does the adapter report them; then ! follows\n"
    "each byte that was not acknowledged. Without it nothing is marked, and an address\n"
    "that no device answered looks answered. A read ends with the master leaving its\n"
    "last byte unacknowledged: that is normal and shown without !, and a ! there\n"
    "means the master acknowledged it. (A read of the address alone is read the same\n"
    "way: a ! on it means the device answered.) jsonl and csv give the entries in\n"
    "acks: 1 (true) acknowledged, 0 (false) not, empty while not monitored.\n\n"
    "Ctrl-C, SIGTERM or SIGHUP closes the connection cleanly (the adapter is told);\n"
    "a second Ctrl-C or SIGTERM ends at once. Output that is not read holds the\n"
    "monitor back: what the adapter sends meanwhile is lost, and counted on stderr.\n"
    "After a signal the monitor waits at most a second more for its reader.\n\n"
    "Environment: NO_COLOR set and not empty turns --color auto off.\n\n"
    "--format pcap writes a capture that Wireshark and tshark open (link type I2C,\n"
    "DLT_I2C_LINUX): a packet per message with its start time to the millisecond,\n"
    "the address byte and the data; i2c.flags 0x1 marks a read. Repeated start, stop,\n"
    "own, overrun, the acknowledges and the duration are in flag bits 16 to 31, which\n"
    "Wireshark shows but does not read; a message whose acknowledges or duration do\n"
    "not fit is followed by an I2C event that carries them. The status, trigger and\n"
    "slave lines are I2C events too (the connection: \"operational\" and\n"
    "\"non-operational\"); losses are only on stderr. quenlo replay prints the capture\n"
    "as the monitor printed it. Into a file: --output FILE; into a pipe: --output -\n"
    "(quenlo monitor --simulate --format pcap --output - | wireshark -k -i -). It is\n"
    "never written to a terminal.\n\n"
    "--output FILE writes the text, jsonl and csv lines to FILE too, as > FILE does.\n\n";

const char* const kSimNotes =
    "A misbehaving adapter, for testing your own host software against what a real one\n"
    "does wrong. --late-ack MS answers register and buffer writes late. --hang-up-after\n"
    "goes away as an unplugged adapter does: the host's reads end, its writes fail, the\n"
    "path is gone. --silent-after stops every answer and report while the line stays.\n"
    "--stop-acking ADDRESS makes a device on the simulated bus acknowledge nothing, at\n"
    "once or after --stop-acking-after messages to it (a start the host sends again is a\n"
    "message too). --stall SECONDS stops reading the host's bytes for that long (from\n"
    "--stall-after on): they wait in the line, then come all at once. --noise RATE puts\n"
    "random bytes among the reports while the adapter monitors (--noise-seed: the same\n"
    "seed, the same bytes). --burst N sends the bus traffic in bursts of N messages, one\n"
    "every --burst-every seconds; --rate 0 floods. N counts the bytes the adapter has\n"
    "sent since it started; Ts counts seconds from its first handshake, so a host that\n"
    "connects late meets the fault as early in its connection. Each fault sets in once\n"
    "and stays until quenlo sim ends (a stall ends after its seconds).\n\n"
    "Runs until Ctrl-C, SIGTERM or SIGHUP.\n\n";

const char* const kReplayNotes =
    "Reads a capture of quenlo monitor --format pcap (pcap or pcapng, link type\n"
    "DLT_I2C_LINUX) and prints its messages and events as the monitor printed them.\n"
    "Every field comes back to the millisecond; the automation dates (date and\n"
    "end_date in jsonl and csv) are made again from the millisecond, so their digits\n"
    "below it may differ from the live ones. A packet shorter than the 5-byte I2C\n"
    "header, or an event that quenlo did not write, is skipped; the count is said on\n"
    "stderr at the end, exit 1. A file that is not a capture, of another link type, or\n"
    "cut short: one line on stderr, exit 1 (what came before the cut is printed).\n\n";

// The names of the subcommands, "monitor, sim or ports".
std::string SubcommandList(CLI::App& app, const char* last_join) {
  std::vector<std::string> names;
  for (const CLI::App* sub :
       app.get_subcommands([](CLI::App* a) { return !a->get_group().empty(); })) {
    names.push_back(sub->get_name());
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? last_join : ", ";
    list += names[i];
  }
  return list;
}

// The first word that is not an option, when it names no subcommand: CLI11 would only say
// that a subcommand is required.
std::optional<std::string> UnknownSubcommand(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return std::nullopt;
    if (word.starts_with("-")) continue;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      if (sub->check_name(word)) return std::nullopt;
    }
    return word;
  }
  return std::nullopt;
}

int Run(int argc, char** argv) {
  CLI::App app{"Connects to an I2C bus adapter on a serial port.", "quenlo"};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "quenlo " QUENLO_VERSION);
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  // The bash completion's table and the man page, made at build time; not for people.
  bool completion_table = false;
  bool man_page = false;
  app.add_flag("--bash-completion-table", completion_table)->group("");
  app.add_flag("--man-page", man_page)->group("");
  app.footer(kExitCodes);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("quenlo: ") + e.what() + "\n";
  });

  cli::MonitorOptions monitor;
  CLI::App* monitor_cmd = app.add_subcommand("monitor", "print every event of the bus adapter");
  monitor_cmd->footer(std::string(kMonitorNotes) + kExitCodes);
  auto* port =
      monitor_cmd
          ->add_option("--port", monitor.port,
                       "ComPort number (COMn), 1 to " + std::to_string(cli::kMaxPortNumber))
          ->check(cli::PortNumber());
  auto* device = monitor_cmd->add_option(
      "--device", monitor.device,
      "any tty device, a pseudo-terminal included; a bare name is in /dev (ttyUSB0)");
  cli::CompleteDevices(device);
  auto* simulate =
      monitor_cmd->add_flag("--simulate", monitor.simulate, "start the simulated adapter");
  port->excludes(device, simulate);
  device->excludes(simulate);
  monitor_cmd->add_option("--baud", monitor.baud, std::string("serial speed: ") + kAllowedSpeeds)
      ->check(CLI::Validator(
          [](std::string& s) {
            long v = 0;
            const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
            if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !IsBaudRate(v)) {
              return "unknown speed " + s + ": the allowed speeds are " + kAllowedSpeeds;
            }
            return std::string();
          },
          ""))
      ->capture_default_str();
  cli::CompleteWith(monitor_cmd->get_option("--baud"),
                    {"57600", "115200", "230400", "460800", "921600"});
  monitor_cmd->add_flag("--ack-detect", monitor.ack_detect,
                        "report acknowledges: ! marks a byte not acknowledged");
  monitor_cmd
      ->add_option("--count", monitor.count,
                   "stop after this many messages, 1 to " + std::to_string(cli::kMaxCount))
      ->check(cli::WholeNumberBetween(1, cli::kMaxCount, " of messages"));
  monitor_cmd
      ->add_option("--duration", monitor.duration,
                   "stop after this many seconds, " + cli::PlainNumber(cli::kMinDurationS) +
                       " to " + cli::PlainNumber(cli::kMaxDurationS) + " (a year)")
      ->check(cli::NumberBetween(cli::kMinDurationS, cli::kMaxDurationS, "seconds", nullptr));
  std::string format = "text";
  cli::CompleteWith(
      monitor_cmd
          ->add_option("--format", format,
                       "output format; pcap: a capture for Wireshark and tshark, read back with "
                       "quenlo replay")
          ->check(CLI::IsMember({"text", "jsonl", "csv", "pcap"}))
          ->capture_default_str(),
      {"text", "jsonl", "csv", "pcap"});
  std::optional<std::string> output;
  cli::CompleteFiles(
      monitor_cmd
          ->add_option(
              "--output", output,
              "write to FILE instead of the standard output (- is the standard output); a capture "
              "of --format pcap is never written to a terminal")
          ->type_name("FILE"));
  std::string color = "auto";
  cli::CompleteWith(
      monitor_cmd
          ->add_option("--color", color,
                       "colours in the text format; auto: when stdout is a terminal and "
                       "NO_COLOR is not set")
          ->check(CLI::IsMember({"auto", "always", "never"}))
          ->capture_default_str(),
      {"auto", "always", "never"});
  std::vector<std::string> addresses;
  monitor_cmd
      ->add_option("--address", addresses,
                   "show only messages to this 7-bit address (0x50 or 80); repeat, or list "
                   "with commas, for more")
      ->check(cli::SevenBitAddress())
      ->delimiter(',')
      ->allow_extra_args(false);
  monitor_cmd->add_flag("--summary", monitor.summary,
                        "at the end, count per address the messages, reads, writes, bytes and "
                        "bytes not acknowledged, on stderr");
  const std::vector<CLI::Option*> sim_options = cli::AddSimDeviceOptions(*monitor_cmd, monitor.sim);
  const std::vector<const CLI::Option*> sim_only = cli::AddSimOnlyOptions(*monitor_cmd, false);
  cli::AddSettingsOption(*monitor_cmd, monitor.settings);

  cli::BusCommands bus;
  cli::AddBusCommands(app, bus, kExitCodes);

  cli::SimDeviceOptions sim;
  CLI::App* sim_cmd = app.add_subcommand(
      "sim", "run the simulated adapter on a new pseudo-terminal and print its path");
  sim_cmd->footer(std::string(kSimNotes) + kExitCodes);
  cli::AddSimDeviceOptions(*sim_cmd, sim);
  cli::AddSimFaultOptions(*sim_cmd, sim.faults);

  cli::ReplayOptions replay;
  std::string replay_format = "text";
  std::string replay_color = "auto";
  CLI::App* replay_cmd = app.add_subcommand(
      "replay", "print a capture of monitor --format pcap as the monitor printed it");
  replay_cmd->footer(std::string(kReplayNotes) + kExitCodes);
  replay_cmd->add_option("FILE", replay.path, "the capture; - reads the standard input")
      ->required();
  cli::CompleteWith(replay_cmd->add_option("--format", replay_format, "output format")
                        ->check(CLI::IsMember({"text", "jsonl", "csv"}))
                        ->capture_default_str(),
                    {"text", "jsonl", "csv"});
  cli::CompleteWith(
      replay_cmd
          ->add_option("--color", replay_color,
                       "colours in the text format; auto: when stdout is a terminal and "
                       "NO_COLOR is not set")
          ->check(CLI::IsMember({"auto", "always", "never"}))
          ->capture_default_str(),
      {"auto", "always", "never"});

  CLI::App* ports_cmd = app.add_subcommand("ports", "list the serial ports and their devices");
  ports_cmd->footer(kExitCodes);
  cli::PersistCommands persist;
  cli::AddPersistCommands(app, persist, kExitCodes);

  if (const std::optional<std::string> unknown = UnknownSubcommand(app, argc, argv)) {
    std::fprintf(stderr, "quenlo: unknown subcommand %s: the subcommands are %s (quenlo --help)\n",
                 unknown->c_str(), SubcommandList(app, " and ").c_str());
    return cli::kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    // Help that could not be written is a failure too (`quenlo --help > /dev/full`).
    std::cout.flush();
    if (code == 0 && (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout))) {
      std::fprintf(stderr, "quenlo: cannot write the help\n");
      return cli::kExitFailure;
    }
    return code == 0 ? cli::kExitOk : cli::kExitUsage;
  }

  if (completion_table || man_page) {
    const std::string text =
        completion_table ? cli::BashCompletionTable(app) : cli::ManPage(app, QUENLO_VERSION);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? cli::kExitOk : cli::kExitFailure;
  }
  if (app.get_subcommands().empty()) {
    std::fprintf(stderr, "quenlo: a subcommand is required: %s (quenlo --help)\n",
                 SubcommandList(app, " or ").c_str());
    return cli::kExitUsage;
  }

  if (const std::optional<std::string> bad = cli::PrepareBusSettings(bus)) {
    std::fprintf(stderr, "quenlo transfer: %s\n", bad->c_str());
    return cli::kExitFailure;
  }
  if (monitor_cmd->parsed()) {
    if (const std::optional<std::string> bad = cli::PrepareMonitorSettings(*monitor_cmd, monitor)) {
      std::fprintf(stderr, "quenlo monitor: %s\n", bad->c_str());
      return cli::kExitFailure;
    }
  }
  if (monitor_cmd->parsed()) {
    if (const std::optional<std::string> refused = cli::SimOnlyRefusal(sim_only, "monitor")) {
      std::fprintf(stderr, "%s\n", refused->c_str());
      return cli::kExitUsage;
    }
  }
  if (monitor_cmd->parsed() && !monitor.port && !monitor.device && !monitor.simulate) {
    std::fprintf(stderr,
                 "quenlo monitor: say where the adapter is: --port N, --device PATH or "
                 "--simulate\n");
    return cli::kExitUsage;
  }
  if (monitor_cmd->parsed() && !monitor.simulate) {
    for (const CLI::Option* option : sim_options) {
      if (option->count() == 0) continue;
      const std::string name = option->get_name();
      std::fprintf(stderr,
                   "quenlo monitor: %s is an option of the simulated adapter: add --simulate, "
                   "or leave %s out with %s\n",
                   name.c_str(), name.c_str(), monitor.port ? "--port" : "--device");
      return cli::kExitUsage;
    }
  }

  const std::map<std::string, Format> formats{
      {"text", Format::Text}, {"jsonl", Format::Jsonl}, {"csv", Format::Csv}};
  // A capture is no text format: the monitor writes it through a sink of its own.
  const bool capture = format == "pcap";
  monitor.format = capture ? Format::Text : formats.at(format);
  const std::map<std::string, cli::ColorMode> colors{{"auto", cli::ColorMode::Auto},
                                                     {"always", cli::ColorMode::Always},
                                                     {"never", cli::ColorMode::Never}};
  monitor.color = colors.at(color);
  replay.format = formats.at(replay_format);
  replay.color = colors.at(replay_color);
  for (const std::string& a : addresses) monitor.addresses.push_back(*cli::ParseAddress(a));

  if (const std::optional<int> code = cli::RunPersistCommand(persist)) return *code;
  if (ports_cmd->parsed()) {
    cli::Outputs io;
    return cli::RunPorts(io);
  }
  if (monitor_cmd->parsed()) {
    const bool to_stdout = !output || *output == "-";
    if (capture && to_stdout && isatty(STDOUT_FILENO) == 1) {
      std::fprintf(stderr,
                   "quenlo monitor: refusing to write a binary capture to a terminal: give "
                   "--output FILE, or --output - into a pipe\n");
      return cli::kExitUsage;
    }
    // The file takes the place of the standard output, as a shell's redirection would.
    if (!to_stdout) {
      const int fd = open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "quenlo monitor: cannot write %s: %s\n", output->c_str(),
                     std::strerror(errno));
        return cli::kExitFailure;
      }
      close(fd);
    }
  }
  // Before any thread starts, so that every thread inherits the blocked signals.
  cli::SignalWatch signals;
  cli::Outputs io;
  if (monitor_cmd->parsed()) {
    return capture ? cli::RunMonitorCapture(monitor, signals, io)
                   : cli::RunMonitor(monitor, signals, io);
  }
  if (replay_cmd->parsed()) return cli::RunReplay(replay, signals, io);
  if (sim_cmd->parsed()) return cli::RunSim(sim, signals, io);
  if (const std::optional<int> code = cli::RunBusCommand(bus, signals, io)) return *code;
  return cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor that could take the place of a closed one.
  cli::ReserveStandardDescriptors();
  // A reader that went away (`quenlo ports | head -1`) shows up as a failed write instead.
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenlo: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quenlo: unexpected failure\n");
  }
  return cli::kExitFailure;
}
