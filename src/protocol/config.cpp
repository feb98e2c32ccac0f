// The bus configuration: the master bit rate, the trigger line's mode, acknowledge detection and
// the pull-ups, and the two configuration bytes (registers 'I' and 'J') that carry most of it to
// the adapter. Settings an adapter model cannot carry are replaced or ignored, silently; while a
// connection is open the trigger, acknowledge and pull-up setters send their part at once, and
// the bit rate goes with the next master transfer.
#include <cstdint>
#include <iterator>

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

// What each trigger mode sets in the configuration bytes, after its bits were cleared: the
// bits of byte 1 and byte 2, the level the line rests at, and whether the decoder drops the one
// edge the switch makes.
enum class TriggerIdle : uint8_t { Keep, High, Low };
struct TriggerBits {
  uint8_t config1;
  uint8_t config2;
  TriggerIdle idle;
  bool suppress_edge;
};
constexpr uint8_t CFG1_ON_MATCH = CFG1_TRIGGER_ON_MATCH | CFG1_MATCH_LOADED;
constexpr TriggerBits TRIGGER_BITS[] = {
    // Trigger_Off
    {0, 0, TriggerIdle::Keep, false},
    // Trigger_InputEdge
    {0, CFG2_EDGE_RISING | CFG2_EDGE_FALLING, TriggerIdle::Keep, false},
    // Trigger_InputRisingEdge
    {0, CFG2_EDGE_RISING, TriggerIdle::Keep, false},
    // Trigger_InputFallingEdge
    {0, CFG2_EDGE_FALLING, TriggerIdle::Keep, false},
    // Trigger_OutputHighOnMatch
    {CFG1_ON_MATCH, CFG2_OUTPUT, TriggerIdle::Low, true},
    // Trigger_OutputLowOnMatch
    {CFG1_ON_MATCH, CFG2_OUTPUT, TriggerIdle::High, true},
    // Trigger_OutputHighOnSlave
    {0, CFG2_OUTPUT | CFG2_EVENT_SLAVE, TriggerIdle::Low, true},
    // Trigger_OutputLowOnSlave
    {0, CFG2_OUTPUT | CFG2_EVENT_SLAVE, TriggerIdle::High, true},
    // Trigger_OutputHighOnMaster
    {0, CFG2_OUTPUT | CFG2_EVENT_MASTER, TriggerIdle::Low, true},
    // Trigger_OutputLowOnMaster
    {0, CFG2_OUTPUT | CFG2_EVENT_MASTER, TriggerIdle::High, true},
    // Trigger_OutputHigh
    {0, CFG2_OUTPUT, TriggerIdle::High, false},
    // Trigger_OutputLow
    {0, CFG2_OUTPUT, TriggerIdle::Low, false},
};
static_assert(Trigger_Off == 0 && Trigger_OutputLow == 11 &&
                  std::size(TRIGGER_BITS) == Trigger_OutputLow + 1,
              "the table is indexed by the trigger type");

// A value outside the modes, which the setter keeps as given, sets nothing.
constexpr const TriggerBits& TriggerBitsOf(int32_t type) {
  return type >= 0 && type < static_cast<int32_t>(std::size(TRIGGER_BITS))
             ? TRIGGER_BITS[type]
             : TRIGGER_BITS[Trigger_Off];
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
  const TriggerBits& bits = TriggerBitsOf(m_lTriggerType);
  m_nConfig1 |= bits.config1;
  m_nConfig2 |= bits.config2;
  if (bits.idle == TriggerIdle::High) m_nConfig2 |= CFG2_IDLE_HIGH;
  if (bits.idle == TriggerIdle::Low)
    m_nConfig2 = static_cast<uint8_t>(m_nConfig2 & ~CFG2_IDLE_HIGH);
  // Switching to an output mode makes the line change once; the decoder drops that edge.
  if (bits.suppress_edge) m_bSuppressTrigger = 1;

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
