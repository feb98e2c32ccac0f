// The window procedure's drain of the receive ring takes runs of data bits at once; it must
// decode exactly as the report stream's grammar says, one byte at a time, wherever the runs,
// the chunks and the ring's wrap fall, and at the message buffer's cap. The reference below is
// a second, deliberately plain decoder of that grammar, written without the control's code; the
// drain is compared with it on every field of every record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "sim/encoder.h"
#include "sim/traffic.h"

namespace quenlo {
namespace {

// One record as the host sees it, times as milliseconds of the stream clock.
struct Rec {
  char start_type = 0;
  int stop = 0;
  int transmitted = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // -1: no end time (an overrun)
  int length = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> acks;
  bool has_arrays = false;
  bool operator==(const Rec&) const = default;
};

struct Trig {
  int64_t ms = 0;
  uint32_t direction = 0;
  uint32_t offset = 0;
  bool operator==(const Trig&) const = default;
};

struct Decoded {
  std::vector<Rec> messages;
  std::vector<Trig> triggers;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  os << "{" << (r.start_type ? r.start_type : '0') << " stop " << r.stop << " own " << r.transmitted
     << " " << r.start_ms << ".." << r.end_ms << " len " << r.length << " bytes " << r.data.size()
     << "}";
  return os;
}

// The grammar of the report stream, byte by byte, kept as simple as it can be.
class Reference {
 public:
  explicit Reference(uint32_t start_ms) : ms_(start_ms) {}

  void Feed(uint8_t b) {
    if (state_ == kIdle || (state_ == kInMessage && b >= 0x80)) {
      if (token_ != 0xF1 && token_ != 0xF4 && token_ != 0xF6 && token_ != 0xF7) prev_ = token_;
      token_ = b;
    }
    switch (state_) {
      case kIdle:
        Idle(b);
        break;
      case kWaitDelta:
        WaitDelta(b);
        break;
      case kInMessage:
        InMessage(b);
        break;
      case kWaitSeconds:
        Resync(b);
        state_ = kIdle;
        break;
    }
  }

  Decoded out;

 private:
  enum { kIdle, kWaitDelta, kInMessage, kWaitSeconds };

  char StartType() const { return prev_ == 0xF8 ? 'R' : 'S'; }

  void Open(int64_t t) {
    start_ = t;
    opened_ = true;
    n_ = 0;
    phase_ = 0;
    acks_[0] = 1;
  }

  // The copies are taken at the closing token; the rest of the close comes later.
  void Copy() {
    pending_ = Rec{};
    pending_.data.assign(data_.begin(), data_.begin() + n_);
    pending_.acks.assign(acks_.begin(), acks_.begin() + n_);
    if (n_ >= 1 && (data_[0] & 1)) pending_.acks[n_ - 1] = pending_.acks[n_ - 1] == 0 ? 1 : 0;
    pending_.length = n_ > 65535 ? 65535 : n_;
    // A host reads a record up to its length; a capped record's last byte is out of sight.
    pending_.data.resize(static_cast<size_t>(pending_.length));
    pending_.acks.resize(static_cast<size_t>(pending_.length));
    pending_.has_arrays = true;
  }

  void Close(int64_t end, int stop) {
    pending_.start_type = start_type_;
    pending_.transmitted = transmitted_;
    pending_.start_ms = start_;
    pending_.end_ms = end;
    pending_.stop = stop;
    out.messages.push_back(pending_);
  }

  void Idle(uint8_t b) {
    if (b < 0x80) return;
    switch (b & 0xF0) {
      case 0x80:
        opened_ = false;
        start_type_ = StartType();
        transmitted_ = (b & 8) ? 1 : 0;
        ms_ += (b & 7) * 128u;
        state_ = kWaitDelta;
        return;
      case 0x90:
        if (sync_pending_) {
          ms_ += (b & 0x0F) * 128u;
          state_ = kWaitDelta;
        }
        return;
      case 0xA0:
        ms_ += (b & 7) * 128u;
        resume_ = kIdle;
        direction_ = (b & 8) ? 1 : 0;
        state_ = kWaitDelta;
        return;
      case 0xC0:
      case 0xE0:
        ms_ += b & 0x0Fu;
        start_type_ = StartType();
        transmitted_ = (b & 0xF0) == 0xE0 ? 1 : 0;
        Open(ms_);
        state_ = kInMessage;
        return;
      case 0xD0:
        if (sync_pending_) {
          ms_ += b & 0x0Fu;
          sync_pending_ = false;
        }
        return;
      default:
        break;
    }
    if (b == 0xF1) ms_ += 1000;
    if (b == 0xF2) state_ = kWaitSeconds;
    if (b == 0xF9) {
      // The host clock stands still here, so the stream clock is the later of the two.
      Rec r;
      r.start_ms = r.end_ms = ms_;
      r.transmitted = 1;
      r.stop = 1;
      out.messages.push_back(r);
    }
  }

