// The report-stream decoder: turns the adapter's byte stream into bus messages.
//
// What it emits, in stream order:
// - a CI2CMessageRecord on m_MessageRing for every message from a start or repeated start to the
//   next stop, repeated start, 0xF8 or overrun, and one empty record for each stand-alone stop;
//   WM_I2C_MESSAGE is posted only while none is pending (m_bMessagePosted);
// - a CI2CTriggerRecord on m_TriggerRing for each reported trigger edge, with WM_I2C_TRIGGER;
// - WM_I2C_SLAVE for each slave request and WM_I2C_STATUS when the line status changes;
// - the completion or the resend of the master transfer in progress, and the reload of an
//   emulated slave that was read, when the message that reports them closes.
//
// Every byte costs constant work; the only allocations are the record's two copies, taken when
// a message closes. Malformed input never stops the decoder and is never reported.
#include <cstring>
#include <memory>

#include "control/quenlo_ctrl.h"
#include "protocol/decoder_inline.h"

namespace quenlo {

namespace {

constexpr uint8_t TOKEN_GROUP_MASK = 0xF0;
constexpr uint8_t LONG_DELTA_HIGH_MASK = 0x07;  // delta bits 7-9 in a long-delta token
constexpr uint8_t SHORT_DELTA_MASK = 0x0F;
constexpr uint8_t OWN_MESSAGE_BIT = 0x08;  // start sent by the adapter; also the edge direction
constexpr uint8_t SLAVE_NUMBER_MASK = 0x07;
constexpr uint32_t LONG_DELTA_UNIT_MS = 128;
constexpr uint32_t ONE_SECOND_MS = 1000;
constexpr uint8_t READ_BIT = 0x01;
constexpr uint16_t MAX_RECORD_LENGTH = 0xFFFF;
constexpr uint8_t LINE_CLOCK_STUCK = Clock_Line_Stuck;
constexpr uint8_t LINE_DATA_STUCK = Data_Line_Stuck;
constexpr char START_PLAIN = 'S';
constexpr char START_REPEATED = 'R';

constexpr uint16_t CappedLength(int32_t bytes) {
  return bytes > MAX_RECORD_LENGTH ? MAX_RECORD_LENGTH : static_cast<uint16_t>(bytes);
}

uint8_t OwnBit(uint8_t token) {
  return (token & OWN_MESSAGE_BIT) ? 1 : 0;
}

}  // namespace

const char* DecoderStateName(uint8_t state) {
  switch (state) {
    case DEC_IDLE:
      return "DEC_IDLE";
    case DEC_WAIT_DELTA:
      return "DEC_WAIT_DELTA";
    case DEC_IN_MESSAGE:
      return "DEC_IN_MESSAGE";
    case DEC_WAIT_SECONDS:
      return "DEC_WAIT_SECONDS";
    default:
      return "DEC_UNKNOWN";
  }
}

namespace {

// Tokens that do not count as "the token before": a repeated start announced by 0xF8 survives
// ticks, acknowledges and line marks in front of its start token.
bool KeepsPrevToken(uint8_t token) {
  return token == TOK_SECOND || token == TOK_ACK || token == TOK_CLOCK_STUCK ||
         token == TOK_DATA_STUCK;
}

// Token tracking, done for every byte in DEC_IDLE and every token in DEC_IN_MESSAGE.
void TrackToken(CI2CDeviceData& d, uint8_t b) {
  if (!KeepsPrevToken(d.m_nToken)) d.m_nPrevToken = d.m_nToken;
  d.m_nToken = b;
}

// The entry of the last complete byte; a mark before any byte is complete changes nothing.
void MarkNotAcknowledged(CI2CDeviceData& d) {
  if (d.m_nMsgBytes >= 1) d.m_abMsgAcks[d.m_nMsgBytes - 1] = 0;
}

}  // namespace

void CQuenloCtrl::DecodeBytes(const uint8_t* bytes, uint32_t count) {
  // Payload bytes inside a message are nearly all of the traffic and none of the pre-steps
  // applies to them. The window procedure hands over one byte at a time, so that case returns
  // before the loop below sets up.
  if (count == 1 && m_nDecoderState == DEC_IN_MESSAGE) [[likely]] {
    const uint8_t b = bytes[0];
    if (b < TOKEN_FIRST) [[likely]] {
      DecodeDataBits(b);
      return;
    }
    // Not-acknowledged marks are the commonest token inside a message.
    if (b == TOK_NACK) {
      TrackToken(*this, b);
      MarkNotAcknowledged(*this);
      return;
    }
  }
  // Out of line, so that the case above needs no stack frame.
  const auto decode_all = [ this, bytes, count ]() __attribute__((noinline)) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t b = bytes[i];
      if (b < TOKEN_FIRST && m_nDecoderState == DEC_IN_MESSAGE) {
        DecodeDataBits(b);
        continue;
      }

      if (b == TOK_ACK) {
        --m_nPendingAcks;
        // The last acknowledge of a transfer's commands: the start byte goes out again until the
        // adapter reports the transfer, in case the first one was lost.
        if (m_nPendingAcks == 0 && m_CurrentTransfer.bInProgress) {
          GetWindow().SetTimer(TIMER_MASTER, TIMER_MASTER_MS);
        }
      }

      // Stuck-line marks come in a run before the next other token; the run as a whole is the new
      // line status. Inside a message they are not counted.
      if (m_nDecoderState == DEC_IDLE && b >= TOKEN_FIRST) {
        if (b == TOK_CLOCK_STUCK) {
          m_nLineAccum |= LINE_CLOCK_STUCK;
        } else if (b == TOK_DATA_STUCK) {
          m_nLineAccum |= LINE_DATA_STUCK;
        } else {
          if (m_nLineAccum != m_nLineStatus) {
            m_nLineStatus = m_nLineAccum;
            GetWindow().PostMessage(WM_I2C_STATUS, Status_LineStatus, 0);
          }
          m_nLineAccum = 0;
        }
      }

      switch (m_nDecoderState) {
        case DEC_IDLE:
          DecodeIdle(b);
          break;
        case DEC_WAIT_DELTA:
          DecodeWaitDelta(b);
          break;
        case DEC_IN_MESSAGE:
          DecodeInMessage(b);
          break;
        case DEC_WAIT_SECONDS:
          ResyncSeconds(b);
          m_nDecoderState = DEC_IDLE;
          break;
        default:
          // Only the decoder writes the state; a stray value restarts it between messages.
          m_nDecoderState = DEC_IDLE;
          break;
      }
    }
  };
  decode_all();
}

