// The real clock on the system's tick count and local time with kernel waits, and the virtual
// clock that moves only when waited on. An Event's descriptor, and a window's, is a kernel
// handle here (event_win32.cpp).
#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "platform/date.h"

#include <windows.h>

namespace quenlo {

namespace {

constexpr int64_t kMsPerDay = 86400000;

int64_t MonotonicMs() {
  return static_cast<int64_t>(GetTickCount64());
}

// The wait's limit in milliseconds, from a deadline on the monotonic clock; < 0: none.
DWORD LimitFor(int64_t deadline_ms) {
  if (deadline_ms < 0) return INFINITE;
  const int64_t left = std::max<int64_t>(0, deadline_ms - MonotonicMs());
  return static_cast<DWORD>(std::min<int64_t>(left, 0x7FFFFFFF));
}

class RealClockImpl final : public Clock {
 public:
  int64_t NowMs() override { return MonotonicMs(); }

  LocalTime LocalNow() override {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
  }

  void Sleep(uint32_t ms) override { ::Sleep(ms); }

  uint32_t WaitOne(Event& e, uint32_t ms) override {
    // A kernel wait on an auto-reset event takes it for this waiter alone.
    switch (WaitForSingleObject(LongToHandle(e.Fd()), ms)) {
      case WAIT_OBJECT_0:
        return WAIT_OBJECT_0;
      case WAIT_TIMEOUT:
        return WAIT_TIMEOUT;
      default:
        return WAIT_FAILED;
    }
  }

  uint32_t WaitTwo(Event& a, Event& b, uint32_t ms) override {
    const HANDLE handles[2] = {LongToHandle(a.Fd()), LongToHandle(b.Fd())};
    // The lowest index wins when both are set: a before b.
    switch (WaitForMultipleObjects(2, handles, FALSE, ms)) {
      case WAIT_OBJECT_0:
        return WAIT_OBJECT_0;
      case WAIT_OBJECT_0 + 1:
        return quenlo::WAIT_OBJECT_1;
      case WAIT_TIMEOUT:
        return WAIT_TIMEOUT;
      default:
        return WAIT_FAILED;
    }
  }

  void WaitReadable(int fd, int64_t deadline_ms) override {
    WaitForSingleObject(LongToHandle(fd), LimitFor(deadline_ms));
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
  if (b.TryConsume()) return quenlo::WAIT_OBJECT_1;
  if (ms != INFINITE) Advance(ms);
  return WAIT_TIMEOUT;
}

void VirtualClock::WaitReadable(int fd, int64_t deadline_ms) {
  Settle();
  if (WaitForSingleObject(LongToHandle(fd), 0) == WAIT_OBJECT_0) return;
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
