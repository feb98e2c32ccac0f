#include "sim/encoder.h"

#include <algorithm>

#include "protocol/commands.h"

namespace quenlo::sim {
namespace {

constexpr uint32_t kShortMax = 0x0F;
constexpr uint32_t kLongMax = 1023;
constexpr uint32_t kSecondMs = 1000;
constexpr uint8_t kPayloadMask = 0x7F;
constexpr uint8_t kOwnBit = 0x08;
constexpr uint8_t kDirectionBit = 0x08;
constexpr uint8_t kLongHighMask = 0x07;
constexpr uint8_t kSlaveMask = 0x07;
constexpr uint32_t kSecondsWrap = 100;

}  // namespace

uint32_t Encoder::TakeDelta() {
  // The long form reaches 1023 ms; whole seconds beyond that travel as ticks first, so the
  // token that follows always fits.
  while (pending_ms_ > kLongMax) {
    out_.push_back(TOK_SECOND);
    stream_ms_ += kSecondMs;
    pending_ms_ -= kSecondMs;
  }
  const auto d = static_cast<uint32_t>(pending_ms_);
  stream_ms_ += d;
  pending_ms_ = 0;
  return d;
}

void Encoder::Start(bool own) {
  const uint32_t d = TakeDelta();
  if (d <= kShortMax) {
    out_.push_back(static_cast<uint8_t>((own ? TOK_START_SHORT_OWN : TOK_START_SHORT) | d));
  } else {
    out_.push_back(
        static_cast<uint8_t>(TOK_START_LONG | (own ? kOwnBit : 0) | ((d >> 7) & kLongHighMask)));
    out_.push_back(static_cast<uint8_t>(d & kPayloadMask));
  }
}

void Encoder::End() {
  const uint32_t d = TakeDelta();
  if (d <= kShortMax) {
    out_.push_back(static_cast<uint8_t>(TOK_STOP_SHORT | d));
  } else {
    out_.push_back(static_cast<uint8_t>(TOK_STOP_LONG | ((d >> 7) & kLongHighMask)));
    out_.push_back(static_cast<uint8_t>(d & kPayloadMask));
  }
}

void Encoder::TriggerToken(bool direction) {
  const uint32_t d = TakeDelta();
  repeat_ahead_ = false;
  out_.push_back(static_cast<uint8_t>(TOK_TRIGGER_LONG | (direction ? kDirectionBit : 0) |
                                      ((d >> 7) & kLongHighMask)));
  out_.push_back(static_cast<uint8_t>(d & kPayloadMask));
}

void Encoder::Payload(const BusMessage& m, uint64_t start_ms) {
  const size_t n = m.bytes.size();
  size_t next_trigger = 0;
  auto triggers_after = [&](size_t complete) {
    while (next_trigger < m.triggers.size() && m.triggers[next_trigger].after_bytes <= complete) {
      const InnerTrigger& t = m.triggers[next_trigger++];
      const uint64_t at = start_ms + t.at_ms;
      if (at > NowMs()) pending_ms_ += at - NowMs();
      TriggerToken(t.direction);
    }
  };
  triggers_after(0);
  // Seven bits per payload byte, most significant first; a byte is complete once its eighth
  // bit has gone out, and its not-acknowledged mark follows that payload byte at once.
  uint32_t acc = 0;
  int acc_bits = 0;
  size_t complete = 0;
  size_t bits_out = 0;
  const size_t total_bits = n * 8;
  size_t next_byte = 0;
  while (bits_out < total_bits) {
    while (acc_bits < 7 && next_byte < n) {
      acc = (acc << 8) | m.bytes[next_byte++];
      acc_bits += 8;
    }
    uint8_t p;
    if (acc_bits >= 7) {
      p = static_cast<uint8_t>((acc >> (acc_bits - 7)) & kPayloadMask);
      acc_bits -= 7;
      bits_out += 7;
    } else {
      p = static_cast<uint8_t>((acc << (7 - acc_bits)) & kPayloadMask);
      bits_out += static_cast<size_t>(acc_bits);
      acc_bits = 0;
    }
    acc &= (1u << acc_bits) - 1;
    out_.push_back(p);
    const size_t now_complete = std::min(bits_out, total_bits) / 8;
    if (now_complete > complete) {
      complete = now_complete;
      if (complete - 1 < m.acks.size() && !m.acks[complete - 1]) out_.push_back(TOK_NACK);
      triggers_after(complete);
    }
  }
  triggers_after(n);
}

size_t Encoder::Message(const BusMessage& m) {
  if (open_ && !m.repeated) {
    // A start token would continue the open message as a repeated start; a new message after
    // it needs the stop the caller left out.
    End();
    times_.back().end_ms = stream_ms_;
    open_ = false;
  }
  if (m.repeated && !open_ && !repeat_ahead_) {
    out_.push_back(TOK_REPEATED_AHEAD);
  }
  pending_ms_ += m.gap_ms;
  Start(m.own);
  const uint64_t start = stream_ms_;
  if (open_ && !times_.empty()) times_.back().end_ms = start;
  open_ = false;
  repeat_ahead_ = false;
  times_.push_back({start, 0, false});
  const size_t index = times_.size() - 1;
  Payload(m, start);
  const uint64_t end = start + m.duration_ms;
  if (end > NowMs()) pending_ms_ += end - NowMs();
  if (m.overrun) {
    times_[index].end_ms = end;
    times_[index].overrun = true;
    Overrun(m.lost_ms);
  } else if (m.stop) {
    End();
    times_[index].end_ms = stream_ms_;
  } else {
    open_ = true;
  }
  return index;
}

void Encoder::Idle(uint32_t ms) {
  pending_ms_ += ms;
  while (pending_ms_ >= kSecondMs) {
    out_.push_back(TOK_SECOND);
    stream_ms_ += kSecondMs;
    pending_ms_ -= kSecondMs;
  }
}

void Encoder::Trigger(uint32_t gap_ms, bool direction) {
  pending_ms_ += gap_ms;
  TriggerToken(direction);
}

void Encoder::Overrun(uint32_t lost_ms) {
  // The host re-aligns to the whole second nearest its own count with the same remainder, so
  // a jump stays right while it is below 50 seconds.
  const uint64_t t = NowMs() + lost_ms;
  const uint64_t secs = t / kSecondMs;
  const auto ms = static_cast<uint32_t>(t % kSecondMs);
  out_.push_back(TOK_OVERRUN);
  out_.push_back(static_cast<uint8_t>(secs % kSecondsWrap));
  if (ms <= kShortMax) {
    out_.push_back(static_cast<uint8_t>(TOK_STOP_SHORT | ms));
  } else {
    out_.push_back(static_cast<uint8_t>(TOK_STOP_LONG | (ms >> 7)));
    out_.push_back(static_cast<uint8_t>(ms & kPayloadMask));
  }
  stream_ms_ = t;
  pending_ms_ = 0;
  open_ = false;
  repeat_ahead_ = false;
}

void Encoder::LineStatus(bool clock_stuck, bool data_stuck) {
  if (clock_stuck) out_.push_back(TOK_CLOCK_STUCK);
  if (data_stuck) out_.push_back(TOK_DATA_STUCK);
  out_.push_back(TOK_SECOND);
  stream_ms_ += kSecondMs;
  pending_ms_ = pending_ms_ > kSecondMs ? pending_ms_ - kSecondMs : 0;
}

void Encoder::RepeatedAhead() {
  out_.push_back(TOK_REPEATED_AHEAD);
  if (open_ && !times_.empty()) times_.back().end_ms = times_.back().start_ms;
  open_ = false;
  repeat_ahead_ = true;
}

// Any token but a tick, an acknowledge or a line mark between 0xF8 and the next start makes
// that start a plain one again.
void Encoder::LoneStop() {
  out_.push_back(TOK_LONE_STOP);
  repeat_ahead_ = false;
}

void Encoder::SlaveRequest(int n) {
  out_.push_back(static_cast<uint8_t>(TOK_SLAVE_REQUEST | (n & kSlaveMask)));
  repeat_ahead_ = false;
}

void Encoder::Ack() {
  out_.push_back(TOK_ACK);
}

void Encoder::RefillRequest() {
  out_.push_back(TOK_REFILL);
  repeat_ahead_ = false;
}

std::vector<uint8_t> Encoder::Take() {
  std::vector<uint8_t> out;
  out.swap(out_);
  return out;
}

}  // namespace quenlo::sim
