// The window procedure: turns the work of the receive thread and of the decoder into events on
// the host's thread. Each handler drains its whole queue, so a burst costs one message.
#include "control/quenlo_ctrl.h"
#include "protocol/decoder_inline.h"

namespace quenlo {

LRESULT CQuenloCtrl::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (!m_bEnabled) return DefWindowProc(message, wparam, lparam);
  switch (message) {
    case WM_TIMER:
      if (wparam == TIMER_CONNECT) {
        OnConnectTimer();
      } else if (wparam == TIMER_MASTER) {
        if (m_CurrentTransfer.bInProgress) ResendMasterStart();
        GetWindow().KillTimer(TIMER_MASTER);
      }
      break;
    case WM_I2C_MESSAGE:
      OnMessageReady();
      break;
    case WM_I2C_TRIGGER:
      OnTriggerReady();
      break;
    case WM_I2C_RXDATA:
      OnRxData();
      break;
    case WM_I2C_SLAVE:
      OnSlaveRequest(wparam);
      break;
    case WM_I2C_STATUS:
      FireStatus(static_cast<int16_t>(static_cast<uint16_t>(wparam)));
      break;
    case WM_I2C_MASTER:
      if (IsMasterIdle()) StartNextTransfer();
      break;
    default:
      break;
  }
  return DefWindowProc(message, wparam, lparam);
}

void CQuenloCtrl::OnConnectTimer() {
  if (LinkState.load(std::memory_order_relaxed) == LINK_RUNNING) {
    GetWindow().KillTimer(TIMER_CONNECT);
    return;
  }
  ++m_nConnectRetries;
  if (m_nConnectRetries == 1 || m_nConnectRetries == 2) {
    WakeDevice();
  } else if (m_nConnectRetries == 3) {
    SetEnabled(FALSE);
    GetWindow().KillTimer(TIMER_CONNECT);
    FireStatus(Status_Enabled);
  }
}

void CQuenloCtrl::OnMessageReady() {
  while (!m_MessageRing.IsEmpty()) {
    m_CurrentMessage.ReleaseBlocks();
    m_CurrentMessage = m_MessageRing.Pop();
    if (m_CurrentMessage.wLength == 0) {
      FireI2CMessage(-1);
    } else if (m_bEnabled) {
      // Taken once: a handler that closes the connection releases the current record's bytes.
      const uint8_t a = m_CurrentMessage.pbData ? m_CurrentMessage.pbData[0] : 0;
      for (int16_t n = 1; n <= 4; ++n) {
        const CSlave& slave = m_Slaves[n - 1];
        if (slave.IsActive() && slave.nAddress == (a & 0xFE)) {
          FireSlave(n, a, FALSE);
        }
      }
      FireI2CMessage(a);
    }
  }
  m_bMessagePosted = 0;
}

void CQuenloCtrl::OnTriggerReady() {
  while (!m_TriggerRing.IsEmpty()) {
    m_CurrentTrigger = m_TriggerRing.Pop();
    if (m_bEnabled)
      FireTrigger(m_CurrentTrigger.dtTime, m_CurrentTrigger.nDirection ? TRUE : FALSE);
  }
}

void CQuenloCtrl::OnRxData() {
  const uint8_t* run = nullptr;
  while (uint32_t available = m_RxRing.Peek(run)) {
    uint32_t i = 0;
    while (i < available) {
      // Data bits of a message on a running link, the bulk of the stream, are assembled a run
      // at a time: exactly what the link state machine and the decoder do byte by byte.
      i += DecodeDataRun(run + i, available - i);
      if (i == available) break;
      const uint8_t b = run[i++];
      OnLinkBytes(&b, 1);
    }
    m_RxRing.Consume(available);
  }
}

void CQuenloCtrl::OnSlaveRequest(WPARAM slave) {
  if (slave < 1 || slave > 4) return;
  const auto n = static_cast<int16_t>(slave);
  m_nRequestingSlave = n;
  FireSlave(n, static_cast<int16_t>(m_Slaves[n - 1].nAddress | 1), TRUE);
  m_nRequestingSlave = 0;
}

}  // namespace quenlo
