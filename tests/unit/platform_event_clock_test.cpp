// Events, the real clock's waits and the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"

namespace quenlo {
namespace {

// A generous guard for waits that should end at once; never a measure of speed.
constexpr uint32_t kGuardMs = 10000;

TEST(PlatformEvent, ManualStaysSetAutoIsConsumedOnce) {
  Event manual(Event::Reset::Manual);
  EXPECT_FALSE(manual.IsSet());
  manual.Set();
  manual.Set();
  EXPECT_TRUE(manual.IsSet());
  EXPECT_TRUE(manual.TryConsume());
  EXPECT_TRUE(manual.TryConsume());
  EXPECT_EQ(manual.SetCount(), 2u);
  manual.Clear();
  EXPECT_FALSE(manual.IsSet());
  EXPECT_FALSE(manual.TryConsume());

  Event automatic(Event::Reset::Auto, true);
  EXPECT_TRUE(automatic.IsAutoReset());
  EXPECT_TRUE(automatic.IsSet());
  automatic.Set();  // two sets before a wait still wake one waiter
  EXPECT_TRUE(automatic.TryConsume());
  EXPECT_FALSE(automatic.TryConsume());
  EXPECT_FALSE(automatic.IsSet());
}

// Clear skips its read when nothing set the event since the last Clear; whatever order Set,
// Clear and a consuming wait come in, the event must end up as the last of them left it.
TEST(PlatformEvent, ClearAlwaysLeavesTheEventClearAndASetAfterItIsSeen) {
  for (const Event::Reset reset : {Event::Reset::Manual, Event::Reset::Auto}) {
    Event e(reset);
    e.Clear();  // never set
    EXPECT_FALSE(e.IsSet());
    e.Set();
    e.Clear();
    EXPECT_FALSE(e.IsSet());
    e.Clear();
    e.Set();
    EXPECT_TRUE(e.IsSet()) << "a Set after two Clears was lost";
    EXPECT_TRUE(e.TryConsume());  // an auto-reset wait takes it; a manual one leaves it set
    e.Clear();
    EXPECT_FALSE(e.IsSet());
    e.Set();
    EXPECT_TRUE(e.IsSet()) << "a Set after a consumed wait and a Clear was lost";
  }
  // From another thread, while this one clears.
  Event e(Event::Reset::Manual);
  std::atomic<bool> go{false};
  std::thread setter([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) e.Set();
  });
  go = true;
  for (int i = 0; i < 1000; ++i) e.Clear();
  setter.join();
  e.Clear();
  EXPECT_FALSE(e.IsSet());
  e.Set();
  EXPECT_TRUE(e.IsSet());
}

TEST(PlatformEvent, AutoResetWakesExactlyOneOfTwoWaiters) {
  Event e(Event::Reset::Auto);
  Event done(Event::Reset::Manual);
  std::atomic<int> woken{0};
  std::atomic<int> started{0};
  auto waiter = [&] {
    ++started;
    // Either this thread takes the event, or the test releases it through done.
    if (RealClock().WaitTwo(e, done, kGuardMs) == WAIT_OBJECT_0) ++woken;
  };
  std::thread a(waiter), b(waiter);
  while (started.load() < 2) std::this_thread::yield();
  e.Set();
  // Wait until one of them has it, then release the other.
  while (woken.load() == 0) std::this_thread::yield();
  done.Set();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(e.IsSet());
}

TEST(PlatformRealClock, WaitOneEndsWhenSetFromAnotherThread) {
  Event e(Event::Reset::Auto);
  std::thread setter([&] { e.Set(); });
  EXPECT_EQ(RealClock().WaitOne(e, kGuardMs), WAIT_OBJECT_0);
  setter.join();
  EXPECT_FALSE(e.IsSet());  // consumed by the wait
}

TEST(PlatformRealClock, WaitResults) {
  Event a(Event::Reset::Manual), b(Event::Reset::Auto);
  EXPECT_EQ(RealClock().WaitOne(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(RealClock().WaitTwo(a, b, 1), WAIT_TIMEOUT);
  b.Set();
  EXPECT_EQ(RealClock().WaitTwo(a, b, kGuardMs), WAIT_OBJECT_1);
  a.Set();
  b.Set();
  EXPECT_EQ(RealClock().WaitTwo(a, b, kGuardMs), WAIT_OBJECT_0);  // a before b
  EXPECT_TRUE(a.IsSet());                                         // manual: not consumed
  EXPECT_EQ(RealClock().WaitOne(a, INFINITE), WAIT_OBJECT_0);
  const int64_t t0 = RealClock().NowMs();
  EXPECT_GE(RealClock().NowMs(), t0);  // monotonic
  const LocalTime now = RealClock().LocalNow();
  EXPECT_GE(now.year, 2020);
  EXPECT_LT(now.millisecond, 1000);
}

TEST(PlatformVirtualClock, WaitsDecideAtOnceAndAdvanceExactly) {
  VirtualClock clock({2026, 1, 1, 23, 59, 59, 500});
  Event a(Event::Reset::Auto), b(Event::Reset::Manual);
  EXPECT_EQ(clock.NowMs(), 0);
  EXPECT_EQ(clock.WaitOne(a, 1700), WAIT_TIMEOUT);
  EXPECT_EQ(clock.NowMs(), 1700);
  a.Set();
  EXPECT_EQ(clock.WaitOne(a, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(clock.NowMs(), 1700);
  EXPECT_FALSE(a.IsSet());
  EXPECT_EQ(clock.WaitTwo(a, b, 300), WAIT_TIMEOUT);
  EXPECT_EQ(clock.NowMs(), 2000);
  b.Set();
  EXPECT_EQ(clock.WaitTwo(a, b, 300), WAIT_OBJECT_1);
  clock.Sleep(250);
  EXPECT_EQ(clock.NowMs(), 2250);
  clock.Advance(-250 + 1000);
  EXPECT_EQ(clock.NowMs(), 3000);
  // 23:59:59.500 plus three seconds crosses midnight.
  const LocalTime t = clock.LocalNow();
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 2);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.second, 2);
  EXPECT_EQ(t.millisecond, 500);
}

TEST(PlatformVirtualClock, SettleRunsBeforeEveryWait) {
  VirtualClock clock;
  Event e(Event::Reset::Auto);
  Event wake(Event::Reset::Manual);
  int settles = 0;
  // The settle hook stands for a producer that delivers before the wait decides.
  clock.SetSettle([&] {
    ++settles;
    if (settles == 2) e.Set();
    if (settles == 4) wake.Set();
  });
  EXPECT_EQ(clock.WaitOne(e, 100), WAIT_TIMEOUT);
  EXPECT_EQ(clock.WaitOne(e, 100), WAIT_OBJECT_0);
  EXPECT_EQ(clock.NowMs(), 100);
  clock.Sleep(10);
  EXPECT_EQ(settles, 3);
  EXPECT_EQ(clock.NowMs(), 110);
  // WaitReadable: readable after settling, so the time stands still ...
  clock.WaitReadable(wake.Fd(), 1000);
  EXPECT_EQ(clock.NowMs(), 110);
  // ... otherwise it jumps to the deadline; no deadline leaves it where it is.
  Event idle(Event::Reset::Manual);
  clock.WaitReadable(idle.Fd(), 1000);
  EXPECT_EQ(clock.NowMs(), 1000);
  clock.WaitReadable(idle.Fd(), -1);
  EXPECT_EQ(clock.NowMs(), 1000);
  EXPECT_EQ(settles, 6);
}

TEST(PlatformVirtualClock, TimeReadFromAnotherThread) {
  VirtualClock clock;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    int64_t last = 0;
    while (!stop.load()) {
      const int64_t now = clock.NowMs();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  for (int i = 0; i < 1000; ++i) clock.Sleep(1);
  stop = true;
  reader.join();
  EXPECT_EQ(clock.NowMs(), 1000);
}

}  // namespace
}  // namespace quenlo
