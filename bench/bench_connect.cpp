// Connecting to the simulated adapter over a pseudo-terminal: the wall time from Enabled = true
// to Status(Status_Enabled), and the CPU an idle open connection costs while the host's loop
// waits. Prints one JSON object on its last line.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/ports.h"
#include "sim/pty_link.h"

namespace {

using namespace quenlo;
using Steady = std::chrono::steady_clock;

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct StatusSink : IQuenloEvents {
  int status = 0;
  void OnStatus(int32_t s) override { status += s == Status_Enabled; }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr int kPort = 240;
  sim::PtyLink link({2, 0x23});
  if (link.Start() != 0) {
    std::fprintf(stderr, "bench_connect: cannot create a pseudo-terminal\n");
    return 1;
  }
  PortNamespace::Instance().RegisterAlias(kPort, link.path());

  std::vector<double> connect_ms;
  for (int i = 0; i < runs; ++i) {
    StatusSink sink;
    TypedEventSite site(&sink);
    CQuenloCtrl ctrl;
    ctrl.SetClientSite(&site);
    ctrl.SetComPort(kPort);
    const auto t0 = Steady::now();
    ctrl.SetEnabled(TRUE);
    if (!ctrl.GetWindow().RunUntil([&] { return sink.status > 0; }, 10000)) {
      std::fprintf(stderr, "bench_connect: no connection\n");
      return 1;
    }
    connect_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (i + 1 == runs) {
      // Idle: connected, no traffic, the host's loop blocked waiting for the window.
      const double cpu0 = ProcessCpuMs();
      const auto w0 = Steady::now();
      ctrl.GetWindow().RunFor(static_cast<uint32_t>(idle_seconds * 1000));
      const double wall = std::chrono::duration<double>(Steady::now() - w0).count();
      const double cpu = ProcessCpuMs() - cpu0;
      std::sort(connect_ms.begin(), connect_ms.end());
      // The wake (200 + 100 + 100 + 100 ms) and the 20 ms before monitoring starts.
      const double fixed_ms = 520.0;
      std::printf(
          "{\"runs\": %d, \"connect_ms_min\": %.1f, \"connect_ms_median\": %.1f, "
          "\"connect_ms_max\": %.1f, \"fixed_waits_ms\": %.0f, \"idle_seconds\": %.2f, "
          "\"idle_cpu_ms\": %.3f, \"idle_cpu_percent\": %.4f}\n",
          runs, connect_ms.front(), connect_ms[connect_ms.size() / 2], connect_ms.back(), fixed_ms,
          wall, cpu, 100.0 * cpu / (wall * 1000.0));
    }
    ctrl.SetEnabled(FALSE);
  }
  PortNamespace::Instance().RemoveAlias(kPort);
  return 0;
}
