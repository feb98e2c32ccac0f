// The host's own stream decoder run over bytes the simulated adapter wrote, for tests of the
// adapter: each message as the decoder closed it, with its times in ms of the stream clock (0 at
// the sync byte), so that what is checked is what a host would see.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"

namespace quenlo::testing {

struct StreamMessage {
  char start = 0;  // 'S', 'R', or 0 for the stand-alone stop
  bool own = false;
  bool stop = false;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> acks;  // as the host has them: the last entry of a read inverted
};

// An edge of the trigger line as the host took it.
struct StreamEdge {
  int64_t ms = 0;
  bool rising = false;
};

struct DecodedStream {
  std::vector<StreamMessage> messages;
  std::vector<StreamEdge> edges;
};

// The messages, and the trigger edges the host takes under trigger_type (when given; otherwise
// the control's own setting).
inline DecodedStream DecodeStreamWithEdges(const std::vector<uint8_t>& stream,
                                           std::optional<int32_t> trigger_type = std::nullopt) {
  constexpr double kMsPerDay = 86400000.0;
  constexpr DATE kLinkStart = 46000.5;
  VirtualClock clock;
  CQuenloCtrl ctrl;
  ctrl.SetPlatform(&clock, nullptr);
  ctrl.LinkState = LINK_RUNNING;
  ctrl.m_dtLinkStart = kLinkStart;
  ctrl.m_lLinkMs = 0;
  if (trigger_type) ctrl.m_lTriggerType = *trigger_type;
  ctrl.DecodeBytes(stream.data(), static_cast<uint32_t>(stream.size()));
  auto ms = [&](DATE t) { return std::llround((t - kLinkStart) * kMsPerDay - 0.001); };
  DecodedStream out;
  while (!ctrl.m_MessageRing.IsEmpty()) {
    CI2CMessageRecord r = ctrl.m_MessageRing.Pop();
    StreamMessage m;
    m.start = r.cStartType;
    m.own = r.bTransmitted != 0;
    m.stop = r.bStop != 0;
    m.start_ms = ms(r.dtStart);
    m.end_ms = ms(r.dtEnd);
    if (r.pbData) {
      m.bytes.assign(r.pbData.get(), r.pbData.get() + r.wLength);
      m.acks.assign(r.pbAcks.get(), r.pbAcks.get() + r.wLength);
    }
    out.messages.push_back(std::move(m));
  }
  while (!ctrl.m_TriggerRing.IsEmpty()) {
    const CI2CTriggerRecord t = ctrl.m_TriggerRing.Pop();
    out.edges.push_back({ms(t.dtTime), t.nDirection != 0});
  }
  return out;
}

inline std::vector<StreamMessage> DecodeStream(const std::vector<uint8_t>& stream) {
  return DecodeStreamWithEdges(stream).messages;
}

}  // namespace quenlo::testing
