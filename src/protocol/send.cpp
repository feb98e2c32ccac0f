// The acknowledged send: a register or buffer write that the adapter must answer with 0xF4.
//
// The acknowledge reaches this code through m_hAckEvent, which the receive thread sets directly:
// the window thread is blocked here, so the decoder sees the 0xF4 only later. An acknowledge
// left over from an earlier command satisfies the first wait on purpose; callers that must not
// be fooled by one clear the event first.
#include "control/quenlo_ctrl.h"

namespace quenlo {

namespace {
constexpr uint32_t ACK_WAIT_MS = 100;
constexpr int POLLS_PER_WRITE = 16;
// A command whose polls keep being answered is written at most this many times.
constexpr uint16_t MAX_ANSWERED_POLLS = 3;
}  // namespace

void CQuenloCtrl::SendAcknowledged(const uint8_t* bytes, uint8_t count) {
  Clock& clock = GetClock();
  uint16_t answered = 0;
  for (;;) {
    WritePort(bytes, count);
    if (!m_hAckEvent) return;  // no connection: nothing can answer
    if (clock.WaitOne(*m_hAckEvent, ACK_WAIT_MS) != WAIT_TIMEOUT) return;
    bool poll_answered = false;
    for (int i = 0; i < POLLS_PER_WRITE; ++i) {
      const uint8_t poll = CMD_POLL;
      WritePort(&poll, 1);
      if (clock.WaitOne(*m_hAckEvent, ACK_WAIT_MS) != WAIT_TIMEOUT) {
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
