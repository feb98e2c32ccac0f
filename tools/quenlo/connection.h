// How every subcommand that talks to an adapter reaches it (monitor and the subcommands built on
// it, transfer and detect): the simulated adapter of --simulate or the device of --device, the
// label the messages name it by, and the open with what to do when it fails.
#pragma once

#include <quenlo/quenlo.h>
#include <quenlo/simulator.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::cli {

struct SimDeviceOptions;

// Where the adapter is, as the subcommands' options say it: one of the three.
struct Place {
  std::optional<int> port;
  std::optional<std::string> device;
  const SimDeviceOptions* simulate = nullptr;  // with --simulate: its type, firmware and pace
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the simulated adapter, with setup given its options before it is made, or finds the
  // device; a failure line when that cannot be done.
  std::optional<std::string> Prepare(const Place& place,
                                     const std::function<void(Simulator::Options&)>& setup = {});
  // "the simulated adapter (/dev/pts/3)", "/dev/ttyUSB0" or "COM3 (/dev/ttyS2)".
  const std::string& label() const { return label_; }
  // The simulated adapter of --simulate, once prepared; null for any other.
  Simulator* simulator() const { return simulator_.get(); }
  // Opens the prepared port with adapter; the failure line, with what to do, when it does not
  // open.
  std::optional<std::string> Open(Adapter& adapter) const;

 private:
  std::unique_ptr<Simulator> simulator_;
  int number_ = 0;
  std::optional<std::string> path_;  // the device or the simulated adapter's pseudo-terminal
  std::string label_;
};

// The simulated bus for master transfers: the EEPROM at 0x50 and the sensor at 0x48, on a
// simulated adapter that can be bus master.
void AddMasterDevices(Simulator::Options& options);

}  // namespace quenlo::cli
