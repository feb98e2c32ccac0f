// The real clock on the system's tick count and local time, with kernel waits. An Event's
// descriptor, and a window's, is a kernel handle here (event_win32.cpp).
#include <algorithm>

#include "platform/clock.h"
#include "platform/date.h"

#include <windows.h>

namespace quenlo {

namespace {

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

  void WaitReadable(WaitHandle fd, int64_t deadline_ms) override {
    WaitForSingleObject(LongToHandle(fd), LimitFor(deadline_ms));
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

bool IsReadableNow(WaitHandle fd) {
  const HANDLE handle = LongToHandle(fd);
  if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return false;
  // A look, not a take: the wait consumed an auto-reset event's signal, so it is given back
  // (for a manual-reset event, or a handle that is no event, this changes nothing).
  SetEvent(handle);
  return true;
}

}  // namespace quenlo
