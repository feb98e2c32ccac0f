// Emulated slaves: loading their data into the adapter and refilling the adapter's buffers while
// data longer than a buffer is sent. The refill serves the control's own long master writes
// too, from buffer 0.
#include <algorithm>

#include "control/quenlo_ctrl.h"

namespace quenlo {

namespace {

constexpr uint8_t READ_BIT = 0x01;
constexpr int16_t BUFFER_HALF = 16;
constexpr uint8_t BUFFER_BYTES = 32;

}  // namespace

void CQuenloCtrl::RefillDeviceBuffer() {
  const uint8_t a = m_abMsgData[0];
  const uint8_t* data = nullptr;
  uint16_t length = 0;
  uint16_t position = 0;
  int slave = 0;  // 1 to 4 for a slave's data, 0 for the master write
  if (a & READ_BIT) {
    for (int n = 1; n <= 4 && slave == 0; ++n) {
      const CSlave& s = m_Slaves[n - 1];
      if (s.nAddress == (a & ~READ_BIT) && s.pData) slave = n;
    }
    if (slave == 0) return;
    const CSlave& s = m_Slaves[slave - 1];
    data = s.pData.get();
    length = s.nLength;
    position = s.nPosition;
  } else {
    if (!m_CurrentTransfer.pbTxData) return;
    data = m_CurrentTransfer.pbTxData.get();
    length = m_CurrentTransfer.wTxLength;
    position = m_CurrentTransfer.wStreamPos;
  }
  const uint8_t base = static_cast<uint8_t>(slave * BUFFER_BYTES);

  if (position == BUFFER_HALF && m_nPendingBlockCount != 0) {
    const uint8_t count[] = {static_cast<uint8_t>(CMD_REGISTER_WRITE + 1), REG_BLOCK_COUNT,
                             static_cast<uint8_t>(m_nPendingBlockCount >> 8),
                             static_cast<uint8_t>(m_nPendingBlockCount & 0xFF)};
    WritePort(count, sizeof count);
    m_nPendingBlockCount = 0;
    if (slave != 0) m_WorkRecord.nReloadSlave = static_cast<uint8_t>(slave);
  }

  const int16_t rem = static_cast<int16_t>(length - position);
  const uint8_t half = static_cast<uint8_t>(position & BUFFER_HALF);
  uint8_t command[2 + BUFFER_HALF];
  uint16_t take = 0;
  uint16_t from = position;
  if (rem > BUFFER_HALF) {
    take = BUFFER_HALF;
  } else if (rem > 0) {
    take = static_cast<uint16_t>(rem);
  } else if (slave != 0) {
    // A slave's data has been sent to its end: it starts again from its first byte. Data
    // shorter than a half sends what it has, never bytes past its end.
    from = 0;
    take = std::min<uint16_t>(length, BUFFER_HALF);
  }
  if (take == 0) return;
  command[0] = static_cast<uint8_t>(CMD_BUFFER_WRITE + take - 1);
  command[1] = static_cast<uint8_t>(base + (from == 0 ? 0 : half));
  std::copy(data + from, data + from + take, command + 2);
  WritePort(command, static_cast<uint8_t>(2 + take));
  const uint16_t next = static_cast<uint16_t>(from + take);
  if (slave != 0) {
    m_Slaves[slave - 1].nPosition = next;
  } else {
    m_CurrentTransfer.wStreamPos = next;
  }
}

void CQuenloCtrl::LoadSlaveBuffer(uint8_t /*slave*/) {}

}  // namespace quenlo
