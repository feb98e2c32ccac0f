// Another master on the simulated bus: it runs a script of transfers that reach the devices on
// the bus or the adapter's emulated slaves, and the adapter reports its traffic as it sees it,
// not as its own (start tokens 0xC_ and 0x8_ without bit 3).
//
// The script is text, one step a line; '#' starts a comment, blank lines are skipped. Numbers
// are decimal or hexadecimal with 0x. Addresses are 7-bit (0x00 to 0x7F), as i2c-tools take
// them; the address byte on the bus is the address shifted left with the read/write bit.
//
//   r40@0x50              read 40 bytes from 0x50 (r0@0x50: the address byte alone)
//   w2@0x52 0x10 0x20     write 2 bytes to 0x52; the count must match the bytes given, which
//                         may also be separated by commas (w2@0x52 0x10,0x20)
//   w1@0x50 0x00 r4       write, then after a repeated start read 4 bytes from the same address
//   sleep 100             the next step starts 100 ms after the previous transfer ended
//   rate 400000           bit rate of the transfers that follow, 1000 to 5000000 bit/s
//                         (100000 until set)
//   trigger high          drive the adapter's trigger input high (or low)
//
// Without a sleep a transfer starts as soon as the one before it has ended. The master
// acknowledges every byte it reads but the last, gives up at the first byte of a write that is
// not acknowledged, and ends every transfer with a stop. A slave that stretches the clock (an
// emulated slave waiting for the host) holds the transfer, and the script, until it lets go.
//
// Its traffic goes into the adapter's report; whatever watches the bus through the report (the
// trigger's match) sees it there. Not thread-safe: the adapter drives it under its own lock.
// Report bytes go to the output function during the calls below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"
#include "sim/bus_report.h"
#include "sim/slave_engine.h"
#include "sim/trigger_watch.h"

namespace quenlo::sim {

struct ScriptStep {
  enum class Kind { Transfer, Sleep, Rate, Trigger };
  Kind kind = Kind::Transfer;
  uint8_t address = 0;                        // Transfer: 7-bit
  std::optional<std::vector<uint8_t>> write;  // Transfer: the bytes written first, if any
  std::optional<uint32_t> read;               // Transfer: bytes read, if any
  uint32_t value = 0;                         // Sleep: ms; Rate: bit/s; Trigger: 1 high, 0 low
  int line = 0;                               // in the script's text, from 1
};
using MasterScript = std::vector<ScriptStep>;

// Parses a script; on failure error says which line and why ("line 3: ...").
bool ParseMasterScript(std::string_view text, MasterScript& out, std::string& error);
// Reads and parses a script file.
bool ReadMasterScript(const std::string& path, MasterScript& out, std::string& error);

// What a transfer of the script did.
struct TransferResult {
  uint8_t address = 0;        // 7-bit
  bool acknowledged = false;  // every address byte and written byte was acknowledged
  size_t written = 0;         // bytes written and acknowledged
  std::vector<uint8_t> read;  // bytes read
  uint64_t start_ms = 0;      // on the report stream's clock
  uint64_t end_ms = 0;
};

class ExternalMaster {
 public:
  using Output = std::function<void(const uint8_t*, size_t)>;
  static constexpr uint32_t kDefaultRate = 100000;

  // All must outlive the master. out takes the report's bytes.
  ExternalMaster(Bus& bus, SlaveEngine& slaves, TriggerWatch& trigger, BusReport& report,
                 Output out);

  // Takes script, its first step due at now_ms, in place of any other; a transfer in progress
  // ends first. Run carries the steps out.
  void Start(MasterScript script, uint64_t now_ms);
  // Drops what is left of the script; a transfer in progress ends with a stop at now_ms.
  void Stop(uint64_t now_ms);
  // Carries out the steps that are due by now_ms.
  void Run(uint64_t now_ms);
  // The slave that held the transfer may let go: goes on at now_ms if it does.
  void Resume(uint64_t now_ms);
  // A new report stream: a transfer in progress is dropped without a report and the script
  // goes on at the stream's start.
  void Restart();
  // A bus reset: a transfer in progress ends there with a stop at now_ms; the script goes on.
  void ResetBus(uint64_t now_ms);
  // While on, no step starts: another master waits for the bus.
  void HoldOff(bool on) { hold_off_ = on; }

  // The bus is busy until then (ns on the report stream's clock): nothing starts earlier.
  void BusBusyUntil(uint64_t ns);
  // When the bus is free of this master's traffic.
  uint64_t bus_ns() const { return bus_ns_; }
  // When the next step is due (ms), while the script waits for time; nullopt while it waits
  // for a slave or has nothing left.
  std::optional<uint64_t> NextDueMs() const;
  // A transfer is on the bus (possibly held by a slave).
  bool busy() const { return active_.has_value(); }
  // A slave holds the transfer.
  bool held() const { return held_; }
  // Every step of the script has been carried out.
  bool finished() const { return next_ >= script_.size() && !active_; }
  const std::vector<TransferResult>& results() const { return results_; }

 private:
  struct Active {
    ScriptStep step;
    bool reading = false;  // in the read part
    size_t index = 0;      // bytes of the current part done
    int slave = 0;         // the emulated slave addressed, 0 for a device
    TransferResult result;
  };

  void BeginTransfer();
  // Continues the transfer until it ends or a slave holds it.
  void Advance();
  // A start (or repeated start) with the address byte; true when it was acknowledged.
  bool Address(uint8_t address_byte);
  void EndTransfer();
  void ClockByte() { bus_ns_ += bit_ns_ * kBitTimesPerByte; }
  uint64_t NowMs() const { return bus_ns_ / kNsPerMs; }
  void Emit();

  static constexpr uint64_t kBitTimesPerByte = 9;
  static constexpr uint64_t kNsPerMs = 1000000;
  static constexpr uint64_t kNsPerSecond = 1000000000;

  Bus& bus_;
  SlaveEngine& slaves_;
  TriggerWatch& trigger_;
  BusReport& report_;
  Output out_;

  MasterScript script_;
  size_t next_ = 0;      // the next step to carry out
  uint64_t due_ns_ = 0;  // when it may start
  uint64_t bus_ns_ = 0;  // the bus's time: the end of the traffic so far
  uint64_t bit_ns_ = kNsPerSecond / kDefaultRate;
  std::optional<Active> active_;
  bool held_ = false;
  bool hold_off_ = false;
  std::vector<TransferResult> results_;
};

}  // namespace quenlo::sim
