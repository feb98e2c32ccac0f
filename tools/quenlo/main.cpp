// The `quenlo` command: argument parsing and the dispatch to the subcommands. Exit codes: 0
// success, 1 a runtime failure, 2 a usage error, 128 + N when a second signal N ended it at
// once.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "cli.h"
#include "options.h"
#include "output.h"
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
    "Ctrl-C, SIGTERM or SIGHUP closes the connection cleanly (the adapter is told);\n"
    "a second Ctrl-C or SIGTERM ends at once. Output that is not read holds the\n"
    "monitor back: what the adapter sends meanwhile is lost, and counted on stderr.\n"
    "After a signal the monitor waits at most a second more for its reader.\n\n";

int Run(int argc, char** argv) {
  CLI::App app{"Connects to an I2C bus adapter on a serial port.", "quenlo"};
  app.require_subcommand(1);
  app.footer(kExitCodes);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("quenlo: ") + e.what() + "\n";
  });

  cli::MonitorOptions monitor;
  CLI::App* monitor_cmd = app.add_subcommand("monitor", "print every event of the bus adapter");
  monitor_cmd->footer(std::string(kMonitorNotes) + kExitCodes);
  auto* port = monitor_cmd->add_option("--port", monitor.port, "ComPort number (COMn), 1 to 255")
                   ->check(cli::WholeNumberBetween(1, 255, ""));
  auto* device = monitor_cmd->add_option("--device", monitor.device,
                                         "any tty device, a pseudo-terminal included");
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
  monitor_cmd->add_flag("--ack-detect", monitor.ack_detect,
                        "report acknowledges (bytes not acknowledged are marked)");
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
  monitor_cmd->add_option("--format", format, "output format")
      ->check(CLI::IsMember({"text", "jsonl", "csv"}))
      ->capture_default_str();
  cli::AddSimDeviceOptions(*monitor_cmd, monitor.sim);

  cli::SimDeviceOptions sim;
  CLI::App* sim_cmd = app.add_subcommand(
      "sim", "run the simulated adapter on a new pseudo-terminal and print its path");
  sim_cmd->footer(std::string("Runs until Ctrl-C, SIGTERM or SIGHUP.\n\n") + kExitCodes);
  cli::AddSimDeviceOptions(*sim_cmd, sim);

  CLI::App* ports_cmd = app.add_subcommand("ports", "list the serial ports and their devices");
  ports_cmd->footer(kExitCodes);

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

  if (monitor_cmd->parsed() && !monitor.port && !monitor.device && !monitor.simulate) {
    std::fprintf(stderr,
                 "quenlo monitor: say where the adapter is: --port N, --device PATH or "
                 "--simulate\n");
    return cli::kExitUsage;
  }

  const std::map<std::string, Format> formats{
      {"text", Format::Text}, {"jsonl", Format::Jsonl}, {"csv", Format::Csv}};
  monitor.format = formats.at(format);

  if (ports_cmd->parsed()) {
    cli::Outputs io;
    return cli::RunPorts(io);
  }
  // Before any thread starts, so that every thread inherits the blocked signals.
  cli::SignalWatch signals;
  cli::Outputs io;
  if (monitor_cmd->parsed()) return cli::RunMonitor(monitor, signals, io);
  if (sim_cmd->parsed()) return cli::RunSim(sim, signals, io);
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