  void WaitDelta(uint8_t b) {
    if (sync_pending_ && b < 0x80) {
      ms_ += b;
      sync_pending_ = false;
      state_ = kIdle;
      return;
    }
    if (b >= 0x80) {
      if (b == 0xF3) return;
      state_ = b == 0xF2 ? kWaitSeconds : kIdle;
      return;
    }
    ms_ += b;
    switch (token_ & 0xF0) {
      case 0x80:
        if (!opened_) {
          Open(ms_);
        } else {
          Close(ms_, 0);
          start_type_ = 'R';
          transmitted_ = (token_ & 8) ? 1 : 0;
          Open(ms_);
        }
        state_ = kInMessage;
        return;
      case 0x90:
        Close(ms_, 1);
        n_ = 0;
        phase_ = 0;
        acks_[0] = 1;
        state_ = kIdle;
        return;
      case 0xA0:
        out.triggers.push_back({static_cast<int64_t>(ms_), direction_,
                                resume_ == kInMessage ? static_cast<uint32_t>(n_) : 0u});
        state_ = resume_;
        return;
      default:
        state_ = kIdle;
        return;
    }
  }

  void InMessage(uint8_t b) {
    if (b < 0x80) {
      DataBits(b);
      return;
    }
    const uint8_t group = b & 0xF0;
    if (group == 0x80 || group == 0x90) {
      Copy();
      ms_ += (b & 7) * 128u;
      state_ = kWaitDelta;
      return;
    }
    if (group == 0xA0) {
      ms_ += (b & 7) * 128u;
      resume_ = kInMessage;
      direction_ = (b & 8) ? 1 : 0;
      state_ = kWaitDelta;
      return;
    }
    if (group == 0xC0 || group == 0xD0 || group == 0xE0) {
      Copy();
      ms_ += b & 0x0Fu;
      Close(ms_, group == 0xD0 ? 1 : 0);
      if (group == 0xD0) {
        state_ = kIdle;
        return;
      }
      start_type_ = 'R';
      transmitted_ = group == 0xE0 ? 1 : 0;
      Open(ms_);
      return;
    }
    switch (b) {
      case 0xF1:
        ms_ += 1000;
        return;
      case 0xF2:
        Copy();
        Close(-1, 0);
        state_ = kWaitSeconds;
        return;
      case 0xF3:
        if (n_ >= 1) acks_[n_ - 1] = 0;
        return;
      case 0xF8: {
        Copy();
        phase_ = 0;
        Close(start_, 0);
        state_ = kIdle;
        return;
      }
      default:
        return;
    }
  }

  void DataBits(uint8_t b) {
    if (n_ >= 65536) return;
    const int k = phase_;
    if (k == 0) {
      data_[n_] = static_cast<uint8_t>((b * 2) & 0xFF);
      phase_ = 1;
    } else if (k < 7) {
      data_[n_] = static_cast<uint8_t>(data_[n_] | (b >> (7 - k)));
      ++n_;
      if (n_ < 65536) {
        data_[n_] = static_cast<uint8_t>((b << (k + 1)) & 0xFF);
        acks_[n_] = 1;
      }
      phase_ = k + 1;
    } else {
      data_[n_] = static_cast<uint8_t>(data_[n_] | b);
      ++n_;
      if (n_ < 65536) acks_[n_] = 1;
      phase_ = 0;
    }
  }

  void Resync(uint8_t seconds) {
    const uint32_t secs = ms_ / 1000;
    int32_t d = static_cast<int32_t>(seconds) - static_cast<int32_t>(secs % 100);
    if (d < -50) d += 100;
    if (d > 50) d -= 100;
    ms_ = static_cast<uint32_t>(static_cast<uint64_t>((static_cast<int64_t>(secs) + d) * 1000));
    sync_pending_ = true;
  }

  int state_ = kIdle;
  uint8_t token_ = 0;
  uint8_t prev_ = 0;
  uint32_t ms_;
  bool sync_pending_ = false;
  int resume_ = kIdle;
  uint32_t direction_ = 0;
  int n_ = 0;
  int phase_ = 0;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(65536);
  std::vector<uint8_t> acks_ = std::vector<uint8_t>(65536);
  char start_type_ = 0;
  int transmitted_ = 0;
  int64_t start_ = 0;
  bool opened_ = false;
  Rec pending_;
};

constexpr double kMsPerDay = 86400000.0;

// A control on a running link, its stream clock started, nothing connected.
class Drain {
 public:
  Drain() {
    ctrl.SetPlatform(&clock, nullptr);
    ctrl.LinkState = LINK_RUNNING;
    ctrl.StartStreamClock();
  }
  uint32_t StartMs() const { return ctrl.m_lLinkMs; }

