// A simulated adapter on a real pseudo-terminal. The host opens path() like any serial
// device; a thread of the link relays bytes between the pty's master side and the adapter,
// reading the speed the host set on its side for every chunk, and sends the adapter's timed
// output (late acknowledges, noise) when it comes due. The link keeps its own slave fd open, so
// the host may close and reopen the device without a hang-up. Idle costs no CPU: the thread
// sleeps in poll until a byte, a wake-up or the next due time.
//
// The line can fail as a real one does: the adapter goes away (HangUp) or stops reading what
// the host sends (Stall), so that the host's writes block.
//
// A traffic pump can stream generated bus traffic while the adapter monitors, in real time:
// it hands each transaction to the adapter, which stamps it on the report stream's one clock
// (the time since its sync byte), so the host's time stamps match when the bytes were sent and
// the adapter's own transfers interleave with it at the right deltas. While waiting for its
// next message the pump has the adapter send the ticks of the quiet bus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "sim/adapter.h"
#include "sim/traffic.h"

namespace quenlo::sim {

struct PumpOptions {
  bool enabled = false;
  // 0: a flood. Paced, at the line's rate whether the host reads or not (what it does not read
  // in time is dropped at the adapter); unpaced, as fast as the pty takes them: the pump never
  // waits for time, only for the line when more than a backlog of its output is still unsent.
  // A steady rate is the bus's own: a host that does not keep up loses bytes at the adapter.
  double messages_per_second = 100;
  uint64_t count = 0;  // messages in all; 0: until monitoring stops
  uint64_t seed = 1;
  TrafficOptions traffic;
  // Bursts in place of the steady rate: every burst_every, burst messages back to back (as fast
  // as the pty takes them; a transaction's write and read stay in one burst, so a burst may be
  // a message longer). 0: no bursts.
  uint64_t burst = 0;
  std::chrono::milliseconds burst_every{1000};
};

// When a fault of the line sets in: once the adapter has sent this many bytes in all, or this
// long after the sync byte of its first identification (a host that connects late meets the
// fault as early in its connection), whichever comes first. Neither: never.
struct FaultPoint {
  std::optional<uint64_t> after_bytes;
  std::optional<std::chrono::milliseconds> after_time;
  bool set() const { return after_bytes || after_time; }
};

// Faults of the line that set in by themselves, for an adapter nobody steers while a host
// talks to it (the command's simulated adapter, a script's Simulator). Given before Start.
struct LineFaults {
  FaultPoint hang_up;  // the adapter goes away, as HangUp
  // It says nothing more: what it had not sent yet is lost, and it answers nothing (the host's
  // bytes still reach it). The line stays: the host's writes go on.
  FaultPoint silence;
  // It stops reading its input for stall_length, then reads what waited in the line. Its
  // output goes on meanwhile.
  FaultPoint stall;
  std::chrono::milliseconds stall_length{0};
};

// What a line fault did, as it happened.
enum class LineEvent { HungUp, Silent, StallBegins, StallEnds };

class PtyLink {
 public:
  explicit PtyLink(AdapterConfig cfg = {});
  explicit PtyLink(Adapter& adapter);
  ~PtyLink();
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  // Creates the pty pair in raw mode and starts the relay thread. 0 or the error code.
  ErrorCode Start();
  void Stop();
  // The slave device for the host to open.
  std::string path() const { return path_; }
  Adapter& adapter() { return *adapter_; }

  // Send at the agreed speed (10 bits per byte) instead of as fast as the pty takes it.
  void SetPacing(bool on);
  // Takes effect the next time monitoring starts.
  void SetPump(const PumpOptions& options);
  // Before Start; they count from that start.
  void SetLineFaults(const LineFaults& faults);
  // Told on the relay thread as each of them sets in (and as the stall ends); must not call
  // back into the link. Before Start.
  void SetLineEventHandler(std::function<void(LineEvent)> handler);
  // The bytes sent to the host since the start.
  uint64_t bytes_sent() const { return sent_.load(); }
  // The adapter's transmit buffer holds this much; what the host does not read in time beyond
  // it is dropped, counted, and reported to the host as the adapter's overrun.
  static constexpr size_t kTransmitBufferBytes = 4096;
  // Since the start: the bytes dropped that way, and the pump's messages that went into the
  // buffer whole and those that lost bytes.
  uint64_t bytes_dropped() const { return bytes_dropped_.load(); }
  uint64_t messages_sent() const { return messages_sent_.load(); }
  uint64_t messages_dropped() const { return messages_dropped_.load(); }
  // The adapter's output waiting to go out on the line now (any thread; also from a line event
  // handler).
  size_t backlog() const;
  // The adapter has gone silent (LineFaults::silence).
  bool silent() const { return silent_.load(); }
  // The stall of LineFaults::stall is on.
  bool stalling() const { return stalling_.load(); }
  // Another master on the simulated bus runs script (Adapter::StartMasterScript; a file is
  // read with ReadMasterScript); the relay sends what it reports as its steps come due.
  void StartMasterScript(MasterScript script);
  // The level something outside drives onto the adapter's trigger input.
  void SetTriggerInput(bool high);
  // Messages the pump has sent since it was last started.
  uint64_t pumped() const { return pumped_.load(); }
  // Waits until the pump has sent at least n messages; false if the guard passed first.
  bool WaitPumped(uint64_t n, std::chrono::milliseconds guard);

