// One master transfer followed to its report, for the blocking write(), read() and
// write_read() of quenlo.Control.
//
// The control queues a transfer and reports it later as a message; a transfer is done when
// that report came: a write when its report, marked as the adapter's own, holds what was
// written (the control sends it again, ten times at most, while it does not); a plain read when
// its own report came; a write with a read after it when the read's report came as well, which
// is the device's traffic rather than the adapter's own. Acknowledge detection must be on, or
// nothing tells an address nobody answered from one that was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quenlo/quenlo.h"

namespace quenlo::python {

struct TransferRequest {
  int addr7 = 0;
  std::vector<uint8_t> data;  // what a write sends
  int read_length = 0;        // a plain read's length, or the read after a write's
  bool read = false;          // a plain read; otherwise a write, and a read after it when
                              // read_length is above 0
};

class TransferWatch {
 public:
  enum class Outcome {
    Pending,
    Done,
    AddressRefused,  // the device did not acknowledge its address
    DataRefused,     // the device did not acknowledge a byte written to it (refused_index)
    NeverMatched,    // the write's reports never held what was written
    Overrun,         // the adapter lost data during the read
  };

  explicit TransferWatch(TransferRequest request) : request_(std::move(request)) {}

  // Each message the control delivers while the transfer runs; master_idle: the control's
  // queue is empty now.
  void OnMessage(const Message& m, bool master_idle);

  Outcome outcome() const { return outcome_; }
  bool done() const { return outcome_ != Outcome::Pending; }
  // For DataRefused: the index in the write's data of the byte not acknowledged.
  size_t refused_index() const { return refused_; }
  // What the read brought (for a read refused at its address, nothing).
  const std::vector<uint8_t>& read_bytes() const { return read_; }
  const TransferRequest& request() const { return request_; }

 private:
  enum class Phase { Write, ReadAfterWrite, Read };

  TransferRequest request_;
  Phase phase_ = request_.read ? Phase::Read : Phase::Write;
  Outcome outcome_ = Outcome::Pending;
  int mismatches_ = 0;
  size_t refused_ = 0;
  std::vector<uint8_t> read_;
};

}  // namespace quenlo::python
