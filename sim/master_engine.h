// The adapter's bus master: it carries out the transfers that '1' and 'r' start, from the
// adapter's registers and buffer 0, on the simulated bus, and writes their report as a real
// adapter does: the start token marked as its own, the data bits, a not-acknowledged mark after
// every byte nobody acknowledged, and the end, with time deltas that follow the bit rate.
//
// Write ('1', only while bit 0 of register 0x40 arms it): the address byte from 0x90 (its
// read/write bit cleared), the length from 0x88: up to 32 as it stands, or 0x80 + the low five
// bits together with the block count in 'B'/'C', for blocks * 32 + those bits. The data comes
// from buffer 0. A streamed write (length code 0x80 and up) finds only its first 16 bytes in the
// buffer: it asks for each next 16 with the refill request 0xF5, first right after the address
// byte, then each time it has used up a half of the buffer that will be needed again, and
// before it sends a byte from a half it asked for, it waits until the host has written into
// that half (a real adapter stretches the bus clock meanwhile). A write that a device does not
// acknowledge stops there.
// - Follow-on: with register 0x80 above 0 the write is followed, after a repeated start, by a
//   read of that many bytes from the same address, reported as traffic that is not the
//   adapter's own; the master acknowledges every byte it reads but the last.
// - Bus hold (types 4 and 6, register 'M' = 1): the write ends without a stop and the report
//   ends its message with the repeated-start-ahead mark 0xF8, so that the host can complete
//   the write and takes the next transfer's start for a repeated start. Register 0x80 is then
//   not a read count (the host puts the write's length there) and is ignored.
//
// Read ('r', only while bit 5 of configuration byte 1 'I' says a read is loaded): the address
// byte from 'D' with its read bit set, and
// - bit 6 of 'I' clear: a plain read of 'F'/'G' bytes (high byte first); 'E' and 'H' unused;
// - bit 6 set (the host's read of length 0): a register read. Offset 'H' is a one-byte register
//   or memory pointer, written to the device first; then, after a repeated start, Position
//   'E' bytes are read (0: the address byte alone). The pointer write is reported as plain
//   traffic and the read as the adapter's own, so that the host's read completes with the
//   message that holds the data. When the device refuses its address or the pointer, the
//   pointer write ends the transfer with a stop and is reported as the adapter's own instead.
// - bit 3 of 'I' (types 4 and 6): the read holds the bus, as a held write does.
//
// Bus hold release ('s'): the held bus gets its stop, reported as the stand-alone stop 0xF9.
// Bus reset (0x12): a stop on the bus whatever it was doing: a write waiting for a refill ends
// there (its message ends with a stop token), otherwise the stop is reported as 0xF9; a held bus
// is released. A start command while a write waits for a refill is ignored: the adapter is busy.
//
// Report: as the adapter's own transfers go, but a read longer than 2048 bytes is handed out
// in pieces as the bus carries it (see pacing()), and while its pieces are still due the adapter
// takes no start command: it is busy.
//
// Time: a bit takes (256 - K) / 8 microseconds, K the divisor in register 'K' (the rate is
// 8 000 000 / (256 - K) bit/s), and a byte with its acknowledge 9 bits; start, repeated start and
// stop conditions take no time. A transfer starts at the time the adapter gives with its start
// command, or when the bus is free again if that is later; a wait for a refill stretches the
// message until the refill arrives.
//
// Not thread-safe: the adapter calls it under its own lock. The output function is called
// during the calls below and must not call back into the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/bus.h"
#include "sim/bus_report.h"
#include "sim/encoder.h"

namespace quenlo::sim {

// Faults a host's master must survive.
struct MasterFaults {
  // The next N transfers are reported with the last byte of the adapter's own message altered
  // (bit 7 inverted, so an address stays a read or a write): a report that does not match.
  int altered_reports = 0;
  // The next N start commands ('1', 'r') are lost: nothing happens, nothing is reported.
  int lost_starts = 0;
};

class MasterEngine {
 public:
  using Memory = std::array<uint8_t, 256>;
  using Output = std::function<void(const uint8_t*, size_t)>;

  // registers and buffer are the adapter's memories; they must outlive the engine. out takes
  // the report bytes, in order.
  MasterEngine(const Memory& registers, const Memory& buffer, Output out);
  // Writes into report, which the adapter's other reporters share so that the stream keeps
  // one clock; report must outlive the engine. out takes whatever the report holds each time
  // the engine has written into it.
  MasterEngine(const Memory& registers, const Memory& buffer, BusReport& report, Output out);

