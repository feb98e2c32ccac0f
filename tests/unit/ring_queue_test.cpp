/*
 * Tests a fixed-size ring that hands over records, from plain integers to structs that own heap
 * blocks, along with the master transmit buffer, which follows the same pattern with unsigned
 * results. A ring allocated with N slots holds N - 1 records, and a push into a full one leaves
 * its contents and head as they were. Push answers false when it stored the record and true when
 * it dropped it, the reverse of a usual success flag. The ownership tests count live heap blocks
 * to show that each is released exactly once.
 */
#include "link/ring_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "master/transfer.h"
#include "protocol/records.h"

namespace quenlo {
namespace {

TEST(RingQueue, HoldsOneLessThanItsCapacityAndDropsTheNewest) {
  constexpr int16_t N = 8;
  RingQueue<int> q;
  q.Allocate(N);
  for (int i = 0; i < N - 1; ++i) EXPECT_FALSE(q.Push(i)) << i;
  EXPECT_TRUE(q.Push(99));  // full: dropped
  EXPECT_EQ(q.Head(), N - 1);
  for (int i = 0; i < N - 1; ++i) {
    ASSERT_FALSE(q.IsEmpty());
    EXPECT_EQ(q.Pop(), i);
  }
  EXPECT_TRUE(q.IsEmpty());
}

TEST(RingQueue, WrapsBothIndices) {
  constexpr int16_t N = 8;
  RingQueue<int> q;
  q.Allocate(N);
  // Tail at 5, head at N - 1.
  for (int i = 0; i < N - 1; ++i) q.Push(i);
  for (int i = 0; i < 5; ++i) q.Pop();
  ASSERT_EQ(q.Tail(), 5);
  ASSERT_EQ(q.Head(), N - 1);
  EXPECT_FALSE(q.Push(100));  // stored in slot N - 1
  // With the tail at 5 and the head at 7, storing into slot 7 takes the head round to 0.
  EXPECT_EQ(q.Head(), 0);
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_EQ(q.Pop(), 6);
  EXPECT_EQ(q.Tail(), N - 1);
  EXPECT_EQ(q.Pop(), 100);
  EXPECT_EQ(q.Tail(), 0);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(RingQueue, FullWithTailAtZeroAndAfterOnePopTakesOneMore) {
  constexpr int16_t N = 4;
  RingQueue<int> q;
  q.Allocate(N);
  for (int i = 0; i < N - 1; ++i) q.Push(i);
  ASSERT_EQ(q.Tail(), 0);
  ASSERT_EQ(q.Head(), N - 1);
  EXPECT_TRUE(q.Push(7));
  EXPECT_EQ(q.Head(), N - 1);
  EXPECT_EQ(q.Pop(), 0);
  // The pop moved the tail from 0 to 1, so slot 3 can be filled now and the head wraps to 0, with
  // one slot still unused.
  EXPECT_FALSE(q.Push(8));
  std::vector<int> rest;
  while (!q.IsEmpty()) rest.push_back(q.Pop());
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 8}));  // the dropped 7 does not reappear
}

// A record whose blocks report their release.
struct Tracked {
  // Counts blocks, not Tracked objects: a move hands over the pointer and leaves the count alone,
  // and a moved-from object with a null block subtracts nothing when destroyed.
  static inline int live = 0;
  std::unique_ptr<int> block;
  Tracked() = default;
  explicit Tracked(int v) : block(std::make_unique<int>(v)) { ++live; }
  Tracked(Tracked&& o) noexcept = default;
  Tracked& operator=(Tracked&& o) noexcept {
    // The block held until now is freed by the assignment below, so it has to leave the count
    // before the pointer is replaced.
    if (block) --live;
    block = std::move(o.block);
    return *this;
  }
  ~Tracked() {
    if (block) --live;
  }
};

