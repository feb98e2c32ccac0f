// The `quenlo` command: argument parsing and the dispatch to the subcommands. Exit codes: 0
// success, 1 a runtime failure, 2 a usage error, 128 + N when a second signal N ended it at
// once.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "capture.h"
#include "cli.h"
#include "docs.h"
#include "monitor_command.h"
#include "output.h"
#include "persist_commands.h"

namespace {

namespace cli = quenlo::cli;

const char* const kExitCodes =
    "Exit codes:\n"
    "  0    done as asked: a count, a time limit or a signal\n"
    "  1    a failure, said in one line on stderr: the port, the adapter, the output\n"
    "  2    a usage error\n"
    "  130  a second Ctrl-C ended it at once, without the clean close (143: SIGTERM)";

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

// The options of the command itself, before any subcommand.
struct TopOptions {
  // The bash completion's table and the man page, made at build time; not for people.
  bool completion_table = false;
  bool man_page = false;
};

void AddTopOptions(CLI::App& app, TopOptions& top) {
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "quenlo " QUENLO_VERSION);
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  app.add_flag("--bash-completion-table", top.completion_table)->group("");
  app.add_flag("--man-page", top.man_page)->group("");
  app.footer(kExitCodes);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("quenlo: ") + e.what() + "\n";
  });
}

// Parses the command line and serves what needs no subcommand run: the help, the version, the
// documents made at build time, and what is wrong with the words given. The exit code then;
// nothing when a subcommand was given.
std::optional<int> Parse(CLI::App& app, const TopOptions& top, int argc, char** argv) {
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

  if (top.completion_table || top.man_page) {
    const std::string text =
        top.completion_table ? cli::BashCompletionTable(app) : cli::ManPage(app, QUENLO_VERSION);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? cli::kExitOk : cli::kExitFailure;
  }
  if (app.get_subcommands().empty()) {
    std::fprintf(stderr, "quenlo: a subcommand is required: %s (quenlo --help)\n",
                 SubcommandList(app, " or ").c_str());
    return cli::kExitUsage;
  }
  return std::nullopt;
}

int Run(int argc, char** argv) {
  CLI::App app{"Connects to an I2C bus adapter on a serial port.", "quenlo"};
  TopOptions top;
  AddTopOptions(app, top);
  // In the order of the help.
  cli::MonitorCommand monitor;
  cli::AddMonitorCommand(app, monitor, kExitCodes);
  cli::BusCommands bus;
  cli::AddBusCommands(app, bus, kExitCodes);
  cli::SimDeviceOptions sim;
  const CLI::App* sim_cmd = cli::AddSimCommand(app, sim, kExitCodes);
  cli::ReplayCommand replay;
  cli::AddReplayCommand(app, replay, kExitCodes);
  const CLI::App* ports_cmd = cli::AddPortsCommand(app, kExitCodes);
  cli::PersistCommands persist;
  cli::AddPersistCommands(app, persist, kExitCodes);

  if (const std::optional<int> code = Parse(app, top, argc, argv)) return *code;

  if (const std::optional<std::string> bad = cli::PrepareBusSettings(bus)) {
    std::fprintf(stderr, "quenlo transfer: %s\n", bad->c_str());
    return cli::kExitFailure;
  }
  if (const std::optional<int> code = cli::RunPersistCommand(persist)) return *code;
  if (ports_cmd->parsed()) {
    cli::Outputs io;
    return cli::RunPorts(io);
  }
  if (monitor.cmd->parsed()) {
    if (const std::optional<int> code = cli::PrepareMonitorCommand(monitor)) return *code;
  }
  // Before any thread starts, so that every thread inherits the blocked signals.
  cli::SignalWatch signals;
  cli::Outputs io;
  if (monitor.cmd->parsed()) return cli::RunMonitorCommand(monitor, signals, io);
  if (replay.cmd->parsed()) return cli::RunReplayCommand(replay, signals, io);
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