  int64_t Ms(DATE t) const { return std::llround((t - ctrl.m_dtLinkStart) * kMsPerDay - 0.001); }

  void Collect() {
    while (!ctrl.m_MessageRing.IsEmpty()) {
      CI2CMessageRecord r = ctrl.m_MessageRing.Pop();
      Rec rec;
      rec.start_type = r.cStartType;
      rec.stop = r.bStop;
      rec.transmitted = r.bTransmitted;
      rec.start_ms = Ms(r.dtStart);
      rec.end_ms = r.dtEnd == 0.0 ? -1 : Ms(r.dtEnd);
      rec.length = r.wLength;
      rec.has_arrays = r.pbData != nullptr;
      EXPECT_EQ(r.pbData != nullptr, r.pbAcks != nullptr);
      const size_t n = rec.has_arrays ? r.wLength : 0;
      if (rec.has_arrays) {
        rec.data.assign(r.pbData.get(), r.pbData.get() + n);
        rec.acks.assign(r.pbAcks.get(), r.pbAcks.get() + n);
      }
      out.messages.push_back(std::move(rec));
    }
    while (!ctrl.m_TriggerRing.IsEmpty()) {
      const CI2CTriggerRecord t = ctrl.m_TriggerRing.Pop();
      out.triggers.push_back({Ms(t.dtTime), t.nDirection, t.nByteOffset});
    }
    ctrl.m_bMessagePosted = 0;
  }

  // Bytes through the receive ring in chunks of the given sizes (cycled), each chunk
  // drained as the window procedure does; the host takes the records whenever a drain
  // stops for them.
  void ThroughTheRing(const std::vector<uint8_t>& stream, const std::vector<size_t>& chunks) {
    size_t pos = 0;
    size_t c = 0;
    while (pos < stream.size()) {
      const size_t n = std::min(chunks[c++ % chunks.size()], stream.size() - pos);
      for (size_t i = 0; i < n; ++i) ASSERT_FALSE(ctrl.m_RxRing.Push(stream[pos + i]));
      pos += n;
      DrainAll();
    }
    Collect();
  }

  void DrainAll() {
    ctrl.OnRxData();
    while (!ctrl.m_RxRing.IsEmpty()) {
      // Only a full record ring stops a drain that a restart did not end.
      ASSERT_TRUE(ctrl.m_MessageRing.IsFull() || ctrl.m_TriggerRing.IsFull());
      Collect();
      ctrl.OnRxData();
    }
  }

  VirtualClock clock;
  CQuenloCtrl ctrl;
  Decoded out;
};

Decoded ByTheGrammar(const std::vector<uint8_t>& stream, uint32_t start_ms) {
  Reference ref(start_ms);
  for (uint8_t b : stream) ref.Feed(b);
  return ref.out;
}

void ExpectSame(const Decoded& expected, const Decoded& got) {
  ASSERT_EQ(expected.messages.size(), got.messages.size());
  for (size_t i = 0; i < expected.messages.size(); ++i) {
    ASSERT_EQ(expected.messages[i], got.messages[i]) << "message " << i;
  }
  ASSERT_EQ(expected.triggers.size(), got.triggers.size());
  for (size_t i = 0; i < expected.triggers.size(); ++i) {
    ASSERT_EQ(expected.triggers[i], got.triggers[i]) << "trigger " << i;
  }
}

void CheckChunked(const std::vector<uint8_t>& stream, const std::vector<size_t>& chunks) {
  Drain d;
  const Decoded expected = ByTheGrammar(stream, d.StartMs());
  d.ThroughTheRing(stream, chunks);
  ExpectSame(expected, d.out);
}

std::vector<uint8_t> Traffic(uint64_t seed, int messages) {
  sim::Encoder enc;
  for (const sim::BusMessage& m : sim::TrafficGenerator::Random(seed, messages)) enc.Message(m);
  return enc.Take();
}

// Any bytes at all, tokens as often as payload: every state meets every byte.
std::vector<uint8_t> Noise(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) {
    const uint64_t r = rng();
    // Half payload (runs for the fast path), half tokens, with the rare ones often enough.
    b = (r & 1) ? static_cast<uint8_t>((r >> 8) & 0x7F)
                : static_cast<uint8_t>(0x80 | ((r >> 8) & 0x7F));
  }
  return out;
}

// Random chunk sizes, one of them a single byte now and then.
std::vector<size_t> RandomChunks(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> size(1, 3000);
  std::vector<size_t> out;
  for (int i = 0; i < 64; ++i) out.push_back(i % 7 == 0 ? 1 : size(rng));
  return out;
}

TEST(RxDrain, GeneratedTrafficMatchesTheGrammarInAnyChunks) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    CheckChunked(Traffic(seed, 300), RandomChunks(seed));
  }
}

