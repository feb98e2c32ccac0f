// An in-process serial line to a simulated adapter, behind the platform's serial interface.
// Writes reach the adapter synchronously at the port's current speed; what the adapter sends
// waits in the port's input buffer until the reader takes it. Settle() is the hook a virtual
// clock calls before deciding a wait: it sends the adapter's output that has come due, then
// returns once the reader has taken every byte and is blocked in Read again, so no byte is in
// flight when virtual time moves.
//
// With a clock given (SetClock), the adapter runs on it too: its stream time, its late
// acknowledges and its noise follow the test's clock, and its timed output goes out at the
// clock's next settle. Without one, the adapter keeps its own clock and a blocked Read wakes
// when the adapter's next output falls due.
//
// The link keeps the line's history as the far end sees it: the port's events and every byte
// in either direction, in one order, each stamped with the time of a clock the test gives it,
// so that the waits the adapter relies on can be checked where the adapter would notice them.
//
// Thread-safe: the reader thread, the writer and test code may use it at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "sim/adapter.h"

namespace quenlo {
class Clock;
}  // namespace quenlo

namespace quenlo::sim {

// One entry of the port's history, for tests.
struct LinkEvent {
  enum class Kind { Open, Settings, Purge, Close };
  Kind kind;
  LineSettings settings;  // the settings after the event
  int64_t ms = 0;         // the link's clock when it happened; 0 without a clock
  uint64_t seq = 0;       // place in the line's history, shared with the bytes on the wire
};

// One byte on the line. A write is on the wire whole before the adapter answers any of it.
struct WireByte {
  enum class From { Host, Adapter };
  From from;
  uint8_t value;
  uint32_t baud;     // the line's speed as the byte went
  int64_t ms = 0;    // the link's clock as the byte went; 0 without a clock
  uint64_t seq = 0;  // place in the line's history, shared with the port's events
};

class MemoryLink : public SerialBackend {
 public:
  // With an adapter of its own.
  explicit MemoryLink(AdapterConfig cfg = {});
  // With an adapter the caller owns and keeps alive longer than the link.
  explicit MemoryLink(Adapter& adapter);
  ~MemoryLink() override;
  MemoryLink(const MemoryLink&) = delete;
  MemoryLink& operator=(const MemoryLink&) = delete;

  // Any name opens while no port of this link is open; a second open gets EBUSY.
  ErrorCode Open(const std::string& device_name, std::unique_ptr<SerialPort>& out) override;

  Adapter& adapter() { return *adapter_; }
  // Every open fails with this code until it is set back to 0.
  void SetOpenError(ErrorCode code);
  // SetSettings with this speed fails with EINVAL.
  void RefuseBaud(uint32_t baud);
  // SetSettings with requested succeeds but the line runs at actual, as a driver that picks
  // the nearest speed it can do; GetSettings tells actual.
  void SubstituteBaud(uint32_t requested, uint32_t actual);
  // The adapter stops taking bytes once this many more have been written (a stalled input):
  // writes then end with TimedOut and what went out. nullopt: no limit.
  void SetWriteBudget(std::optional<size_t> bytes);
  // The device goes away: reads on the open port end with HungUp and writes fail.
  void HangUp();
  // Stamps what happens on the line from now on with clock's NowMs(), and makes it the
  // adapter's clock; nullptr stops stamping and gives the adapter back the steady clock. The
  // clock must outlive the link, or be taken away first.
  void SetClock(Clock* clock);

  void Settle();
  bool IsOpen() const;
  std::string opened_name() const;
  uint32_t open_count() const;
  LineSettings settings() const;
  std::vector<LinkEvent> timeline() const;
  // Every byte that went over the line while a port was open, both ways, in order.
  std::vector<WireByte> wire() const;
  // Bytes the adapter sent that the reader has not taken yet.
  size_t pending_input() const;

 private:
  class Port;
  friend class Port;
  enum class Reader { None, Blocked, Busy };

  void FromAdapter(const uint8_t* data, size_t n);
  void Attach();
  // With mutex_ held.
  void Record(LinkEvent::Kind kind, const LineSettings& settings);
  void RecordBytes(WireByte::From from, const uint8_t* data, size_t n);

  std::unique_ptr<Adapter> owned_;
  Adapter* adapter_;

  mutable std::mutex mutex_;
  std::condition_variable settled_;
  int data_fd_ = -1;  // eventfd, readable while input_ holds bytes
  int due_fd_ = -1;   // eventfd: the adapter's next output may be due sooner than a reader waits
  bool open_ = false;
  uint32_t generation_ = 0;  // which open the port belongs to
  uint32_t open_count_ = 0;
  ErrorCode open_error_ = 0;
  std::set<uint32_t> refused_;
  std::map<uint32_t, uint32_t> substituted_;
  std::optional<size_t> write_budget_;
  bool hung_up_ = false;
  std::string name_;
  LineSettings settings_;
  std::deque<uint8_t> input_;
  Reader reader_ = Reader::None;
  std::vector<LinkEvent> timeline_;
  std::vector<WireByte> wire_;
  Clock* clock_ = nullptr;
  uint64_t seq_ = 0;
  bool adapter_clock_ = false;  // the adapter runs on clock_ (set and read by SetClock's caller)
};

}  // namespace quenlo::sim
