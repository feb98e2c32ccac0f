// The public simulated adapter over the pty link of the simulator.
#include "quenlo/simulator.h"

#include "platform/errors.h"
#include "sim/external_master.h"
#include "sim/pty_link.h"

namespace quenlo {

struct Simulator::Impl {
  explicit Impl(const Options& options) : link(Config(options)) {
    link.SetPacing(options.pace);
    sim::PumpOptions pump;
    pump.enabled = options.traffic;
    pump.messages_per_second = options.messages_per_second;
    pump.seed = options.seed;
    link.SetPump(pump);
    if (options.default_devices) link.adapter().AddDefaultDevices();
  }
  static sim::AdapterConfig Config(const Options& options) {
    sim::AdapterConfig config;
    config.device_type = static_cast<uint8_t>(options.device_type);
    config.firmware_version = options.firmware;
    return config;
  }
  sim::PtyLink link;
  bool started = false;
};

Simulator::Simulator(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
Simulator::Simulator() : Simulator(Options{}) {}
Simulator::~Simulator() = default;

void Simulator::Start() {
  if (impl_->started) return;
  if (const ErrorCode err = impl_->link.Start(); err != 0) {
    throw Error(static_cast<uint32_t>(err),
                "cannot start the simulated adapter: " + ErrorText(err));
  }
  impl_->started = true;
}

std::string Simulator::Path() const {
  return impl_->started ? impl_->link.path() : std::string();
}

void Simulator::Stop() {
  if (!impl_->started) return;
  impl_->link.Stop();
  impl_->started = false;
}

std::optional<std::string> Simulator::MasterScriptError(std::string_view script) {
  sim::MasterScript steps;
  std::string error;
  if (sim::ParseMasterScript(script, steps, error)) return std::nullopt;
  return error;
}

bool Simulator::StartMasterScript(std::string_view script) {
  if (!impl_->started) return false;
  sim::MasterScript steps;
  std::string error;
  if (!sim::ParseMasterScript(script, steps, error)) return false;
  impl_->link.StartMasterScript(std::move(steps));
  return true;
}

}  // namespace quenlo
