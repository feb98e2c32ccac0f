// The link handshake: sync, identity, the baud command and its echo, the reply, the speed
// switch, the configuration of bus-master adapters and the start of monitoring. Runs on the
// window thread, one received byte at a time; in LINK_RUNNING every byte goes to the decoder.
#include <cstdio>

#include "control/quenlo_ctrl.h"

namespace quenlo {

namespace {
constexpr uint32_t FALLBACK_BAUD = 115200;
constexpr uint32_t MONITOR_DELAY_MS = 20;
constexpr uint8_t REPLY_MAX_INDEX = 15;
// Configuration byte masks kept by the reset of a type-4 adapter.
constexpr uint8_t ROOK_CONFIG1_KEEP = 0x78;
constexpr uint8_t ROOK_CONFIG2_KEEP = 0xE0;
}  // namespace

const char* LinkStateName(uint8_t state) {
  switch (state) {
    case LINK_IDLE:
      return "idle";
    case LINK_WAIT_SYNC:
      return "wait-sync";
    case LINK_WAIT_TYPE:
      return "wait-type";
    case LINK_WAIT_VERSION:
      return "wait-version";
    case LINK_BAUD_ECHO:
      return "baud-echo";
    case LINK_BAUD_REPLY:
      return "baud-reply";
    case LINK_WAIT_CONFIG:
      return "wait-config";
    case LINK_RUNNING:
      return "running";
    default:
      return "unknown";
  }
}

void CQuenloCtrl::OnLinkBytes(const uint8_t* bytes, uint32_t count) {
  // The running link is the hot path: every monitored byte comes through here.
  if (LinkState.load(std::memory_order_relaxed) == LINK_RUNNING) {
    DecodeBytes(bytes, count);
    return;
  }
  m_Diagnostics.bytes += count;
  uint32_t i = 0;
  // Each step may move the state on, so the next byte is read in the state it left.
  while (i < count) {
    switch (LinkState.load(std::memory_order_relaxed)) {
      case LINK_WAIT_SYNC:
        i += LinkWaitSync(bytes + i, count - i);
        break;
      case LINK_WAIT_TYPE:
        LinkWaitType(bytes[i++]);
        break;
      case LINK_WAIT_VERSION:
        LinkWaitVersion(bytes[i++]);
        break;
      case LINK_BAUD_ECHO:
        LinkBaudEcho(bytes[i++]);
        break;
      case LINK_BAUD_REPLY:
        LinkBaudReply(bytes[i++]);
        break;
      case LINK_WAIT_CONFIG:
        LinkWaitConfig(bytes[i++]);
        break;
      case LINK_RUNNING:
        DecodeBytes(bytes + i, count - i);
        return;
      case LINK_IDLE:
      default:
        // Nothing is expected: the byte is dropped.
        ++i;
        break;
    }
  }
}

uint32_t CQuenloCtrl::LinkWaitSync(const uint8_t* bytes, uint32_t count) {
  uint32_t i = 0;
  while (i < count && bytes[i] != TOK_SYNC) ++i;
  if (i == count) return count;
  ++m_Diagnostics.syncs;
  LinkState.store(LINK_WAIT_TYPE, std::memory_order_release);
  StartStreamClock();
  return i + 1;
}

void CQuenloCtrl::LinkWaitType(uint8_t b) {
  m_nDeviceType = b;
  LinkState.store(LINK_WAIT_VERSION, std::memory_order_release);
}

void CQuenloCtrl::LinkWaitVersion(uint8_t b) {
  m_nFirmwareVersion = b;
  m_Diagnostics.identified = true;
  m_Diagnostics.device_type = m_nDeviceType;
  m_Diagnostics.firmware = m_nFirmwareVersion;
  SetModifiedFlag();
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", m_lBaudRate / 1000);
  uint8_t len = 0;
  m_HandshakeBuf[len++] = CMD_BAUD;
  for (int d = 0; d < n && len < sizeof m_HandshakeBuf - 1; ++d) {
    m_HandshakeBuf[len++] = static_cast<uint8_t>(digits[d]);
  }
  m_HandshakeBuf[len++] = CHAR_CR;
  LinkState.store(LINK_BAUD_ECHO, std::memory_order_release);
  m_nHandshakeIndex = 0;
  WritePort(m_HandshakeBuf, len);
}

void CQuenloCtrl::LinkBaudEcho(uint8_t c) {
  const uint8_t e = m_HandshakeBuf[m_nHandshakeIndex];
  if (c == e && e == CHAR_CR) {
    LinkState.store(LINK_BAUD_REPLY, std::memory_order_release);
    m_nDecoderState = DEC_IDLE;
    m_nHandshakeIndex = 0;
  } else if (c == e) {
    ++m_nHandshakeIndex;
  } else if (c == TOK_OVERRUN) {
    // The adapter's time-sync report may cut into the echo; its seconds byte follows.
    m_nDecoderState = DEC_WAIT_SECONDS;
  } else if (m_nDecoderState == DEC_WAIT_SECONDS) {
    m_nDecoderState = DEC_IDLE;
  } else {
    NoteRestart(HandshakeFault::WrongEcho);
    m_Diagnostics.echo_expected = e;
    m_Diagnostics.echo_got = c;
    PulseLines();
    WakeDevice();
  }
}

void CQuenloCtrl::LinkBaudReply(uint8_t c) {
  m_HandshakeBuf[m_nHandshakeIndex] = c;
  if (c == CHAR_CR && m_nHandshakeIndex > 0) {
    if (SetPortBaud(static_cast<uint32_t>(m_lBaudRate)) != 0) {
      m_lBaudRate = static_cast<int32_t>(FALLBACK_BAUD);
      NoteRestart(HandshakeFault::SpeedRefused);
      WakeDevice();
    } else if (m_nDeviceType == Dev_Quay || m_nDeviceType == Dev_Tarn) {
      SendConfiguration();
    } else if (m_nDeviceType == Dev_Rook) {
      ResetConfiguration();
      SendConfiguration();
    } else {
      StartMonitoring();
    }
  } else {
    ++m_nHandshakeIndex;
  }
  if (m_nHandshakeIndex > REPLY_MAX_INDEX) {
    NoteRestart(HandshakeFault::LongReply);
    WakeDevice();
  }
}

void CQuenloCtrl::LinkWaitConfig(uint8_t b) {
  if (b != TOK_ACK) return;
  m_nPendingAcks = 0;
  StartMonitoring();
}

void CQuenloCtrl::StartMonitoring() {
  LinkState.store(LINK_RUNNING, std::memory_order_release);
  GetClock().Sleep(MONITOR_DELAY_MS);
  const uint8_t monitor = CMD_MONITOR;
  WritePort(&monitor, 1);
  GetWindow().PostMessage(WM_I2C_STATUS, Status_Enabled, 0);
}

void CQuenloCtrl::NoteRestart(HandshakeFault fault) {
  m_Diagnostics.last_fault = fault;
  ++m_Diagnostics.restarts;
}

void CQuenloCtrl::SendConfiguration() {
  LinkState.store(LINK_WAIT_CONFIG, std::memory_order_release);
  const uint8_t config[] = {
      static_cast<uint8_t>(CMD_REGISTER_WRITE + 2),
      REG_CONFIG1,
      m_nConfig1,
      m_nConfig2,
      TransmitDivisor(static_cast<uint32_t>(m_lTransmitBaud)),
      m_bPullups ? CMD_PULLUPS_ON : CMD_PULLUPS_OFF,
  };
  SendAcknowledged(config, sizeof config);
}

void CQuenloCtrl::ResetConfiguration() {
  m_nConfig1 &= ROOK_CONFIG1_KEEP;
  m_nConfig2 &= ROOK_CONFIG2_KEEP;
  if (m_lTriggerType != Trigger_OutputHigh) m_lTriggerType = Trigger_OutputLow;
  for (CSlave& slave : m_Slaves) slave.nMode = Slave_Inactive;
  m_nSlaveEnableMask = 0;
}

}  // namespace quenlo
