// Master transactions per second through a real pseudo-terminal: a control connected to the
// simulated adapter (its default devices on the bus, every transfer carried out and reported at
// once) writes 8 bytes to the EEPROM, or reads 8 bytes from it, and waits for the adapter's
// report of each before it starts the next. Each run goes on for a set time; the start bytes
// the adapter received tell whether any transfer had to be started again.
//
// Usage: bench_master [seconds per run, default 2]. The figures go out as one JSON object on the
// last line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/ports.h"
#include "sim/pty_link.h"

namespace {

using namespace quenlo;
using Steady = std::chrono::steady_clock;

constexpr int kPort = 242;
constexpr int16_t kEepromWrite = 0xA0;
constexpr int16_t kEepromRead = 0xA1;
constexpr size_t kBytes = 8;
constexpr uint32_t kGuardMs = 10000;  // a transfer whose report never came ends the run

struct Sink : IQuenloEvents {
  CQuenloCtrl* ctrl = nullptr;
  uint64_t reports = 0;    // messages of the control's own transfers
  uint64_t bad_reads = 0;  // reports of a read without its bytes
  int enabled = 0;
  void OnI2CMessage(int16_t address) override {
    if (!ctrl->GetTransmitted()) return;
    ++reports;
    if ((address & 1) && ctrl->m_CurrentMessage.wLength != kBytes + 1) ++bad_reads;
  }
  void OnStatus(int32_t status) override { enabled += status == Status_Enabled; }
};

struct Run {
  uint64_t done = 0;
  double seconds = 0.0;
  double per_s = 0.0;
  double p50_us = 0.0;
  double p99_us = 0.0;
  double max_us = 0.0;
  bool complete = true;
};

Variant Data(uint8_t seed) {
  SafeArray a(VT_I2, 0, kBytes);
  a.I2At(0) = static_cast<int16_t>((seed * kBytes) & 0xF0);  // the EEPROM's pointer
  for (uint32_t i = 1; i < kBytes; ++i) a.I2At(i) = static_cast<int16_t>(seed + i);
  return Variant::Array(std::move(a));
}

// One transaction at a time for the given time: start, then the loop until its report is in.
template <typename Start>
Run Measure(CQuenloCtrl& ctrl, Sink& sink, double seconds, Start start) {
  Run r;
  std::vector<double> latencies;
  const auto t0 = Steady::now();
  const auto end =
      t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  while (Steady::now() < end) {
    const uint64_t want = sink.reports + 1;
    const auto s = Steady::now();
    if (!start(r.done)) {
      r.complete = false;
      break;
    }
    if (!ctrl.GetWindow().RunUntil([&] { return sink.reports >= want && ctrl.IsMasterIdle(); },
                                   kGuardMs)) {
      r.complete = false;
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Steady::now() - s).count());
    ++r.done;
  }
  r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  r.per_s = r.seconds > 0 ? static_cast<double>(r.done) / r.seconds : 0.0;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.p50_us = latencies[latencies.size() / 2];
    r.p99_us = latencies[latencies.size() * 99 / 100];
    r.max_us = latencies.back();
  }
  return r;
}

uint64_t Starts(sim::Adapter& adapter, uint8_t command) {
  const std::vector<uint8_t> singles = adapter.single_commands();
  return static_cast<uint64_t>(std::count(singles.begin(), singles.end(), command));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  sim::PtyLink link({Dev_Quay, 0x23});
  link.adapter().AddDefaultDevices();
  if (link.Start() != 0) {
    std::fprintf(stderr, "bench_master: cannot create a pseudo-terminal\n");
    return 1;
  }
  PortNamespace::Instance().RegisterAlias(kPort, link.path());

  Sink sink;
  TypedEventSite site(&sink);
  CQuenloCtrl ctrl;
  sink.ctrl = &ctrl;
  ctrl.SetClientSite(&site);
  ctrl.SetComPort(kPort);
  ctrl.SetEnabled(TRUE);
  if (!ctrl.GetWindow().RunUntil([&] { return sink.enabled > 0; }, kGuardMs)) {
    std::fprintf(stderr, "bench_master: no connection\n");
    return 1;
  }

  const uint64_t writes_before = Starts(link.adapter(), CMD_START_WRITE);
  const Run writes = Measure(ctrl, sink, seconds, [&](uint64_t i) {
    return ctrl.Transmit(kEepromWrite, Data(static_cast<uint8_t>(i)), Variant::Missing(),
                         Variant::Missing()) != 0;
  });
  const uint64_t write_starts = Starts(link.adapter(), CMD_START_WRITE) - writes_before;
  const uint64_t reads_before = Starts(link.adapter(), CMD_START_READ);
  const Run reads = Measure(ctrl, sink, seconds, [&](uint64_t) {
    return ctrl.Request(kEepromRead, kBytes, Variant::Missing(), Variant::Missing()) != 0;
  });
  const uint64_t read_starts = Starts(link.adapter(), CMD_START_READ) - reads_before;
  ctrl.SetEnabled(FALSE);
  link.Stop();
  PortNamespace::Instance().RemoveAlias(kPort);

  for (const auto& [name, r, starts] :
       {std::tuple{"write", writes, write_starts}, std::tuple{"read", reads, read_starts}}) {
    std::printf(
        "%-5s %8llu in %.2f s: %8.0f/s, latency p50 %.0f us, p99 %.0f us, max %.0f us, "
        "%llu start bytes%s\n",
        name, static_cast<unsigned long long>(r.done), r.seconds, r.per_s, r.p50_us, r.p99_us,
        r.max_us, static_cast<unsigned long long>(starts),
        r.complete ? "" : " (a report never came)");
  }
  std::printf(
      "{\"bytes\": %zu, \"writes\": %llu, \"writes_per_s\": %.1f, \"write_p50_us\": %.1f, "
      "\"write_p99_us\": %.1f, \"write_starts\": %llu, \"reads\": %llu, \"reads_per_s\": %.1f, "
      "\"read_p50_us\": %.1f, \"read_p99_us\": %.1f, \"read_starts\": %llu, \"bad_reads\": %llu, "
      "\"complete\": %s}\n",
      kBytes, static_cast<unsigned long long>(writes.done), writes.per_s, writes.p50_us,
      writes.p99_us, static_cast<unsigned long long>(write_starts),
      static_cast<unsigned long long>(reads.done), reads.per_s, reads.p50_us, reads.p99_us,
      static_cast<unsigned long long>(read_starts), static_cast<unsigned long long>(sink.bad_reads),
      writes.complete && reads.complete ? "true" : "false");
  return writes.complete && reads.complete ? 0 : 1;
}
