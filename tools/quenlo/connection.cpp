#include "connection.h"

#include <quenlo/quenlo.h>

#include "cli.h"
#include "connected_commands.h"
#include "control/quenlo_ctrl.h"
#include "options.h"
#include "platform/errors.h"
#include "platform/ports.h"
#include "sim/pty_link.h"

namespace quenlo::cli {

namespace {

constexpr uint32_t kErrnoMask = 0xFFFF;

}  // namespace

Connection::Connection() = default;
Connection::~Connection() = default;

std::optional<std::string> Connection::Prepare(const Place& place,
                                               const std::function<void(sim::PtyLink&)>& setup) {
  number_ = place.port.value_or(0);
  simulated_ = place.simulate != nullptr;
  std::optional<std::string> path;
  if (place.simulate) {
    const SimDeviceOptions& sim = *place.simulate;
    sim::AdapterConfig config;
    config.device_type = static_cast<uint8_t>(sim.type);
    config.firmware_version = ParseFirmware(sim.firmware).value_or(config.firmware_version);
    link_ = std::make_unique<sim::PtyLink>(config);
    link_->SetPacing(sim.pace);
    if (setup) setup(*link_);
    if (const ErrorCode err = link_->Start(); err != 0) {
      return "cannot start the simulated adapter: " + ErrorText(err);
    }
    path = link_->path();
  } else if (place.device) {
    path = ResolveDevice(*place.device);
  }
  if (path) {
    number_ = FreePortNumber();
    if (number_ == 0) return "no free port number for " + *path;
    alias_ = std::make_unique<AliasGuard>(number_, *path);
  }
  // A device or the simulated adapter is named by its path; the port number is ours, not the
  // user's.
  label_ = simulated_ ? "the simulated adapter (" + *path + ")" : path ? *path : PortLabel(number_);
  if (!PortNamespace::Instance().PathFor(number_)) {
    return "cannot open " + label_ + ": no device is mapped to this port number";
  }
  return std::nullopt;
}

std::optional<std::string> Connection::Open(CQuenloCtrl& ctrl) const {
  ctrl.SetComPort(static_cast<int16_t>(number_));
  try {
    ctrl.SetEnabled(TRUE);
  } catch (const DispatchException& e) {
    const uint32_t code = static_cast<uint32_t>(e.scode()) & kErrnoMask;
    return "cannot open " + label_ + ": " + e.description() +
           OpenHint(code, simulated_ ? std::nullopt : PortNamespace::Instance().PathFor(number_));
  }
  return std::nullopt;
}

std::optional<std::string> Connection::Open(Adapter& adapter) const {
  adapter.SetPort(number_);
  try {
    adapter.Open();
  } catch (const Error& e) {
    return "cannot open " + label_ + ": " + e.what() +
           OpenHint(e.code(),
                    simulated_ ? std::nullopt : PortNamespace::Instance().PathFor(number_));
  }
  return std::nullopt;
}

void AddMasterDevices(sim::PtyLink& link) {
  if (IsMasterCapable(link.adapter().config().device_type)) link.adapter().AddDefaultDevices();
}

void FillMessageView(const Message& message, bool ack_detect, MessageView& m) {
  m.date = message.start_date;
  m.end_date = message.end_date;
  m.bytes.assign(message.bytes.begin(), message.bytes.end());
  if (ack_detect) {
    m.acks.emplace().assign(message.acks.begin(), message.acks.end());
  } else {
    m.acks.reset();
  }
  m.repeated_start = message.repeated_start;
  m.stop = message.stop;
  m.transmitted = message.transmitted;
  m.overrun = message.overrun;
}

void FillMessageView(const CQuenloCtrl& ctrl, MessageView& m) {
  m.date = ctrl.GetTimeStamp();
  m.end_date = ctrl.GetEndTimeStamp();
  const std::span<const uint8_t> input = ctrl.InputBytes();
  m.bytes.assign(input.begin(), input.end());
  if (ctrl.GetAckDetect()) {
    const std::span<const uint8_t> acks = ctrl.AckBytes();
    m.acks.emplace().assign(acks.begin(), acks.end());
  } else {
    m.acks.reset();
  }
  m.repeated_start = ctrl.GetRepeatedStart() != 0;
  m.stop = ctrl.GetStopCondition() != 0;
  m.transmitted = ctrl.GetTransmitted() != 0;
  m.overrun = ctrl.GetOverRun() != 0;
}

}  // namespace quenlo::cli
