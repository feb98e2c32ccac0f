// The control's window: a message queue that any thread may post to, timers with the usual
// window semantics (periodic; at most one pending tick per timer; ticks come after the messages
// posted before them, and messages posted while they wait do not hold them back), and a loop that
// the host's thread runs. The window procedure runs only inside RunFor, PumpPending or RunUntil, on
// the thread that calls them.
//
// Where the platform's hosts run a message loop of the system's own (a form's, a script host's
// pumping Sleep), that loop runs the rounds too: the window has a system window behind it
// (window_win32.cpp: a message-only window of the creating thread) that a post wakes and whose
// timer stands for the next due tick. Elsewhere there is none (window_posix.cpp), and a host
// folds Fd and NextTimerDue into its own loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/types.h"

namespace quenlo {

constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

class Window {
 public:
  using Procedure = std::function<LRESULT(UINT, WPARAM, LPARAM)>;

  Window(Clock& clock, Procedure procedure);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Whether the window exists; the receive thread checks it before posting.
  bool Exists() const { return exists_.load(std::memory_order_acquire); }
  void Destroy();

  // Any thread. False once the window is destroyed.
  bool PostMessage(UINT message, WPARAM wparam, LPARAM lparam);
  // Window thread. Starts or restarts timer id; its first tick is ms from now.
  uintptr_t SetTimer(uintptr_t id, uint32_t ms);
  bool KillTimer(uintptr_t id);
  bool HasTimer(uintptr_t id) const;

  // Runs the loop for ms milliseconds of the clock.
  void RunFor(uint32_t ms);
  // Runs the loop until pred() holds (checked after each message) or max_ms pass; pred's value.
  bool RunUntil(const std::function<bool()>& pred, uint32_t max_ms);
  // Dispatches what is pending now (posted messages, then due timers) without waiting.
  size_t PumpPending();
  // Readable while a posted message is pending (or watched input is there); a host folds it
  // into its own poll loop, with NextTimerDue as the time limit.
  WaitHandle Fd() const;

  // Input the window's own thread reads, so that no other thread is woken to hand it over:
  // while a descriptor is watched, Fd is readable whenever it is, and each round begins with
  // the input handler (which reads it and says whether it did anything). The handler is set
  // on the window thread; watching starts and ends on any thread. Where the system's loop
  // cannot wait on a descriptor (Windows, or no descriptor left for the set), WatchInput
  // fails and the caller keeps a thread of its own for the input.
  void SetInputHandler(std::function<bool()> handler) { input_handler_ = std::move(handler); }
  bool WatchInput(WaitHandle fd);
  void UnwatchInput(WaitHandle fd);
  std::optional<int64_t> NextTimerDue() const;

  Clock& clock() { return clock_; }

 private:
  struct Message {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };
  struct Timer {
    uint32_t period_ms;
    int64_t due_ms;
  };
  // One posted message, if any.
  bool DispatchPosted();
  // The messages posted before it began and those they posted, then each due timer once;
  // stops early once pred holds. How many were dispatched.
  size_t DispatchRound(const std::function<bool()>* pred);
  size_t DispatchRoundOnce(const std::function<bool()>* pred);
  // The wake event (and so Fd) stays set from the first post until a round ends with the queue
  // empty, so a burst (the receive thread's post, then the messages its handler posts) costs
  // one set and one clear of it rather than a pair per message. Neither is made under mutex_.
  // Whether messages are still queued. Window thread.
  bool SettleWakeFd();
  // Arming the wake event: under mutex_, whether this caller is the one to set it; then, with
  // the lock let go, the set.
  bool BeginArming();
  void FinishArming();

  Clock& clock_;
  Procedure procedure_;
  std::atomic<bool> exists_{true};
  Event wake_;
  mutable std::mutex mutex_;
  // A ring that only grows, so a steady stream of posts allocates nothing once it is warm.
  class Queue {
   public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void clear() { head_ = count_ = 0; }
    void push_back(const Message& m);
    Message pop_front();

   private:
    std::vector<Message> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
  };
  Queue queue_;
  bool armed_ = false;  // wake_ has been set, or is being set, and not cleared since; mutex_
  // Posts that armed wake_ and have not finished setting it yet.
  std::atomic<int> setting_{0};
  std::map<uintptr_t, Timer> timers_;    // window thread only
  std::function<bool()> input_handler_;  // window thread only
  std::atomic<bool> watching_{false};

  // The system's window behind this one, or none; the system's file defines these.
  struct Native;
  struct NativeDeleter {
    void operator()(Native* native) const;
  };
  void AttachNative();
  // A message was queued: the system's loop is to run a round. Any thread, under mutex_.
  void WakeNative();
  // After a round, a change of the timers or Destroy: whether a round is still owed (messages
  // left), and the next tick the system's loop is to run one for. Window thread.
  void ArmNative(bool pending);
  // Destroyed first of all, so no system wake-up reaches a window half gone.
  std::unique_ptr<Native, NativeDeleter> native_;
};

}  // namespace quenlo