  // Master commands need a type that can be master (2, 4, 6); bus hold needs 4 or 6.
  void SetDeviceType(uint8_t type);
  // The single-byte commands the engine acts on: '1', 'r', 's' and 0x12.
  static bool Handles(uint8_t command);
  // One of them, at now_ms on the report stream's clock (0 at its sync byte).
  void OnCommand(uint8_t command, uint64_t now_ms);
  // The host has written count bytes of buffer memory from address (the memory already holds
  // them). A write waiting for that half of buffer 0 goes on.
  void OnBufferWritten(uint8_t address, size_t count, uint64_t now_ms);
  // A new report stream (a new sync byte): its clock starts at 0; a transfer in progress and a
  // held bus are dropped without a report.
  void Restart();
  // Traffic of another master that the adapter watches, written into the same report so that
  // the stream has one clock: the first message starts at now_ms plus its gap, or when the
  // bus is free if that is later, and the bus is busy until the last one ends. The devices do
  // not hear it. False, and nothing reported, while the adapter's own transfer has the bus (a
  // write waiting for a refill, a held bus) or when the last message ends without a stop.
  bool Monitored(const std::vector<BusMessage>& messages, uint64_t now_ms);
  // Nothing has happened on the bus until now_ms: the one-second ticks due since the last
  // timed token.
  void Idle(uint64_t now_ms);
  // The overrun report at now_ms (BusReport::Overrun).
  void Overrun(uint64_t now_ms);

  Bus& bus() { return bus_; }
  BusReport& report() { return *report_; }
  MasterFaults& faults() { return faults_; }
  const MasterFaults& faults() const { return faults_; }
  bool waiting_for_refill() const { return write_.has_value() && waiting_; }
  // While true, the output function is being given the report of a long read piece by piece,
  // each piece when bus_ns() is the time its last byte was on the bus: a carrier that holds
  // each piece until then sends the report as the bus carries it, as a real adapter does.
  bool pacing() const { return pacing_; }
  bool bus_held() const { return held_; }
  // The end of the traffic on the bus so far (ns on the stream's clock).
  uint64_t bus_ns() const { return bus_ns_; }
  // Another master had the bus until then: nothing of this one starts earlier.
  void BusBusyUntil(uint64_t ns) {
    if (ns > bus_ns_) bus_ns_ = ns;
  }

 private:
  struct Write {
    uint8_t address = 0;
    uint32_t length = 0;
    uint32_t sent = 0;
    bool streamed = false;
    uint8_t follow_on = 0;
    bool hold = false;
    bool altered = false;
  };

  void StartWrite(uint64_t now_ms);
  void StartRead(uint64_t now_ms);
  void ReleaseHold();
  void ResetBus(uint64_t now_ms);
  void ContinueWrite();
  void FinishWrite(bool acknowledged);
  // A message from a start with the read address to its end: count bytes, all but the last
  // acknowledged by the master.
  void ReadMessage(uint8_t address, uint32_t count, bool own, bool altered, bool hold);
  // Ends the open message with a stop or, with hold, leaves the bus held.
  void EndMessage(bool hold);
  // A transfer starts: the bus's time catches up with now_ms; the bit time is read from 'K'.
  void Begin(uint64_t now_ms);
  bool TakeAlteredReport();
  void ClockByte() { bus_ns_ += bit_ns_ * kBitTimesPerByte; }
  uint64_t NowMs() const { return bus_ns_ / kNsPerMs; }
  void Emit();

  static constexpr uint64_t kBitTimesPerByte = 9;  // eight data bits and the acknowledge
  static constexpr uint64_t kNsPerMs = 1000000;

  const Memory& registers_;
  const Memory& buffer_;
  Output out_;
  Bus bus_;
  BusReport own_report_;  // used only without a shared one
  BusReport* report_;
  MasterFaults faults_;
  bool master_ = true;
  bool can_hold_ = false;

  uint64_t bus_ns_ = 0;  // the bus's time: the end of its last traffic
  uint64_t bit_ns_ = 0;
  bool held_ = false;
  bool pacing_ = false;
  std::optional<Write> write_;  // the write on the bus, kept while it waits for a refill
  bool waiting_ = false;
  std::array<bool, 2> stale_{};  // halves of buffer 0 asked for and not written since
};

}  // namespace quenlo::sim
