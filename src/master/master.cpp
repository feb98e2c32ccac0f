// Master transfers: the queue of waiting transfers, starting and resending the one in progress,
// its commands to the adapter, and recognising the adapter's report of a write.
//
// One transfer is in progress at a time. A write is loaded into the adapter's registers and its
// buffer 0 and started with '1'; a read is described in six registers written at once and
// started with 'r'. The adapter reports the transfer as traffic marked as its own; the decoder
// then completes it, or sends it again when the report does not match, ten sends at most.
#include <algorithm>

#include "control/quenlo_ctrl.h"

namespace quenlo {

namespace {

constexpr uint8_t MAX_SENDS = 10;
constexpr uint8_t READ_BIT = 0x01;
constexpr uint8_t MASTER_ARM = 0x01;  // bit 0 of the master-control register
constexpr uint16_t BUFFER_HALF = 16;
constexpr uint16_t BUFFER_BYTES = 32;
constexpr uint8_t STREAMED_LENGTH = 0x80;  // length code of a write longer than the buffer
constexpr uint8_t LENGTH_LOW_MASK = 0x1F;
// A message record counts its bytes, the address byte included, in 16 bits.
constexpr uint32_t MAX_MESSAGE_LENGTH = 0xFFFF;
// Configuration byte 1 for a read: bit 5 marks a master read, bit 6 one of length 0, bit 3 a
// read that holds the bus afterwards.
constexpr uint8_t CFG1_READ = 0x20;
constexpr uint8_t CFG1_READ_EMPTY = 0x40;
constexpr uint8_t CFG1_READ_HOLD = 0x08;

constexpr uint8_t RegisterWrite(uint8_t values) {
  return static_cast<uint8_t>(CMD_REGISTER_WRITE + values - 1);
}
constexpr uint8_t BufferWrite(uint16_t bytes) {
  return static_cast<uint8_t>(CMD_BUFFER_WRITE + bytes - 1);
}

}  // namespace

uint8_t MasterLengthCode(uint16_t length) {
  return length <= BUFFER_BYTES
             ? static_cast<uint8_t>(length)
             : static_cast<uint8_t>(STREAMED_LENGTH | (length & LENGTH_LOW_MASK));
}

BOOL CQuenloCtrl::QueueTransmit(uint16_t address, uint16_t length,
                                const std::vector<uint8_t>& source, uint8_t follow_on,
                                uint8_t bus_hold) {
  if (source.size() < length) ThrowInvalidArg();
  CI2CMasterTransfer t;
  // A distinct block also for no bytes: a write is told from a read by its data.
  t.pbTxData = std::make_unique<uint8_t[]>(length);
  std::copy(source.begin(), source.begin() + length, t.pbTxData.get());
  t.wTxLength = length;
  t.wAddress = address;
  t.bFollowOn = follow_on;
  t.bBusHold = bus_hold;
  if (m_MasterQueue.Push(std::move(t)) != 0) return FALSE;
  // The write starts from the window procedure, after the host's call has returned.
  if (IsMasterIdle()) GetWindow().PostMessage(WM_I2C_MASTER, 0, 0);
  return TRUE;
}

BOOL CQuenloCtrl::QueueRequest(uint16_t address, uint16_t length, uint8_t position, uint8_t offset,
                               uint8_t bus_hold) {
  CI2CMasterTransfer t;
  t.bOffset = offset;
  t.bPosition = position;
  t.wRequestLength = length;
  t.wAddress = address;
  t.bBusHold = bus_hold;
  if (m_MasterQueue.Push(std::move(t)) != 0) return FALSE;
  if (IsMasterIdle()) StartNextTransfer();
  return TRUE;
}

void CQuenloCtrl::StartNextTransfer() {
  if (m_MasterQueue.IsEmpty()) return;
  m_CurrentTransfer.Take(m_MasterQueue.Pop());
  m_CurrentTransfer.bAttempts = 0;
  SendCurrentTransfer();
}

void CQuenloCtrl::SendCurrentTransfer() {
  if (m_CurrentTransfer.bAttempts < MAX_SENDS) {
    if (m_CurrentTransfer.wAddress & READ_BIT) {
      SendMasterRead();
    } else {
      SendMasterWrite();
    }
    ++m_CurrentTransfer.bAttempts;
    return;
  }
  // Ten reports that did not match: the transfer is given up without a word to the host.
  m_CurrentTransfer.bInProgress = 0;
  m_CurrentTransfer.pbTxData.reset();
  if (!m_MasterQueue.IsEmpty()) StartNextTransfer();
}

void CQuenloCtrl::SendTransmitRate() {
  if (m_lTransmitBaud == m_lLastTransmitBaud) return;
  const uint8_t command[] = {RegisterWrite(1), REG_TX_DIVISOR,
                             TransmitDivisor(static_cast<uint32_t>(m_lTransmitBaud))};
  SendAcknowledged(command, sizeof command);
  m_lLastTransmitBaud = m_lTransmitBaud;
}

void CQuenloCtrl::SendMasterWrite() {
  CI2CCurrentTransfer& t = m_CurrentTransfer;
  const uint16_t length = t.wTxLength;
  const uint8_t* data = t.pbTxData.get();
  // An acknowledge left over from an earlier command must not pass for one of these.
  if (m_hAckEvent) m_hAckEvent->Clear();

  m_nMasterControl = static_cast<uint8_t>(m_nMasterControl & ~MASTER_ARM);
  const uint8_t disarm[] = {RegisterWrite(1), REG_MASTER_CONTROL, m_nMasterControl};
  SendAcknowledged(disarm, sizeof disarm);
  SendTransmitRate();

  // A write this long is streamed, and a streamed write never holds the bus; one that holds it
  // tells the adapter its length as the follow-on count.
  if (length > BUFFER_BYTES) t.bBusHold = 0;
  if (t.bBusHold != 0) t.bFollowOn = static_cast<uint8_t>(length);
  if (!m_bFollowOnSent || t.bFollowOn != m_nLastFollowOn) {
    const uint8_t command[] = {RegisterWrite(1), REG_FOLLOW_ON, t.bFollowOn};
    SendAcknowledged(command, sizeof command);
    m_nLastFollowOn = t.bFollowOn;
    m_bFollowOnSent = true;
  }

  if (length > 0) {
    const uint16_t first = length < BUFFER_HALF ? length : BUFFER_HALF;
    uint8_t command[2 + BUFFER_HALF];
    command[0] = BufferWrite(first);
    command[1] = 0x00;
    std::copy(data, data + first, command + 2);
    SendAcknowledged(command, static_cast<uint8_t>(2 + first));
    if (length > BUFFER_HALF && length <= BUFFER_BYTES) {
      const uint16_t rest = static_cast<uint16_t>(length - BUFFER_HALF);
      command[0] = BufferWrite(rest);
      command[1] = BUFFER_HALF;
      std::copy(data + BUFFER_HALF, data + length, command + 2);
      SendAcknowledged(command, static_cast<uint8_t>(2 + rest));
    } else if (length > BUFFER_BYTES) {
      const uint16_t blocks = static_cast<uint16_t>(length / BUFFER_BYTES);
      const uint8_t count[] = {RegisterWrite(2), REG_BLOCK_COUNT, static_cast<uint8_t>(blocks >> 8),
                               static_cast<uint8_t>(blocks & 0xFF)};
      SendAcknowledged(count, sizeof count);
      // The rest goes out a half at a time as the adapter asks for it.
      t.wStreamPos = BUFFER_HALF;
    }
  }

  const uint8_t address[] = {RegisterWrite(1), REG_BUFFER_ADDRESS,
                             static_cast<uint8_t>(t.wAddress & 0xFF)};
  SendAcknowledged(address, sizeof address);
  const uint8_t length_code[] = {RegisterWrite(1), REG_BUFFER_LENGTH, MasterLengthCode(length)};
  SendAcknowledged(length_code, sizeof length_code);
  if (t.bBusHold != m_nLastBusHold) {
    const uint8_t command[] = {RegisterWrite(1), REG_BUS_HOLD,
                               static_cast<uint8_t>(t.bBusHold != 0 ? 1 : 0)};
    SendAcknowledged(command, sizeof command);
    m_nLastBusHold = t.bBusHold;
  }
  m_nMasterControl = static_cast<uint8_t>(m_nMasterControl | MASTER_ARM);
  const uint8_t arm[] = {RegisterWrite(1), REG_MASTER_CONTROL, m_nMasterControl};
  SendAcknowledged(arm, sizeof arm);

  const uint8_t start = CMD_START_WRITE;
  WritePort(&start, 1);
  t.bInProgress = 1;
}

void CQuenloCtrl::SendMasterRead() {
  CI2CCurrentTransfer& t = m_CurrentTransfer;
  if (m_hAckEvent) m_hAckEvent->Clear();
  SendTransmitRate();
  m_nConfig1 = static_cast<uint8_t>(m_nConfig1 | CFG1_READ);
  m_nConfig1 = t.wRequestLength == 0 ? static_cast<uint8_t>(m_nConfig1 | CFG1_READ_EMPTY)
                                     : static_cast<uint8_t>(m_nConfig1 & ~CFG1_READ_EMPTY);
  m_nConfig1 = t.bBusHold != 0 ? static_cast<uint8_t>(m_nConfig1 | CFG1_READ_HOLD)
                               : static_cast<uint8_t>(m_nConfig1 & ~CFG1_READ_HOLD);
  const uint8_t command[] = {RegisterWrite(6),
                             REG_READ_ADDRESS,
                             static_cast<uint8_t>(t.wAddress & 0xFF),
                             t.bPosition,
                             static_cast<uint8_t>(t.wRequestLength >> 8),
                             static_cast<uint8_t>(t.wRequestLength & 0xFF),
                             t.bOffset,
                             m_nConfig1};
  SendAcknowledged(command, sizeof command);
  const uint8_t start = CMD_START_READ;
  WritePort(&start, 1);
  t.bInProgress = 1;
}

void CQuenloCtrl::ResendMasterStart() {
  const uint8_t start = (m_CurrentTransfer.wAddress & READ_BIT) ? CMD_START_READ : CMD_START_WRITE;
  WritePort(&start, 1);
}

BOOL CQuenloCtrl::IsTransmitEcho() {
  const CI2CCurrentTransfer& t = m_CurrentTransfer;
  if (!t.pbTxData) return TRUE;
  const CI2CMessageRecord& m = m_WorkRecord;
  const uint32_t expected = uint32_t{t.wTxLength} + 1;  // the address byte and the data
  const uint8_t* bytes = m.pbData.get();
  uint32_t length = m.wLength;
  if (expected > MAX_MESSAGE_LENGTH && m.wLength == MAX_MESSAGE_LENGTH &&
      m_nMsgBytes == static_cast<int32_t>(expected)) {
    // A write of 65535 bytes is reported with one byte more than a message record holds; the
    // decoder's buffer holds them all, so the write is judged by what the bus carried.
    bytes = m_abMsgData;
    length = expected;
  }
  if (length != expected) return FALSE;
  if (!bytes || bytes[0] != t.wAddress) return FALSE;
  for (uint16_t i = 0; i < t.wTxLength; ++i) {
    if (t.pbTxData[i] != bytes[i + 1]) return FALSE;
  }
  return TRUE;
}

}  // namespace quenlo
