// A simulated adapter on a real pseudo-terminal. The host opens path() like any serial
// device; a thread of the link relays bytes between the pty's master side and the adapter,
// reading the speed the host set on its side for every chunk. The link keeps its own slave fd
// open, so the host may close and reopen the device without a hang-up. Idle costs no CPU: the
// thread sleeps in poll.
//
// A traffic pump can stream generated bus traffic while the adapter monitors, in real time:
// the encoder's clock follows the elapsed time since the adapter's sync byte, so the host's
// time stamps match when the bytes were sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "sim/adapter.h"
#include "sim/traffic.h"

namespace quenlo::sim {

struct PumpOptions {
  bool enabled = false;
  double messages_per_second = 100;  // 0: as fast as the pty takes them
  uint64_t count = 0;                // messages in all; 0: until monitoring stops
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
  // Messages the pump has sent since it was last started.
  uint64_t pumped() const { return pumped_.load(); }

 private:
  void Relay();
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
};

}  // namespace quenlo::sim
