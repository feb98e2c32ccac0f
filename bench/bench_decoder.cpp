// Decoder throughput on a realistic report stream: 2-64 byte messages, nearly all bytes
// acknowledged, short and long deltas, one-second ticks and a few repeated starts, written by the
// simulated adapter's encoder. The bytes take the window procedure's path: queued on the receive
// ring (outside the timed region: that is the receive thread's work), then drained by OnRxData
// through the link state machine, one byte at a time as far as the link is concerned.
//
// BM_DecodeStream: bytes per second of stream, the message ring emptied after each batch.
// BM_DecodeOnly: DecodeBytes called once per byte, without the ring. BM_FullPath: the stream
// path with the event pump delivering every message to a host that reads Input and Len in its
// I2CMessage handler; messages per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "sim/encoder.h"
#include "sim/traffic.h"

namespace {

using quenlo::CQuenloCtrl;

constexpr size_t kStreamMessages = 100000;  // about 4.5 MB of report stream

struct Stream {
  std::vector<uint8_t> bytes;
  size_t messages = 0;
};

const Stream& TheStream() {
  static const Stream stream = [] {
    Stream s;
    quenlo::sim::Encoder enc;
    for (const quenlo::sim::BusMessage& m :
         quenlo::sim::TrafficGenerator::Busy(20260101, kStreamMessages)) {
      enc.Message(m);
    }
    s.bytes = enc.Take();
    s.messages = kStreamMessages;
    return s;
  }();
  return stream;
}

// Queues up to a ring's worth of bytes, then feeds them as the window procedure does.
// The pushes are the receive thread's work, on another core in the product, so they stay
// outside the timed region; what is timed is the window thread's drain of the ring.
size_t FeedBatch(benchmark::State& state, CQuenloCtrl& ctrl, const uint8_t* bytes, size_t count) {
  const size_t room = static_cast<size_t>(quenlo::RX_RING_SLOTS - 1 - ctrl.m_RxRing.Count());
  const size_t n = count < room ? count : room;
  state.PauseTiming();
  for (size_t i = 0; i < n; ++i) ctrl.m_RxRing.Push(bytes[i]);
  state.ResumeTiming();
  ctrl.OnRxData();
  return n;
}

void Prepare(CQuenloCtrl& ctrl, quenlo::VirtualClock& clock) {
  ctrl.SetPlatform(&clock, nullptr);
  ctrl.LinkState = quenlo::LINK_RUNNING;
  ctrl.m_nDecoderState = quenlo::DEC_IDLE;
}

void BM_DecodeStream(benchmark::State& state) {
  const Stream& stream = TheStream();
  quenlo::VirtualClock clock;
  CQuenloCtrl ctrl;
  Prepare(ctrl, clock);
  for (auto _ : state) {
    size_t pos = 0;
    while (pos < stream.bytes.size()) {
      pos += FeedBatch(state, ctrl, stream.bytes.data() + pos, stream.bytes.size() - pos);
      while (!ctrl.m_MessageRing.IsEmpty()) benchmark::DoNotOptimize(ctrl.m_MessageRing.Pop());
      ctrl.m_bMessagePosted = 0;
      ctrl.GetWindow().PumpPending();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
  state.counters["messages_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * stream.messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond);

// The decoder alone, one byte per call, without the receive ring and the link state machine:
// the share of the stream cost that is the decoder's own.
void BM_DecodeOnly(benchmark::State& state) {
  const Stream& stream = TheStream();
  quenlo::VirtualClock clock;
  CQuenloCtrl ctrl;
  Prepare(ctrl, clock);
  const size_t batch = static_cast<size_t>(quenlo::RX_RING_SLOTS - 1);
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.bytes.size(); pos += batch) {
      const size_t end = std::min(pos + batch, stream.bytes.size());
      for (size_t i = pos; i < end; ++i) ctrl.DecodeBytes(&stream.bytes[i], 1);
      while (!ctrl.m_MessageRing.IsEmpty()) benchmark::DoNotOptimize(ctrl.m_MessageRing.Pop());
      ctrl.m_bMessagePosted = 0;
      ctrl.GetWindow().PumpPending();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

struct ReadingHost : quenlo::IQuenloEvents {
  explicit ReadingHost(CQuenloCtrl& c) : ctrl(c) {}
  void OnI2CMessage(int16_t) override {
    const quenlo::Variant input = ctrl.GetInput();
    benchmark::DoNotOptimize(input.parray.get());
    total_len += ctrl.GetLen();
    ++messages;
  }
  CQuenloCtrl& ctrl;
  int64_t total_len = 0;
  int64_t messages = 0;
};

void BM_FullPath(benchmark::State& state) {
  const Stream& stream = TheStream();
  quenlo::VirtualClock clock;
  CQuenloCtrl ctrl;
  Prepare(ctrl, clock);
  ReadingHost host(ctrl);
  quenlo::TypedEventSite site(&host);
  ctrl.SetClientSite(&site);
  ctrl.m_bEnabled = 1;  // as an open connection: the message properties are reported
  for (auto _ : state) {
    size_t pos = 0;
    while (pos < stream.bytes.size()) {
      pos += FeedBatch(state, ctrl, stream.bytes.data() + pos, stream.bytes.size() - pos);
      ctrl.GetWindow().PumpPending();
    }
  }
  ctrl.m_bEnabled = 0;
  benchmark::DoNotOptimize(host.total_len);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(host.messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