TEST(RxDrain, ArbitraryBytesMatchTheGrammarByteAtATimeAndInChunks) {
  const std::vector<std::vector<size_t>> chunkings = {{1}, {2}, {3}, {7}, {1024}, {16383}};
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const std::vector<uint8_t> stream = Noise(seed, 20000);
    for (const auto& chunks : chunkings) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " chunk " << chunks[0]);
      CheckChunked(stream, chunks);
    }
    CheckChunked(stream, RandomChunks(seed + 100));
  }
}

// Messages around the buffer's size, cut into chunks so that chunk edges fall at every phase
// of the bit assembly near the cap; an off-by-one in the fast path's cap changes the bytes or
// the acknowledges of these records.
TEST(RxDrain, MessagesAroundTheBufferSizeAreCappedAsTheGrammarSays) {
  sim::Encoder enc;
  std::mt19937_64 rng(42);
  for (int length : {65533, 65534, 65535, 65536, 65537, 65540}) {
    sim::BusMessage big;
    big.gap_ms = 3;
    big.duration_ms = 700;
    for (int i = 0; i < length; ++i) {
      big.bytes.push_back(static_cast<uint8_t>(rng()));
      big.acks.push_back(rng() % 5 != 0);
    }
    enc.Message(big);
    sim::BusMessage small;
    small.gap_ms = 5;
    small.bytes = {0xA1, 0x01};
    small.acks = {true, false};
    enc.Message(small);
  }
  const std::vector<uint8_t> stream = enc.Take();
  {
    const Decoded expected = ByTheGrammar(stream, 0);
    ASSERT_EQ(expected.messages.size(), 12u);
    EXPECT_EQ(expected.messages[0].length, 65533);
    EXPECT_EQ(expected.messages[4].length, 65535);
    EXPECT_EQ(expected.messages[6].length, 65535);
    EXPECT_EQ(expected.messages[10].length, 65535);
  }
  for (const std::vector<size_t>& chunks :
       std::vector<std::vector<size_t>>{{2}, {3}, {6}, {9}, {1}, {8191}, {16383}}) {
    SCOPED_TRACE(chunks[0]);
    CheckChunked(stream, chunks);
  }
}

// While a byte's action blocks the window thread (here the pulse of the lines after a wrong
// echo), the receive thread must find every slot of the bytes already taken free again.
TEST(RxDrain, ABlockedByteHoldsNoSlotOfTheBytesBeforeIt) {
  VirtualClock clock;
  CQuenloCtrl ctrl;
  ctrl.SetPlatform(&clock, nullptr);
  ctrl.LinkState = LINK_WAIT_SYNC;
  std::vector<uint8_t> stream(15000, 0x55);
  const uint8_t handshake[] = {0xF0, 0x02, 0x23, 'b', 'X'};  // the echo goes wrong at 'X'
  std::copy(std::begin(handshake), std::end(handshake), stream.begin() + 14000);
  for (uint8_t b : stream) ASSERT_FALSE(ctrl.m_RxRing.Push(b));
  const size_t blocking = 14000 + sizeof handshake - 1;

  int first_wait_count = -1;
  size_t arrived = 0;
  size_t lost = 0;
  clock.SetSettle([&] {
    if (first_wait_count >= 0) return;
    first_wait_count = ctrl.m_RxRing.Count();
    // Bytes that arrive while the window thread is blocked.
    for (int i = 0; i < 1843; ++i, ++arrived) lost += ctrl.m_RxRing.Push(0x55) ? 1 : 0;
  });
  ctrl.OnRxData();
  EXPECT_EQ(first_wait_count, static_cast<int>(stream.size() - blocking - 1));
  EXPECT_EQ(arrived, 1843u);
  EXPECT_EQ(lost, 0u);
}