TEST(RingQueue, OwnershipTravelsWithTheRecord) {
  Tracked::live = 0;
  {
    RingQueue<Tracked> q;
    q.Allocate(8);
    for (int i = 0; i < 5; ++i) q.Push(Tracked(i));
    EXPECT_EQ(Tracked::live, 5);
    {
      Tracked a = q.Pop();
      Tracked b = q.Pop();
      EXPECT_EQ(*a.block, 0);
      EXPECT_EQ(*b.block, 1);
    }
    // The consumer released the two it took; the queue still owns three.
    EXPECT_EQ(Tracked::live, 3);
  }
  // Destroying the queue released exactly the three still queued, none twice.
  EXPECT_EQ(Tracked::live, 0);
}

TEST(RingQueue, DroppedRecordIsReleasedAtOnce) {
  Tracked::live = 0;
  RingQueue<Tracked> q;
  q.Allocate(2);
  EXPECT_FALSE(q.Push(Tracked(1)));
  // Two slots hold one record, so this one is refused and its block is gone when the statement
  // ends.
  EXPECT_TRUE(q.Push(Tracked(2)));
  EXPECT_EQ(Tracked::live, 1);
}

TEST(RingQueue, MessageRecordsMoveTheirArrays) {
  RingQueue<CI2CMessageRecord> q;
  q.Allocate(4);
  CI2CMessageRecord r;
  r.wLength = 2;
  r.cStartType = 'S';
  r.pbData = std::make_unique<uint8_t[]>(2);
  r.pbAcks = std::make_unique<uint8_t[]>(2);
  r.pbData[0] = 0xA0;
  uint8_t* data = r.pbData.get();
  EXPECT_FALSE(q.Push(std::move(r)));
  EXPECT_EQ(r.pbData, nullptr);  // the queue owns the block now
  EXPECT_EQ(r.wLength, 2);       // the scalar fields stay for the next message
  CI2CMessageRecord out = q.Pop();
  // The same address shows that the array itself changed hands and was not copied.
  EXPECT_EQ(out.pbData.get(), data);
  EXPECT_EQ(out.pbData[0], 0xA0);
}

TEST(RingQueue, ReceiveRingBetweenTwoThreadsKeepsEveryByteInOrder) {
  CQuenloCtrl ctrl;
  RingQueue<uint8_t>& q = ctrl.m_RxRing;
  ASSERT_EQ(q.Capacity(), 16384);
  constexpr uint32_t kBytes = 500'000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    // A true result stored nothing, so the same byte is tried again until the consumer frees a
    // slot. Steps of 7 pass through all 256 byte values before repeating, so a lost or doubled
    // byte breaks the expected sequence.
    for (uint32_t i = 0; i < kBytes; ++i) {
      while (q.Push(static_cast<uint8_t>(i * 7))) std::this_thread::yield();
    }
    done = true;
  });
  uint32_t received = 0;
  bool in_order = true;
  while (received < kBytes) {
    if (q.IsEmpty()) {
      std::this_thread::yield();
      continue;
    }
    in_order = in_order && q.Pop() == static_cast<uint8_t>(received * 7);
    ++received;
  }
  producer.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(MasterTxBuffer, UnsignedRingWithFullFlagAndOwnedData) {
  CI2CMasterTXBuffer q;
  q.Allocate(3);
  CI2CMasterTransfer t;
  t.wAddress = 0xA0;
  t.pbTxData = std::make_unique<uint8_t[]>(1);
  EXPECT_EQ(q.Push(std::move(t)), 0u);
  CI2CMasterTransfer u;
  u.wAddress = 0xA2;
  EXPECT_EQ(q.Push(std::move(u)), 0u);
  CI2CMasterTransfer v;
  EXPECT_EQ(q.Push(std::move(v)), 1u);
  EXPECT_EQ(q.Pop().wAddress, 0xA0);
  EXPECT_EQ(q.Pop().wAddress, 0xA2);
  EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
}  // namespace quenlo
