// What `quenlo monitor` shares with the subcommands that connect as it does: the hooks through
// which `slave` and `trigger` set the adapter up on the monitor's own connection and answer in
// its events, and what every connected subcommand says about its connection (the port number a
// path gets, how a port is named, why it did not open or never ran, the end of a run that still
// writes out what is queued). Opening it is connection.h's.
#pragma once

#include <quenlo/quenlo.h>
#include <quenlo/simulator.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::cli {

class Outputs;
class SignalWatch;
struct MonitorOptions;

// What a subcommand built on the monitor adds to it; called on the monitor's thread.
class MonitorHooks {
 public:
  virtual ~MonitorHooks() = default;
  // The simulated adapter of --simulate, before it is made.
  virtual void OnSimulator(Simulator::Options& /*options*/) {}
  // The connection to the adapter label names runs: set the adapter up; simulator is the
  // simulated adapter of --simulate, null for any other. A line returned ends the run with it,
  // exit 1.
  virtual std::optional<std::string> OnConnected(Adapter& /*adapter*/, const std::string& /*label*/,
                                                 Simulator* /*simulator*/) {
    return std::nullopt;
  }
  // Inside the Slave event of a request: the slave's answer goes now, with SlaveData.
  virtual void OnSlaveRequest(Adapter& /*adapter*/, int /*slave*/) {}
};

// `monitor --format pcap`: the run's events go into a capture (capture.h) on the standard
// output instead of lines.
int RunMonitorCapture(const MonitorOptions& options, SignalWatch& signals, Outputs& io,
                      MonitorHooks* hooks = nullptr);

// The highest port number that names no device, the one a path given on the command line is
// opened by; 0 when there is none.
int FreePortNumber();
// "COM3 (/dev/ttyS2)".
std::string PortLabel(int number);
// "1 message", "3 messages".
std::string Counted(uint64_t n, const char* one, const char* many);
// "1234 received bytes and 5 messages"; empty when nothing was lost.
std::string LossText(const Losses& c);
// Whether two loss totals are the same.
bool SameLosses(const Losses& a, const Losses& b);
// "0xA0".
std::string Hex(uint8_t b);
// Why a connection never reached the running state, and what to do about it.
std::string HandshakeFailure(const Diagnostics& d, const std::string& label, int32_t baud);
// How the connection goes, for the line a terminal shows meanwhile.
std::string ProgressText(int64_t elapsed_ms, const Diagnostics& d);
// The group whose members may open path, when this process is not in it.
std::optional<std::string> GroupToJoin(const std::string& path);
// What to do about a port that would not open with error code (" (another program holds it
// open)"); path is the device's, when there is one.
std::string OpenHint(uint32_t code, const std::optional<std::string>& path);
// The time until the earliest of dues, for poll; -1 for none.
int PollTimeout(int64_t now, std::initializer_list<std::optional<int64_t>> dues);
// Writes out what is queued, then last_lines on stderr, and gives the exit code: code, unless
// the output failed or was given up.
int Conclude(Outputs& io, SignalWatch& signals, bool signalled, int code,
             const std::vector<std::string>& last_lines);

// The device types that can be bus master, those of them that can hold the bus, those that
// answer as slaves and watch the bus for a match, and those that report their trigger input's
// edges.
inline bool IsMasterType(int type) {
  return type == 2 || type == 4 || type == 6;
}
inline bool HoldsTheBus(int type) {
  return type == 4 || type == 6;
}
inline bool IsSlaveType(int type) {
  return type == 2 || type == 6;
}
inline bool ReportsTriggerEdges(int type) {
  return type == 2 || type == 5 || type == 6;
}

}  // namespace quenlo::cli