// A host that runs the window loop from a callback inside the drain (the modified flag that
// the identity sets) must not make the drain handle a byte twice or run past the ring.
TEST(RxDrain, ADrainReenteredFromTheHostHandlesEveryByteOnce) {
  VirtualClock clock;
  CQuenloCtrl ctrl;
  struct PumpingSite : ControlSite {
    CQuenloCtrl* ctrl = nullptr;
    int modified = 0;
    void OnModified() override {
      ++modified;
      ctrl->GetWindow().PumpPending();
    }
  } site;
  site.ctrl = &ctrl;
  ctrl.SetPlatform(&clock, nullptr);
  ctrl.SetClientSite(&site);
  ctrl.m_bEnabled = 1;  // the window procedure serves the control's messages
  ctrl.LinkState = LINK_WAIT_SYNC;
  // Identity, then an echo that is right so far: nothing restarts.
  const uint8_t bytes[] = {0x55, 0xF0, 0x02, 0x23, 'b', '1', '1'};
  for (uint8_t b : bytes) ASSERT_FALSE(ctrl.m_RxRing.Push(b));
  ctrl.GetWindow().PostMessage(WM_I2C_RXDATA, 0, 0);
  ctrl.GetWindow().PostMessage(WM_I2C_RXDATA, 0, 0);
  ctrl.GetWindow().PumpPending();
  ctrl.GetWindow().PumpPending();
  EXPECT_GE(site.modified, 1);
  EXPECT_TRUE(ctrl.m_RxRing.IsEmpty());
  EXPECT_EQ(ctrl.m_RxRing.Count(), 0);
  EXPECT_EQ(ctrl.LinkState, LINK_BAUD_ECHO);
  EXPECT_EQ(ctrl.m_nHandshakeIndex, 3) << "'b', '1', '1' matched once each";
  EXPECT_EQ(ctrl.m_nDeviceType, 2);
  EXPECT_EQ(ctrl.GetLinkDiagnostics().bytes, sizeof bytes) << "each byte reached the link once";
  EXPECT_EQ(ctrl.GetLinkDiagnostics().restarts, 0u);
  ctrl.m_bEnabled = 0;
}

// A burst that closes more messages than the message ring holds is delivered whole: the drain
// stops while the ring is full and goes on after the host took the records.
TEST(RxDrain, ABurstLargerThanTheMessageRingLosesNothing) {
  Drain d;
  const std::vector<uint8_t> stream = Traffic(3, 5000);
  const Decoded expected = ByTheGrammar(stream, d.StartMs());
  ASSERT_GT(expected.messages.size(), 2u * MESSAGE_RING_SLOTS);
  d.ThroughTheRing(stream, {16383});
  ExpectSame(expected, d.out);
  EXPECT_EQ(d.ctrl.GetLossCounts(), LossCounts{});
}

// Bytes a full receive ring dropped leave a hole: the message it cut ends as an overrun, and
// decoding resumes at the next token, so no record is made of the two sides of the hole.
TEST(RxDrain, AHoleInTheStreamEndsTheMessageAsAnOverrun) {
  Drain d;
  // A message cut after two bytes: start, address 0xA0, 0x55, then the hole.
  const std::vector<uint8_t> before = {0xC1, 0x50, 0x15, 0x20};
  // What the hole swallowed ended that message; after it, payload bytes of some other message
  // and then a whole message.
  const std::vector<uint8_t> after = {0x11, 0x22, 0x33, 0xD2, 0xC1, 0x48, 0x00, 0xD1};
  for (uint8_t b : before) ASSERT_FALSE(d.ctrl.m_RxRing.Push(b));
  // As the receive thread marks the first byte queued after a drop.
  d.ctrl.m_abRxGap[static_cast<size_t>(d.ctrl.m_RxRing.Head())] = 1;
  d.ctrl.m_nRxGaps = 1;
  for (uint8_t b : after) ASSERT_FALSE(d.ctrl.m_RxRing.Push(b));
  d.DrainAll();
  d.Collect();
  ASSERT_EQ(d.out.messages.size(), 2u);
  const Rec& cut = d.out.messages[0];
  EXPECT_EQ(cut.end_ms, -1) << "an overrun";
  EXPECT_EQ(cut.stop, 0);
  EXPECT_EQ(cut.data, (std::vector<uint8_t>{0xA0, 0x55}));
  const Rec& next = d.out.messages[1];
  EXPECT_EQ(next.data, (std::vector<uint8_t>{0x90}));
  EXPECT_EQ(next.start_type, 'S');
  EXPECT_EQ(next.stop, 1);
  EXPECT_EQ(d.ctrl.m_nRxGaps.load(), 0u);
  EXPECT_EQ(d.ctrl.m_abRxGap[4], 0) << "the mark is cleared when it is handled";
}

}  // namespace
}  // namespace quenlo