void CQuenloCtrl::DecodeIdle(uint8_t b) {
  TrackToken(*this, b);
  if (b < TOKEN_FIRST) return;

  const char start_type = m_nPrevToken == TOK_REPEATED_AHEAD ? START_REPEATED : START_PLAIN;
  switch (b & TOKEN_GROUP_MASK) {
    case TOK_START_LONG:
      // dtStart 0.0 tells the payload byte that this start opens a message, not a repeated one.
      m_WorkRecord.dtStart = 0.0;
      m_WorkRecord.cStartType = start_type;
      m_WorkRecord.bTransmitted = OwnBit(b);
      m_lLinkMs += (b & LONG_DELTA_HIGH_MASK) * LONG_DELTA_UNIT_MS;
      m_nDecoderState = DEC_WAIT_DELTA;
      return;
    case TOK_STOP_LONG:
      // Between messages a stop means nothing, except as the millisecond after a resync.
      if (m_bTimeSyncPending) {
        m_lLinkMs += (b & SHORT_DELTA_MASK) * LONG_DELTA_UNIT_MS;
        m_nDecoderState = DEC_WAIT_DELTA;
      }
      return;
    case TOK_TRIGGER_LONG:
      m_lLinkMs += (b & LONG_DELTA_HIGH_MASK) * LONG_DELTA_UNIT_MS;
      m_nResumeState = DEC_IDLE;
      m_nTriggerDirection = OwnBit(b);
      m_nDecoderState = DEC_WAIT_DELTA;
      return;
    case TOK_SLAVE_REQUEST:
      PostSlaveRequest(b & SLAVE_NUMBER_MASK);
      return;
    case TOK_START_SHORT:
    case TOK_START_SHORT_OWN:
      m_lLinkMs += b & SHORT_DELTA_MASK;
      m_WorkRecord.cStartType = start_type;
      m_WorkRecord.bTransmitted = (b & TOKEN_GROUP_MASK) == TOK_START_SHORT_OWN ? 1 : 0;
      OpenMessage(StreamStamp());
      m_nDecoderState = DEC_IN_MESSAGE;
      return;
    case TOK_STOP_SHORT:
      if (m_bTimeSyncPending) {
        m_lLinkMs += b & SHORT_DELTA_MASK;
        m_bTimeSyncPending = 0;
      }
      return;
    default:
      break;
  }

  switch (b) {
    case TOK_SECOND:
      m_lLinkMs += ONE_SECOND_MS;
      return;
    case TOK_OVERRUN:
      m_nDecoderState = DEC_WAIT_SECONDS;
      return;
    case TOK_REFILL:
      RefillDeviceBuffer();
      return;
    case TOK_LONE_STOP:
      LoneStopRecord();
      return;
    default:
      // Sync, acknowledges, line marks and the unused tokens carry nothing for the decoder.
      return;
  }
}

