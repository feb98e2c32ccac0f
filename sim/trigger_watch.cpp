/*
 * Turns bus bytes, register writes and input level changes into edges in the shared report. The
 * configuration registers are read anew on each call, so a host's write takes effect from the next
 * event on. Bytes since the last start go into a ring, and the match is tried after each one.
 * Edges from bus events stay in the report for whoever drives the bus, while a register write or
 * an input change hands the report's bytes to the output at once.
 */
#include "sim/trigger_watch.h"

#include <algorithm>

#include "protocol/commands.h"

namespace quenlo::sim {
namespace {

// Configuration byte 1.
constexpr uint8_t kDriveOnMatch = 0x01;
constexpr uint8_t kSequenceLoaded = 0x02;
constexpr uint8_t kMatchAfterStart = 0x04;
// Configuration byte 2.
constexpr uint8_t kOutputEventMask = 0x03;
constexpr uint8_t kOutputOnSlave = 0x01;
constexpr uint8_t kOutputOnMaster = 0x02;
constexpr uint8_t kInputEdgeShift = 2;
constexpr uint8_t kInputEdgeMask = 0x03;
constexpr uint8_t kRisingEdges = 0x01;
constexpr uint8_t kFallingEdges = 0x02;
constexpr uint8_t kIsOutput = 0x10;
constexpr uint8_t kRestingHigh = 0x20;

constexpr uint8_t kMatchBuffer = 0xE0;
constexpr uint8_t kMatchLength = REG_BUFFER_LENGTH + 7;

}  // namespace

TriggerWatch::TriggerWatch(const Memory& registers, const Memory& buffer, BusReport& report,
                           Output out)
    : registers_(registers), buffer_(buffer), report_(report), out_(std::move(out)) {}

void TriggerWatch::SetDeviceType(uint8_t type) {
  type_ = type;
}

bool TriggerWatch::is_output() const {
  return (registers_[REG_CONFIG2] & kIsOutput) != 0;
}

bool TriggerWatch::RestingHigh() const {
  return (registers_[REG_CONFIG2] & kRestingHigh) != 0;
}

bool TriggerWatch::EventOutput() const {
  if (!is_output()) return false;
  return (registers_[REG_CONFIG2] & kOutputEventMask) != 0 ||
         (registers_[REG_CONFIG1] & kDriveOnMatch) != 0;
}

void TriggerWatch::Edge(uint64_t at_ms, bool rising) {
  if (!reporting_) return;
  ++edges_;
  report_.Edge(at_ms, rising);
}

void TriggerWatch::Event(uint64_t at_ms) {
  Edge(at_ms, !RestingHigh());
}

void TriggerWatch::OnStart() {
  since_start_ = 0;
}

bool TriggerWatch::Matches() const {
  const size_t n = std::min<size_t>(registers_[kMatchLength], kMaxSequence);
  // Too few bytes since the start would make the subtraction below wrap, and would let bytes left
  // in the ring from before that start take part.
  if (n == 0 || since_start_ < n) return false;
  if ((registers_[REG_CONFIG1] & kMatchAfterStart) && since_start_ != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // Byte k since the start sits at k % 32. With n = 3 and 34 bytes seen, bytes 31, 32 and 33 are
    // compared, at ring places 31, 0 and 1.
    const size_t at = (since_start_ - n + i) % kMaxSequence;
    if (recent_[at] != buffer_[kMatchBuffer + i]) return false;
  }
  return true;
}

void TriggerWatch::OnByte(uint8_t b, uint64_t at_ms) {
  // Recorded before the configuration is looked at, so a match switched on in mid-message can
  // still use the bytes that came before.
  recent_[since_start_ % kMaxSequence] = b;
  ++since_start_;
  const uint8_t config1 = registers_[REG_CONFIG1];
  if (!IsSlaveCapable(type_) || !is_output() || !(config1 & kDriveOnMatch) ||
      !(config1 & kSequenceLoaded)) {
    return;
  }
  if (Matches()) Event(at_ms);
}

void TriggerWatch::OnSlaveAddressed(uint64_t at_ms) {
  if (IsSlaveCapable(type_) && is_output() &&
      (registers_[REG_CONFIG2] & kOutputEventMask) == kOutputOnSlave) {
    Event(at_ms);
  }
}

void TriggerWatch::OnMasterTransfer(uint64_t at_ms) {
  if (IsMasterCapable(type_) && is_output() &&
      (registers_[REG_CONFIG2] & kOutputEventMask) == kOutputOnMaster) {
    Event(at_ms);
  }
}

void TriggerWatch::OnRegistersWritten(uint8_t first, size_t count, uint64_t at_ms) {
  bool config2 = false;
  for (size_t i = 0; i < count; ++i) {
    // The cast makes register addresses wrap: two bytes written from 0xFF on reach 0xFF and 0x00.
    if (static_cast<uint8_t>(first + i) == REG_CONFIG2) config2 = true;
  }
  if (!config2 || !EventOutput()) return;
  Edge(at_ms, RestingHigh());
  Emit();
}

void TriggerWatch::SetInput(bool high, uint64_t at_ms) {
  if (high == input_) return;
  // The level is kept even while the line is an output, so turning it back into an input reports
  // no stale change.
  input_ = high;
  if (is_output()) return;
  const uint8_t edges = (registers_[REG_CONFIG2] >> kInputEdgeShift) & kInputEdgeMask;
  if ((high && (edges & kRisingEdges)) || (!high && (edges & kFallingEdges))) {
    Edge(at_ms, high);
    Emit();
  }
}

void TriggerWatch::Emit() {
  const std::vector<uint8_t> bytes = report_.Take();
  // Calling an empty std::function would throw, so a watch without an output is allowed for here.
  if (!bytes.empty() && out_) out_(bytes.data(), bytes.size());
}

void TriggerWatch::Restart() {
  since_start_ = 0;
}

}  // namespace quenlo::sim
