// The subcommands of the `quenlo` command and what they share: exit codes, the options of the
// simulated adapter, and the way SIGINT and SIGTERM reach a host loop (as a readable fd, so a
// loop that polls never busy-waits and a signal never interrupts the control mid-call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "formats.h"

namespace CLI {
class App;
}

namespace quenlo::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// SIGINT and SIGTERM, blocked in every thread and delivered through a signalfd. Made on the
// main thread before any other thread starts, so the threads inherit the mask.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  int fd() const { return fd_; }
  // Takes the pending signal off the fd; the signal number, or 0.
  int Take();

 private:
  int fd_ = -1;
};

struct SimDeviceOptions {
  int type = 2;
  std::string firmware = "0x23";
  double rate = 100;  // messages per second; 0: as fast as the pty takes them
  uint64_t seed = 1;
  bool no_traffic = false;
  bool pace = false;
};

struct MonitorOptions {
  std::optional<int> port;
  std::optional<std::string> device;
  bool simulate = false;
  int32_t baud = 115200;
  bool ack_detect = false;
  uint64_t count = 0;     // 0: no limit
  double duration = 0.0;  // seconds; 0: no limit
  Format format = Format::Text;
  SimDeviceOptions sim;
};

// The options of the simulated adapter, on `sim` and on `monitor --simulate`.
void AddSimDeviceOptions(CLI::App& app, SimDeviceOptions& options);
// "0x23", "35" or "2.3" as the firmware version byte (high nibble major, low nibble tenths).
std::optional<uint8_t> ParseFirmware(const std::string& text);

int RunMonitor(const MonitorOptions& options, SignalWatch& signals);
int RunSim(const SimDeviceOptions& options, SignalWatch& signals);
int RunPorts();

// Writes one line and flushes it; false once stdout is gone.
bool WriteLine(const std::string& line);

}  // namespace quenlo::cli
