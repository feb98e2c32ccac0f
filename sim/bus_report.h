// The report of the traffic the adapter drives as master, written a piece at a time.
//
// The stream encoder writes whole messages, but a streamed write has to show the host its start,
// its first bytes and its refill requests while it still waits for the data that follows. So a
// message is handed to the encoder in pieces of seven bus bytes, which are eight payload bytes
// that share no bit with the next piece; the untimed tokens asked for inside a message go out
// at the first piece boundary at or after the bytes reported so far. Flush sends the whole
// pieces of a message that must wait; Close sends the rest and the end.
//
// Times are milliseconds of the report stream, 0 at its sync byte, and never go back: every
// timed token carries the time since the one before, so this report must be the only writer of
// timed tokens into the stream. Traffic the adapter only watches (another master's), and the
// ticks of an idle bus, therefore go through it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/encoder.h"

namespace quenlo::sim {

class BusReport {
 public:
  enum class End {
    Stop,      // a stop token
    Repeated,  // nothing: the next message's start token is the repeated start
    Held,      // the bus stays held: the repeated-start-ahead mark, no stop
  };

  // A new stream: its clock is 0 at the sync byte; nothing is open.
  void Restart();
  // A message whose start token comes at at_ms; own: the adapter's own transfer.
  void Open(uint64_t at_ms, bool own);
  void Byte(uint8_t b, bool acked);
  // Inverts bits of the message's last byte, unless that has gone out already: a report that
  // differs from the bus.
  void AlterLast(uint8_t mask);
  // An untimed token inside the open message, after the bytes so far.
  void Token(uint8_t token);
  // Sends every whole piece of the open message, and the tokens due with them.
  void Flush();
  // Sends the rest of the open message and ends it at at_ms.
  void Close(uint64_t at_ms, End end);
  // An untimed token between messages.
  void Lone(uint8_t token);
  // Whole messages between messages of the adapter's own: the first starts at at_ms plus its
  // gap, the others follow at their gaps, as the stream encoder writes them. The last must end
  // with a stop or an overrun. Returns the time of the last timed token written.
  uint64_t Messages(const std::vector<BusMessage>& messages, uint64_t at_ms);
  // Nothing on the bus until now_ms: a one-second tick for each whole second since the last
  // timed token.
  void Idle(uint64_t now_ms);
  // The adapter's transmit buffer overran and bytes of the report were lost: the overrun
  // report at now_ms (the seconds count and the millisecond within it), which ends the
  // message the host had in progress and puts its clock right again.
  void Overrun(uint64_t now_ms);
  // Sends what can go of the open message while it stands still before its next byte is
  // known: the whole pieces, then the payload bytes of the rest whose bits are all known, and
  // every token asked for so far. A token asked for after the address byte still never goes
  // ahead of it.
  void FlushAll();
  // An edge of the trigger line at at_ms: inside an open message it goes after the bytes so
  // far, as an untimed token would; between messages at once.
  void Edge(uint64_t at_ms, bool rising);
  // The time of the last timed token written.
  uint64_t told_ms() const { return told_ms_; }

  // Told of each message opened and each byte as it is reported, for what watches the bus
  // through the report (the trigger's match). Called from inside Open and Byte, after the byte
  // is in the message: a token it asks for goes after that byte.
  struct Watcher {
    std::function<void(bool own)> opened;
    std::function<void(uint8_t b)> byte;
  };
  void SetWatcher(Watcher watcher) { watcher_ = std::move(watcher); }

  bool open() const { return open_; }
  std::vector<uint8_t> Take();

 private:
  struct Pending {
    size_t after;  // bytes of the message before it
    uint8_t token;
    bool edge = false;  // a trigger edge instead of token, timed
    bool rising = false;
    uint64_t at_ms = 0;
  };
  void SendPiece(size_t end);
  void SendTokens(size_t boundary);
  void SendToken(const Pending& p);
  void SendEdge(uint64_t at_ms, bool rising);

  std::vector<uint8_t> out_;
  uint64_t told_ms_ = 0;  // the time of the last timed token
  bool open_ = false;
  bool head_sent_ = false;  // the start token of the open message went out
  bool own_ = false;
  uint64_t start_ms_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<bool> acks_;
  size_t sent_ = 0;  // bytes of the open message already sent
  // Of the piece after those: the leading bytes of its encoding already sent by FlushAll.
  size_t partial_sent_ = 0;
  std::deque<Pending> tokens_;
  Watcher watcher_;
};

}  // namespace quenlo::sim
