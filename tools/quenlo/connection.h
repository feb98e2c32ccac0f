// How every subcommand that talks to an adapter reaches it (monitor and the subcommands built on
// it, transfer and detect): the simulated adapter of --simulate or the device of --device behind
// a port number of its own, the label the messages name it by, and the open with what to do when
// it fails. Also the one builder of the message view the formatters take.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "formats.h"

namespace quenlo {
class Adapter;
class CQuenloCtrl;
struct Message;
}  // namespace quenlo

namespace quenlo::sim {
class PtyLink;
}

namespace quenlo::cli {

class AliasGuard;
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

  // Starts the simulated adapter, with setup run on it before it starts, or maps the device to
  // the highest free port number; a failure line when that cannot be done.
  std::optional<std::string> Prepare(const Place& place,
                                     const std::function<void(sim::PtyLink&)>& setup = {});
  // "the simulated adapter (/dev/pts/3)", "/dev/ttyUSB0" or "COM3 (/dev/ttyS2)".
  const std::string& label() const { return label_; }
  // Opens the prepared port with ctrl; the failure line, with what to do, when it does not open.
  std::optional<std::string> Open(CQuenloCtrl& ctrl) const;
  std::optional<std::string> Open(Adapter& adapter) const;

 private:
  std::unique_ptr<sim::PtyLink> link_;
  std::unique_ptr<AliasGuard> alias_;
  int number_ = 0;
  bool simulated_ = false;
  std::string label_;
};

// Refills view with the message the control is delivering, in place: its vectors keep their
// storage, so a view reused for every message stops allocating once it has grown.
void FillMessageView(const CQuenloCtrl& ctrl, MessageView& view);
// The same from a message of the public API; ack_detect: the adapter reports acknowledges.
void FillMessageView(const Message& message, bool ack_detect, MessageView& view);

// The simulated bus for master transfers: the EEPROM at 0x50 and the sensor at 0x48, on a
// simulated adapter that can be bus master.
void AddMasterDevices(sim::PtyLink& link);

}  // namespace quenlo::cli
