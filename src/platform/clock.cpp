// The virtual clock, which moves only when waited on; the real one is clock_posix.cpp.
#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "platform/date.h"

namespace quenlo {

namespace {

constexpr int64_t kMsPerDay = 86400000;

int64_t LocalMs(const LocalTime& t) {
  const double days = LocalTimeToDate(t);
  // Whole days and the time of day separately, so dates before the epoch stay exact.
  const double whole = std::trunc(days);
  const int64_t of_day =
      (static_cast<int64_t>(t.hour) * 3600 + t.minute * 60 + t.second) * 1000 + t.millisecond;
  return static_cast<int64_t>(whole) * kMsPerDay + of_day;
}

}  // namespace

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

void VirtualClock::WaitReadable(WaitHandle fd, int64_t deadline_ms) {
  Settle();
  if (IsReadableNow(fd)) return;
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
