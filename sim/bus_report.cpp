/*
 * Turns bus events into report bytes, collected in out_ until Take. Open, Byte, Token and Edge
 * record the message in progress; Flush sends its bytes in pieces of seven, FlushAll adds as much
 * of an unfinished piece as is already settled, and Close sends the rest with its ending. Traffic
 * given whole, ticks and overruns are appended at once. All of them share told_ms_, the stream
 * time the host has reached from the output so far: a timed token carries its distance from it and
 * moves it on.
 */
#include "sim/bus_report.h"

#include <algorithm>
#include <optional>

#include "protocol/commands.h"
#include "sim/encoder.h"

namespace quenlo::sim {
namespace {

// Seven bus bytes fill eight payload bytes exactly.
constexpr size_t kPieceBytes = 7;
constexpr size_t kBitsPerByte = 8;
constexpr size_t kPayloadBits = 7;
constexpr uint64_t kSecondMs = 1000;

// Rounds up to a multiple of seven: 0 stays 0, 1 and 7 give 7, 8 gives 14.
size_t PieceBoundaryAtOrAfter(size_t n) {
  return (n + kPieceBytes - 1) / kPieceBytes * kPieceBytes;
}

// What the encoder writes for a message (or a part of one) from a fresh clock: gap_ms to its
// start token, the bytes, and the end token duration_ms after the start when there is one.
std::vector<uint8_t> Encode(uint64_t gap_ms, bool own, std::vector<uint8_t> bytes,
                            std::vector<bool> acks, std::optional<uint64_t> duration_ms) {
  BusMessage m;
  m.gap_ms = static_cast<uint32_t>(gap_ms);
  m.own = own;
  m.bytes = std::move(bytes);
  m.acks = std::move(acks);
  m.stop = duration_ms.has_value();
  m.duration_ms = static_cast<uint32_t>(duration_ms.value_or(0));
  Encoder e;
  e.Message(m);
  return e.Take();
}

// A part that continues a message already started: a fresh encoder's message at delta 0 begins
// with a one-byte start token, which is not sent.
std::vector<uint8_t> Continuation(std::vector<uint8_t> bytes, std::vector<bool> acks,
                                  std::optional<uint64_t> duration_ms) {
  std::vector<uint8_t> out = Encode(0, false, std::move(bytes), std::move(acks), duration_ms);
  out.erase(out.begin());
  return out;
}

}  // namespace

// Output not yet taken and a message still open are dropped; watcher_ stays set.
void BusReport::Restart() {
  out_.clear();
  told_ms_ = 0;
  open_ = false;
  head_sent_ = false;
  bytes_.clear();
  acks_.clear();
  sent_ = 0;
  partial_sent_ = 0;
  tokens_.clear();
}

void BusReport::Open(uint64_t at_ms, bool own) {
  open_ = true;
  head_sent_ = false;
  own_ = own;
  // A start before told_ms_ is moved up to it, because the unsigned gap taken in SendPiece would
  // otherwise wrap.
  start_ms_ = std::max(at_ms, told_ms_);
  bytes_.clear();
  acks_.clear();
  sent_ = 0;
  partial_sent_ = 0;
  tokens_.clear();
  if (watcher_.opened) watcher_.opened(own);
}

void BusReport::Byte(uint8_t b, bool acked) {
  bytes_.push_back(b);
  acks_.push_back(acked);
  if (watcher_.byte) watcher_.byte(b);
}

void BusReport::AlterLast(uint8_t mask) {
  // A byte below sent_ has already gone out in a finished piece, so it is left as it is.
  if (bytes_.size() > sent_) bytes_.back() = static_cast<uint8_t>(bytes_.back() ^ mask);
}

void BusReport::Token(uint8_t token) {
  // Filed under the number of bytes before it, so that it can wait for the end of the piece
  // holding the last of them.
  tokens_.push_back({bytes_.size(), token});
}

void BusReport::SendPiece(size_t end) {
  // While the head is unsent an empty piece still matters: it is the start token alone.
  if (head_sent_ && end <= sent_) return;
  const auto from = static_cast<std::ptrdiff_t>(sent_);
  const auto to = static_cast<std::ptrdiff_t>(end);
  std::vector<uint8_t> bytes(bytes_.begin() + from, bytes_.begin() + to);
  std::vector<bool> acks(acks_.begin() + from, acks_.begin() + to);
  std::vector<uint8_t> piece;
  if (!head_sent_) {
    piece = Encode(start_ms_ - told_ms_, own_, std::move(bytes), std::move(acks), std::nullopt);
    told_ms_ = start_ms_;
    head_sent_ = true;
  } else {
    piece = Continuation(std::move(bytes), std::move(acks), std::nullopt);
  }
  // What FlushAll sent of this piece is the same start of its encoding.
  const size_t skip = std::min(partial_sent_, piece.size());
  out_.insert(out_.end(), piece.begin() + static_cast<std::ptrdiff_t>(skip), piece.end());
  partial_sent_ = 0;
  sent_ = end;
}

void BusReport::SendTokens(size_t boundary) {
  // The size caps the boundary because the last piece may be short: in a message of 10 bytes a
  // token after byte 9 rounds up to 14, yet goes out when Close has sent all 10.
  while (!tokens_.empty() &&
         std::min(PieceBoundaryAtOrAfter(tokens_.front().after), bytes_.size()) <= boundary) {
    SendToken(tokens_.front());
    tokens_.pop_front();
  }
}

void BusReport::SendToken(const Pending& p) {
  if (p.edge) {
    SendEdge(p.at_ms, p.rising);
    return;
  }
  out_.push_back(p.token);
}

void BusReport::Flush() {
  if (!open_) return;
  const size_t whole = bytes_.size() / kPieceBytes * kPieceBytes;
  // With 15 bytes and a token after byte 3, bytes 1 to 7 go out, then the token, then bytes 8 to
  // 14; byte 15 waits.
  while (!tokens_.empty() && PieceBoundaryAtOrAfter(tokens_.front().after) <= whole) {
    const size_t boundary = PieceBoundaryAtOrAfter(tokens_.front().after);
    SendPiece(boundary);
    SendTokens(boundary);
  }
  SendPiece(whole);
}

void BusReport::Close(uint64_t at_ms, End end) {
  if (!open_) return;
  Flush();
  SendPiece(bytes_.size());
  SendTokens(bytes_.size());
  // Worked out after the queued tokens, since an edge among them moves told_ms_: with a start at
  // 100, an edge at 104 and a stop at 110, the end token carries 6.
  const uint64_t end_ms = std::max(at_ms, told_ms_);
  switch (end) {
    case End::Stop: {
      const std::vector<uint8_t> stop = Continuation({}, {}, end_ms - told_ms_);
      out_.insert(out_.end(), stop.begin(), stop.end());
      told_ms_ = end_ms;
      break;
    }
    // Neither this ending nor Held moves told_ms_, so the next timed token's distance also covers
    // the time this message took.
    case End::Repeated:
      break;
    case End::Held:
      out_.push_back(TOK_REPEATED_AHEAD);
      break;
  }
  open_ = false;
}

void BusReport::Lone(uint8_t token) {
  out_.push_back(token);
}

uint64_t BusReport::Messages(const std::vector<BusMessage>& messages, uint64_t at_ms) {
  if (messages.empty()) return told_ms_;
  Encoder e(told_ms_);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0 || at_ms <= told_ms_) {
      e.Message(messages[i]);
      continue;
    }
    BusMessage first = messages[i];
    // Only the first message is shifted: with told_ms_ 1000, at_ms 1500 and a gap of 20 it is
    // encoded with a gap of 520.
    first.gap_ms = static_cast<uint32_t>(first.gap_ms + (at_ms - told_ms_));
    e.Message(first);
  }
  const std::vector<uint8_t> bytes = e.Take();
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  // A stop or an overrun told the host the encoder's whole time.
  told_ms_ = e.NowMs();
  return told_ms_;
}

