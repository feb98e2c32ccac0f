// The real clock on the monotonic and the realtime clocks, with poll for waits.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/date.h"

namespace quenlo {

namespace {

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

  void WaitReadable(WaitHandle fd, int64_t deadline_ms) override {
    pollfd p{fd, POLLIN, 0};
    PollUntil(&p, 1, deadline_ms);
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

bool IsReadableNow(WaitHandle fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace quenlo