  // The adapter goes away once it has sent after_bytes more bytes: the link closes the pty's
  // master side and its own slave fd, so the host's reads end with a hang-up and its writes
  // fail; what the host had not read by then is lost with the line, as when an adapter is
  // unplugged. For good: the link does not come back until it is stopped and started again.
  void HangUp(uint64_t after_bytes = 0);
  bool hung_up() const { return hung_up_.load(); }

  // The adapter stops reading its input. What the host wrote before reaches the adapter; then
  // the line's buffer is filled from the link's own side until only `room` more bytes fit, so
  // the host's next writes take at most that many bytes and then block. Call it while the host
  // is not writing (from the host's own thread between two of its calls). Returns false when
  // the line could not be set up that way (then nothing is stalled).
  bool Stall(size_t room = 0);
  // Reading again: the filling is dropped, and what the host wrote meanwhile reaches the adapter.
  void Resume();

 private:
  void Relay();
  // Sets in the line faults that are due; the next time one is.
  std::optional<std::chrono::steady_clock::time_point> ApplyLineFaults();
  bool Due(const FaultPoint& point, std::chrono::steady_clock::time_point now) const;
  // The most bytes that may go out before a fault counted in bytes sets in.
  uint64_t BytesBeforeFault() const;
  void GoSilent();
  void ReadHost();
  void CloseLine();
  bool StallLine(size_t room);
  bool WaitMarker(const std::vector<uint8_t>& marker);
  bool ReadBack(size_t n);
  size_t FillLine(size_t limit);
  void FromAdapter(const uint8_t* data, size_t n);
  // Once the buffer has room again after bytes were dropped: the adapter's overrun report.
  void ReportOverrunIfDue();
  // What the transmit buffer holds now, of what waits in out_ (out_mutex_ held).
  size_t Held(std::chrono::steady_clock::time_point now) const;
  // Every byte the adapter gave the buffer, taken or dropped.
  uint64_t bytes_offered() const { return offered_.load(); }
  void OnMonitoring(bool on);
  void Pump(PumpOptions options);
  void StopPump();
  void Wake();

  std::unique_ptr<Adapter> owned_;
  Adapter* adapter_;
  int master_fd_ = -1;
  int slave_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: output queued or stop
  std::string path_;
  std::thread relay_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> pacing_{false};
  std::atomic<bool> hung_up_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> stalling_{false};
  std::atomic<uint64_t> sent_{0};
  LineFaults line_faults_;  // set before Start; read by the relay thread
  std::function<void(LineEvent)> line_event_;

  // Requests to the relay thread, which owns the fds: hang-up after a count (-1: none), stall
  // and resume. A stall is answered when the line is set up.
  std::atomic<int64_t> hang_up_after_{-1};
  std::mutex request_mutex_;
  std::condition_variable request_cv_;
  std::optional<size_t> stall_request_;
  std::optional<bool> stall_result_;
  bool resume_request_ = false;
  // Relay thread only.
  bool stalled_ = false;
  size_t filler_left_ = 0;               // bytes of the link's own filling still ahead in the line
  std::optional<size_t> line_capacity_;  // bytes the line holds from a settled empty state
  std::optional<std::chrono::steady_clock::time_point> first_sync_;
  bool stall_started_ = false;
  std::optional<std::chrono::steady_clock::time_point> stall_ends_;

  // The adapter's output waiting for room in the pty; the pump waits on out_cv_ for room and
  // for its next due time.
  mutable std::mutex out_mutex_;
  std::condition_variable out_cv_;
  std::deque<uint8_t> out_;
  bool pump_stop_ = false;
  bool overran_ = false;  // bytes were dropped; the overrun is not reported yet
  // The paced line: when it is free for the next byte, since when output waits, its rate, and
  // whether it had no room for the last output that waited (the host has not read what it
  // holds).
  std::chrono::steady_clock::time_point line_free_at_{};
  std::chrono::steady_clock::time_point waiting_since_{};  // out_ last became non-empty
  std::atomic<uint32_t> line_bytes_per_s_{0};
  bool line_full_ = false;
  std::atomic<uint64_t> offered_{0};
  std::atomic<uint64_t> bytes_dropped_{0};
  std::atomic<uint64_t> messages_sent_{0};
  std::atomic<uint64_t> messages_dropped_{0};

  std::mutex pump_mutex_;
  PumpOptions pump_options_;
  std::thread pump_;
  std::atomic<uint64_t> pumped_{0};
  std::mutex pumped_mutex_;
  std::condition_variable pumped_cv_;
};

}  // namespace quenlo::sim
