// The subcommands of the `quenlo` command and what they share: exit codes, the options of the
// simulated adapter, the bounds of the numbers they take, and the way SIGINT, SIGTERM and
// SIGHUP reach a host loop (as a readable fd, so a loop that polls never busy-waits and a
// signal never interrupts the control mid-call).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filter.h"
#include "formats.h"
#include "log_file.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace quenlo::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// A second SIGINT or SIGTERM ends at once with 128 + its number (130 for Ctrl-C).
constexpr int kExitSignalBase = 128;

// The bounds of the numbers the options take.
constexpr double kMinDurationS = 0.001;
constexpr double kMaxDurationS = 31536000;  // a year
constexpr uint64_t kMaxCount = 1000000000000;
constexpr double kMinRate = 0.01;  // messages per second; 0 is allowed too (unpaced)
constexpr double kMaxRate = 1000000;

// SIGINT, SIGTERM and SIGHUP, blocked in every thread and taken by a thread of their own. The
// first makes fd() readable for the host loop; a second SIGINT or SIGTERM ends the command at
// once, whatever the loop waits for. Made on the main thread before any other thread starts,
// so the threads inherit the mask.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // Readable from the first signal until Take.
  int fd() const { return event_fd_; }
  // From now on SIGHUP asks for the output file to be opened anew instead of ending the run:
  // hangup_fd() is readable until TakeHangup, which says whether one came.
  void ReopenOnHangup() { reopen_on_hangup_.store(true); }
  int hangup_fd() const { return hangup_fd_; }
  bool TakeHangup();
  // The first signal's number, once; 0 before it came and after it was taken.
  int Take();
  // Called on the watch's thread when the first signal comes (at once if it came already),
  // so that a loop blocked in the control (an acknowledged send) gives up what it waits for
  // and serves the signal; nullptr to stop. See InterruptOnSignal.
  void OnFirstSignal(std::function<void()> action);

 private:
  void Watch();

  int signal_fd_ = -1;
  int event_fd_ = -1;
  int stop_fd_ = -1;
  int hangup_fd_ = -1;
  std::atomic<bool> reopen_on_hangup_{false};
  std::atomic<int> first_{0};
  bool taken_ = false;
  std::mutex action_mutex_;
  std::function<void()> action_;
  std::thread thread_;
};

// While it lives, the first signal interrupts the control (CQuenloCtrl::Interrupt, passed in
// as action): nothing the control waits for holds the signal back, and the close that follows
// goes without waiting either.
class InterruptOnSignal {
 public:
  InterruptOnSignal(SignalWatch& signals, std::function<void()> action) : signals_(signals) {
    signals_.OnFirstSignal(std::move(action));
  }
  ~InterruptOnSignal() { signals_.OnFirstSignal(nullptr); }
  InterruptOnSignal(const InterruptOnSignal&) = delete;
  InterruptOnSignal& operator=(const InterruptOnSignal&) = delete;

 private:
  SignalWatch& signals_;
};

class Outputs;
class MonitorHooks;

// What each subcommand's help ends with: its exit codes.
struct SubcommandFooters {
  std::string monitor, transfer, detect, slave, trigger, sim, replay, ports, settings, reg, extcap;
  std::string get, set, dump;
};

// The faults `quenlo sim` can put into its adapter, for trying a host against one that
// misbehaves.
struct SimFaultOptions {
  uint32_t late_ack_ms = 0;
  std::optional<std::string> hang_up_after;  // bytes ("30") or seconds ("2.5s")
  std::optional<std::string> silent_after;
  std::optional<std::string> stop_acking;  // a 7-bit address
  uint32_t stop_acking_after = 0;          // messages
  double stall_s = 0;
  std::string stall_after = "0s";
  double noise = 0;  // bytes per second
  uint64_t noise_seed = 1;
  uint64_t burst = 0;  // messages
  double burst_every_s = 1;
};

