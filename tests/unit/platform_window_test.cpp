// The window's message queue, timers and loop, mostly on virtual time.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/window.h"

namespace quenlo {
namespace {

struct Seen {
  UINT message;
  WPARAM wparam;
  int64_t at_ms;
};

class PlatformWindowTest : public ::testing::Test {
 protected:
  VirtualClock clock_;
  std::vector<Seen> seen_;
  std::function<void(UINT, WPARAM)> on_message_;
  Window window_{clock_, [this](UINT m, WPARAM w, LPARAM) -> LRESULT {
                   seen_.push_back({m, w, clock_.NowMs()});
                   if (on_message_) on_message_(m, w);
                   return 0;
                 }};
};

TEST_F(PlatformWindowTest, PostedMessagesInOrderAndFdReadableWhilePending) {
  Event probe(Event::Reset::Manual);
  ASSERT_TRUE(window_.PostMessage(WM_USER + 1, 10, 0));
  ASSERT_TRUE(window_.PostMessage(WM_USER + 2, 20, 0));
  ASSERT_TRUE(window_.PostMessage(WM_USER + 1, 30, 0));
  VirtualClock check;
  check.WaitReadable(window_.Fd(), 5);
  EXPECT_EQ(check.NowMs(), 0) << "wake fd not readable with messages pending";
  EXPECT_EQ(window_.PumpPending(), 3u);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].wparam, 10u);
  EXPECT_EQ(seen_[1].wparam, 20u);
  EXPECT_EQ(seen_[2].wparam, 30u);
  check.WaitReadable(window_.Fd(), 5);
  EXPECT_EQ(check.NowMs(), 5) << "wake fd still readable with an empty queue";
  EXPECT_EQ(window_.PumpPending(), 0u);
}

// A host that polls Fd() between rounds must see a message that is still pending, and no stale
// wake once everything has run. A round takes the messages there, and those they post (the
// receive drain posts WM_I2C_MESSAGE from inside WM_I2C_RXDATA); what those post in turn waits.
TEST_F(PlatformWindowTest, AMessagePostedByAHandlerKeepsTheFdReadableUntilItRuns) {
  on_message_ = [&](UINT m, WPARAM) {
    if (m == WM_USER + 1 || m == WM_USER + 2) window_.PostMessage(m + 1, 0, 0);
  };
  window_.PostMessage(WM_USER + 1, 0, 0);
  VirtualClock check;
  EXPECT_EQ(window_.PumpPending(), 2u);
  check.WaitReadable(window_.Fd(), 5);
  EXPECT_EQ(check.NowMs(), 0) << "a message is pending but the fd is quiet";
  EXPECT_EQ(window_.PumpPending(), 1u);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[2].message, WM_USER + 3u);
  check.WaitReadable(window_.Fd(), 5);
  EXPECT_EQ(check.NowMs(), 5) << "fd readable with nothing left to do";
  window_.PostMessage(WM_USER + 4, 0, 0);
  check.WaitReadable(window_.Fd(), 5);
  EXPECT_EQ(check.NowMs(), 5) << "a post after the fd went quiet did not wake it";
}

// The queue is a ring that grows; growing while it has wrapped must keep the order.
TEST_F(PlatformWindowTest, OrderSurvivesTheQueueGrowingWhileWrapped) {
  WPARAM next_post = 0;
  for (int i = 0; i < 10; ++i) window_.PostMessage(WM_USER, next_post++, 0);
  EXPECT_EQ(window_.PumpPending(), 10u);  // the ring's start is now in its middle
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 25 + round * 40; ++i) window_.PostMessage(WM_USER, next_post++, 0);
    window_.PumpPending();
  }
  ASSERT_EQ(seen_.size(), static_cast<size_t>(next_post));
  for (size_t i = 0; i < seen_.size(); ++i) ASSERT_EQ(seen_[i].wparam, i);
}

TEST_F(PlatformWindowTest, PeriodicTicksAtExactVirtualTimes) {
  window_.SetTimer(7, 100);
  EXPECT_TRUE(window_.HasTimer(7));
  EXPECT_EQ(window_.NextTimerDue(), 100);
  window_.RunFor(350);
  EXPECT_EQ(clock_.NowMs(), 350);
  ASSERT_EQ(seen_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen_[i].message, WM_TIMER);
    EXPECT_EQ(seen_[i].wparam, 7u);
    EXPECT_EQ(seen_[i].at_ms, static_cast<int64_t>(100 * (i + 1)));
  }
  // Restarting moves the first tick to a full period from now.
  window_.SetTimer(7, 100);
  window_.RunFor(150);
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[3].at_ms, 450);
}

TEST_F(PlatformWindowTest, BlockedLoopGetsOneTickNotACatchUpBurst) {
  window_.SetTimer(1, 100);
  on_message_ = [&](UINT m, WPARAM) {
    if (m == WM_TIMER && seen_.size() == 1) clock_.Sleep(500);  // five periods
  };
  window_.RunFor(650);
  // Ticks at 100 (then blocked until 600), one late tick at 600, and nothing until 700.
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].at_ms, 100);
  EXPECT_EQ(seen_[1].at_ms, 600);
  window_.RunFor(100);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[2].at_ms, 700);
}

TEST_F(PlatformWindowTest, KillTimerInsideATickStopsTheOtherDueTick) {
  window_.SetTimer(1, 100);
  window_.SetTimer(2, 100);
  on_message_ = [&](UINT m, WPARAM w) {
    if (m == WM_TIMER) window_.KillTimer(w == 1 ? 2 : 1);
  };
  clock_.Advance(100);
  EXPECT_EQ(window_.PumpPending(), 1u);  // both were due; the first kills the second
  window_.RunFor(500);
  ASSERT_EQ(seen_.size(), 6u);
  for (const Seen& s : seen_) EXPECT_EQ(s.wparam, seen_[0].wparam);
  EXPECT_FALSE(window_.KillTimer(seen_[0].wparam == 1 ? 2 : 1));
}

