// The host's master methods: they check the adapter and the arguments, turn the automation
// arguments into plain values and queue a transfer. Refusals are a false result, never an
// error; the one error is a Length that asks for more bytes than Data holds.
#include "control/quenlo_ctrl.h"
#include "master/array_bytes.h"

namespace quenlo {

namespace {

constexpr uint16_t READ_BIT = 0x01;

bool CanHoldTheBus(uint8_t type) {
  return HasBusHold(type);
}

// The low eight bits of a Position or Offset, an integer taken as it stands. Anything else
// that names a number is converted; false for what does not.
bool ByteArgument(const Variant& value, uint8_t& out) {
  const Variant* v = &value;
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  switch (v->vt) {
    case VT_UI1:
      out = v->bVal;
      return true;
    case VT_I2:
      out = static_cast<uint8_t>(v->iVal & 0xFF);
      return true;
    case VT_I4:
      out = static_cast<uint8_t>(v->lVal & 0xFF);
      return true;
    default: {
      int16_t n = 0;
      if (VariantToI2(*v, n) != S_OK) return false;
      out = static_cast<uint8_t>(n & 0xFF);
      return true;
    }
  }
}

}  // namespace

BOOL CQuenloCtrl::TransmitCommon(int16_t address, const Variant& data, const Variant& length,
                                 const Variant& request_length, uint8_t bus_hold) {
  if (!m_bEnabled || !IsMasterCapable(m_nDeviceType) || (address & READ_BIT)) return FALSE;
  std::vector<uint8_t> bytes;
  if (!ArrayArgumentToBytes(data, bytes)) return FALSE;
  uint16_t count = static_cast<uint16_t>(bytes.size());
  if (!length.IsMissing()) {
    uint8_t n = 0;
    if (!CountArgument(length, n)) return FALSE;
    count = n;
  }
  uint8_t follow_on = 0;
  if (!request_length.IsMissing() && !CountArgument(request_length, follow_on)) return FALSE;
  return QueueTransmit(static_cast<uint16_t>(address), count, bytes, follow_on, bus_hold);
}

BOOL CQuenloCtrl::Transmit(int16_t address, const Variant& data, const Variant& length,
                           const Variant& request_length) {
  return TransmitCommon(address, data, length, request_length, 0);
}

BOOL CQuenloCtrl::TransmitWithBusHold(int16_t address, const Variant& data, const Variant& length) {
  if (!CanHoldTheBus(m_nDeviceType) || !m_bEnabled) return FALSE;
  return TransmitCommon(address, data, length, Variant(), 1);
}

BOOL CQuenloCtrl::RequestCommon(int16_t address, int16_t length, const Variant& position,
                                const Variant& offset, uint8_t bus_hold) {
  if (!IsMasterCapable(m_nDeviceType) || !(address & READ_BIT)) return FALSE;
  if (length > 0) {
    // The queue may be full; the read is then lost, and the call still succeeds.
    QueueRequest(static_cast<uint16_t>(address), static_cast<uint16_t>(length), 0, 0, bus_hold);
    return TRUE;
  }
  if (length == 0 && position.IsMissing()) return FALSE;
  uint8_t pos = 0;
  if (!position.IsMissing() && !ByteArgument(position, pos)) return FALSE;
  uint8_t off = 0;
  if (!offset.IsMissing() && !ByteArgument(offset, off)) return FALSE;
  QueueRequest(static_cast<uint16_t>(address), 0, pos, off, bus_hold);
  return TRUE;
}

BOOL CQuenloCtrl::Request(int16_t address, int16_t length, const Variant& position,
                          const Variant& offset) {
  return RequestCommon(address, length, position, offset, 0);
}

BOOL CQuenloCtrl::RequestWithBusHold(int16_t address, int16_t length, const Variant& position,
                                     const Variant& offset) {
  if (!CanHoldTheBus(m_nDeviceType) || !m_bEnabled) return FALSE;
  return RequestCommon(address, length, position, offset, 1);
}

void CQuenloCtrl::ResetBus() {
  if (!IsMasterCapable(m_nDeviceType) || !m_bEnabled) return;
  const uint8_t command = CMD_RESET_BUS;
  WritePort(&command, 1);
}

void CQuenloCtrl::ReleaseBusHold() {
  if (!CanHoldTheBus(m_nDeviceType) || !m_bEnabled) return;
  const uint8_t command = CMD_RELEASE_HOLD;
  WritePort(&command, 1);
}

}  // namespace quenlo
