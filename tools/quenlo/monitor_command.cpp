// `quenlo monitor`'s command line: its options, the notes of its help, the checks of what was
// given that CLI11 cannot make, and the output it writes to.
#include "monitor_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

#include "connected_commands.h"
#include "docs.h"
#include "options.h"
#include "persist_commands.h"
#include "quenlo/enums.h"

namespace quenlo::cli {

namespace {

const char* const kAllowedSpeeds = "57600 115200 230400 460800 921600";

bool IsBaudRate(long v) {
  namespace baud = enums::BaudRateType;
  return v == baud::Baud_57k6 || v == baud::Baud_115k2 || v == baud::Baud_230k4 ||
         v == baud::Baud_460k8 || v == baud::Baud_921k6;
}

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

}  // namespace

void AddColorOption(CLI::App& cmd, std::string& color) {
  CompleteWith(cmd.add_option("--color", color,
                              "colours in the text format; auto: when stdout is a terminal and "
                              "NO_COLOR is not set")
                   ->check(CLI::IsMember({"auto", "always", "never"}))
                   ->capture_default_str(),
               {"auto", "always", "never"});
}

void AddMonitorCommand(CLI::App& app, MonitorCommand& c, const std::string& footer) {
  c.cmd = app.add_subcommand("monitor", "print every event of the bus adapter");
  c.cmd->footer(std::string(kMonitorNotes) + footer);
  auto* port = c.cmd
                   ->add_option("--port", c.options.port,
                                "ComPort number (COMn), 1 to " + std::to_string(kMaxPortNumber))
                   ->check(PortNumber());
  auto* device = c.cmd->add_option(
      "--device", c.options.device,
      "any tty device, a pseudo-terminal included; a bare name is in /dev (ttyUSB0)");
  CompleteDevices(device);
  auto* simulate = c.cmd->add_flag("--simulate", c.options.simulate, "start the simulated adapter");
  port->excludes(device, simulate);
  device->excludes(simulate);
  c.cmd->add_option("--baud", c.options.baud, std::string("serial speed: ") + kAllowedSpeeds)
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
  CompleteWith(c.cmd->get_option("--baud"), {"57600", "115200", "230400", "460800", "921600"});
  c.cmd->add_flag("--ack-detect", c.options.ack_detect,
                  "report acknowledges: ! marks a byte not acknowledged");
  c.cmd
      ->add_option("--count", c.options.count,
                   "stop after this many messages, 1 to " + std::to_string(kMaxCount))
      ->check(WholeNumberBetween(1, kMaxCount, " of messages"));
  c.cmd
      ->add_option("--duration", c.options.duration,
                   "stop after this many seconds, " + PlainNumber(kMinDurationS) + " to " +
                       PlainNumber(kMaxDurationS) + " (a year)")
      ->check(NumberBetween(kMinDurationS, kMaxDurationS, "seconds", nullptr));
  CompleteWith(
      c.cmd
          ->add_option("--format", c.format,
                       "output format; pcap: a capture for Wireshark and tshark, read back with "
                       "quenlo replay")
          ->check(CLI::IsMember({"text", "jsonl", "csv", "pcap"}))
          ->capture_default_str(),
      {"text", "jsonl", "csv", "pcap"});
  CompleteFiles(
      c.cmd
          ->add_option(
              "--output", c.output,
              "write to FILE instead of the standard output (- is the standard output); a capture "
              "of --format pcap is never written to a terminal")
          ->type_name("FILE"));
  AddColorOption(*c.cmd, c.color);
  c.cmd
      ->add_option("--address", c.addresses,
                   "show only messages to this 7-bit address (0x50 or 80); repeat, or list "
                   "with commas, for more")
      ->check(SevenBitAddress())
      ->delimiter(',')
      ->allow_extra_args(false);
  c.cmd->add_flag("--summary", c.options.summary,
                  "at the end, count per address the messages, reads, writes, bytes and "
                  "bytes not acknowledged, on stderr");
  c.sim_options = AddSimDeviceOptions(*c.cmd, c.options.sim);
  c.sim_only = AddSimOnlyOptions(*c.cmd, false);
  AddSettingsOption(*c.cmd, c.options.settings);
}

std::optional<int> PrepareMonitorCommand(MonitorCommand& c) {
  MonitorOptions& o = c.options;
  if (const std::optional<std::string> bad = PrepareMonitorSettings(*c.cmd, o)) {
    std::fprintf(stderr, "quenlo monitor: %s\n", bad->c_str());
    return kExitFailure;
  }
  if (const std::optional<std::string> refused = SimOnlyRefusal(c.sim_only, "monitor")) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return kExitUsage;
  }
  if (!o.port && !o.device && !o.simulate) {
    std::fprintf(stderr,
                 "quenlo monitor: say where the adapter is: --port N, --device PATH or "
                 "--simulate\n");
    return kExitUsage;
  }
  if (!o.simulate) {
    for (const CLI::Option* option : c.sim_options) {
      if (option->count() == 0) continue;
      const std::string name = option->get_name();
      std::fprintf(stderr,
                   "quenlo monitor: %s is an option of the simulated adapter: add --simulate, "
                   "or leave %s out with %s\n",
                   name.c_str(), name.c_str(), o.port ? "--port" : "--device");
      return kExitUsage;
    }
  }

  c.capture = c.format == "pcap";
  o.format = c.capture ? Format::Text : FormatNamed(c.format);
  o.color = ColorModeNamed(c.color);
  for (const std::string& a : c.addresses) o.addresses.push_back(*ParseAddress(a));

  const bool to_stdout = !c.output || *c.output == "-";
  if (c.capture && to_stdout && isatty(STDOUT_FILENO) == 1) {
    std::fprintf(stderr,
                 "quenlo monitor: refusing to write a binary capture to a terminal: give "
                 "--output FILE, or --output - into a pipe\n");
    return kExitUsage;
  }
  // The file takes the place of the standard output, as a shell's redirection would.
  if (!to_stdout) {
    const int fd = open(c.output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "quenlo monitor: cannot write %s: %s\n", c.output->c_str(),
                   std::strerror(errno));
      return kExitFailure;
    }
    close(fd);
  }
  return std::nullopt;
}

int RunMonitorCommand(const MonitorCommand& c, SignalWatch& signals, Outputs& io) {
  return c.capture ? RunMonitorCapture(c.options, signals, io) : RunMonitor(c.options, signals, io);
}

}  // namespace quenlo::cli