TEST_F(PlatformWindowTest, PostedMessagesComeBeforeDueTicks) {
  window_.SetTimer(3, 50);
  clock_.Advance(60);
  window_.PostMessage(WM_USER, 1, 0);
  window_.PostMessage(WM_USER, 2, 0);
  EXPECT_EQ(window_.PumpPending(), 3u);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].message, WM_USER);
  EXPECT_EQ(seen_[1].message, WM_USER);
  EXPECT_EQ(seen_[2].message, WM_TIMER);

  // A message posted from inside a tick also beats the next tick.
  seen_.clear();
  on_message_ = [&](UINT m, WPARAM) {
    if (m == WM_TIMER && seen_.size() == 1) window_.PostMessage(WM_USER, 9, 0);
  };
  window_.RunFor(100);
  ASSERT_GE(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].message, WM_TIMER);
  EXPECT_EQ(seen_[1].message, WM_USER);
  EXPECT_EQ(seen_[1].at_ms, seen_[0].at_ms);
}

TEST_F(PlatformWindowTest, RunUntilStopsOnPredicateAndTimesOut) {
  window_.SetTimer(1, 10);
  EXPECT_TRUE(window_.RunUntil([&] { return seen_.size() == 3; }, 1000));
  EXPECT_EQ(clock_.NowMs(), 30);
  EXPECT_FALSE(window_.RunUntil([] { return false; }, 25));
  EXPECT_EQ(clock_.NowMs(), 55);
}

TEST_F(PlatformWindowTest, DestroyDropsPendingAndRefusesPosts) {
  window_.PostMessage(WM_USER, 1, 0);
  window_.Destroy();
  EXPECT_FALSE(window_.Exists());
  EXPECT_FALSE(window_.PostMessage(WM_USER, 2, 0));
  EXPECT_EQ(window_.PumpPending(), 0u);
  EXPECT_TRUE(seen_.empty());
}

TEST(PlatformWindowReal, PostFromAnotherThreadWakesRunUntil) {
  std::atomic<int> got{0};
  Window window(RealClock(), [&](UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == WM_USER) ++got;
    return 0;
  });
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) window.PostMessage(WM_USER, static_cast<WPARAM>(i), 0);
  });
  // The guard is far beyond what the wake-up needs; the result is what is checked.
  EXPECT_TRUE(window.RunUntil([&] { return got.load() == 100; }, 20000));
  poster.join();
}

// A sender that never lets the queue run empty (a receive thread under a flood) must not keep
// timers from ticking nor the loop from ending on time.
TEST_F(PlatformWindowTest, AMessageThatAlwaysComesBackLeavesRoomForTimersAndTheEnd) {
  int posted = 0;
  on_message_ = [&](UINT m, WPARAM) {
    if (m != WM_USER) return;
    clock_.Advance(1);  // each message costs a millisecond of work
    // Bounded, so that a loop that starves its timers ends and fails instead of hanging.
    if (++posted < 100000) window_.PostMessage(WM_USER, 0, 0);
  };
  window_.SetTimer(3, 100);
  window_.PostMessage(WM_USER, 0, 0);
  window_.RunFor(1000);
  EXPECT_LT(posted, 2000) << "RunFor ran on far past its time";
  int ticks = 0;
  for (const Seen& s : seen_) ticks += s.message == WM_TIMER;
  EXPECT_GE(ticks, 9);
  EXPECT_LE(ticks, 10);
}

#ifndef _WIN32
// Input the window's own thread reads: the descriptor the host's loop waits on is readable
// while the watched one is, each round begins with the input handler (before the messages it
// may have caused), and once unwatched the input wakes nothing.
TEST_F(PlatformWindowTest, WatchedInputWakesTheLoopAndIsReadFirst) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::vector<std::string> order;
  window_.SetInputHandler([&] {
    char c;
    if (read(pipe_fds[0], &c, 1) != 1) return false;
    order.push_back(std::string("input ") + c);
    return true;
  });
  on_message_ = [&](UINT m, WPARAM) { order.push_back("message " + std::to_string(m - WM_USER)); };
  VirtualClock check;
  ASSERT_TRUE(window_.WatchInput(pipe_fds[0]));
  check.WaitReadable(window_.Fd(), 5);
  EXPECT_EQ(check.NowMs(), 5) << "readable with no input and no message";
  ASSERT_EQ(write(pipe_fds[1], "a", 1), 1);
  window_.PostMessage(WM_USER + 1, 0, 0);
  check.WaitReadable(window_.Fd(), 10);
  EXPECT_EQ(check.NowMs(), 5) << "input and a message, yet the loop's descriptor is quiet";
  EXPECT_EQ(window_.PumpPending(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"input a", "message 1"}));
  check.WaitReadable(window_.Fd(), 10);
  EXPECT_EQ(check.NowMs(), 10) << "readable after the input was read";
  window_.UnwatchInput(pipe_fds[0]);
  ASSERT_EQ(write(pipe_fds[1], "b", 1), 1);
  check.WaitReadable(window_.Fd(), 15);
  EXPECT_EQ(check.NowMs(), 15) << "unwatched input still wakes the loop";
  EXPECT_EQ(window_.PumpPending(), 0u);
  EXPECT_EQ(order.size(), 2u);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}
#endif

}  // namespace
}  // namespace quenlo
