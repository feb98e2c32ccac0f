/*
 * Plays the slaves of the simulated adapter: it matches an address byte to a slave number and
 * serves a master's read from that slave's 32-byte buffer. Start chooses the source: the buffer as
 * it stands, a reload, or an answer requested from the host. Read then gives a byte, or no value
 * while the host still owes data. A streamed read uses the buffer as two 16-byte halves and
 * reports a refill token for each one the host may overwrite. The host's writes arrive through
 * OnRegistersWritten and OnBufferWritten, which return true when a held read may go on.
 */
#include "sim/slave_engine.h"

#include <algorithm>

#include "protocol/commands.h"
#include "sim/bus.h"

namespace quenlo::sim {
namespace {

constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kSlavesOn = 0x80;  // bit 7 of configuration byte 1
constexpr uint8_t kStreamedLength = 0x80;
constexpr uint8_t kEventMode = 0xC0;
constexpr uint8_t kLengthLowMask = 0x1F;
constexpr uint32_t kBufferBytes = 32;
constexpr uint32_t kHalf = 16;
constexpr int kHighByteShift = 8;

// Both top bits must be set: 0xC5 is an event code, 0x85 is only a streamed length.
bool IsEventCode(uint8_t code) {
  return (code & kEventMode) == kEventMode;
}

// Positions count through the whole transfer, so the halves alternate: 0 to 15 is half 0, 16 to 31
// half 1, and 40 is half 0 again.
size_t HalfOf(uint32_t position) {
  return (position / kHalf) % 2;
}

}  // namespace

SlaveEngine::SlaveEngine(const Memory& registers, const Memory& buffer, BusReport& report)
    : registers_(registers), buffer_(buffer), report_(report) {}

void SlaveEngine::SetDeviceType(uint8_t type) {
  capable_ = IsSlaveCapable(type);
}

// Returns 0 for no match; if two slaves share an address, the lower number wins. Bit 0 of the
// slave's address register must be set for it to match, while bit 0 of the bus byte is ignored: a
// register of 0x51 matches both 0x50 and 0x51.
int SlaveEngine::Find(uint8_t address_byte) const {
  if (!capable_ || !(registers_[REG_CONFIG1] & kSlavesOn)) return 0;
  const uint8_t mask = registers_[REG_SLAVE_ENABLE];
  for (int n = 1; n <= kSlaves; ++n) {
    if (!(mask & (1u << n))) continue;
    const uint8_t a = registers_[REG_BUFFER_ADDRESS + n];
    if ((a & kReadBit) && (a & ~kReadBit) == (address_byte & ~kReadBit)) return n;
  }
  return 0;
}

void SlaveEngine::Start(int n, bool read) {
  slave_ = n;
  reading_ = read;
  phase_ = Phase::Idle;
  event_read_ = false;
  if (!read) return;
  // Tested before the buffer is used, because an event code also has the bit that marks a streamed
  // length.
  if (IsEventCode(registers_[REG_BUFFER_LENGTH + n])) {
    // The request goes ahead of the address byte's bits: the host needs only the number, and
    // the bits after the address are not known until it answers.
    event_read_ = true;
    phase_ = Phase::Request;
    answer_length_ = false;
    report_.Token(static_cast<uint8_t>(TOK_SLAVE_REQUEST + n));
    return;
  }
  if (reload_[n]) {
    phase_ = Phase::Reload;
    return;
  }
  BeginBufferData();
}

uint32_t SlaveEngine::BlockCount() const {
  return static_cast<uint32_t>(registers_[REG_BLOCK_COUNT] << kHighByteShift) |
         registers_[REG_BLOCK_COUNT + 1];
}

void SlaveEngine::BeginBufferData() {
  const uint8_t code = registers_[REG_BUFFER_LENGTH + slave_];
  if (code & kStreamedLength) {
    length_low_ = code & kLengthLowMask;
    BeginData(0, true, false);
    return;
  }
  BeginData(std::min<uint32_t>(code, kBufferBytes), false, true);
}

// With a block count of 2, code 0xC5 gives 2 * 32 + 5 = 69 bytes, which are streamed. A plain code
// of 10 is served from the buffer without refills.
void SlaveEngine::BeginAnswer() {
  const uint8_t code = registers_[REG_REPLY_LENGTH];
  const uint32_t length = IsEventCode(code) ? BlockCount() * kBufferBytes + (code & kLengthLowMask)
                                            : std::min<uint32_t>(code, kBufferBytes);
  // The host writes only the first half of an answer; the rest comes on refills.
  BeginData(length, length > kHalf, true);
}

void SlaveEngine::BeginData(uint32_t length, bool streamed, bool length_known) {
  phase_ = Phase::Serving;
  length_ = length;
  streamed_ = streamed;
  length_known_ = length_known;
  pos_ = 0;
  first_read_ = true;
  at_end_ = false;
  wrap_wanted_ = false;
  // A half's end is a position in the transfer, not a buffer offset: half 0 ends at 16 first and,
  // once refilled, at up to 48. Half 1 starts stale so that the first request asks for it.
  halves_[0] = {HalfState::Ready, length_known ? std::min(length, kHalf) : kHalf};
  halves_[1] = {HalfState::Stale, 0};
  fetch_ = streamed ? kHalf : length;
}

uint8_t SlaveEngine::BufferByte(uint32_t offset) const {
  return buffer_[static_cast<size_t>(slave_) * kBufferBytes + offset];
}

// No value means the byte is not there yet; the position has not moved, so the same call can be
// repeated.
std::optional<uint8_t> SlaveEngine::Read() {
  if (phase_ == Phase::Idle) return Bus::kIdleLine;
  if (phase_ != Phase::Serving) return std::nullopt;
  if (first_read_) {
    first_read_ = false;
    // Asked for after the address byte: the host finds the slave by it.
    if (streamed_) RequestAhead();
  }
  // Also keeps the modulo below from dividing by zero.
  if (length_known_ && length_ == 0) return Bus::kIdleLine;
  if (!streamed_) {
    const uint8_t b = BufferByte(pos_);
    pos_ = (pos_ + 1) % length_;
    return b;
  }
  Half& half = halves_[HalfOf(pos_)];
  if (half.state != HalfState::Ready) return std::nullopt;
  const uint8_t b = BufferByte(pos_ % kBufferBytes);
  ++pos_;
  if (pos_ >= half.end) half.state = HalfState::Stale;
  if (length_known_ && pos_ >= length_) {
    pos_ = 0;
    at_end_ = true;
  }
  return b;
}

// Refills are asked for only when the master wants more, so a read that ends at the last byte does
// not load the start again. With 20 bytes, acknowledging byte 19 requests half 0 up to 16, then
// half 1 up to 20.
void SlaveEngine::Acknowledged(bool more) {
  const bool past_end = at_end_;
  at_end_ = false;
  if (!more || phase_ != Phase::Serving || !streamed_) return;
  if (past_end) wrap_wanted_ = true;
  RequestAhead();
}

void SlaveEngine::RequestAhead() {
  for (;;) {
    uint32_t first = fetch_;
    if (!length_known_) {
      // The block count comes with the answer to the first request.
      if (fetch_ >= kBufferBytes) return;
    } else if (fetch_ >= length_) {
      if (!wrap_wanted_) return;
      first = 0;
    }
    Half& half = halves_[HalfOf(first)];
    // A half still being read or already awaited ends the loop, so no unread byte is given up and
    // no request is sent twice.
    if (half.state != HalfState::Stale) return;
    uint32_t end = first + kHalf;
    if (length_known_) end = std::min(end, length_);
    half = {HalfState::Awaited, end};
    report_.Token(TOK_REFILL);
    fetch_ = end;
    if (first == 0) wrap_wanted_ = false;
  }
}

void SlaveEngine::Stop() {
  // The host loads streamed buffer data again once it has answered the first refill request.
  if (slave_ != 0 && reading_ && !event_read_ && phase_ == Phase::Serving && streamed_ &&
      !first_read_) {
    // Refills may have replaced the bytes the next read begins with, so that read is held until
    // the slave's length register is written.
    reload_[slave_] = true;
  }
  slave_ = 0;
  reading_ = false;
  event_read_ = false;
  phase_ = Phase::Idle;
}

bool SlaveEngine::OnRegistersWritten(uint8_t first, size_t count) {
  bool go_on = false;
  for (size_t i = 0; i < count; ++i) {
    const auto r = static_cast<uint8_t>(first + i);
    for (int n = 1; n <= kSlaves; ++n) {
      if (r != REG_BUFFER_LENGTH + n) continue;
      // A load always ends with the length.
      reload_[n] = false;
      if (phase_ == Phase::Reload && slave_ == n) {
        BeginBufferData();
        go_on = true;
      }
    }
    if (r == REG_REPLY_LENGTH && phase_ == Phase::Request) {
      answer_length_ = true;
      // An empty answer has no data to follow, so its length alone completes it.
      if (registers_[REG_REPLY_LENGTH] == 0) {
        BeginAnswer();
        go_on = true;
      }
    }
  }
  return go_on;
}

bool SlaveEngine::OnBufferWritten(uint8_t address, size_t count) {
  if (slave_ == 0) return false;
  bool go_on = false;
  for (size_t h = 0; h < halves_.size(); ++h) {
    const size_t from = static_cast<size_t>(slave_) * kBufferBytes + h * kHalf;
    // Any overlap counts as a refill of that half. For slave 2 the halves are 64 to 79 and 80 to
    // 95, so 16 bytes written at 70 touch both.
    if (address >= from + kHalf || address + count <= from) continue;
    if (phase_ == Phase::Request) {
      // Only data after the answer's length is the answer.
      if (h == 0 && answer_length_) {
        BeginAnswer();
        go_on = true;
      }
      continue;
    }
    if (phase_ != Phase::Serving || !streamed_ || halves_[h].state != HalfState::Awaited) {
      continue;
    }
    halves_[h].state = HalfState::Ready;
    go_on = true;
    if (!length_known_) {
      length_known_ = true;
      // The block count is read only now, as the host sets it while answering. The half's end is
      // then cut to the real length, and further halves can be requested.
      length_ = BlockCount() * kBufferBytes + length_low_;
      halves_[h].end = std::min(halves_[h].end, length_);
      RequestAhead();
    }
  }
  return go_on;
}

// Tells whether Read would give no value, without consuming a byte or sending a request.
bool SlaveEngine::waiting() const {
  switch (phase_) {
    case Phase::Idle:
      return false;
    case Phase::Request:
    case Phase::Reload:
      return true;
    case Phase::Serving:
      break;
  }
  if (!streamed_ || (length_known_ && length_ == 0)) return false;
  return halves_[HalfOf(pos_)].state != HalfState::Ready;
}

// Unlike Stop, this also forgets pending reloads, so the next read does not wait for one.
void SlaveEngine::Restart() {
  slave_ = 0;
  reading_ = false;
  event_read_ = false;
  phase_ = Phase::Idle;
  reload_ = {};
  answer_length_ = false;
}

}  // namespace quenlo::sim
