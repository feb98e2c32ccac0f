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
  // 0: a flood, as fast as the pty takes them; the pump never waits for time, only for the
  // line when more than a backlog of its output is still unsent.
  double messages_per_second = 100;
  uint64_t count = 0;  // messages in all; 0: until monitoring stops
  uint64_t seed = 1;
  TrafficOptions traffic;
};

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
  void ReadHost();
  void CloseLine();
  bool StallLine(size_t room);
  bool WaitMarker(const std::vector<uint8_t>& marker);
  bool ReadBack(size_t n);
  size_t FillLine(size_t limit);
  void FromAdapter(const uint8_t* data, size_t n);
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

  // The adapter's output waiting for room in the pty; the pump waits on out_cv_ for room and
  // for its next due time.
  std::mutex out_mutex_;
  std::condition_variable out_cv_;
  std::deque<uint8_t> out_;
  bool pump_stop_ = false;

  std::mutex pump_mutex_;
  PumpOptions pump_options_;
  std::thread pump_;
  std::atomic<uint64_t> pumped_{0};
  std::mutex pumped_mutex_;
  std::condition_variable pumped_cv_;
};

}  // namespace quenlo::sim