void CQuenloCtrl::DecodeWaitDelta(uint8_t b) {
  const uint8_t pending = m_nToken;
  if (m_bTimeSyncPending && b < TOKEN_FIRST) {
    // The adapter sends the millisecond after a resync in the shape of a delta; whatever token
    // it rode on is not acted on.
    m_lLinkMs += b;
    m_bTimeSyncPending = 0;
    m_WorkRecord.ReleaseBlocks();
    m_nDecoderState = DEC_IDLE;
    return;
  }
  if (b >= TOKEN_FIRST) {
    if (b == TOK_NACK) return;
    // The payload byte never came: the pending token is dropped, and with it a message that it
    // was closing. Copies exist only when the pending token was closing a message.
    m_WorkRecord.ReleaseBlocks();
    m_nDecoderState = b == TOK_OVERRUN ? DEC_WAIT_SECONDS : DEC_IDLE;
    return;
  }

  m_lLinkMs += b;
  const DATE t = StreamStamp();
  switch (pending & TOKEN_GROUP_MASK) {
    case TOK_START_LONG:
      if (m_WorkRecord.dtStart == 0.0) {
        OpenMessage(t);
      } else {
        m_WorkRecord.dtEnd = t;
        m_WorkRecord.bStop = 0;
        const bool follow_on = CloseMessage(true, true);
        m_WorkRecord.cStartType = START_REPEATED;
        m_WorkRecord.bTransmitted = follow_on ? 0 : OwnBit(pending);
        OpenMessage(t);
      }
      m_nDecoderState = DEC_IN_MESSAGE;
      return;
    case TOK_STOP_LONG:
      m_WorkRecord.dtEnd = t;
      m_WorkRecord.bStop = 1;
      CloseMessage(true, true);
      m_nMsgBytes = 0;
      m_nBitPhase = 0;
      m_abMsgAcks[0] = 1;
      m_nDecoderState = DEC_IDLE;
      return;
    case TOK_TRIGGER_LONG:
      TriggerReport(t);
      return;
    default:
      m_nDecoderState = DEC_IDLE;
      return;
  }
}

