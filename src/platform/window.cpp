// The window's queue and timers. The procedure is always called without the lock held, so it
// may post, set and kill timers, or even run the loop again from inside a message. The system's
// window behind it, if any, is the system file's (window_posix.cpp, window_win32.cpp).
#include "platform/window.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace quenlo {

Window::Window(Clock& clock, Procedure procedure)
    : clock_(clock), procedure_(std::move(procedure)), wake_(Event::Reset::Manual) {
  AttachNative();
}

Window::~Window() = default;

void Window::Destroy() {
  bool clear;
  {
    std::lock_guard lock(mutex_);
    exists_.store(false, std::memory_order_release);
    queue_.clear();
    timers_.clear();
    clear = armed_;
    armed_ = false;
  }
  if (clear) {
    // No post comes after exists_ went false; one that was already setting the event finishes
    // first, so the descriptor of a window that is gone does not stay readable.
    while (setting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    wake_.Clear();
  }
  ArmNative(false);
}

void Window::Queue::push_back(const Message& m) {
  if (count_ == slots_.size()) {
    std::vector<Message> grown(std::max<size_t>(16, slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
    slots_.swap(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) % slots_.size()] = m;
  ++count_;
}

Window::Message Window::Queue::pop_front() {
  const Message m = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return m;
}

namespace {
// The window whose round this thread is running, if any.
thread_local const Window* t_round_of = nullptr;
}  // namespace

bool Window::PostMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  bool set = false;
  {
    std::lock_guard lock(mutex_);
    if (!exists_.load(std::memory_order_acquire)) return false;
    queue_.push_back({message, wparam, lparam});
    // A post from inside a round is seen by the round's own settling, which arms the event if
    // the round leaves it queued: the handlers' own posts cost no system call.
    if (t_round_of != this) set = BeginArming();
  }
  // Outside the lock: the window thread, woken by it, must not then wait for this thread.
  if (set) FinishArming();
  WakeNative();
  return true;
}

bool Window::BeginArming() {
  if (armed_) return false;
  armed_ = true;
  setting_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Window::FinishArming() {
  wake_.Set();
  setting_.fetch_sub(1, std::memory_order_release);
}

uintptr_t Window::SetTimer(uintptr_t id, uint32_t ms) {
  if (!Exists()) return 0;
  timers_[id] = Timer{ms, clock_.NowMs() + ms};
  ArmNative(false);
  return id;
}

bool Window::KillTimer(uintptr_t id) {
  if (timers_.erase(id) == 0) return false;
  ArmNative(false);
  return true;
}

bool Window::HasTimer(uintptr_t id) const {
  return timers_.count(id) != 0;
}

std::optional<int64_t> Window::NextTimerDue() const {
  std::optional<int64_t> next;
  for (const auto& [id, timer] : timers_) {
    if (!next || timer.due_ms < *next) next = timer.due_ms;
  }
  return next;
}

bool Window::SettleWakeFd() {
  bool set = false;
  {
    std::lock_guard lock(mutex_);
    // Posted from inside the round, and left for the next.
    if (!queue_.empty()) set = BeginArming();
  }
  if (set) {
    FinishArming();
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) return true;
    // A post still setting the event would make it readable after a clear now: it stays
    // armed, and the round its setting wakes clears it.
    if (!armed_ || setting_.load(std::memory_order_acquire) != 0) return false;
    armed_ = false;
  }
  wake_.Clear();
  {
    std::lock_guard lock(mutex_);
    // Only a post since the lock was let go queued anything (only this thread takes messages
    // out); its set may have come before the clear, so the descriptor is made readable again.
    if (queue_.empty()) return false;
  }
  wake_.Set();
  return true;
}

bool Window::DispatchPosted() {
  Message m{};
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    m = queue_.pop_front();
  }
  procedure_(m.message, m.wparam, m.lparam);
  return true;
}

void Window::RunFor(uint32_t ms) {
  RunUntil([] { return false; }, ms);
}

bool Window::RunUntil(const std::function<bool()>& pred, uint32_t max_ms) {
  const int64_t end = clock_.NowMs() + max_ms;
  for (;;) {
    if (pred()) return true;
    const size_t dispatched = DispatchRound(&pred);
    if (pred()) return true;
    if (clock_.NowMs() >= end) return pred();
    // Messages that came in meanwhile are the next round's; wait only when there are none.
    if (dispatched > 0) continue;
    const std::optional<int64_t> next = NextTimerDue();
    clock_.WaitReadable(Fd(), next ? std::min(*next, end) : end);
  }
}

size_t Window::PumpPending() {
  return DispatchRound(nullptr);
}

size_t Window::DispatchRound(const std::function<bool()>* pred) {
  // A round run from inside another's procedure (a nested loop) is this thread's too.
  const Window* outer = t_round_of;
  t_round_of = this;
  size_t count;
  try {
    count = DispatchRoundOnce(pred);
  } catch (...) {
    t_round_of = outer;
    throw;
  }
  t_round_of = outer;
  // What the round's own messages posted is owed another round, when the system's loop is
  // what runs them.
  ArmNative(SettleWakeFd());
  return count;
}

size_t Window::DispatchRoundOnce(const std::function<bool()>* pred) {
  size_t count = 0;
  // Watched input first: what it brings is older than anything its handlers post.
  if (watching_.load(std::memory_order_acquire) && input_handler_ && Exists() && input_handler_()) {
    ++count;
    if (pred && (*pred)()) return count;
  }
  // What is there now, then what those messages posted (a drain's WM_I2C_MESSAGE comes in the
  // same round as the WM_I2C_RXDATA that made it), and no more: later posts wait for the next
  // round, after the timers, so a sender that never stops cannot starve them.
  for (int generation = 0; generation < 2; ++generation) {
    size_t posted;
    {
      std::lock_guard lock(mutex_);
      posted = queue_.size();
    }
    while (posted > 0 && Exists()) {
      if (!DispatchPosted()) break;
      --posted;
      ++count;
      if (pred && (*pred)()) return count;
    }
  }
  // Each due timer at most once.
  if (timers_.empty()) return count;
  const int64_t now = clock_.NowMs();
  std::vector<uintptr_t> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.due_ms <= now) due.push_back(id);
  }
  std::sort(due.begin(), due.end(),
            [&](uintptr_t a, uintptr_t b) { return timers_.at(a).due_ms < timers_.at(b).due_ms; });
  for (uintptr_t id : due) {
    const auto it = timers_.find(id);
    // Killed or restarted by an earlier tick: not due any more.
    if (!Exists() || it == timers_.end() || it->second.due_ms > now) continue;
    it->second.due_ms = now + it->second.period_ms;
    procedure_(WM_TIMER, id, 0);
    ++count;
    if (pred && (*pred)()) return count;
  }
  return count;
}

}  // namespace quenlo
