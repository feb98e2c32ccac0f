// The read-only properties of the current message and of the adapter. They read
// m_CurrentMessage, which the window procedure fills just before it raises I2CMessage, so a host
// reads them inside its handler. Without a connection the message properties give their empty
// values; the adapter's type, version and line status and the end time are always reported.
#include <cstdint>
#include <utility>

#include "control/quenlo_ctrl.h"
#include "framework/variant.h"

namespace quenlo {

namespace {

constexpr char START_REPEATED = 'R';
constexpr uint8_t VERSION_MINOR_MASK = 0x0F;
constexpr int VERSION_MAJOR_SHIFT = 4;

// The array the host gets for a message: VARIANTs holding VT_I2 when the message has its bytes,
// otherwise an empty array of VT_I2.
Variant ByteArray(const uint8_t* bytes, uint16_t length) {
  if (!bytes) return Variant::Array(SafeArray(VT_I2, 0, 0));
  SafeArray array(VT_VARIANT, 0, length);
  // Filled in place: a host reads this once per message, and a temporary per element costs
  // more than the rest of the message's delivery.
  for (uint32_t i = 0; i < length; ++i) {
    Variant& element = array.VariantAt(i);
    element.vt = VT_I2;
    element.iVal = bytes[i];
  }
  return Variant::Array(std::move(array));
}

}  // namespace

Variant CQuenloCtrl::GetInput() const {
  const uint8_t* data = m_bEnabled ? m_CurrentMessage.pbData.get() : nullptr;
  return ByteArray(data, m_CurrentMessage.wLength);
}

std::span<const uint8_t> CQuenloCtrl::InputBytes() const {
  const uint8_t* data = m_bEnabled ? m_CurrentMessage.pbData.get() : nullptr;
  return data ? std::span<const uint8_t>(data, m_CurrentMessage.wLength)
              : std::span<const uint8_t>();
}

std::span<const uint8_t> CQuenloCtrl::AckBytes() const {
  const uint8_t* acks = m_bEnabled && m_bAckDetect ? m_CurrentMessage.pbAcks.get() : nullptr;
  return acks ? std::span<const uint8_t>(acks, m_CurrentMessage.wLength)
              : std::span<const uint8_t>();
}

int16_t CQuenloCtrl::GetLen() const {
  return m_bEnabled ? static_cast<int16_t>(m_CurrentMessage.wLength) : 0;
}

BOOL CQuenloCtrl::GetRepeatedStart() const {
  return m_bEnabled && m_CurrentMessage.cStartType == START_REPEATED ? TRUE : FALSE;
}

DATE CQuenloCtrl::GetTimeStamp() const {
  return m_bEnabled ? m_CurrentMessage.dtStart : 0.0;
}

int16_t CQuenloCtrl::GetAddress() const {
  if (m_bEnabled && m_CurrentMessage.pbData && m_CurrentMessage.wLength >= 1) {
    return m_CurrentMessage.pbData[0];
  }
  return -1;
}

BOOL CQuenloCtrl::GetOverRun() const {
  // An overrun is the only way a message ends without an end time.
  return m_bEnabled && m_CurrentMessage.dtEnd == 0.0 ? TRUE : FALSE;
}

int16_t CQuenloCtrl::GetDeviceType() const {
  return m_nDeviceType;
}

Variant CQuenloCtrl::GetAcks() const {
  const uint8_t* acks = m_bEnabled && m_bAckDetect ? m_CurrentMessage.pbAcks.get() : nullptr;
  return ByteArray(acks, m_CurrentMessage.wLength);
}

BOOL CQuenloCtrl::GetTransmitted() const {
  return m_bEnabled && m_CurrentMessage.bTransmitted ? TRUE : FALSE;
}

DATE CQuenloCtrl::GetEndTimeStamp() const {
  return m_CurrentMessage.dtEnd;
}

float CQuenloCtrl::GetDeviceVersion() const {
  const uint8_t v = m_nFirmwareVersion;
  // Major version in the high nibble, tenths in the low one; a low nibble above 9 carries over.
  // The tenth is a single-precision 0.1 and the sum is rounded once, to single precision.
  const double sum = static_cast<double>(v >> VERSION_MAJOR_SHIFT) +
                     static_cast<double>(v & VERSION_MINOR_MASK) * static_cast<double>(0.1f);
  return static_cast<float>(sum);
}

int16_t CQuenloCtrl::GetLineStatus() const {
  return static_cast<int16_t>(m_nLineStatus);
}

BOOL CQuenloCtrl::GetStopCondition() const {
  return m_bEnabled && m_CurrentMessage.bStop ? TRUE : FALSE;
}

}  // namespace quenlo