void CQuenloCtrl::DecodeInMessage(uint8_t b) {
  TrackToken(*this, b);
  const uint8_t group = b & TOKEN_GROUP_MASK;
  switch (group) {
    case TOK_START_LONG:
    case TOK_STOP_LONG:
      TakeMessageCopies();
      m_lLinkMs += (b & LONG_DELTA_HIGH_MASK) * LONG_DELTA_UNIT_MS;
      m_WorkRecord.wLength = CappedLength(m_nMsgBytes);
      m_nDecoderState = DEC_WAIT_DELTA;
      return;
    case TOK_TRIGGER_LONG:
      m_lLinkMs += (b & LONG_DELTA_HIGH_MASK) * LONG_DELTA_UNIT_MS;
      m_nResumeState = DEC_IN_MESSAGE;
      m_nTriggerDirection = OwnBit(b);
      m_nDecoderState = DEC_WAIT_DELTA;
      return;
    case TOK_SLAVE_REQUEST:
      PostSlaveRequest(b & SLAVE_NUMBER_MASK);
      return;
    case TOK_START_SHORT:
    case TOK_STOP_SHORT:
    case TOK_START_SHORT_OWN: {
      TakeMessageCopies();
      m_lLinkMs += b & SHORT_DELTA_MASK;
      const DATE t = StreamStamp();
      m_WorkRecord.dtEnd = t;
      m_WorkRecord.wLength = CappedLength(m_nMsgBytes);
      m_WorkRecord.bStop = group == TOK_STOP_SHORT ? 1 : 0;
      const bool follow_on = CloseMessage(true, true);
      if (group == TOK_STOP_SHORT) {
        m_nDecoderState = DEC_IDLE;
        return;
      }
      m_WorkRecord.cStartType = START_REPEATED;
      m_WorkRecord.bTransmitted = (group == TOK_START_SHORT_OWN && !follow_on) ? 1 : 0;
      OpenMessage(t);
      return;
    }
    default:
      break;
  }

  switch (b) {
    case TOK_SECOND:
      m_lLinkMs += ONE_SECOND_MS;
      return;
    case TOK_OVERRUN:
      TakeMessageCopies();
      m_WorkRecord.wLength = CappedLength(m_nMsgBytes);
      m_WorkRecord.dtEnd = 0.0;
      m_WorkRecord.bStop = 0;
      // The message may be incomplete: it proves nothing about a transfer or a slave read.
      CloseMessage(false, false);
      m_nDecoderState = DEC_WAIT_SECONDS;
      return;
    case TOK_NACK:
      MarkNotAcknowledged(*this);
      return;
    case TOK_REFILL:
      RefillDeviceBuffer();
      return;
    case TOK_REPEATED_AHEAD:
      TakeMessageCopies();
      m_WorkRecord.dtEnd = m_WorkRecord.dtStart;
      m_nBitPhase = 0;
      m_WorkRecord.wLength = CappedLength(m_nMsgBytes);
      m_WorkRecord.bStop = 0;
      // The slave read goes on in the repeated-start message, so the slave is not reloaded yet.
      CloseMessage(true, false);
      m_nDecoderState = DEC_IDLE;
      return;
    default:
      return;
  }
}

void CQuenloCtrl::OnReceiveGap() {
  // During the handshake the echo and reply checks already catch a damaged exchange.
  if (LinkState.load(std::memory_order_relaxed) != LINK_RUNNING) return;
  // What was decoded before the hole is real; what follows it belongs to an unknown message.
  // The record says so as an overrun does: no end time and no stop, and it proves nothing
  // about a transfer or a slave read.
  const bool waiting = m_nDecoderState == DEC_WAIT_DELTA;
  const bool in_message = m_nDecoderState == DEC_IN_MESSAGE ||
                          (waiting && (m_nToken & TOKEN_GROUP_MASK) == TOK_TRIGGER_LONG &&
                           m_nResumeState == DEC_IN_MESSAGE);
  // A repeated start or a stop inside a message took the copies and waits for its delta.
  const bool closing = waiting && !in_message && m_WorkRecord.pbData;
  if (in_message) {
    TakeMessageCopies();
    m_WorkRecord.wLength = CappedLength(m_nMsgBytes);
  }
  if (in_message || closing) {
    m_WorkRecord.dtEnd = 0.0;
    m_WorkRecord.bStop = 0;
    CloseMessage(false, false);
  } else {
    m_WorkRecord.ReleaseBlocks();
  }
  m_nMsgBytes = 0;
  m_nBitPhase = 0;
  m_abMsgAcks[0] = 1;
  // Between messages payload bytes mean nothing, so the next token is where decoding resumes.
  m_nDecoderState = DEC_IDLE;
}

void CQuenloCtrl::OpenMessage(DATE t) {
  m_WorkRecord.dtStart = t;
  m_nMsgBytes = 0;
  m_nBitPhase = 0;
  m_abMsgAcks[0] = 1;
}

std::unique_ptr<uint8_t[]> CQuenloCtrl::TakeSmallBlock() {
  if (m_SmallBlocks.empty()) return std::make_unique_for_overwrite<uint8_t[]>(SMALL_BLOCK_BYTES);
  std::unique_ptr<uint8_t[]> block = std::move(m_SmallBlocks.back());
  m_SmallBlocks.pop_back();
  return block;
}

void CQuenloCtrl::RecycleBlocks(CI2CMessageRecord& record) {
  if (record.bCachedBlocks && m_SmallBlocks.size() + 2 <= SMALL_BLOCK_CACHE) {
    m_SmallBlocks.push_back(std::move(record.pbData));
    m_SmallBlocks.push_back(std::move(record.pbAcks));
  }
  record.ReleaseBlocks();
}

