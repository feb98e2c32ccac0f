// The bus configuration: the master bit rate, the trigger line's mode, acknowledge detection and
// the pull-ups, and the two configuration bytes (registers 'I' and 'J') that carry most of it to
// the adapter. Settings an adapter model cannot carry are replaced or ignored, silently; while a
// connection is open the trigger, acknowledge and pull-up setters send their part at once, and
// the bit rate goes with the next master transfer.
#include <cstdint>

#include "control/quenlo_ctrl.h"

namespace quenlo {

namespace {

// Configuration byte 1 (register 'I').
constexpr uint8_t CFG1_TRIGGER_ON_MATCH = 0x01;
constexpr uint8_t CFG1_MATCH_LOADED = 0x02;
// Configuration byte 2 (register 'J').
constexpr uint8_t CFG2_TRIGGER_BITS = 0x1F;  // event, input edge and output bits
constexpr uint8_t CFG2_EVENT_SLAVE = 0x01;
constexpr uint8_t CFG2_EVENT_MASTER = 0x02;
constexpr uint8_t CFG2_EDGE_RISING = 0x04;
constexpr uint8_t CFG2_EDGE_FALLING = 0x08;
constexpr uint8_t CFG2_OUTPUT = 0x10;
constexpr uint8_t CFG2_IDLE_HIGH = 0x20;
constexpr uint8_t CFG2_ACK_DETECT = 0x40;
constexpr uint8_t CFG2_ACK_OR_SLAVE = 0x80;

constexpr uint8_t RegisterWrite(uint8_t values) {
  return static_cast<uint8_t>(CMD_REGISTER_WRITE + values - 1);
}

constexpr int32_t DEFAULT_TRANSMIT_BAUD = 50000;
constexpr int32_t ADAPTER_CLOCK_HZ = 8000000;
constexpr int32_t SLOWEST_TRANSMIT_BAUD = 31372;  // the clock over the largest divider, 255
constexpr double LARGEST_DIVIDER = 255.0;

}  // namespace

uint8_t CQuenloCtrl::TransmitDivisor(uint32_t baud) {
  // The register counts up to overflow, so it takes the divider's complement: 256 - k.
  const double q = -static_cast<double>(ADAPTER_CLOCK_HZ) / static_cast<double>(baud);
  // Out of range (baud 0) the conversion gives the integer indefinite value, whose low byte is 0.
  int32_t whole = INT32_MIN;
  if (q > -2147483649.0 && q < 2147483648.0) whole = static_cast<int32_t>(q);
  return static_cast<uint8_t>(static_cast<uint32_t>(whole) & 0xFF);
}

int32_t CQuenloCtrl::GetTransmitBaud() const {
  if (!AmbientUserMode()) return m_lTransmitBaud;
  return IsMasterCapable(m_nDeviceType) ? m_lTransmitBaud : 0;
}

void CQuenloCtrl::SetTransmitBaud(int32_t value) {
  if (!IsMasterCapable(m_nDeviceType) && AmbientUserMode()) return;
  if (value == 0) {
    m_lTransmitBaud = DEFAULT_TRANSMIT_BAUD;
  } else {
    const double q = static_cast<double>(ADAPTER_CLOCK_HZ) / static_cast<double>(value);
    int32_t d = value;
    if (q > LARGEST_DIVIDER) {
      d = SLOWEST_TRANSMIT_BAUD;
    } else if (q < 1.0) {
      d = ADAPTER_CLOCK_HZ;
    }
    // The adapter divides its clock by a whole k; the rate stored is the one it will produce.
    const uint8_t k = static_cast<uint8_t>(ADAPTER_CLOCK_HZ / d);
    m_lTransmitBaud = ADAPTER_CLOCK_HZ / k;
  }
  SetModifiedFlag(true);
}

int32_t CQuenloCtrl::GetTriggerType() const {
  if (!AmbientUserMode()) return m_lTriggerType;
  return IsMasterCapable(m_nDeviceType) ? m_lTriggerType : 0;
}

void CQuenloCtrl::SetTriggerType(int32_t value) {
  if (m_nDeviceType == Dev_Pell && AmbientUserMode()) return;
  ApplyTriggerType(value);
  SetModifiedFlag(true);
}

BOOL CQuenloCtrl::ApplyTriggerType(int32_t value) {
  BOOL kept = FALSE;
  if (m_nDeviceType == Dev_Rook && value != Trigger_OutputHigh && value != Trigger_OutputLow) {
    // This model's trigger line is an output only, and drives no events.
    m_lTriggerType = Trigger_OutputLow;
  } else if ((value == Trigger_OutputHighOnMatch || value == Trigger_OutputLowOnMatch) &&
             !(m_nConfig1 & CFG1_MATCH_LOADED)) {
    m_lTriggerType = Trigger_Off;
  } else if (m_nDeviceType == Dev_Sable &&
             (value < Trigger_Off || value > Trigger_InputFallingEdge)) {
    // This model's trigger line is an input only.
    m_lTriggerType = Trigger_Off;
  } else {
    m_lTriggerType = value;
    kept = TRUE;
  }

  m_nConfig1 = static_cast<uint8_t>(m_nConfig1 & ~CFG1_TRIGGER_ON_MATCH);
  m_nConfig2 = static_cast<uint8_t>(m_nConfig2 & ~CFG2_TRIGGER_BITS);
  uint8_t set2 = 0;
  bool idle_high = false;
  bool idle_low = false;
  bool suppress = false;
  switch (m_lTriggerType) {
    case Trigger_InputEdge:
      set2 = CFG2_EDGE_RISING | CFG2_EDGE_FALLING;
      break;
    case Trigger_InputRisingEdge:
      set2 = CFG2_EDGE_RISING;
      break;
    case Trigger_InputFallingEdge:
      set2 = CFG2_EDGE_FALLING;
      break;
    case Trigger_OutputHighOnMatch:
      m_nConfig1 |= CFG1_TRIGGER_ON_MATCH | CFG1_MATCH_LOADED;
      set2 = CFG2_OUTPUT;
      idle_low = true;
      suppress = true;
      break;
    case Trigger_OutputLowOnMatch:
      m_nConfig1 |= CFG1_TRIGGER_ON_MATCH | CFG1_MATCH_LOADED;
      set2 = CFG2_OUTPUT;
      idle_high = true;
      suppress = true;
      break;
    case Trigger_OutputHighOnSlave:
      set2 = CFG2_OUTPUT | CFG2_EVENT_SLAVE;
      idle_low = true;
      suppress = true;
      break;
    case Trigger_OutputLowOnSlave:
      set2 = CFG2_OUTPUT | CFG2_EVENT_SLAVE;
      idle_high = true;
      suppress = true;
      break;
    case Trigger_OutputHighOnMaster:
      set2 = CFG2_OUTPUT | CFG2_EVENT_MASTER;
      idle_low = true;
      suppress = true;
      break;
    case Trigger_OutputLowOnMaster:
      set2 = CFG2_OUTPUT | CFG2_EVENT_MASTER;
      idle_high = true;
      suppress = true;
      break;
    case Trigger_OutputHigh:
      set2 = CFG2_OUTPUT;
      idle_high = true;
      break;
    case Trigger_OutputLow:
      set2 = CFG2_OUTPUT;
      idle_low = true;
      break;
    default:
      break;
  }
  m_nConfig2 |= set2;
  if (idle_high) m_nConfig2 |= CFG2_IDLE_HIGH;
  if (idle_low) m_nConfig2 = static_cast<uint8_t>(m_nConfig2 & ~CFG2_IDLE_HIGH);
  // Switching to an output mode makes the line change once; the decoder drops that edge.
  if (suppress) m_bSuppressTrigger = 1;

  if (m_bEnabled) {
    const uint8_t command[] = {RegisterWrite(2), REG_CONFIG1, m_nConfig1, m_nConfig2};
    SendAcknowledged(command, sizeof command);
  }
  return kept;
}

void CQuenloCtrl::SetAckDetect(BOOL value) {
  m_bAckDetect = value;
  if (value) {
    m_nConfig2 |= CFG2_ACK_DETECT | CFG2_ACK_OR_SLAVE;
  } else {
    m_nConfig2 = static_cast<uint8_t>(m_nConfig2 & ~CFG2_ACK_DETECT);
    bool slave_active = false;
    for (const CSlave& slave : m_Slaves) slave_active = slave_active || slave.IsActive();
    // An emulated slave needs the adapter to watch acknowledges too.
    if (!slave_active) m_nConfig2 = static_cast<uint8_t>(m_nConfig2 & ~CFG2_ACK_OR_SLAVE);
  }
  if (m_bEnabled && IsMasterCapable(m_nDeviceType)) {
    const uint8_t command[] = {RegisterWrite(1), REG_CONFIG2, m_nConfig2};
    SendAcknowledged(command, sizeof command);
    m_bSuppressTrigger = 1;
  }
  SetModifiedFlag(true);
}

void CQuenloCtrl::SetPullups(BOOL value) {
  m_bPullups = value;
  if (IsMasterCapable(m_nDeviceType) && m_bEnabled) {
    // A plain write: the adapter does not acknowledge single-byte commands.
    const uint8_t command = value ? CMD_PULLUPS_ON : CMD_PULLUPS_OFF;
    WritePort(&command, 1);
  }
  SetModifiedFlag(true);
}

}  // namespace quenlo
