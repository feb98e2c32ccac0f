// A control connected to the in-process simulated adapter on a virtual clock: every wait of the
// protocol is decided at once, after the receive thread has taken every byte the adapter sent.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "sim/memory_link.h"
#include "support/event_log.h"

namespace quenlo::testing {

class SimControl {
 public:
  explicit SimControl(sim::AdapterConfig config = {}) : link(config), site(&events) {
    clock.SetSettle([this] { link.Settle(); });
    link.SetClock(&clock);
    ctrl.SetPlatform(&clock, &link);
    ctrl.SetClientSite(&site);
  }

  sim::Adapter& adapter() { return link.adapter(); }
  Window& window() { return ctrl.GetWindow(); }

  // Enabled = true, then the window loop until the link runs (or the watchdog gives up).
  bool Connect(uint32_t max_ms = 10000) {
    ctrl.SetEnabled(TRUE);
    return RunUntil([this] { return ctrl.LinkState == LINK_RUNNING || !ctrl.m_bEnabled; },
                    max_ms) &&
           ctrl.LinkState == LINK_RUNNING;
  }
  bool RunUntil(const std::function<bool()>& pred, uint32_t max_ms = 10000) {
    return window().RunUntil(pred, max_ms);
  }
  void RunFor(uint32_t ms) { window().RunFor(ms); }

  // Bytes the host sent, in order, from the adapter's log.
  std::vector<uint8_t> HostBytes() {
    std::vector<uint8_t> out;
    for (const auto& hb : link.adapter().host_log()) out.push_back(hb.value);
    return out;
  }

  VirtualClock clock;  // before the link: it stamps the line's history
  sim::MemoryLink link;
  EventLog events;
  TypedEventSite site;
  CQuenloCtrl ctrl;  // last: closed before the link and the clock go
};

}  // namespace quenlo::testing
