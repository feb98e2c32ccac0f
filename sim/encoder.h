// The adapter's report stream, written from bus traffic: the exact inverse of the host's
// stream decoder. Every timed token carries the milliseconds since the previous one; the
// encoder picks the short form for 0 to 15 ms, the long form up to 1023 ms, and sends one
// one-second tick per whole second beyond that (inside a message too), as the adapter does.
//
// Acknowledge flags in a BusMessage are the bus's: false means the byte was not acknowledged
// and is followed by a not-acknowledged mark. The host's decoder inverts the last entry of a
// read (address bit 0 set), so a caller comparing decoded acknowledges with these must invert
// the last entry of reads itself.
//
// Time is kept in milliseconds since the encoder was made (or since the stream it continues
// began) and never goes backwards. Tokens
// are only ever emitted whole (a long token with its payload byte), so the output may be cut
// between any two calls and another writer's bytes put in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlo::sim {

// An edge of the trigger line inside a message.
struct InnerTrigger {
  size_t after_bytes = 0;  // the edge comes after this many complete bytes
  uint32_t at_ms = 0;      // ms after the message's start token (at most its duration)
  bool direction = false;
};

struct BusMessage {
  uint32_t gap_ms = 0;         // ms from the encoder's time to this message's start token
  bool repeated = false;       // starts with a repeated start after a message without stop
  bool own = false;            // the adapter's own master transfer
  std::vector<uint8_t> bytes;  // address byte first
  std::vector<bool> acks;      // same size; false = not acknowledged on the bus
  uint32_t duration_ms = 0;    // start to end token
  // Ends with a stop token. false: no end token is sent; the next message must be `repeated`
  // and its start token ends this one (its end time is the next message's start time).
  bool stop = true;
  // The adapter lost data: the message ends with an overrun report instead of an end token,
  // duration_ms after its start; the clock then jumps by lost_ms.
  bool overrun = false;
  uint32_t lost_ms = 0;
  std::vector<InnerTrigger> triggers;  // in order of after_bytes and at_ms
};

// When a message starts and ends on the encoder's clock (ms since the encoder was made).
struct MessageTimes {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;  // for a message without stop: the next start; 0 until it is known
  bool overrun = false;
};

class Encoder {
 public:
  Encoder() = default;
  // Continues a stream whose last timed token came at told_ms: deltas count from there, and the
  // seconds count of an overrun is that stream's.
  explicit Encoder(uint64_t told_ms) : stream_ms_(told_ms) {}

  // Start token (with a repeated-start mark when `repeated` and no message is open), payload
  // bits (seven per payload byte, most significant first, eight payload bytes per seven bus
  // bytes), a not-acknowledged mark after the payload byte that completes each unacknowledged
  // byte, the inner triggers, then the end token. Returns the index into times().
  size_t Message(const BusMessage& m);
  // Time passes with nothing on the bus; a tick for every whole second since the last timed
  // token.
  void Idle(uint32_t ms);
  // A trigger edge between messages, gap_ms from now.
  void Trigger(uint32_t gap_ms, bool direction);
  // The adapter's buffer overran: the overrun report, the seconds count modulo 100, then the
  // millisecond within the second. The clock jumps by lost_ms first.
  void Overrun(uint32_t lost_ms);
  // The stuck-line marks, then a one-second tick that makes the host report them (so the
  // clock advances by one second).
  void LineStatus(bool clock_stuck, bool data_stuck);
  // Untimed single tokens.
  void RepeatedAhead();
  void LoneStop();
  void SlaveRequest(int n);
  void Ack();
  void RefillRequest();

  uint64_t NowMs() const { return stream_ms_ + pending_ms_; }
  // True while a message without stop waits for its repeated start.
  bool message_open() const { return open_; }
  const std::vector<MessageTimes>& times() const { return times_; }
  std::vector<uint8_t> Take();

 private:
  // Emits ticks and returns the delta still to send with the next timed token.
  uint32_t TakeDelta();
  void Start(bool own);
  void End();
  void Payload(const BusMessage& m, uint64_t start_ms);
  void TriggerToken(bool direction);

  std::vector<uint8_t> out_;
  std::vector<MessageTimes> times_;
  uint64_t stream_ms_ = 0;   // the time the host's clock has been told
  uint64_t pending_ms_ = 0;  // time passed since, not yet told
  bool open_ = false;
  bool repeat_ahead_ = false;
};

}  // namespace quenlo::sim
