// `quenlo extcap`: the command as one of Wireshark's external capture programs (extcap(4)).
// Wireshark runs every program in its extcap folder with the extcap arguments alone; the
// command's link there is called quenlo-extcap, and a command called by that name takes them as
// `quenlo extcap` would (IsExtcapName).
//
// It lists one interface per serial port (as `quenlo ports`), one for a tty device named in its
// options and one for the simulated adapter; each gives DLT 209 and offers the connection's
// options and the trigger line's. A capture is `quenlo monitor --format pcap` into Wireshark's
// FIFO until Wireshark stops it with SIGTERM, on which the adapter gets its clean close as on
// any signal. Wireshark shows whatever an extcap program writes on stderr as an error, so a
// capture says nothing there unless it fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli.h"

namespace CLI {
class App;
}

namespace quenlo::cli {

class Outputs;
class SignalWatch;

struct ExtcapCommand {
  CLI::App* cmd = nullptr;
  // What Wireshark asks.
  bool interfaces = false;
  std::optional<std::string> version;  // --extcap-version[=WIRESHARK'S]
  std::optional<std::string> interface;
  bool dlts = false;
  bool config = false;
  bool capture = false;
  std::optional<std::string> fifo;
  std::optional<std::string> capture_filter;
  bool debug = false;                     // Wireshark's own; nothing to say more of
  std::optional<std::string> debug_file;  // likewise
  // The interface's options, as --extcap-config offers them.
  std::optional<std::string> device;  // quenlo_tty
  LinkOptions link;
  int32_t bitrate = 100000;
  std::string edge = "off";
  std::optional<std::string> match;
  std::string level = "high";
  bool no_start = false;
  double rate = 100;  // quenlo_sim
  // Resolved by PrepareExtcapCommand for a capture.
  MonitorOptions monitor;
  std::optional<std::vector<uint8_t>> match_bytes;
  int saved_stderr = -1;  // stderr while the capture's own goes to quiet_stderr
  int quiet_stderr = -1;
};

// Whether the command was called by the name of its link in Wireshark's extcap folder.
bool IsExtcapName(const char* argv0);
// footer: what every subcommand's help ends with (the exit codes).
void AddExtcapCommand(CLI::App& app, ExtcapCommand& c, const std::string& footer);
// When it was given: answers Wireshark's questions (the interfaces, the DLT, the options, a
// capture filter), or checks a capture's options and opens the FIFO, before any thread starts.
// The exit code when nothing more is to run.
std::optional<int> PrepareExtcapCommand(ExtcapCommand& c);
int RunExtcapCommand(ExtcapCommand& c, SignalWatch& signals, Outputs& io);

}  // namespace quenlo::cli
