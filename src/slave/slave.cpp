// Emulated slaves: loading their data into the adapter and refilling the adapter's buffers while
// data longer than a buffer is sent. The refill serves the control's own long master writes
// too, from buffer 0.
#include <algorithm>

#include "control/quenlo_ctrl.h"
#include "master/array_bytes.h"

namespace quenlo {

namespace {

constexpr uint8_t READ_BIT = 0x01;
constexpr int16_t BUFFER_HALF = 16;
constexpr uint8_t BUFFER_BYTES = 32;
constexpr uint8_t STREAMED_SLAVE = 0x80;  // length code of slave data longer than its buffer
constexpr uint8_t STREAMED_REPLY = 0xC0;  // the same for the answer to one request
constexpr uint8_t LENGTH_LOW_MASK = 0x1F;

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
    CSlave& s = m_Slaves[slave - 1];
    data = s.pData.get();
    length = s.nLength;
    position = s.nPosition;
    // The adapter has one block-count register for every buffer: it gets this slave's count
    // when this slave is read, whatever was loaded after it. A master write sends its own
    // count when it is loaded.
    if (position == BUFFER_HALF && s.nPendingBlocks != 0) {
      const uint8_t count[] = {static_cast<uint8_t>(CMD_REGISTER_WRITE + 1), REG_BLOCK_COUNT,
                               static_cast<uint8_t>(s.nPendingBlocks >> 8),
                               static_cast<uint8_t>(s.nPendingBlocks & 0xFF)};
      WritePort(count, sizeof count);
      s.nPendingBlocks = 0;
      m_WorkRecord.nReloadSlave = static_cast<uint8_t>(slave);
    }
  } else {
    if (!m_CurrentTransfer.pbTxData) return;
    data = m_CurrentTransfer.pbTxData.get();
    length = m_CurrentTransfer.wTxLength;
    position = m_CurrentTransfer.wStreamPos;
  }
  const uint8_t base = static_cast<uint8_t>(slave * BUFFER_BYTES);

