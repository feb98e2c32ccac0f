#include "sim/master_engine.h"

#include <algorithm>

#include "protocol/commands.h"

namespace quenlo::sim {
namespace {

constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kMasterArm = 0x01;  // bit 0 of the master-control register
constexpr uint8_t kBufferHalf = 16;
constexpr uint8_t kBufferBytes = 32;
constexpr uint8_t kStreamedLength = 0x80;
constexpr uint8_t kLengthLowMask = 0x1F;
constexpr uint8_t kHoldOn = 1;
// Configuration byte 1, as a read sees it.
constexpr uint8_t kConfigRead = 0x20;
constexpr uint8_t kConfigRegisterRead = 0x40;
constexpr uint8_t kConfigHold = 0x08;
// The divisor counts cycles of an 8 MHz clock below 256: a cycle is 125 ns.
constexpr uint64_t kDivisorSpan = 256;
constexpr uint64_t kCycleNs = 125;
constexpr uint8_t kAlterMask = 0x80;
constexpr int kHighByteShift = 8;
// A read longer than this is reported in pieces as the bus carries it: at once, its report
// would be more than a host takes in at one go, and no adapter reports bytes before they were
// on the bus. Shorter ones are reported whole, at once. A piece is whole pieces of the report.
constexpr uint32_t kPacedReadBytes = 2048;
constexpr uint32_t kPacedPieceBytes = 7 * 32;

}  // namespace

MasterEngine::MasterEngine(const Memory& registers, const Memory& buffer, Output out)
    : MasterEngine(registers, buffer, own_report_, std::move(out)) {}

MasterEngine::MasterEngine(const Memory& registers, const Memory& buffer, BusReport& report,
                           Output out)
    : registers_(registers), buffer_(buffer), out_(std::move(out)), report_(&report) {
  SetDeviceType(Dev_Quay);
}

void MasterEngine::SetDeviceType(uint8_t type) {
  master_ = IsMasterCapable(type);
  can_hold_ = HasBusHold(type);
}

bool MasterEngine::Handles(uint8_t command) {
  return command == CMD_START_WRITE || command == CMD_START_READ || command == CMD_RELEASE_HOLD ||
         command == CMD_RESET_BUS;
}

void MasterEngine::OnCommand(uint8_t command, uint64_t now_ms) {
  if (!master_) return;
  switch (command) {
    case CMD_START_WRITE:
      StartWrite(now_ms);
      break;
    case CMD_START_READ:
      StartRead(now_ms);
      break;
    case CMD_RELEASE_HOLD:
      ReleaseHold();
      break;
    case CMD_RESET_BUS:
      ResetBus(now_ms);
      break;
    default:
      break;
  }
  Emit();
  pacing_ = false;
}

void MasterEngine::Restart() {
  bus_.Stop();
  report_->Restart();
  bus_ns_ = 0;
  held_ = false;
  write_.reset();
  waiting_ = false;
  stale_ = {};
}

void MasterEngine::Begin(uint64_t now_ms) {
  bus_ns_ = std::max(bus_ns_, now_ms * kNsPerMs);
  bit_ns_ = (kDivisorSpan - registers_[REG_TX_DIVISOR]) * kCycleNs;
}

bool MasterEngine::TakeAlteredReport() {
  if (faults_.altered_reports <= 0) return false;
  --faults_.altered_reports;
  return true;
}

void MasterEngine::StartWrite(uint64_t now_ms) {
  if (write_ || !(registers_[REG_MASTER_CONTROL] & kMasterArm)) return;
  if (faults_.lost_starts > 0) {
    --faults_.lost_starts;
    return;
  }
  Begin(now_ms);
  Write w;
  w.address = static_cast<uint8_t>(registers_[REG_BUFFER_ADDRESS] & ~kReadBit);
  const uint8_t code = registers_[REG_BUFFER_LENGTH];
  w.streamed = (code & kStreamedLength) != 0;
  if (w.streamed) {
    const uint32_t blocks = static_cast<uint32_t>(registers_[REG_BLOCK_COUNT] << kHighByteShift) |
                            registers_[REG_BLOCK_COUNT + 1];
    w.length = blocks * kBufferBytes + (code & kLengthLowMask);
  } else {
    // The buffer holds 32 bytes; a longer plain length has nothing more to send.
    w.length = std::min<uint32_t>(code, kBufferBytes);
  }
  w.hold = can_hold_ && registers_[REG_BUS_HOLD] == kHoldOn;
  w.follow_on = w.hold ? 0 : registers_[REG_FOLLOW_ON];
  w.altered = TakeAlteredReport();
  held_ = false;

  report_->Open(NowMs(), true);
  const bool acknowledged = bus_.Start(w.address);
  ClockByte();
  report_->Byte(w.address, acknowledged);
  write_ = w;
  waiting_ = false;
  stale_ = {};
  if (!acknowledged) {
    FinishWrite(false);
    return;
  }
  if (w.streamed && w.length > kBufferHalf) {
    // The host loaded only the first half; the second is asked for at once.
    stale_[1] = true;
    report_->Token(TOK_REFILL);
  }
  ContinueWrite();
}

void MasterEngine::ContinueWrite() {
  Write& w = *write_;
  bool acknowledged = true;
  while (w.sent < w.length) {
    const size_t half = (w.sent / kBufferHalf) % 2;
    if (stale_[half]) {
      waiting_ = true;
      report_->Flush();
      return;
    }
    const uint8_t b = buffer_[w.sent % kBufferBytes];
    acknowledged = bus_.Write(b);
    ClockByte();
    report_->Byte(b, acknowledged);
    ++w.sent;
    if (!acknowledged) break;
    if (w.streamed && w.sent % kBufferHalf == 0 && w.sent + kBufferHalf < w.length) {
      // The half just used up is needed again for the bytes after the other half.
      stale_[half] = true;
      report_->Token(TOK_REFILL);
    }
  }
  FinishWrite(acknowledged);
}

void MasterEngine::FinishWrite(bool acknowledged) {
  const Write w = *write_;
  write_.reset();
  waiting_ = false;
  stale_ = {};
  if (w.altered) report_->AlterLast(kAlterMask);
  if (!acknowledged) {
    // A master gives up at the first byte nobody acknowledged, and lets the bus go.
    EndMessage(false);
    return;
  }
  if (w.follow_on == 0) {
    EndMessage(w.hold);
    return;
  }
  report_->Close(NowMs(), BusReport::End::Repeated);
  ReadMessage(static_cast<uint8_t>(w.address | kReadBit), w.follow_on, false, false, false);
}

void MasterEngine::StartRead(uint64_t now_ms) {
  const uint8_t config = registers_[REG_CONFIG1];
  if (write_ || !(config & kConfigRead)) return;
  if (faults_.lost_starts > 0) {
    --faults_.lost_starts;
    return;
  }
  Begin(now_ms);
  const auto address = static_cast<uint8_t>(registers_[REG_READ_ADDRESS] | kReadBit);
  const bool hold = can_hold_ && (config & kConfigHold) != 0;
  const bool altered = TakeAlteredReport();
  held_ = false;
  if (!(config & kConfigRegisterRead)) {
    const uint32_t length = static_cast<uint32_t>(registers_[REG_READ_LENGTH] << kHighByteShift) |
                            registers_[REG_READ_LENGTH + 1];
    ReadMessage(address, length, true, altered, hold);
    return;
  }

  // The pointer write runs first; whether it is reported as the adapter's own depends on how
  // it went, so the report follows the bus here.
  const uint64_t start_ms = NowMs();
  const auto write_address = static_cast<uint8_t>(address & ~kReadBit);
  const uint8_t pointer = registers_[REG_READ_OFFSET];
  const bool address_ok = bus_.Start(write_address);
  ClockByte();
  bool pointer_ok = false;
  if (address_ok) {
    pointer_ok = bus_.Write(pointer);
    ClockByte();
  }
  report_->Open(start_ms, !pointer_ok);
  report_->Byte(write_address, address_ok);
  if (address_ok) report_->Byte(pointer, pointer_ok);
  if (!pointer_ok) {
    if (altered) report_->AlterLast(kAlterMask);
    EndMessage(false);
    return;
  }
  report_->Close(NowMs(), BusReport::End::Repeated);
  ReadMessage(address, registers_[REG_READ_POSITION], true, altered, hold);
}

void MasterEngine::ReadMessage(uint8_t address, uint32_t count, bool own, bool altered, bool hold) {
  report_->Open(NowMs(), own);
  const bool acknowledged = bus_.Start(address);
  ClockByte();
  report_->Byte(address, acknowledged);
  if (acknowledged) {
    if (count > kPacedReadBytes) {
      // The bytes so far go out now; the rest as it comes.
      Emit();
      pacing_ = true;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t b = bus_.Read();
      ClockByte();
      // The master's acknowledge: the last byte is not acknowledged, which tells the device to
      // let go of the data line.
      report_->Byte(b, i + 1 < count);
      if (pacing_ && (i + 1) % kPacedPieceBytes == 0) {
        report_->Flush();
        Emit();
      }
    }
  }
  if (altered) report_->AlterLast(kAlterMask);
  EndMessage(hold && acknowledged);
}

void MasterEngine::EndMessage(bool hold) {
  if (hold) {
    held_ = true;
    report_->Close(NowMs(), BusReport::End::Held);
    return;
  }
  bus_.Stop();
  report_->Close(NowMs(), BusReport::End::Stop);
}

void MasterEngine::ReleaseHold() {
  if (!can_hold_ || !held_) return;
  held_ = false;
  bus_.Stop();
  report_->Lone(TOK_LONE_STOP);
}

void MasterEngine::ResetBus(uint64_t now_ms) {
  bus_ns_ = std::max(bus_ns_, now_ms * kNsPerMs);
  held_ = false;
  bus_.Stop();
  if (write_) {
    write_.reset();
    waiting_ = false;
    stale_ = {};
    report_->Close(NowMs(), BusReport::End::Stop);
    return;
  }
  report_->Lone(TOK_LONE_STOP);
}

void MasterEngine::OnBufferWritten(uint8_t address, size_t count, uint64_t now_ms) {
  for (size_t half = 0; half < stale_.size(); ++half) {
    const size_t from = half * kBufferHalf;
    const size_t to = from + kBufferHalf;
    if (address < to && address + count > from) stale_[half] = false;
  }
  if (!write_ || !waiting_ || stale_[(write_->sent / kBufferHalf) % 2]) return;
  // The bus stood still until the data came.
  bus_ns_ = std::max(bus_ns_, now_ms * kNsPerMs);
  waiting_ = false;
  ContinueWrite();
  Emit();
}

bool MasterEngine::Monitored(const std::vector<BusMessage>& messages, uint64_t now_ms) {
  if (messages.empty() || write_ || held_) return false;
  if (!messages.back().stop && !messages.back().overrun) return false;
  const uint64_t free_ms = (bus_ns_ + kNsPerMs - 1) / kNsPerMs;
  const uint64_t end_ms = report_->Messages(messages, std::max(now_ms, free_ms));
  bus_ns_ = std::max(bus_ns_, end_ms * kNsPerMs);
  Emit();
  return true;
}

void MasterEngine::Idle(uint64_t now_ms) {
  report_->Idle(now_ms);
  Emit();
}

void MasterEngine::Overrun(uint64_t now_ms) {
  report_->Overrun(now_ms);
  Emit();
}

void MasterEngine::Emit() {
  const std::vector<uint8_t> bytes = report_->Take();
  if (!bytes.empty() && out_) out_(bytes.data(), bytes.size());
}

}  // namespace quenlo::sim
