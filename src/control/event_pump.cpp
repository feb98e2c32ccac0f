// The window procedure: turns the work of the receive thread and of the decoder into events on
// the host's thread. Each handler drains its whole queue, so a burst costs one message.
#include <algorithm>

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
    case WM_I2C_LINKLOST:
      if (m_pNotices) m_pNotices->OnDeviceLost(static_cast<ErrorCode>(wparam));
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
    RecycleBlocks(m_CurrentMessage);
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

void CQuenloCtrl::PostRxData() {
  // Both sides swap the flag: either the drain's swap comes later and acquires the bytes queued
  // before this one, or this one comes later, finds the flag cleared and posts.
  if (!m_bRxPosted.exchange(true, std::memory_order_acq_rel)) {
    GetWindow().PostMessage(WM_I2C_RXDATA, 0, 0);
  }
}

void CQuenloCtrl::OnRxData() {
  m_bRxPosted.exchange(false, std::memory_order_acq_rel);
  // A host callback that runs the window loop from inside the drain (the modified flag the
  // handshake sets, say) finds the drain busy; the outer drain goes on from where it is.
  if (m_bDraining) return;
  m_bDraining = true;
  // Only the bytes there now: a stream that keeps coming must not keep the loop from timers,
  // signals and the host's other work.
  uint32_t budget = static_cast<uint32_t>(m_RxRing.Count());
  const uint32_t wakes = m_nWakeCount;
  // A host that closes the connection from a callback ends the drain; the rest stays queued.
  const BOOL enabled = m_bEnabled;
  bool stop = false;
  uint32_t room = 0;  // bytes that may still close a record before the rings are looked at
  while (!stop && budget > 0) {
    const uint8_t* run = nullptr;
    uint32_t available = m_RxRing.Peek(run);
    if (available == 0) break;
    if (available > budget) available = budget;
    if (m_nRxGaps.load(std::memory_order_relaxed) != 0) {
      // A hole closes the message it cut: that record needs room too.
      if (m_MessageRing.IsFull()) break;
      uint8_t* gaps = &m_abRxGap[static_cast<size_t>(m_RxRing.Tail())];
      if (gaps[0]) {
        gaps[0] = 0;
        m_nRxGaps.fetch_sub(1, std::memory_order_relaxed);
        OnReceiveGap();
        room = 0;  // that record took a slot the count did not foresee
      }
      for (uint32_t i = 1; i < available; ++i) {
        if (gaps[i]) {
          available = i;
          break;
        }
      }
    }
    // Slots before `freed` are the receive thread's again; the bytes from there on are read in
    // place.
    uint32_t i = 0;
    uint32_t freed = 0;
    while (i < available) {
      // Data bits of a message on a running link, the bulk of the stream, are assembled a run
      // at a time; that neither blocks nor calls out, so its slots are freed with the next.
      i += DecodeDataRun(run + i, available - i);
      if (i == available) break;
      // One byte closes at most one message or trigger; with no room for it, the records
      // queued so far go to the host first (their WM_I2C_MESSAGE is already waiting).
      if (room == 0) {
        room = RecordRoom();
        if (room == 0) {
          stop = true;
          break;
        }
      }
      --room;
      // Anything else may block (a wait, an acknowledged send) or call the host: its slot is
      // free before it is acted on.
      const uint8_t b = run[i++];
      m_RxRing.Consume(i - freed);
      freed = i;
      OnLinkBytes(&b, 1);
      // A restarted handshake has just blocked for half a second or more, and a host that
      // closed the connection from a callback wants no more: let the loop run.
      if (m_nWakeCount != wakes || m_bEnabled != enabled) {
        stop = true;
        break;
      }
    }
    m_RxRing.Consume(i - freed);
    budget -= i;
  }
  m_bDraining = false;
  if (m_bEnabled == enabled && !m_RxRing.IsEmpty()) {
    PostRxData();
  } else if (m_bEnabled == enabled && m_bWindowCanRead.load(std::memory_order_relaxed) &&
             LinkState.load(std::memory_order_relaxed) == LINK_RUNNING &&
             m_nReader.load(std::memory_order_relaxed) == READER_THREAD) {
    // Caught up on a running link, and again and again since the reading last changed hands:
    // this thread can read the next bytes itself. A host whose commands keep waiting for
    // acknowledges, or that keeps falling behind, is left with the receive thread.
    const uint32_t changes = m_nReaderTakeOvers.load(std::memory_order_relaxed) +
                             m_nReaderGiveBacks.load(std::memory_order_relaxed);
    if (changes != m_nReaderChangesSeen) {
      m_nReaderChangesSeen = changes;
      m_nCaughtUpDrains = 0;
    }
    if (++m_nCaughtUpDrains >= READER_CAUGHT_UP_DRAINS) {
      m_bWantToRead.store(true, std::memory_order_relaxed);
    }
  }
  ReportLoss();
}

uint32_t CQuenloCtrl::RecordRoom() const {
  const int messages = m_MessageRing.Capacity() - 1 - m_MessageRing.Count();
  const int triggers = m_TriggerRing.Capacity() - 1 - m_TriggerRing.Count();
  return static_cast<uint32_t>(std::max(0, std::min(messages, triggers)));
}

void CQuenloCtrl::ReportLoss() {
  const LossCounts now = GetLossCounts();
  if (now == m_ReportedLoss) return;
  m_ReportedLoss = now;
  if (m_pNotices) m_pNotices->OnDataLost(now);
}

LossCounts CQuenloCtrl::GetLossCounts() const {
  LossCounts counts;
  counts.rx_bytes = m_nRxDropped.load(std::memory_order_relaxed);
  counts.messages = m_nMessagesDropped;
  counts.triggers = m_nTriggersDropped;
  return counts;
}

void CQuenloCtrl::OnSlaveRequest(WPARAM slave) {
  if (slave < 1 || slave > 4) return;
  const auto n = static_cast<int16_t>(slave);
  m_nRequestingSlave = n;
  FireSlave(n, static_cast<int16_t>(m_Slaves[n - 1].nAddress | 1), TRUE);
  m_nRequestingSlave = 0;
}

}  // namespace quenlo