void BusReport::Idle(uint64_t now_ms) {
  if (now_ms <= told_ms_) return;
  Encoder e(told_ms_);
  e.Idle(static_cast<uint32_t>(now_ms - told_ms_));
  const std::vector<uint8_t> ticks = e.Take();
  out_.insert(out_.end(), ticks.begin(), ticks.end());
  // Each tick is one byte and one second; the remainder stays for the next timed token. From 500
  // to 2700 two ticks go out and told_ms_ becomes 2500.
  told_ms_ += ticks.size() * kSecondMs;
}

void BusReport::Overrun(uint64_t now_ms) {
  Encoder e(told_ms_);
  e.Overrun(static_cast<uint32_t>(now_ms > told_ms_ ? now_ms - told_ms_ : 0));
  const std::vector<uint8_t> report = e.Take();
  out_.insert(out_.end(), report.begin(), report.end());
  told_ms_ = std::max(told_ms_, now_ms);
}

void BusReport::FlushAll() {
  if (!open_) return;
  Flush();
  if (!head_sent_) SendPiece(sent_);
  // Bytes the host will have whole once what goes out now is decoded.
  size_t complete = sent_;
  if (bytes_.size() > sent_) {
    const auto from = static_cast<std::ptrdiff_t>(sent_);
    const std::vector<uint8_t> part =
        Continuation(std::vector<uint8_t>(bytes_.begin() + from, bytes_.end()),
                     std::vector<bool>(acks_.begin() + from, acks_.end()), std::nullopt);
    // The last payload byte of a piece cut short carries bits of bytes not yet known; it, and
    // a not-acknowledged mark after it, wait.
    const size_t known_bits = (bytes_.size() - sent_) * kBitsPerByte;
    size_t payload = 0;
    size_t cut = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i] < TOKEN_FIRST) {
        // Three pending bytes are 24 bits: three payload bytes use 21 of them, and a fourth would
        // need 28, so it waits.
        if ((payload + 1) * kPayloadBits > known_bits) break;
        ++payload;
      }
      cut = i + 1;
    }
    // A repeated call sends just what has been added since the last one; SendPiece later skips the
    // same count.
    if (cut > partial_sent_) {
      out_.insert(out_.end(), part.begin() + static_cast<std::ptrdiff_t>(partial_sent_),
                  part.begin() + static_cast<std::ptrdiff_t>(cut));
      partial_sent_ = cut;
    }
    complete = sent_ + payload * kPayloadBits / kBitsPerByte;
  }
  // A token with bytes before it waits until the host can rebuild the message's first byte: one
  // pending byte yields 7 bits and none complete, two yield 14 bits and one complete.
  while (!tokens_.empty() && (tokens_.front().after == 0 || complete >= 1)) {
    SendToken(tokens_.front());
    tokens_.pop_front();
  }
}

void BusReport::Edge(uint64_t at_ms, bool rising) {
  if (open_) {
    // Keeps its own time while it waits behind the message's bytes; the distance is worked out
    // when it is sent.
    tokens_.push_back({bytes_.size(), 0, true, rising, at_ms});
    return;
  }
  SendEdge(at_ms, rising);
}

void BusReport::SendEdge(uint64_t at_ms, bool rising) {
  const uint64_t at = std::max(at_ms, told_ms_);
  Encoder e(told_ms_);
  e.Trigger(static_cast<uint32_t>(at - told_ms_), rising);
  const std::vector<uint8_t> edge = e.Take();
  out_.insert(out_.end(), edge.begin(), edge.end());
  told_ms_ = at;
}

std::vector<uint8_t> BusReport::Take() {
  std::vector<uint8_t> out;
  out.swap(out_);
  return out;
}

}  // namespace quenlo::sim
