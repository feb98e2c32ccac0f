// Master transfers: the record of one transfer, the transfer in progress and the queue of
// waiting transfers.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace quenlo {

struct CI2CMasterTransfer {
  uint8_t bOffset = 0;
  uint8_t bPosition = 0;
  uint16_t wRequestLength = 0;
  std::unique_ptr<uint8_t[]> pbTxData;  // a write's bytes (never null for a write); null for a read
  uint16_t wTxLength = 0;
  uint16_t wAddress = 0;  // bit 0 set: a read
  uint8_t bFollowOn = 0;
  uint8_t bBusHold = 0;
};

// The transfer being carried out.
struct CI2CCurrentTransfer : CI2CMasterTransfer {
  int32_t bInProgress = 0;
  uint16_t wStreamPos = 0;
  uint8_t bAttempts = 0;

  // Takes the eight transfer fields of a queued entry.
  void Take(CI2CMasterTransfer&& t) { static_cast<CI2CMasterTransfer&>(*this) = std::move(t); }
};

// The queue of waiting transfers; the rules of the ring queues with unsigned indices.
class CI2CMasterTXBuffer {
 public:
  CI2CMasterTXBuffer() = default;
  virtual ~CI2CMasterTXBuffer() = default;
  CI2CMasterTXBuffer(const CI2CMasterTXBuffer&) = delete;
  CI2CMasterTXBuffer& operator=(const CI2CMasterTXBuffer&) = delete;

  void Allocate(uint16_t capacity) {
    m_pBuffer = std::make_unique<CI2CMasterTransfer[]>(capacity);
    m_nCapacity = capacity;
    m_nTail = 0;
    m_nHead = 0;
  }
  bool IsEmpty() const { return m_nHead == m_nTail; }
  // 1 when the queue was full and the entry was dropped (its data released), 0 when queued.
  uint32_t Push(CI2CMasterTransfer entry) {
    uint16_t next = static_cast<uint16_t>(m_nHead + 1);
    if (next >= m_nCapacity) next = 0;
    if (next == m_nTail) return 1;
    m_pBuffer[m_nHead] = std::move(entry);
    m_nHead = next;
    return 0;
  }
  CI2CMasterTransfer Pop() {
    CI2CMasterTransfer out = std::move(m_pBuffer[m_nTail]);
    m_pBuffer[m_nTail] = CI2CMasterTransfer{};
    uint16_t next = static_cast<uint16_t>(m_nTail + 1);
    if (next >= m_nCapacity) next = 0;
    m_nTail = next;
    return out;
  }
  int Count() const { return m_nCapacity ? (m_nHead + m_nCapacity - m_nTail) % m_nCapacity : 0; }

 private:
  std::unique_ptr<CI2CMasterTransfer[]> m_pBuffer;
  uint16_t m_nCapacity = 0;
  uint16_t m_nTail = 0;
  uint16_t m_nHead = 0;
};

}  // namespace quenlo
