#include "transfer.h"

#include <algorithm>

namespace quenlo::python {

namespace {

// The control sends a write at most this many times when its reports do not match it.
constexpr int kMaxSends = 10;
// A message holds 65535 bytes at most, its address byte included.
constexpr size_t kMaxMessageBytes = 65535;

bool Acknowledged(const Message& m, size_t i) {
  return i < m.acks.size() && m.acks[i];
}

}  // namespace

void TransferWatch::OnMessage(const Message& m, bool master_idle) {
  if (done() || m.bytes.empty()) return;
  const auto write_byte = static_cast<uint8_t>(request_.addr7 << 1);
  const auto read_byte = static_cast<uint8_t>(write_byte | 1);
  switch (phase_) {
    case Phase::Write: {
      if (!m.transmitted || m.bytes[0] != write_byte) return;
      if (!Acknowledged(m, 0)) {
        outcome_ = Outcome::AddressRefused;
        return;
      }
      for (size_t i = 1; i < m.bytes.size(); ++i) {
        if (Acknowledged(m, i)) continue;
        refused_ = i - 1;
        outcome_ = Outcome::DataRefused;
        return;
      }
      // A write of 65535 bytes or more is reported with one byte more than a message holds:
      // the message ends a byte short, and the control, which compared that byte too, is idle
      // once it took the report for the write.
      const std::vector<uint8_t>& data = request_.data;
      const bool cut = m.bytes.size() == kMaxMessageBytes && data.size() >= kMaxMessageBytes;
      const bool same =
          cut ? std::equal(m.bytes.begin() + 1, m.bytes.end(), data.begin()) && master_idle
              : std::equal(m.bytes.begin() + 1, m.bytes.end(), data.begin(), data.end());
      if (!same) {
        if (++mismatches_ >= kMaxSends) outcome_ = Outcome::NeverMatched;
        return;
      }
      if (request_.read_length > 0) {
        phase_ = Phase::ReadAfterWrite;
      } else {
        outcome_ = Outcome::Done;
      }
      return;
    }
    case Phase::ReadAfterWrite:
    case Phase::Read: {
      if (m.bytes[0] != read_byte || (phase_ == Phase::Read && !m.transmitted)) return;
      read_.assign(m.bytes.begin() + 1, m.bytes.end());
      // A read's last entry is the master's acknowledge, inverted; when the address byte is all
      // there is (the device refused it, and nothing was read), that entry is the address's.
      const bool address_acknowledged =
          m.bytes.size() == 1 ? !Acknowledged(m, 0) : Acknowledged(m, 0);
      outcome_ = !address_acknowledged ? Outcome::AddressRefused
                 : m.overrun           ? Outcome::Overrun
                                       : Outcome::Done;
      return;
    }
  }
}

}  // namespace quenlo::python
