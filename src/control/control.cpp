// Construction, destruction, the connection properties and the events of the control.
#include <algorithm>

#include "control/quenlo_ctrl.h"

namespace quenlo {

// Sets up and tears down the control, applies its connection properties and passes its events on.
// SetEnabled is the switch between the two states: it opens the port, starts the connect timer and
// only then marks the control enabled. The Fire methods pack their arguments into variants, and
// TypedEventSite::OnEvent unpacks them in the same order for a typed sink.
CQuenloCtrl::CQuenloCtrl() {
  m_MessageRing.Allocate(MESSAGE_RING_SLOTS);
  m_TriggerRing.Allocate(TRIGGER_RING_SLOTS);
  m_MasterQueue.Allocate(MASTER_QUEUE_SLOTS);
  m_RxRing.Allocate(RX_RING_SLOTS);
  m_abRxGap = std::make_unique<uint8_t[]>(static_cast<size_t>(RX_RING_SLOTS));
  m_SmallBlocks.reserve(SMALL_BLOCK_CACHE);
  m_hInterruptEvent = std::make_unique<Event>(Event::Reset::Manual);
  ResetPersistedDefaults();
  // Defaults are where a control starts, not a change the host must save.
  SetModifiedFlag(false);
}

CQuenloCtrl::~CQuenloCtrl() {
  if (m_bEnabled) {
    m_bEnabled = 0;
    ClosePort();
  } else {
    m_CurrentMessage.ReleaseBlocks();
  }
  GetWindow().Destroy();
}

// Writes the members directly, without the modified flag that SetComPort and SetBaudRate raise.
void CQuenloCtrl::ResetPersistedDefaults() {
  m_nComPort = 1;
  m_lBaudRate = Baud_115k2;
  m_lTransmitBaud = 50000;
  m_bAckDetect = 0;
  m_bPullups = 0;
  m_lTriggerType = Trigger_Off;
  for (CSlave& slave : m_Slaves) slave.nAddress = 0;
}

void CQuenloCtrl::SetComPort(int16_t value) {
  // Only the low byte is kept: 257 becomes 1, and 256 becomes 0, which SetEnabled treats as no
  // port. While the control is enabled the number stays as it is.
  if (!m_bEnabled) m_nComPort = static_cast<int16_t>(static_cast<uint16_t>(value) & 0xFF);
  SetModifiedFlag();
}

void CQuenloCtrl::SetBaudRate(int32_t value) {
  switch (value) {
    case Baud_57k6:
    case Baud_115k2:
    case Baud_230k4:
    case Baud_460k8:
    case Baud_921k6:
      m_lBaudRate = value;
      break;
    // An unlisted rate raises no error: 9600 is stored as 115200.
    default:
      m_lBaudRate = Baud_115k2;
      break;
  }
  SetModifiedFlag();
}

void CQuenloCtrl::SetEnabled(BOOL value) {
  if (!value) {
    if (m_bEnabled) {
      // Stopped first, so that no connect tick comes after the port is closed.
      GetWindow().KillTimer(TIMER_CONNECT);
      ClosePort();
    }
    m_bEnabled = 0;
    m_nDeviceType = 0;
    m_nFirmwareVersion = 0;
    SetModifiedFlag();
    return;
  }
  // Enabling twice does not reopen the port. With port 0 the call returns without an error and the
  // control stays disabled.
  if (m_bEnabled || m_nComPort == 0) {
    SetModifiedFlag();
    return;
  }
  m_nDeviceType = 0;
  m_nFirmwareVersion = 0;
  m_lLastTransmitBaud = 0xFFFF;
  m_nLastFollowOn = 0xFF;
  m_bFollowOnSent = false;
  m_nLastBusHold = 0xFF;
  const ErrorCode err = OpenPort();
  if (err != 0) {
    // Raised before the timer starts and before m_bEnabled is set.
    ThrowError(static_cast<SCODE>(FACILITY_CONTROL_BASE | err), ErrorText(err), 0);
  }
  GetWindow().SetTimer(TIMER_CONNECT, TIMER_CONNECT_MS);
  m_nConnectRetries = 0;
  m_pOwner = this;
  m_bEnabled = 1;
  SetModifiedFlag();
}

void CQuenloCtrl::FireI2CMessage(int16_t address) {
  const Variant args[] = {Variant::I2(address)};
  FireEvent(DISPID_I2CMESSAGE, args);
}

void CQuenloCtrl::FireTrigger(DATE time, BOOL direction) {
  // Any nonzero direction becomes a proper VARIANT_BOOL.
  const Variant args[] = {Variant::Date(time), Variant::Bool(direction != 0)};
  FireEvent(DISPID_TRIGGER, args);
}

void CQuenloCtrl::FireSlave(int16_t slave, int16_t address, BOOL request) {
  const Variant args[] = {Variant::I2(slave), Variant::I2(address), Variant::Bool(request != 0)};
  FireEvent(DISPID_SLAVE, args);
}

void CQuenloCtrl::FireStatus(int32_t status) {
  const Variant args[] = {Variant::I4(status)};
  FireEvent(DISPID_STATUS, args);
}

void TypedEventSite::OnEvent(DISPID dispid, std::span<const Variant> args) {
  // Without a sink the event is dropped. Below, so is one with an unknown number or the wrong
  // argument count, which is tested before any argument is read.
  if (!sink_) return;
  switch (dispid) {
    case DISPID_I2CMESSAGE:
      if (args.size() == 1) sink_->OnI2CMessage(args[0].iVal);
      break;
    case DISPID_TRIGGER:
      if (args.size() == 2) sink_->OnTrigger(args[0].date, args[1].boolVal != 0);
      break;
    case DISPID_SLAVE:
      if (args.size() == 3) sink_->OnSlave(args[0].iVal, args[1].iVal, args[2].boolVal != 0);
      break;
    case DISPID_STATUS:
      if (args.size() == 1) sink_->OnStatus(args[0].lVal);
      break;
    default:
      break;
  }
}

}  // namespace quenlo
