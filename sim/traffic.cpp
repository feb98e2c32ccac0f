#include "sim/traffic.h"

namespace quenlo::sim {
namespace {

constexpr uint8_t kEeprom = 0xA0;
constexpr uint8_t kSensor = 0x90;
constexpr uint8_t kAbsent = 0xA4;
constexpr uint8_t kReadBit = 0x01;
constexpr size_t kEepromRead = 8;
constexpr size_t kSensorRead = 2;
constexpr uint16_t kEepromSize = 256;
constexpr uint32_t kLostMs = 25;
// A byte takes about a tenth of a millisecond at 100 kHz; messages last a few ms at most.
constexpr uint32_t kBytesPerMs = 10;

BusMessage Make(std::vector<uint8_t> bytes, bool last_acked, bool stop) {
  BusMessage m;
  m.bytes = std::move(bytes);
  m.acks.assign(m.bytes.size(), true);
  if (!last_acked) m.acks.back() = false;
  m.stop = stop;
  m.duration_ms = 1 + static_cast<uint32_t>(m.bytes.size()) / kBytesPerMs;
  return m;
}

}  // namespace

TrafficGenerator::TrafficGenerator(uint64_t seed, TrafficOptions options)
    : rng_(seed), options_(options) {}

uint32_t TrafficGenerator::Gap() {
  std::uniform_int_distribution<uint32_t> gap(options_.min_gap_ms, options_.max_gap_ms);
  return gap(rng_);
}

void TrafficGenerator::Transaction() {
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> byte(0, 255);
  if (chance(rng_) < options_.absent_rate) {
    // Nobody answers the address: the master gives up with a stop.
    BusMessage m = Make({kAbsent}, false, true);
    m.gap_ms = Gap();
    queued_.push_back(std::move(m));
    return;
  }
  const bool eeprom = chance(rng_) < 0.5;
  const uint8_t device = eeprom ? kEeprom : kSensor;
  const size_t count = eeprom ? kEepromRead : kSensorRead;
  const uint8_t pointer = eeprom ? static_cast<uint8_t>(eeprom_address_) : 0;
  if (eeprom) eeprom_address_ = static_cast<uint16_t>((eeprom_address_ + count) % kEepromSize);

  BusMessage write = Make({device, pointer}, true, false);
  write.gap_ms = Gap();
  std::vector<uint8_t> data{static_cast<uint8_t>(device | kReadBit)};
  for (size_t i = 0; i < count; ++i) data.push_back(static_cast<uint8_t>(byte(rng_)));
  // The master does not acknowledge the last byte it reads.
  BusMessage read = Make(std::move(data), false, true);
  read.repeated = true;
  queued_.push_back(std::move(write));
  queued_.push_back(std::move(read));
}

BusMessage TrafficGenerator::Next() {
  if (queued_.empty()) Transaction();
  BusMessage m = std::move(queued_.front());
  queued_.pop_front();
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (options_.overrun_rate > 0 && chance(rng_) < options_.overrun_rate) {
    m.overrun = true;
    m.lost_ms = kLostMs;
    m.stop = false;
    // The rest of the transaction was lost with it.
    queued_.clear();
  }
  return m;
}

namespace {

// The knobs that tell random traffic from busy-bus traffic.
struct Mix {
  int nack_percent;          // bytes not acknowledged
  int short_gap_percent;     // gaps of 0-15 ms; then long gaps up to the next threshold
  int long_gap_percent;      // cumulative: the rest are idle gaps of whole seconds and more
  uint32_t idle_gap_max_ms;  // longest idle gap
  bool bus_like;             // reads end unacknowledged, repeated starts follow at once, no
                             // chains of them, durations follow the length
  int own_percent;
  int open_percent;  // messages that end without stop, continued by a repeated start
};

std::vector<BusMessage> Mixed(uint64_t seed, size_t count, const Mix& mix) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> length(2, 64);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<uint32_t> short_gap(0, 15);
  std::uniform_int_distribution<uint32_t> long_gap(16, 1023);
  std::uniform_int_distribution<uint32_t> idle_gap(1024, mix.idle_gap_max_ms);
  std::uniform_int_distribution<uint32_t> duration(0, 1500);

  std::vector<BusMessage> out;
  out.reserve(count);
  bool open = false;
  for (size_t i = 0; i < count; ++i) {
    BusMessage m;
    const size_t n = length(rng);
    for (size_t j = 0; j < n; ++j) {
      m.bytes.push_back(static_cast<uint8_t>(byte(rng)));
      m.acks.push_back(percent(rng) >= mix.nack_percent);
    }
    m.repeated = open;
    if (mix.bus_like) {
      if (m.bytes[0] & 1) m.acks.back() = false;
    }
    if (mix.bus_like && open) {
      m.gap_ms = 0;
    } else {
      const int g = percent(rng);
      m.gap_ms = g < mix.short_gap_percent  ? short_gap(rng)
                 : g < mix.long_gap_percent ? long_gap(rng)
                                            : idle_gap(rng);
    }
    if (mix.bus_like) {
      m.duration_ms = 1 + static_cast<uint32_t>(n) / 12;
    } else {
      m.duration_ms = percent(rng) < 70 ? short_gap(rng) : duration(rng);
    }
    m.own = percent(rng) < mix.own_percent;
    m.stop = i + 1 == count || (mix.bus_like && open) || percent(rng) >= mix.open_percent;
    open = !m.stop;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::vector<BusMessage> TrafficGenerator::Random(uint64_t seed, size_t count) {
  return Mixed(seed, count, Mix{20, 50, 90, 5000, false, 25, 30});
}

std::vector<BusMessage> TrafficGenerator::Busy(uint64_t seed, size_t count) {
  return Mixed(seed, count, Mix{2, 70, 98, 3000, true, 5, 10});
}

}  // namespace quenlo::sim
