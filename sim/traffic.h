// Bus traffic for the simulated adapter: a deterministic, seeded master that polls an EEPROM
// and a temperature sensor the way real firmware does, and random traffic for property tests.
// The same seed always gives the same messages.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "sim/encoder.h"

namespace quenlo::sim {

struct TrafficOptions {
  uint32_t min_gap_ms = 2;
  uint32_t max_gap_ms = 40;
  double absent_rate = 0.05;  // share of transactions that address a device that is not there
  double overrun_rate = 0.0;  // share of messages cut short by an adapter overrun
};

class TrafficGenerator {
 public:
  explicit TrafficGenerator(uint64_t seed = 1, TrafficOptions options = {});

  // The next message on the bus. A transaction's write part comes without stop and the read
  // part follows with a repeated start; the master does not acknowledge the last byte it reads.
  BusMessage Next();

  // Random traffic: 2 to 64 byte messages, random acknowledges and own marks, gaps from 0 ms
  // to beyond a second, repeated starts. Every message without stop is followed by a repeated
  // one, and the last message ends with a stop.
  static std::vector<BusMessage> Random(uint64_t seed, size_t count);

  // Traffic as a busy bus carries it, for benchmarks: 2 to 64 byte messages, nearly every byte
  // acknowledged (a master does not acknowledge the last byte it reads; now and then a device
  // refuses one), gaps of a few milliseconds with some long ones and an idle second now and
  // then, and a repeated start in about one transaction out of ten.
  static std::vector<BusMessage> Busy(uint64_t seed, size_t count);

 private:
  void Transaction();
  uint32_t Gap();

  std::mt19937_64 rng_;
  TrafficOptions options_;
  std::deque<BusMessage> queued_;
  uint16_t eeprom_address_ = 0;
};

}  // namespace quenlo::sim