struct SimDeviceOptions {
  int type = 2;
  std::string firmware = "0x23";
  double rate = 100;  // messages per second; 0: as fast as the pty takes them
  uint64_t seed = 1;
  bool no_traffic = false;
  bool pace = false;
  std::optional<std::string> eeprom;  // --eeprom FILE: the simulated EEPROM's first bytes
  SimFaultOptions faults;             // `quenlo sim` only
};

// How a connection runs, the same on every subcommand that opens one (AddLinkOptions): the
// serial speed (--baud), whether the adapter reports acknowledges (--ack-detect) and its
// pull-up resistors (--pullups).
struct LinkOptions {
  int32_t baud = 115200;
  bool ack_detect = false;
  bool pullups = false;
  bool yes = false;  // -y: i2c-tools' "no confirmation", which nothing here asks for
  // As parsed, to tell a value given from a default, which a settings file's value replaces;
  // null until AddLinkOptions.
  const CLI::Option* baud_option = nullptr;
  const CLI::Option* ack_detect_option = nullptr;
  const CLI::Option* pullups_option = nullptr;
  bool baud_given() const;
  bool ack_detect_given() const;
  bool pullups_given() const;
};

// --baud, --ack-detect and --pullups; of_transfers: acknowledge detection is always on for the
// command's own transfers, and --ack-detect says so.
void AddLinkOptions(CLI::App& command, LinkOptions& link, bool of_transfers = false);

struct MonitorOptions {
  std::optional<int> port;
  std::optional<std::string> device;
  bool simulate = false;
  LinkOptions link;
  uint64_t count = 0;     // 0: no limit
  double duration = 0.0;  // seconds; 0: no limit
  Format format = Format::Text;
  ColorMode color = ColorMode::Auto;
  MessageFilter filter;  // --address, --read, --write, --own, --not-own
  TimeFormat time_format = TimeFormat::Time;
  // --output to a regular file, which SIGHUP opens anew and the --rotate options rotate.
  std::optional<LogOptions> log;
  bool summary = false;
  SimDeviceOptions sim;
  std::optional<std::string> settings;  // --settings: loaded before the connection opens
};

// The options of the simulated adapter, on `sim` and on `monitor --simulate`; the options made.
// Without traffic (the --simulate of the commands that drive the bus, whose simulated bus
// carries only their own transfers): the type, the firmware and the pace.
std::vector<CLI::Option*> AddSimDeviceOptions(CLI::App& app, SimDeviceOptions& options,
                                              bool traffic = true);
// The faults of `quenlo sim`.
void AddSimFaultOptions(CLI::App& app, SimFaultOptions& options);
// The options of `quenlo sim` that another command's simulated adapter does not take (with
// traffic: --rate, --seed and --no-traffic too), kept out of its help, so that they are
// refused with SimOnlyRefusal instead of as unknown words.
std::vector<const CLI::Option*> AddSimOnlyOptions(CLI::App& app, bool traffic);
// The line that refuses the first of them that was given.
std::optional<std::string> SimOnlyRefusal(const std::vector<const CLI::Option*>& options,
                                          const std::string& command);
// The bytes of an --eeprom file, 256 at most (a FIFO waits for its writer only until signal_fd,
// -1 for none, is readable); the line that names the file and what to do when it cannot be
// used.
std::optional<std::string> ReadEepromFile(const std::string& path, int signal_fd,
                                          std::vector<uint8_t>& bytes);
// "0x23", "35" or "2.3" as the firmware version byte (high nibble major, low nibble tenths).
std::optional<uint8_t> ParseFirmware(const std::string& text);

// hooks: what a subcommand built on the monitor adds to it (connected_commands.h).
int RunMonitor(const MonitorOptions& options, SignalWatch& signals, Outputs& io,
               MonitorHooks* hooks = nullptr);
int RunSim(const SimDeviceOptions& options, SignalWatch& signals, Outputs& io);
int RunPorts(Outputs& io);

// `quenlo sim` and `quenlo ports`; footer: what every subcommand's help ends with (the exit
// codes).
CLI::App* AddSimCommand(CLI::App& app, SimDeviceOptions& options, const std::string& footer);
CLI::App* AddPortsCommand(CLI::App& app, const std::string& footer);

}  // namespace quenlo::cli
