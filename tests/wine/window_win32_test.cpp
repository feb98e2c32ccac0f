// The control's window on Windows driven by the host's own message loop: what a form or a
// script host runs (PeekMessage/GetMessage and DispatchMessage), not RunFor. Messages posted
// from another thread and the timers' ticks reach the window procedure on the window's thread,
// inside DispatchMessage, in order; a queue nobody pumps holds one wake-up, not one per post.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/window.h"

#include <windows.h>
#undef PostMessage

namespace quenlo {
namespace {

constexpr DWORD kGuardMs = 30000;

// The host's loop: dispatches the thread's messages until pred holds; the guard ends a hang.
bool HostLoopUntil(const std::function<bool()>& pred) {
  const ULONGLONG end = GetTickCount64() + kGuardMs;
  while (!pred()) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (pred()) return true;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
  }
  return true;
}

struct Seen {
  UINT message;
  WPARAM wparam;
  DWORD thread;
};

class Win32WindowHostLoop : public ::testing::Test {
 protected:
  std::vector<Seen> seen_;
  std::function<void(UINT, WPARAM)> on_message_;
  Window window_{RealClock(), [this](UINT m, WPARAM w, LPARAM) -> LRESULT {
                   seen_.push_back({m, w, GetCurrentThreadId()});
                   if (on_message_) on_message_(m, w);
                   return 0;
                 }};
  size_t Count(UINT message) const {
    size_t n = 0;
    for (const Seen& s : seen_) n += s.message == message ? 1 : 0;
    return n;
  }
};

TEST_F(Win32WindowHostLoop, IsAMessageOnlyWindowOfThisThread) {
  const HWND found = FindWindowExW(HWND_MESSAGE, nullptr, L"Quenlo.ControlWindow", nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(found, nullptr), GetCurrentThreadId());
}

TEST_F(Win32WindowHostLoop, PostsFromAnotherThreadRunHereInOrder) {
  constexpr WPARAM kPosts = 5000;
  std::thread poster([&] {
    for (WPARAM i = 0; i < kPosts; ++i) ASSERT_TRUE(window_.PostMessage(WM_USER + 7, i, 0));
  });
  const bool all = HostLoopUntil([&] { return seen_.size() >= kPosts; });
  poster.join();
  ASSERT_TRUE(all) << seen_.size() << " of " << kPosts << " messages ran";
  for (size_t i = 0; i < seen_.size(); ++i) {
    ASSERT_EQ(seen_[i].message, WM_USER + 7u);
    ASSERT_EQ(seen_[i].wparam, i);
    ASSERT_EQ(seen_[i].thread, GetCurrentThreadId());
  }
}

// The plainest host: GetMessage and DispatchMessage until WM_QUIT, nothing of the window's own.
TEST_F(Win32WindowHostLoop, APlainGetMessageLoopRunsPostsAndTicks) {
  constexpr WPARAM kPosts = 2000;
  constexpr size_t kTicks = 3;
  size_t posts = 0;
  size_t ticks = 0;
  bool in_order = true;
  on_message_ = [&](UINT m, WPARAM w) {
    if (m == WM_USER + 1) in_order = in_order && w == posts++;
    if (m == WM_TIMER && w == 9) ++ticks;
    if (posts == kPosts && ticks >= kTicks) PostQuitMessage(0);
  };
  window_.SetTimer(9, 10);
  std::thread poster([&] {
    for (WPARAM i = 0; i < kPosts; ++i) ASSERT_TRUE(window_.PostMessage(WM_USER + 1, i, 0));
  });
  // A guard ends a loop that would never see WM_QUIT.
  const DWORD loop_thread = GetCurrentThreadId();
  Event done(Event::Reset::Manual);
  std::thread guard([&] {
    if (RealClock().WaitOne(done, kGuardMs) == WAIT_TIMEOUT) {
      PostThreadMessageW(loop_thread, WM_QUIT, 1, 0);
    }
  });
  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  done.Set();
  guard.join();
  poster.join();
  EXPECT_EQ(got, 0) << "GetMessage failed";
  EXPECT_EQ(msg.wParam, 0u) << "the guard ended the loop: " << posts << " posts, " << ticks
                            << " ticks";
  EXPECT_EQ(posts, kPosts);
  EXPECT_TRUE(in_order);
  EXPECT_GE(ticks, kTicks);
  for (const Seen& s : seen_) ASSERT_EQ(s.thread, loop_thread);
}

TEST_F(Win32WindowHostLoop, AMessagePostedByAHandlerRunsWithoutAnotherPost) {
  on_message_ = [&](UINT m, WPARAM w) {
    if (m == WM_USER && w < 20) window_.PostMessage(WM_USER, w + 1, 0);
  };
  window_.PostMessage(WM_USER, 0, 0);
  ASSERT_TRUE(HostLoopUntil([&] { return seen_.size() >= 21; })) << seen_.size();
  EXPECT_EQ(seen_.back().wparam, 20u);
}

TEST_F(Win32WindowHostLoop, TimersTickThroughTheHostLoopAndStopWhenKilled) {
  window_.SetTimer(3, 15);
  window_.SetTimer(4, 40);
  ASSERT_TRUE(HostLoopUntil([&] { return Count(WM_TIMER) >= 6; }));
  for (const Seen& s : seen_) EXPECT_EQ(s.thread, GetCurrentThreadId());
  // A tick kills its own timer: the other goes on alone.
  on_message_ = [&](UINT m, WPARAM w) {
    if (m == WM_TIMER && w == 3) window_.KillTimer(3);
  };
  ASSERT_TRUE(HostLoopUntil([&] { return !window_.HasTimer(3); }));
  const size_t before = seen_.size();
  ASSERT_TRUE(HostLoopUntil([&] {
    size_t fours = 0;
    for (size_t i = before; i < seen_.size(); ++i) fours += seen_[i].wparam == 4 ? 1 : 0;
    return fours >= 3;
  }));
  for (size_t i = before; i < seen_.size(); ++i) EXPECT_EQ(seen_[i].wparam, 4u);
}

TEST_F(Win32WindowHostLoop, AQueueNobodyPumpsHoldsOneWakeUp) {
  for (WPARAM i = 0; i < 20000; ++i) ASSERT_TRUE(window_.PostMessage(WM_USER, i, 0));
  const HWND hwnd = FindWindowExW(HWND_MESSAGE, nullptr, L"Quenlo.ControlWindow", nullptr);
  ASSERT_NE(hwnd, nullptr);
  size_t system_messages = 0;
  MSG msg;
  while (PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE)) ++system_messages;
  EXPECT_EQ(system_messages, 1u);
  // The control's own queue holds them all, for the next round.
  EXPECT_EQ(window_.PumpPending(), 20000u);
  EXPECT_EQ(seen_.size(), 20000u);
}

TEST_F(Win32WindowHostLoop, RunForStillWorksBesideTheHostLoop) {
  window_.PostMessage(WM_USER, 1, 0);
  EXPECT_TRUE(window_.RunUntil([&] { return seen_.size() == 1; }, kGuardMs));
  // The wake-up it left in the system queue finds nothing to do.
  ASSERT_TRUE(HostLoopUntil([&] {
    MSG msg;
    return !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  }));
  EXPECT_EQ(seen_.size(), 1u);
}

}  // namespace
}  // namespace quenlo
