// `quenlo monitor` as the command line gives it: main.cpp adds it with AddMonitorCommand, checks
// what was given with PrepareMonitorCommand and runs it with RunMonitorCommand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "watch_options.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace quenlo::cli {

struct MonitorCommand {
  MonitorOptions options;
  CLI::App* cmd = nullptr;
  // As given, until PrepareMonitorCommand resolves them into the options.
  std::string format = "text";
  std::string color = "auto";
  RunArgs run;  // --count, --duration, --output and its rotation, --time-format, the filters
  std::vector<CLI::Option*> sim_options;
  std::vector<const CLI::Option*> sim_only;
  // --format pcap: a capture, no text format; the monitor writes it through a sink of its own.
  bool capture = false;
};

// footer: what every subcommand's help ends with (the exit codes).
void AddMonitorCommand(CLI::App& app, MonitorCommand& c, const std::string& footer);
// --color of the text format, as monitor and replay take it.
void AddColorOption(CLI::App& cmd, std::string& color);
// When it was given: the settings file read, the options checked and resolved and --output
// opened, before any thread starts. The exit code when it cannot run, its line printed.
std::optional<int> PrepareMonitorCommand(MonitorCommand& c);
int RunMonitorCommand(const MonitorCommand& c, SignalWatch& signals, Outputs& io);

}  // namespace quenlo::cli
