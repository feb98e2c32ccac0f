// The adapter's trigger line: an input whose edges it reports, or an output it drives when the
// bus shows the match sequence, when one of its slaves is addressed, or when it runs a master
// transfer. Every edge it reports is a trigger token with a long delta, bit 3 the direction:
// 1 for a rising edge, 0 for a falling one.
//
// Configuration byte 2 ('J') chooses the line's use. Bit 4 clear: an input, with bits 2-3 the
// edges reported (1 rising, 2 falling, 3 both; 0 none). Bit 4 set: an output at the level of
// bit 5 while nothing happens, driven by the event in bits 0-1 (1 a slave of the adapter is
// addressed, 2 the adapter's master transfer) or, with bit 0 of configuration byte 1, by the
// match sequence. An event makes the output pulse away from its resting level; the adapter
// reports the pulse's leading edge only, so one event is one edge. A static output (bits 0-1
// clear and no match) reports nothing.
//
// Every write of configuration byte 2 that leaves the line an event-driven output sets it to
// its resting level again, and the adapter reports that as an edge toward that level whether or
// not the level changed. The host expects exactly this: it drops the next trigger report after
// each such write, so without it the first real event would be lost.
//
// The match (types 2 and 6, with bit 1 of configuration byte 1 saying a sequence is loaded):
// register 0x8F bytes (at most 32; 0 never matches) from buffer 7 (0xE0 on), compared with
// every byte on the bus, address bytes included, as they complete. With bit 2 of configuration
// byte 1 the sequence must be the first bytes after a start or repeated start; without it, it
// may begin at any byte, and every occurrence is an event. A sequence never spans a start
// condition. The edge comes at the time the byte that completes the match ends.
//
// Not thread-safe: the adapter calls it under its own lock. Edges go into the report given,
// inside the open message when there is one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/bus_report.h"

namespace quenlo::sim {

class TriggerWatch {
 public:
  using Memory = std::array<uint8_t, 256>;
  using Output = std::function<void(const uint8_t*, size_t)>;

  // registers and buffer are the adapter's memories; they and report must outlive the watch.
  // out takes the report's bytes after each edge reported outside bus traffic.
  TriggerWatch(const Memory& registers, const Memory& buffer, BusReport& report, Output out);

  void SetDeviceType(uint8_t type);
  // While off (the adapter does not monitor), levels follow but nothing is reported.
  void SetReporting(bool on) { reporting_ = on; }

  // Bus traffic, as whoever drives the bus sees it; at_ms on the report stream's clock.
  void OnStart();
  void OnByte(uint8_t b, uint64_t at_ms);
  void OnSlaveAddressed(uint64_t at_ms);
  void OnMasterTransfer(uint64_t at_ms);
  // The host wrote registers (the memory already holds them).
  void OnRegistersWritten(uint8_t first, size_t count, uint64_t at_ms);
  // The level that something outside drives onto the line.
  void SetInput(bool high, uint64_t at_ms);
  // A new report stream: a partial match is forgotten.
  void Restart();

  bool input() const { return input_; }
  bool is_output() const;
  // Edges reported since the watch was made.
  uint64_t edges() const { return edges_; }

 private:
  bool EventOutput() const;
  bool RestingHigh() const;
  void Event(uint64_t at_ms);
  void Edge(uint64_t at_ms, bool rising);
  bool Matches() const;
  void Emit();

  static constexpr size_t kMaxSequence = 32;

  const Memory& registers_;
  const Memory& buffer_;
  BusReport& report_;
  Output out_;
  uint8_t type_ = 2;
  bool reporting_ = true;
  bool input_ = false;
  uint64_t edges_ = 0;
  // The bytes since the last start, the last kMaxSequence of them kept.
  std::array<uint8_t, kMaxSequence> recent_{};
  size_t since_start_ = 0;
};

}  // namespace quenlo::sim
