// Master transfers: starting, resending and recognising the adapter's report of a write.
// Queuing and the command encoding of transfers join here with the master methods; until then
// the queue stays empty and no transfer is ever in progress.
#include "control/quenlo_ctrl.h"

namespace quenlo {

void CQuenloCtrl::StartNextTransfer() {
  if (m_MasterQueue.IsEmpty()) return;
  m_CurrentTransfer.Take(m_MasterQueue.Pop());
  m_CurrentTransfer.bAttempts = 0;
  SendCurrentTransfer();
}

void CQuenloCtrl::SendCurrentTransfer() {
  // Sending needs the command encoding; without it a transfer can only be abandoned.
  m_CurrentTransfer.bInProgress = 0;
  m_CurrentTransfer.pbTxData.reset();
}

void CQuenloCtrl::ResendMasterStart() {
  const uint8_t start = (m_CurrentTransfer.wAddress & 1) ? CMD_START_READ : CMD_START_WRITE;
  WritePort(&start, 1);
}

BOOL CQuenloCtrl::IsTransmitEcho() {
  const CI2CCurrentTransfer& t = m_CurrentTransfer;
  if (!t.pbTxData) return TRUE;
  const CI2CMessageRecord& m = m_WorkRecord;
  if (m.wLength != t.wTxLength + 1) return FALSE;
  if (!m.pbData || m.pbData[0] != t.wAddress) return FALSE;
  for (uint16_t i = 0; i < t.wTxLength; ++i) {
    if (t.pbTxData[i] != m.pbData[i + 1]) return FALSE;
  }
  return TRUE;
}

}  // namespace quenlo
