// The acknowledged send: a register or buffer write that the adapter must answer with 0xF4.
//
// The acknowledge reaches this code through m_hAckEvent, which the receive thread sets directly:
// the window thread is blocked here, so the decoder sees the 0xF4 only later. An acknowledge
// left over from an earlier command satisfies the first wait on purpose; callers that must not
// be fooled by one clear the event first.
//
// Every wait is also a wait for the host's interrupt: a host that must stop does not sit out
// the 5.1 s a command may take. An interrupted command is still written, so that the adapter
// holds what the caller's next commands (a start byte) rely on, but nothing waits for it: it is
// given up as one whose polls were never answered. A lost device gives up the same way.
#include "control/quenlo_ctrl.h"

namespace quenlo {

namespace {
constexpr uint32_t ACK_WAIT_MS = 100;
constexpr int POLLS_PER_WRITE = 16;
// A command whose polls keep being answered is written at most this many times.
constexpr uint16_t MAX_ANSWERED_POLLS = 3;
}  // namespace

void CQuenloCtrl::Interrupt() {
  m_hInterruptEvent->Set();
}

void CQuenloCtrl::ClearInterrupt() {
  m_hInterruptEvent->Clear();
}

bool CQuenloCtrl::IsInterrupted() const {
  return m_hInterruptEvent->IsSet();
}

void CQuenloCtrl::Pause(uint32_t ms) {
  // Without an interrupt this is the plain sleep, to the millisecond, on either clock.
  GetClock().WaitOne(*m_hInterruptEvent, ms);
}

void CQuenloCtrl::SendAcknowledged(const uint8_t* bytes, uint8_t count) {
  Clock& clock = GetClock();
  Event& interrupt = *m_hInterruptEvent;
  uint16_t answered = 0;
  // This thread waits for the answer without running its loop: the receive thread must read.
  TakeOverReading(true);
  for (;;) {
    WritePort(bytes, count);
    if (!m_hAckEvent) return;  // no connection: nothing can answer
    if (IsDeviceLost()) return;
    const uint32_t first = clock.WaitTwo(*m_hAckEvent, interrupt, ACK_WAIT_MS);
    if (first != WAIT_TIMEOUT) return;  // acknowledged, or interrupted
    bool poll_answered = false;
    for (int i = 0; i < POLLS_PER_WRITE; ++i) {
      const uint8_t poll = CMD_POLL;
      WritePort(&poll, 1);
      if (IsDeviceLost()) return;
      const uint32_t r = clock.WaitTwo(*m_hAckEvent, interrupt, ACK_WAIT_MS);
      if (r == WAIT_OBJECT_1) return;
      if (r != WAIT_TIMEOUT) {
        poll_answered = true;
        ++answered;
        break;
      }
    }
    if (!poll_answered) return;
    if (answered == MAX_ANSWERED_POLLS) return;
  }
}

}  // namespace quenlo