void CQuenloCtrl::TakeMessageCopies() {
  const size_t n = static_cast<size_t>(m_nMsgBytes);
  const bool small = n <= SMALL_BLOCK_BYTES;
  auto data = small ? TakeSmallBlock() : std::make_unique_for_overwrite<uint8_t[]>(n);
  auto acks = small ? TakeSmallBlock() : std::make_unique_for_overwrite<uint8_t[]>(n);
  if (n > 0) {
    std::memcpy(data.get(), m_abMsgData, n);
    std::memcpy(acks.get(), m_abMsgAcks, n);
    // On a read the master ends by not acknowledging the last byte; report that as normal and
    // an acknowledged last byte as the anomaly.
    if (data[0] & READ_BIT) acks[n - 1] = acks[n - 1] == 0 ? 1 : 0;
  }
  m_WorkRecord.pbData = std::move(data);
  m_WorkRecord.pbAcks = std::move(acks);
  m_WorkRecord.bCachedBlocks = small ? 1 : 0;
}

bool CQuenloCtrl::CloseMessage(bool transfer_step, bool slave_step) {
  bool follow_on = false;
  if (transfer_step) {
    if (m_WorkRecord.bTransmitted == 1) {
      if (VerifyTransfer()) {
        follow_on = m_CurrentTransfer.bFollowOn > 0;
        m_CurrentTransfer.bInProgress = 0;
        m_CurrentTransfer.pbTxData.reset();
        if (!m_MasterQueue.IsEmpty()) StartNextTransfer();
      } else {
        SendCurrentTransfer();
      }
    } else if (slave_step && m_WorkRecord.nReloadSlave != 0) {
      LoadSlaveBuffer(m_WorkRecord.nReloadSlave);
      m_WorkRecord.nReloadSlave = 0;
    }
  }
  QueueWorkRecord();
  return follow_on;
}

void CQuenloCtrl::QueueWorkRecord() {
  // A full ring drops the moved record, and its arrays with it.
  if (m_MessageRing.Push(std::move(m_WorkRecord))) {
    ++m_nMessagesDropped;
    return;
  }
  if (!m_bMessagePosted) {
    GetWindow().PostMessage(WM_I2C_MESSAGE, 0, 0);
    m_bMessagePosted = 1;
  }
}

void CQuenloCtrl::LoneStopRecord() {
  // The adapter's own stop has no timed token; the host clock is the better stamp when the
  // stream clock lags behind it.
  const DATE stream = StreamStamp();
  const DATE host = HostStamp();
  const DATE t = host > stream ? host : stream;
  m_WorkRecord.dtStart = t;
  m_WorkRecord.dtEnd = t;
  m_WorkRecord.bTransmitted = 1;
  m_WorkRecord.nReloadSlave = 0;
  m_WorkRecord.cStartType = 0;
  m_WorkRecord.ReleaseBlocks();
  m_WorkRecord.wLength = 0;
  m_WorkRecord.bStop = 1;
  QueueWorkRecord();
}

void CQuenloCtrl::TriggerReport(DATE t) {
  // An output mode's own edge follows a configuration write; that one edge is not news.
  const bool input_mode = m_lTriggerType == Trigger_InputEdge ||
                          m_lTriggerType == Trigger_InputRisingEdge ||
                          m_lTriggerType == Trigger_InputFallingEdge;
  if (input_mode || !m_bSuppressTrigger) {
    m_NewTrigger.dtTime = t;
    m_NewTrigger.nDirection = m_nTriggerDirection;
    m_NewTrigger.nByteOffset =
        m_nResumeState == DEC_IN_MESSAGE ? static_cast<uint32_t>(m_nMsgBytes) : 0;
    if (m_TriggerRing.Push(m_NewTrigger)) ++m_nTriggersDropped;
    GetWindow().PostMessage(WM_I2C_TRIGGER, 0, reinterpret_cast<LPARAM>(&m_NewTrigger));
  }
  m_bSuppressTrigger = 0;
  m_nDecoderState = m_nResumeState;
}

void CQuenloCtrl::PostSlaveRequest(uint16_t number) {
  GetWindow().PostMessage(WM_I2C_SLAVE, number, 0);
}

bool CQuenloCtrl::VerifyTransfer() {
  // A read's report carries what the slave sent, which there is nothing to compare with.
  if (m_CurrentTransfer.wAddress & READ_BIT) return true;
  return IsTransmitEcho() != FALSE;
}

}  // namespace quenlo
