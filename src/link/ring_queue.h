// Fixed-capacity FIFO queues between producers and consumers.
//
// A queue of capacity N holds at most N - 1 elements: one slot always stays free so that
// "empty" is head == tail. A push onto a full queue drops the new element and says so; nothing
// queued is ever overwritten. Storage is allocated once, by Allocate, and never grows.
//
// Elements move through the queue: Push takes the element into the slot, Pop moves it out, so a
// record that owns heap blocks hands them to the queue and on to the consumer. A dropped element
// is released at once.
//
// One producer and one consumer may run on two threads: the producer alone writes m_nHead, the
// consumer alone writes m_nTail; each publishes its index with release after touching the slot,
// and loads the other's index with acquire.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace quenlo {

template <typename T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  // Replaces any previous slot array (whatever it held is released) by capacity fresh slots.
  void Allocate(int16_t capacity) {
    m_pBuffer.reset();
    m_nCapacity = capacity;
    m_nHead.store(0, std::memory_order_relaxed);
    m_nTail.store(0, std::memory_order_relaxed);
    m_pBuffer = std::make_unique<T[]>(static_cast<size_t>(capacity));
  }

  bool IsEmpty() const {
    return m_nHead.load(std::memory_order_acquire) == m_nTail.load(std::memory_order_acquire);
  }

  // Producer: whether a Push now would drop its element.
  bool IsFull() const {
    int16_t next = static_cast<int16_t>(m_nHead.load(std::memory_order_relaxed) + 1);
    if (next >= m_nCapacity) next = 0;
    return next == m_nTail.load(std::memory_order_acquire);
  }

  // Appends value; true when the queue was full and value was dropped.
  bool Push(T value) {
    const int16_t head = m_nHead.load(std::memory_order_relaxed);
    int16_t next = static_cast<int16_t>(head + 1);
    if (next >= m_nCapacity) next = 0;
    if (next == m_nTail.load(std::memory_order_acquire)) {
      return true;  // value goes out of scope here: a dropped record releases its blocks
    }
    m_pBuffer[head] = std::move(value);
    m_nHead.store(next, std::memory_order_release);
    return false;
  }

  // Removes and returns the oldest element. Callers test IsEmpty first.
  T Pop() {
    const int16_t tail = m_nTail.load(std::memory_order_relaxed);
    T out = std::move(m_pBuffer[tail]);
    if constexpr (!std::is_trivially_copyable_v<T>) m_pBuffer[tail] = T{};
    int16_t next = static_cast<int16_t>(tail + 1);
    if (next >= m_nCapacity) next = 0;
    m_nTail.store(next, std::memory_order_release);
    return out;
  }

  // Consumer: the queued elements that lie in one piece from the tail (up to the end of the
  // slot array), without removing them; 0 when empty. Consume(n) then removes the first n.
  // Together they are Pop for a run of elements, for consumers that work through a run at once.
  uint32_t Peek(const T*& first) const {
    const int16_t tail = m_nTail.load(std::memory_order_relaxed);
    const int16_t head = m_nHead.load(std::memory_order_acquire);
    first = &m_pBuffer[tail];
    return static_cast<uint32_t>(head >= tail ? head - tail : m_nCapacity - tail);
  }
  void Consume(uint32_t n) {
    int tail = m_nTail.load(std::memory_order_relaxed) + static_cast<int>(n);
    if (tail >= m_nCapacity) tail -= m_nCapacity;
    m_nTail.store(static_cast<int16_t>(tail), std::memory_order_release);
  }

  // Number of queued elements; exact on the consumer's or the producer's own thread.
  int Count() const {
    if (m_nCapacity == 0) return 0;
    const int head = m_nHead.load(std::memory_order_acquire);
    const int tail = m_nTail.load(std::memory_order_acquire);
    return (head - tail + m_nCapacity) % m_nCapacity;
  }

  int16_t Head() const { return m_nHead.load(std::memory_order_acquire); }
  int16_t Tail() const { return m_nTail.load(std::memory_order_acquire); }
  int16_t Capacity() const { return m_nCapacity; }

 private:
  std::atomic<int16_t> m_nHead{0};
  std::atomic<int16_t> m_nTail{0};
  int16_t m_nCapacity = 0;
  std::unique_ptr<T[]> m_pBuffer;
};

}  // namespace quenlo
