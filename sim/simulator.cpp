// The public simulated adapter over the pty link of the simulator.
#include "quenlo/simulator.h"

#include <algorithm>
#include <utility>

#include "platform/errors.h"
#include "sim/devices.h"
#include "sim/external_master.h"
#include "sim/pty_link.h"

namespace quenlo {

namespace {

// An unset count or time stays unset on the way through, so a point with neither remains a fault
// that never sets in.
sim::FaultPoint ToPoint(const Simulator::FaultPoint& point) {
  sim::FaultPoint out;
  out.after_bytes = point.after_bytes;
  out.after_time = point.after_time;
  return out;
}

}  // namespace

// The constructor applies all options before the link can be started, as the line faults must be
// in place by then. Default devices go onto the bus first, because the preload and the
// stop-acknowledging option look devices up there; either one makes the constructor throw when it
// finds none.
struct Simulator::Impl {
  explicit Impl(const Options& options) : link(Config(options)) {
    link.SetPacing(options.pace);
    sim::PumpOptions pump;
    pump.enabled = options.traffic;
    pump.messages_per_second = options.messages_per_second;
    pump.seed = options.seed;
    pump.burst = options.burst;
    pump.burst_every = options.burst_every;
    // The message count keeps its default of 0, so an enabled pump runs until monitoring stops.
    link.SetPump(pump);
    if (options.default_devices) link.adapter().AddDefaultDevices();
    Preload(options);
    ApplyFaults(options);
  }
  // Static because it runs in the initializer list, before the link exists.
  static sim::AdapterConfig Config(const Options& options) {
    sim::AdapterConfig config;
    config.device_type = static_cast<uint8_t>(options.device_type);
    config.firmware_version = options.firmware;
    return config;
  }
  // An image shorter than the memory fills it from offset 0 and leaves the rest as it was. A
  // longer one is refused whole, not cut.
  void Preload(const Options& options) {
    if (options.eeprom.empty()) return;
    bool preloaded = false;
    // The outcome leaves the callback as a flag, so the error is thrown only after WithBus has
    // returned.
    link.adapter().WithBus([&](sim::Bus& bus) {
      auto* e = dynamic_cast<sim::Eeprom*>(bus.Find(sim::Adapter::kDefaultEepromAddress));
      if (!e || options.eeprom.size() > e->memory().size()) return;
      std::copy(options.eeprom.begin(), options.eeprom.end(), e->memory().begin());
      preloaded = true;
    });
    if (!preloaded) {
      throw Error(Error::Kind::InvalidArgument, 0,
                  "the simulated EEPROM holds " + std::to_string(sim::Eeprom::kSize) +
                      " bytes, on the bus of an adapter with its default devices; " +
                      std::to_string(options.eeprom.size()) + " bytes cannot be preloaded" +
                      (options.default_devices ? "" : " without them"),
                  0);
    }
  }
  void ApplyFaults(const Options& options) {
    if (options.stop_acking) {
      const int address = *options.stop_acking;
      bool present = false;
      // The range is checked before the cast, which would otherwise fold a bad number onto a real
      // address: 300 would become 0x2C.
      if (address >= 0 && address <= 0x7F) {
        link.adapter().WithBus([&](sim::Bus& bus) {
          const auto at = static_cast<uint8_t>(address);
          present = bus.Find(at) != nullptr;
          bus.StopAcknowledgingAfterMessages(at, options.stop_acking_after);
        });
      }
      if (!present) {
        throw Error(Error::Kind::InvalidArgument, 0,
                    "no device is at address " + std::to_string(address) +
                        " on the simulated bus to stop acknowledging",
                    0);
      }
    }
    link.adapter().faults().late_ack_ms = options.late_ack_ms;
    // Uniform bytes: a sync byte among them as often as any other.
    if (options.noise > 0) {
      link.adapter().faults().stream_noise = sim::Noise{options.noise, 0, options.noise_seed};
    }
    sim::LineFaults line;
    line.hang_up = ToPoint(options.hang_up);
    line.silence = ToPoint(options.silence);
    if (options.stall_length.count() > 0) {
      const FaultPoint& at = options.stall_at;
      // A stall length without a point means a stall from the start: a time of 0 is due at the
      // sync byte of the first identification, where an unset point would never be due. A point
      // without a length gives no stall.
      line.stall = at.after_bytes || at.after_time
                       ? ToPoint(at)
                       : sim::FaultPoint{std::nullopt, std::chrono::milliseconds(0)};
      line.stall_length = options.stall_length;
    }
    link.SetLineFaults(line);
  }
  sim::PtyLink link;
  bool started = false;
};

Simulator::Simulator(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
Simulator::Simulator() : Simulator(Options{}) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
Simulator::~Simulator() = default;

// A second call does nothing. When the link fails to start, the flag stays false, so the caller
// may try again.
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

// Parses into a local script that is then dropped, so checking a text starts nothing. No value
// means the script is valid.
std::optional<std::string> Simulator::MasterScriptError(std::string_view script) {
  sim::MasterScript steps;
  std::string error;
  if (sim::ParseMasterScript(script, steps, error)) return std::nullopt;
  return error;
}

void Simulator::SetLineEventHandler(std::function<void(LineEvent)> handler) {
  // An empty handler must not be wrapped: the lambda would look like a set handler to the link and
  // throw bad_function_call at the first event.
  if (!handler) {
    impl_->link.SetLineEventHandler(nullptr);
    return;
  }
  impl_->link.SetLineEventHandler([handler = std::move(handler)](sim::LineEvent e) {
    // There is no default case, so an event added to the link's enum is not passed on until it
    // gets a case here.
    switch (e) {
      case sim::LineEvent::HungUp:
        handler(LineEvent::HungUp);
        break;
      case sim::LineEvent::Silent:
        handler(LineEvent::Silent);
        break;
      case sim::LineEvent::StallBegins:
        handler(LineEvent::StallBegins);
        break;
      case sim::LineEvent::StallEnds:
        handler(LineEvent::StallEnds);
        break;
    }
  });
}

uint64_t Simulator::BytesSent() const {
  return impl_->link.bytes_sent();
}

// The counters are read one after another while the relay may be running, so they are not a
// snapshot of one moment: bytes sent can already include a message that the message count read
// before it does not.
Simulator::TransmitCounts Simulator::Transmitted() const {
  TransmitCounts counts;
  counts.messages_sent = impl_->link.messages_sent();
  counts.bytes_sent = impl_->link.bytes_sent();
  counts.messages_dropped = impl_->link.messages_dropped();
  counts.bytes_dropped = impl_->link.bytes_dropped();
  return counts;
}

uint64_t Simulator::Pumped() const {
  return impl_->link.pumped();
}

bool Simulator::HungUp() const {
  return impl_->link.hung_up();
}

bool Simulator::Silent() const {
  return impl_->link.silent();
}

// No value comes back for an address outside 0 to 0x7F, an address without a device, or a device
// that is not an EEPROM. The bytes are copied inside WithBus, so the result does not refer to the
// live memory.
std::optional<std::vector<uint8_t>> Simulator::EepromMemory(int addr7) const {
  std::optional<std::vector<uint8_t>> memory;
  if (addr7 < 0 || addr7 > 0x7F) return memory;
  impl_->link.adapter().WithBus([&](sim::Bus& bus) {
    if (const auto* e = dynamic_cast<const sim::Eeprom*>(bus.Find(static_cast<uint8_t>(addr7)))) {
      memory.emplace(e->memory().begin(), e->memory().end());
    }
  });
  return memory;
}

bool Simulator::TriggerInput() const {
  return impl_->link.adapter().trigger_input();
}

void Simulator::SetTriggerInput(bool high) {
  impl_->link.SetTriggerInput(high);
}

// The whole text is parsed before the link gets any of it, so a bad script throws the parser's
// message and starts nothing.
void Simulator::RunMasterScript(std::string_view text) {
  sim::MasterScript script;
  std::string error;
  if (!sim::ParseMasterScript(text, script, error)) {
    throw Error(Error::Kind::InvalidArgument, 0, error, 0);
  }
  impl_->link.StartMasterScript(std::move(script));
}

bool Simulator::MasterScriptFinished() const {
  return impl_->link.adapter().master_script_finished();
}

}  // namespace quenlo
