// Time for the control: the wall clock as local time, a monotonic millisecond count for timers,
// and every wait and sleep of the protocol. The real clock blocks; the virtual clock moves only
// when something waits on it, so multi-second behaviour runs instantly and deterministically.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/date.h"
#include "platform/event.h"

namespace quenlo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale; timers and deadlines use it.
  virtual int64_t NowMs() = 0;
  // The wall clock, local time, with milliseconds.
  virtual LocalTime LocalNow() = 0;
  virtual void Sleep(uint32_t ms) = 0;
  // Wait for one event: WAIT_OBJECT_0 (an auto-reset event is consumed) or WAIT_TIMEOUT.
  virtual uint32_t WaitOne(Event& e, uint32_t ms) = 0;
  // Wait for either event: WAIT_OBJECT_0, WAIT_OBJECT_1 or WAIT_TIMEOUT; a before b.
  virtual uint32_t WaitTwo(Event& a, Event& b, uint32_t ms) = 0;
  // Block until fd is readable (signalled, on Windows) or NowMs() reaches deadline_ms (negative: no
  // deadline).
  virtual void WaitReadable(WaitHandle fd, int64_t deadline_ms) = 0;
};

// The process's real clock.
Clock& RealClock();

// Whether fd is readable now, without waiting (the virtual clock's WaitReadable).
bool IsReadableNow(WaitHandle fd);

// A clock that stands still until something waits. Before every wait it calls the settle hook,
// which must return once every producer outside the waiting thread (a receive thread, a
// simulated adapter) has nothing more to deliver; then the wait is decided at once: the event
// if it is set, otherwise a time-out, with the clock moved by the full wait.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(LocalTime start = {2026, 1, 1, 12, 0, 0, 0});

  int64_t NowMs() override;
  LocalTime LocalNow() override;
  void Sleep(uint32_t ms) override;
  uint32_t WaitOne(Event& e, uint32_t ms) override;
  uint32_t WaitTwo(Event& a, Event& b, uint32_t ms) override;
  void WaitReadable(WaitHandle fd, int64_t deadline_ms) override;

  void SetSettle(std::function<void()> settle);
  void Advance(int64_t ms);

 private:
  void Settle();
  std::mutex mutex_;
  int64_t now_ms_ = 0;
  int64_t start_local_ms_ = 0;  // local time of NowMs() == 0, in ms since 1899-12-30
  std::function<void()> settle_;
};

}  // namespace quenlo
