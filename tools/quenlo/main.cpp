// The `quenlo` command: argument parsing and the dispatch to the subcommands. Exit codes: 0
// success, 1 a runtime failure, 2 a usage error.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "cli.h"
#include "protocol/commands.h"

namespace {

using quenlo::cli::Format;

const char* const kAllowedSpeeds = "57600 115200 230400 460800 921600";

bool IsBaudRate(int32_t v) {
  return v == quenlo::Baud_57k6 || v == quenlo::Baud_115k2 || v == quenlo::Baud_230k4 ||
         v == quenlo::Baud_460k8 || v == quenlo::Baud_921k6;
}

// A number above 0; the message names what the option counts.
CLI::Validator Positive(const std::string& what) {
  return CLI::Validator(
      [what](std::string& s) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        if (end == s.c_str() || *end != '\0' || !(v > 0)) return s + " is not " + what;
        return std::string();
      },
      "N>0");
}

int Run(int argc, char** argv) {
  CLI::App app{"Connects to an I2C bus adapter on a serial port.", "quenlo"};
  app.require_subcommand(1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("quenlo: ") + e.what() + "\n";
  });

  quenlo::cli::MonitorOptions monitor;
  CLI::App* monitor_cmd = app.add_subcommand("monitor", "print every event of the bus adapter");
  auto* port = monitor_cmd->add_option("--port", monitor.port, "ComPort number (COMn)")
                   ->check(CLI::Range(1, 255));
  auto* device = monitor_cmd->add_option("--device", monitor.device,
                                         "any tty device, a pseudo-terminal included");
  auto* simulate =
      monitor_cmd->add_flag("--simulate", monitor.simulate, "start the simulated adapter");
  port->excludes(device, simulate);
  device->excludes(simulate);
  monitor_cmd->add_option("--baud", monitor.baud, std::string("serial speed: ") + kAllowedSpeeds)
      ->check(CLI::Validator(
          [](std::string& s) {
            char* end = nullptr;
            const long v = std::strtol(s.c_str(), &end, 10);
            if (*end != '\0' || end == s.c_str() || !IsBaudRate(static_cast<int32_t>(v))) {
              return "unknown speed " + s + ": the allowed speeds are " + kAllowedSpeeds;
            }
            return std::string();
          },
          "SPEED"))
      ->capture_default_str();
  monitor_cmd->add_flag("--ack-detect", monitor.ack_detect,
                        "report acknowledges (bytes not acknowledged are marked)");
  monitor_cmd->add_option("--count", monitor.count, "stop after this many messages")
      ->check(Positive("a whole number of messages above 0"));
  monitor_cmd->add_option("--duration", monitor.duration, "stop after this many seconds")
      ->check(Positive("a number of seconds above 0"));
  std::string format = "text";
  monitor_cmd->add_option("--format", format, "output format")
      ->check(CLI::IsMember({"text", "jsonl", "csv"}))
      ->capture_default_str();
  quenlo::cli::AddSimDeviceOptions(*monitor_cmd, monitor.sim);

  quenlo::cli::SimDeviceOptions sim;
  CLI::App* sim_cmd = app.add_subcommand(
      "sim", "run the simulated adapter on a new pseudo-terminal and print its path");
  quenlo::cli::AddSimDeviceOptions(*sim_cmd, sim);

  CLI::App* ports_cmd = app.add_subcommand("ports", "list the serial ports and their devices");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? quenlo::cli::kExitOk : quenlo::cli::kExitUsage;
  }

  if (monitor_cmd->parsed() && !monitor.port && !monitor.device && !monitor.simulate) {
    std::fprintf(stderr,
                 "quenlo monitor: say where the adapter is: --port N, --device PATH or "
                 "--simulate\n");
    return quenlo::cli::kExitUsage;
  }

  const std::map<std::string, Format> formats{
      {"text", Format::Text}, {"jsonl", Format::Jsonl}, {"csv", Format::Csv}};
  monitor.format = formats.at(format);

  // Before any thread starts, so that every thread inherits the blocked signals.
  quenlo::cli::SignalWatch signals;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (monitor_cmd->parsed()) return quenlo::cli::RunMonitor(monitor, signals);
  if (sim_cmd->parsed()) return quenlo::cli::RunSim(sim, signals);
  if (ports_cmd->parsed()) return quenlo::cli::RunPorts();
  return quenlo::cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenlo: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quenlo: unexpected failure\n");
  }
  return quenlo::cli::kExitFailure;
}
