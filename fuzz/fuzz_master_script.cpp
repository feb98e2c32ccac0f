// Fuzz target: the other master's script, as `quenlo slave --master-script FILE` and `quenlo
// trigger --master-script FILE` read it.
//
// A script that parses must have kept its bounds; it is then carried out on a simulated bus
// (the EEPROM at 0x50 and the sensor at 0x48 of the command's simulated adapter), and the
// adapter's report of it goes through the control's decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "fuzz/fuzz_check.h"
#include "platform/clock.h"
#include "sim/bus.h"
#include "sim/bus_report.h"
#include "sim/devices.h"
#include "sim/external_master.h"
#include "sim/slave_engine.h"
#include "sim/trigger_watch.h"

namespace {

using quenlo::sim::ScriptStep;

// Bytes a script may move before it is only parsed: a line of a few bytes reads 65535.
constexpr uint64_t kMaxBusBytes = 1 << 18;
constexpr size_t kMaxSteps = 100000;

struct Bus {
  quenlo::sim::SlaveEngine::Memory regs{};
  quenlo::sim::SlaveEngine::Memory buffer{};
  std::vector<uint8_t> report;
  quenlo::sim::BusReport bus_report;
  quenlo::sim::Bus bus;
  quenlo::sim::SlaveEngine slaves;
  quenlo::sim::TriggerWatch trigger;
  quenlo::sim::ExternalMaster master;

  Bus()
      : slaves(regs, buffer, bus_report),
        trigger(regs, buffer, bus_report, Sink()),
        master(bus, slaves, trigger, bus_report, Sink()) {
    bus_report.SetWatcher({[this](bool) { trigger.OnStart(); },
                           [this](uint8_t b) { trigger.OnByte(b, master.bus_ns() / 1000000); }});
    bus.Add<quenlo::sim::Eeprom>(0x50);
    bus.Add<quenlo::sim::RegisterSensor>(0x48);
  }
  quenlo::sim::ExternalMaster::Output Sink() {
    return [this](const uint8_t* d, size_t n) { report.insert(report.end(), d, d + n); };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quenlo::sim::MasterScript script;
  std::string error;
  if (!quenlo::sim::ParseMasterScript(text, script, error)) {
    QUENLO_FUZZ_CHECK(error.rfind("line ", 0) == 0);
    return 0;
  }
  QUENLO_FUZZ_CHECK(error.empty());
  uint64_t bus_bytes = 0;
  int last_line = 0;
  for (const ScriptStep& step : script) {
    QUENLO_FUZZ_CHECK(step.line > last_line);
    last_line = step.line;
    switch (step.kind) {
      case ScriptStep::Kind::Transfer:
        QUENLO_FUZZ_CHECK(step.address <= 0x7F);
        QUENLO_FUZZ_CHECK(step.write || step.read);
        if (step.read) QUENLO_FUZZ_CHECK(*step.read <= 65535);
        if (step.write) QUENLO_FUZZ_CHECK(step.write->size() <= 65535);
        bus_bytes += 1 + (step.read ? *step.read : 0) + (step.write ? step.write->size() : 0);
        break;
      case ScriptStep::Kind::Sleep:
        QUENLO_FUZZ_CHECK(step.value <= 24u * 3600 * 1000);
        break;
      case ScriptStep::Kind::Rate:
        QUENLO_FUZZ_CHECK(step.value >= 1000 && step.value <= 5000000);
        break;
      case ScriptStep::Kind::Trigger:
        QUENLO_FUZZ_CHECK(step.value <= 1);
        break;
    }
  }
  if (bus_bytes > kMaxBusBytes) return 0;

  Bus bus;
  const size_t steps = script.size();
  bus.master.Start(std::move(script), 0);
  uint64_t now_ms = 0;
  for (size_t i = 0; i <= steps && i < kMaxSteps && !bus.master.finished(); ++i) {
    bus.master.Run(now_ms);
    const std::optional<uint64_t> due = bus.master.NextDueMs();
    if (!due) break;
    QUENLO_FUZZ_CHECK(*due >= now_ms);
    now_ms = *due;
  }
  QUENLO_FUZZ_CHECK(bus.master.finished());
  QUENLO_FUZZ_CHECK(bus.master.results().size() <= steps);

  // The control reads the report as it reads the adapter's.
  quenlo::VirtualClock clock;
  quenlo::CQuenloCtrl ctrl;
  ctrl.SetPlatform(&clock, nullptr);
  ctrl.LinkState = quenlo::LINK_RUNNING;
  for (size_t at = 0; at < bus.report.size();) {
    const size_t n = std::min<size_t>(bus.report.size() - at, 512);
    ctrl.DecodeBytes(bus.report.data() + at, static_cast<uint32_t>(n));
    at += n;
    while (!ctrl.m_MessageRing.IsEmpty()) ctrl.m_MessageRing.Pop();
    while (!ctrl.m_TriggerRing.IsEmpty()) ctrl.m_TriggerRing.Pop();
  }
  return 0;
}
