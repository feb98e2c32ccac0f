// The slave table: the four emulated slaves' addresses and modes, the registers that enable a
// slave in the adapter, and the match sequence of the trigger line. What a slave answers with
// and how it is streamed lives in slave.cpp.
#include <algorithm>

#include "control/quenlo_ctrl.h"
#include "master/array_bytes.h"

namespace quenlo {

namespace {

constexpr uint8_t CFG_SLAVES_ON = 0x80;  // bit 7 of both configuration bytes
constexpr uint8_t CFG1_MATCH_LOADED = 0x02;
constexpr uint8_t CFG1_MATCH_AFTER_START = 0x04;
constexpr uint8_t EVENT_MODE_LENGTH = 0xC0;
constexpr uint8_t MATCH_BUFFER = 7;
constexpr uint8_t MATCH_ADDRESS = MATCH_BUFFER * 32;
constexpr uint8_t MATCH_MAX = 32;
constexpr uint8_t HALF = 16;

constexpr uint8_t RegisterWrite(uint8_t values) {
  return static_cast<uint8_t>(CMD_REGISTER_WRITE + values - 1);
}

bool IsSlaveNumber(int16_t n) {
  return n >= 1 && n <= 4;
}

}  // namespace

bool CQuenloCtrl::IsSlaveConnection() const {
  return m_bEnabled && IsSlaveCapable(m_nDeviceType);
}

int16_t CQuenloCtrl::GetSlaveAddress(int n) const {
  const CSlave& slave = m_Slaves[n - 1];
  return slave.IsActive() ? static_cast<int16_t>(slave.nAddress) : ADDRESS_DISABLED;
}

void CQuenloCtrl::SetSlaveAddress(int n, int16_t value) {
  CSlave& slave = m_Slaves[n - 1];
  if (static_cast<uint16_t>(value) & 0xFF00) {
    slave.nAddress = 0;
    // Without a connection that can take the command the slave still stops answering here:
    // reading the address back then says Disabled, not a made-up 0.
    if (!SlaveDisable(static_cast<int16_t>(n))) slave.nMode = Slave_Inactive;
  } else {
    slave.nAddress = static_cast<uint16_t>(value & 0xFE);
    slave.nMode = Slave_Buffer;
    if (IsSlaveConnection()) slave.ReleaseData();
  }
  SetModifiedFlag();
}

void CQuenloCtrl::SendSlaveEnable() {
  const uint8_t command[] = {RegisterWrite(1), REG_SLAVE_ENABLE, m_nSlaveEnableMask};
  SendAcknowledged(command, sizeof command);
}

void CQuenloCtrl::SendConfigBytes() {
  const uint8_t command[] = {RegisterWrite(2), REG_CONFIG1, m_nConfig1, m_nConfig2};
  SendAcknowledged(command, sizeof command);
}

void CQuenloCtrl::EnableSlavesInConfig() {
  m_nConfig1 = static_cast<uint8_t>(m_nConfig1 | CFG_SLAVES_ON);
  m_nConfig2 = static_cast<uint8_t>(m_nConfig2 | CFG_SLAVES_ON);
  SendConfigBytes();
  m_bSuppressTrigger = 1;
}

BOOL CQuenloCtrl::SlaveDisable(int16_t n) {
  if (!IsSlaveConnection() || !IsSlaveNumber(n)) return FALSE;
  m_Slaves[n - 1].nMode = Slave_Inactive;
  m_nSlaveEnableMask = static_cast<uint8_t>(m_nSlaveEnableMask & ~(1u << n));
  SendSlaveEnable();
  const bool any_active = std::any_of(std::begin(m_Slaves), std::end(m_Slaves),
                                      [](const CSlave& s) { return s.IsActive(); });
  if (any_active) return TRUE;
  m_nConfig1 = static_cast<uint8_t>(m_nConfig1 & ~CFG_SLAVES_ON);
  // The same bit of the second byte also makes the adapter watch acknowledges.
  if (!m_bAckDetect) m_nConfig2 = static_cast<uint8_t>(m_nConfig2 & ~CFG_SLAVES_ON);
  SendConfigBytes();
  m_bSuppressTrigger = 1;
  return TRUE;
}

BOOL CQuenloCtrl::SlaveConfigEvent(int16_t n) {
  if (!IsSlaveConnection() || !IsSlaveNumber(n) || !m_Slaves[n - 1].IsActive()) return FALSE;
  CSlave& slave = m_Slaves[n - 1];
  slave.ReleaseData();
  slave.nMode = Slave_Event;
  const uint8_t address[] = {RegisterWrite(1), static_cast<uint8_t>(REG_BUFFER_ADDRESS + n),
                             static_cast<uint8_t>(slave.nAddress | 1)};
  SendAcknowledged(address, sizeof address);
  const uint8_t mode[] = {RegisterWrite(1), static_cast<uint8_t>(REG_BUFFER_LENGTH + n),
                          EVENT_MODE_LENGTH};
  SendAcknowledged(mode, sizeof mode);
  EnableSlavesInConfig();
  m_nSlaveEnableMask = static_cast<uint8_t>(m_nSlaveEnableMask | (1u << n));
  SendSlaveEnable();
  return TRUE;
}

BOOL CQuenloCtrl::TriggerMatchSequence(const Variant& match_data, const Variant& length,
                                       const Variant& start_condition) {
  if (!IsSlaveCapable(m_nDeviceType) || !m_bEnabled) return FALSE;
  std::vector<uint8_t> bytes;
  if (!ArrayArgumentToBytes(match_data, bytes)) return FALSE;
  size_t n = bytes.size();
  if (!length.IsMissing()) {
    uint8_t given = 0;
    if (!CountArgument(length, given)) return FALSE;
    n = given;
  }
  n = std::min<size_t>(n, MATCH_MAX);
  bool after_start = true;
  if (!start_condition.IsMissing()) {
    uint8_t flag = 0;
    if (!CountArgument(start_condition, flag)) return FALSE;
    after_start = flag != 0;
  }
  // A half is taken from the array just before it is sent, so a short array fails there.
  for (size_t from = 0; from < n; from += HALF) {
    const size_t take = std::min<size_t>(HALF, n - from);
    if (from + take > bytes.size()) ThrowInvalidArg();
    uint8_t command[2 + HALF];
    command[0] = static_cast<uint8_t>(CMD_BUFFER_WRITE + take - 1);
    command[1] = static_cast<uint8_t>(MATCH_ADDRESS + from);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), take, command + 2);
    SendAcknowledged(command, static_cast<uint8_t>(2 + take));
  }
  const uint8_t count[] = {RegisterWrite(1), static_cast<uint8_t>(REG_BUFFER_LENGTH + MATCH_BUFFER),
                           static_cast<uint8_t>(n)};
  SendAcknowledged(count, sizeof count);
  m_nConfig1 = static_cast<uint8_t>(m_nConfig1 | CFG1_MATCH_LOADED);
  m_nConfig1 = after_start ? static_cast<uint8_t>(m_nConfig1 | CFG1_MATCH_AFTER_START)
                           : static_cast<uint8_t>(m_nConfig1 & ~CFG1_MATCH_AFTER_START);
  const uint8_t config[] = {RegisterWrite(1), REG_CONFIG1, m_nConfig1};
  SendAcknowledged(config, sizeof config);
  return TRUE;
}

}  // namespace quenlo
