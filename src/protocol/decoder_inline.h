// The decoder's per-byte path for data bits inside a message, inline so that the window
// procedure's drain of the receive ring reaches it without a call: nearly every byte of the
// report stream takes it.
#pragma once

#include "control/quenlo_ctrl.h"

namespace quenlo {

// Each payload byte carries the next seven bits of the bus data, most significant first.
[[gnu::always_inline]] inline void CQuenloCtrl::DecodeDataBits(uint8_t b) {
  int32_t n = m_nMsgBytes;
  if (n >= MSG_BUFFER_BYTES) return;
  const uint8_t k = m_nBitPhase;
  if (k == 0) {
    m_abMsgData[n] = static_cast<uint8_t>(b << 1);
    m_nBitPhase = 1;
    return;
  }
  // Phases 1 to 7 complete a byte; the bits left over start the next one (none after phase 7).
  m_abMsgData[n] = static_cast<uint8_t>(m_abMsgData[n] | (b >> (7 - k)));
  ++n;
  m_nMsgBytes = n;
  if (n < MSG_BUFFER_BYTES) {
    m_abMsgData[n] = static_cast<uint8_t>(b << (k + 1));
    m_abMsgAcks[n] = 1;
  }
  m_nBitPhase = static_cast<uint8_t>((k + 1) & 7);
}

// A run of data bits: takes payload bytes from the front of bytes while the link runs and a
// message is open, as the link state machine and DecodeDataBits would one at a time, with the
// partial byte and the counters in registers. Returns how many bytes it took; it stops at the
// first token, or short of the end of the message buffer, leaving that byte to the slow path.
[[gnu::always_inline]] inline uint32_t CQuenloCtrl::DecodeDataRun(const uint8_t* bytes,
                                                                  uint32_t count) {
  if (m_nDecoderState != DEC_IN_MESSAGE ||
      LinkState.load(std::memory_order_relaxed) != LINK_RUNNING) {
    return 0;
  }
  int32_t n = m_nMsgBytes;
  // Every byte may complete one message byte and start the next: stay clear of the end, where
  // the one-at-a-time path applies the cap.
  if (n >= MSG_BUFFER_BYTES - 1) return 0;
  const auto room = static_cast<uint32_t>(MSG_BUFFER_BYTES - 1 - n);
  const uint32_t limit = count < room ? count : room;
  uint32_t k = m_nBitPhase;
  uint32_t acc = m_abMsgData[n];
  uint32_t i = 0;
  for (; i < limit; ++i) {
    const uint32_t b = bytes[i];
    if (b >= TOKEN_FIRST) break;
    if (k == 0) {
      acc = (b << 1) & 0xFF;
      k = 1;
      continue;
    }
    m_abMsgData[n] = static_cast<uint8_t>(acc | (b >> (7 - k)));
    ++n;
    m_abMsgAcks[n] = 1;
    acc = (b << (k + 1)) & 0xFF;
    k = (k + 1) & 7;
  }
  m_abMsgData[n] = static_cast<uint8_t>(acc);
  m_nMsgBytes = n;
  m_nBitPhase = static_cast<uint8_t>(k);
  return i;
}

}  // namespace quenlo