  // Counted in 32 bits: data may be up to 65535 bytes long, and a 16-bit remainder of more
  // than 32767 would read as the end of the data.
  const int32_t rem = int32_t{length} - int32_t{position};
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

void CQuenloCtrl::SendSlaveData(int n, uint16_t from, uint16_t count) {
  const CSlave& slave = m_Slaves[n - 1];
  uint8_t command[2 + BUFFER_HALF];
  command[0] = static_cast<uint8_t>(CMD_BUFFER_WRITE + count - 1);
  command[1] = static_cast<uint8_t>(n * BUFFER_BYTES + (from & BUFFER_HALF));
  std::copy_n(slave.pData.get() + from, count, command + 2);
  SendAcknowledged(command, static_cast<uint8_t>(2 + count));
}

void CQuenloCtrl::LoadSlaveBuffer(uint8_t n) {
  if (n < 1 || n > 4) return;
  CSlave& slave = m_Slaves[n - 1];
  if (slave.nMode == Slave_Event) return;
  const uint16_t length = slave.nLength;
  if (length > 0 && slave.pData) {
    if (length <= BUFFER_HALF) {
      SendSlaveData(n, 0, length);
    } else {
      SendSlaveData(n, 0, BUFFER_HALF);
      if (length <= BUFFER_BYTES) {
        SendSlaveData(n, BUFFER_HALF, static_cast<uint16_t>(length - BUFFER_HALF));
      } else {
        slave.nPosition = BUFFER_HALF;
      }
    }
  }
  const uint8_t address[] = {static_cast<uint8_t>(CMD_REGISTER_WRITE),
                             static_cast<uint8_t>(REG_BUFFER_ADDRESS + n),
                             static_cast<uint8_t>(slave.nAddress | 1)};
  SendAcknowledged(address, sizeof address);
  const uint8_t code = length <= BUFFER_BYTES
                           ? static_cast<uint8_t>(length)
                           : static_cast<uint8_t>(STREAMED_SLAVE | (length & LENGTH_LOW_MASK));
  const uint8_t length_code[] = {static_cast<uint8_t>(CMD_REGISTER_WRITE),
                                 static_cast<uint8_t>(REG_BUFFER_LENGTH + n), code};
  SendAcknowledged(length_code, sizeof length_code);
  slave.nPendingBlocks = static_cast<uint16_t>(length / BUFFER_BYTES);
  EnableSlavesInConfig();
  m_nSlaveEnableMask = static_cast<uint8_t>(m_nSlaveEnableMask | (1u << n));
  SendSlaveEnable();
}

BOOL CQuenloCtrl::SlaveConfigBuffer(int16_t n, const Variant& data, const Variant& length) {
  if (!IsSlaveConnection() || n < 1 || n > 4 || !m_Slaves[n - 1].IsActive()) return FALSE;
  CSlave& slave = m_Slaves[n - 1];
  slave.ReleaseData();
  std::vector<uint8_t> bytes;
  if (!SlaveDataBytes(data, length, bytes)) return FALSE;
  slave.nMode = Slave_Buffer;
  StoreSlaveData(slave, bytes);
  LoadSlaveBuffer(static_cast<uint8_t>(n));
  return TRUE;
}

BOOL CQuenloCtrl::SlaveData(const Variant& data, const Variant& length) {
  const int16_t r = m_nRequestingSlave;
  if (r < 1 || r > 4 || !IsSlaveConnection() || !m_Slaves[r - 1].IsActive()) return FALSE;
  CSlave& slave = m_Slaves[r - 1];
  slave.ReleaseData();
  std::vector<uint8_t> bytes;
  if (!SlaveDataBytes(data, length, bytes)) return FALSE;
  StoreSlaveData(slave, bytes);
  const uint16_t n = slave.nLength;
  if (n >= BUFFER_BYTES) {
    m_WorkRecord.nReloadSlave = static_cast<uint8_t>(r);
    const uint16_t blocks = static_cast<uint16_t>(n / BUFFER_BYTES);
    const uint8_t count[] = {static_cast<uint8_t>(CMD_REGISTER_WRITE + 1), REG_BLOCK_COUNT,
                             static_cast<uint8_t>(blocks >> 8),
                             static_cast<uint8_t>(blocks & 0xFF)};
    WritePort(count, sizeof count);
  }
  // The count just sent is this answer's; what other slaves still have to announce stays.
  slave.nPendingBlocks = 0;
  const uint8_t code = n <= BUFFER_BYTES
                           ? static_cast<uint8_t>(n)
                           : static_cast<uint8_t>(STREAMED_REPLY | (n & LENGTH_LOW_MASK));
  const uint8_t reply[] = {static_cast<uint8_t>(CMD_REGISTER_WRITE), REG_REPLY_LENGTH, code};
  SendAcknowledged(reply, sizeof reply);
  if (n > 0) {
    if (n <= BUFFER_HALF) {
      SendSlaveData(r, 0, n);
    } else {
      SendSlaveData(r, 0, BUFFER_HALF);
      slave.nPosition = BUFFER_HALF;
    }
  }
  return TRUE;
}

bool CQuenloCtrl::SlaveDataBytes(const Variant& data, const Variant& length,
                                 std::vector<uint8_t>& out) {
  if (!ArrayArgumentToBytes(data, out)) return false;
  if (length.IsMissing()) return true;
  uint8_t n = 0;
  if (!CountArgument(length, n)) return false;
  if (n > out.size()) ThrowInvalidArg();
  out.resize(n);
  return true;
}

void CQuenloCtrl::StoreSlaveData(CSlave& slave, const std::vector<uint8_t>& bytes) {
  slave.nLength = static_cast<uint16_t>(bytes.size());
  slave.pData = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), slave.pData.get());
}

}  // namespace quenlo
