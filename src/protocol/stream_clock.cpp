// The stream clock: one millisecond count per connection, anchored to the host's local wall
// clock at the link's sync byte, advanced only by the deltas of the report stream. It turns the
// count into the DATE stamps of messages and triggers, and re-aligns it to the adapter's seconds
// count after an overrun. Arithmetic on the count is modulo 2^32 throughout.
#include <cstdint>

#include "control/quenlo_ctrl.h"
#include "platform/date.h"

namespace quenlo {

namespace {

constexpr double MS_PER_DAY = 86400000.0;
// Lifts a stamp of count 0 off the link start itself.
constexpr double STAMP_OFFSET_MS = 0.001;
constexpr uint32_t MS_PER_SECOND = 1000;
constexpr int32_t SECONDS_WRAP = 100;  // the adapter counts seconds modulo 100
constexpr int32_t SECONDS_HALF_WRAP = 50;

}  // namespace

void CQuenloCtrl::StartStreamClock() {
  const LocalTime now = GetClock().LocalNow();
  m_dtLinkStart = LocalTimeToDate(now);
  m_lLinkMs = static_cast<uint32_t>(now.millisecond);
}

DATE CQuenloCtrl::StreamStamp() const {
  return m_dtLinkStart + (static_cast<double>(m_lLinkMs) + STAMP_OFFSET_MS) / MS_PER_DAY;
}

DATE CQuenloCtrl::HostStamp() {
  const LocalTime now = GetClock().LocalNow();
  return LocalTimeToDate(now) + static_cast<double>(now.millisecond) / MS_PER_DAY;
}

void CQuenloCtrl::ResyncSeconds(uint8_t seconds) {
  const uint32_t secs = m_lLinkMs / MS_PER_SECOND;
  int32_t d = static_cast<int32_t>(seconds) - static_cast<int32_t>(secs % SECONDS_WRAP);
  // Move to the nearest whole second with the adapter's remainder; an exact half stays put.
  if (d < -SECONDS_HALF_WRAP) {
    d += SECONDS_WRAP;
  } else if (d > SECONDS_HALF_WRAP) {
    d -= SECONDS_WRAP;
  }
  const int64_t target = (static_cast<int64_t>(secs) + d) * MS_PER_SECOND;
  m_lLinkMs = static_cast<uint32_t>(static_cast<uint64_t>(target));
  m_bTimeSyncPending = 1;
}

}  // namespace quenlo
