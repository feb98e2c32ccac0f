// The real clock on the monotonic and the realtime clocks with poll for waits, and the virtual
// clock that moves only when waited on.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "platform/date.h"

namespace quenlo {

namespace {

constexpr int64_t kMsPerDay = 86400000;

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll with a time limit on the monotonic clock; restarts on signals with what is left.
// deadline < 0: no limit. Returns poll's result (0 on time-out, <0 only on a real error).
int PollUntil(pollfd* fds, nfds_t n, int64_t deadline_ms) {
  for (;;) {
    int timeout = -1;
    if (deadline_ms >= 0) {
      const int64_t left = std::max<int64_t>(0, deadline_ms - MonotonicMs());
      timeout = static_cast<int>(std::min<int64_t>(left, 0x7FFFFFFF));
    }
    const int r = poll(fds, n, timeout);
    if (r >= 0 || errno != EINTR) return r;
  }
}

class RealClockImpl final : public Clock {
 public:
  int64_t NowMs() override { return MonotonicMs(); }

  LocalTime LocalNow() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    LocalTime t = UnixSecondsToLocalTime(ts.tv_sec);
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
  }

  void Sleep(uint32_t ms) override {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  uint32_t WaitOne(Event& e, uint32_t ms) override {
    const int64_t deadline = ms == INFINITE ? -1 : MonotonicMs() + ms;
    for (;;) {
      pollfd p{e.Fd(), POLLIN, 0};
      const int r = PollUntil(&p, 1, deadline);
      if (r < 0) return WAIT_FAILED;
      if (r == 0) return WAIT_TIMEOUT;
      // Another waiter may take an auto-reset event first; then wait on for what is left.
      if (e.TryConsume()) return WAIT_OBJECT_0;
      if (deadline >= 0 && MonotonicMs() >= deadline) return WAIT_TIMEOUT;
    }
  }

  uint32_t WaitTwo(Event& a, Event& b, uint32_t ms) override {
    const int64_t deadline = ms == INFINITE ? -1 : MonotonicMs() + ms;
    for (;;) {
      pollfd p[2] = {{a.Fd(), POLLIN, 0}, {b.Fd(), POLLIN, 0}};
      const int r = PollUntil(p, 2, deadline);
      if (r < 0) return WAIT_FAILED;
      if (r == 0) return WAIT_TIMEOUT;
      if ((p[0].revents & POLLIN) && a.TryConsume()) return WAIT_OBJECT_0;
      if ((p[1].revents & POLLIN) && b.TryConsume()) return WAIT_OBJECT_1;
      if (deadline >= 0 && MonotonicMs() >= deadline) return WAIT_TIMEOUT;
    }
  }

  void WaitReadable(int fd, int64_t deadline_ms) override {
    pollfd p{fd, POLLIN, 0};
    PollUntil(&p, 1, deadline_ms);
  }
};

int64_t LocalMs(const LocalTime& t) {
  const double days = LocalTimeToDate(t);
  // Whole days and the time of day separately, so dates before the epoch stay exact.
  const double whole = std::trunc(days);
  const int64_t of_day =
      (static_cast<int64_t>(t.hour) * 3600 + t.minute * 60 + t.second) * 1000 + t.millisecond;
  return static_cast<int64_t>(whole) * kMsPerDay + of_day;
}

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

VirtualClock::VirtualClock(LocalTime start) : start_local_ms_(LocalMs(start)) {}

int64_t VirtualClock::NowMs() {
  std::lock_guard lock(mutex_);
  return now_ms_;
}

LocalTime VirtualClock::LocalNow() {
  int64_t local;
  {
    std::lock_guard lock(mutex_);
    local = start_local_ms_ + now_ms_;
  }
  int64_t days = local / kMsPerDay;
  int64_t of_day = local % kMsPerDay;
  if (of_day < 0) {
    of_day += kMsPerDay;
    days -= 1;
  }
  LocalTime t = DateToLocalTime(static_cast<double>(days));
  t.hour = static_cast<int>(of_day / 3600000);
  t.minute = static_cast<int>(of_day / 60000 % 60);
  t.second = static_cast<int>(of_day / 1000 % 60);
  t.millisecond = static_cast<int>(of_day % 1000);
  return t;
}

void VirtualClock::Sleep(uint32_t ms) {
  Settle();
  Advance(ms);
}

uint32_t VirtualClock::WaitOne(Event& e, uint32_t ms) {
  Settle();
  if (e.TryConsume()) return WAIT_OBJECT_0;
  // Nothing can set the event any more once settled; an endless wait ends here too.
  if (ms != INFINITE) Advance(ms);
  return WAIT_TIMEOUT;
}

uint32_t VirtualClock::WaitTwo(Event& a, Event& b, uint32_t ms) {
  Settle();
  if (a.TryConsume()) return WAIT_OBJECT_0;
  if (b.TryConsume()) return WAIT_OBJECT_1;
  if (ms != INFINITE) Advance(ms);
  return WAIT_TIMEOUT;
}

void VirtualClock::WaitReadable(int fd, int64_t deadline_ms) {
  Settle();
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r > 0) return;
  if (deadline_ms < 0) return;
  std::lock_guard lock(mutex_);
  now_ms_ = std::max(now_ms_, deadline_ms);
}

void VirtualClock::SetSettle(std::function<void()> settle) {
  std::lock_guard lock(mutex_);
  settle_ = std::move(settle);
}

void VirtualClock::Advance(int64_t ms) {
  std::lock_guard lock(mutex_);
  now_ms_ += ms;
}

void VirtualClock::Settle() {
  std::function<void()> settle;
  {
    std::lock_guard lock(mutex_);
    settle = settle_;
  }
  // Called without the lock: the hook may read the time from its own threads.
  if (settle) settle();
}

}  // namespace quenlo
