// Events as kernel event objects, so that a thread waits on a port's overlapped read and the
// stop event together, and the window loop on its wake event and the host's messages.
//
// The header keeps the handle in its int descriptor: kernel handles are 32-bit values, also in
// a 64-bit process (they are shared with 32-bit processes), so HandleToLong and LongToHandle
// carry one without loss.
#include <stdexcept>
#include <string>

#include "platform/errors.h"
#include "platform/event.h"

#include <windows.h>

namespace quenlo {

namespace {

HANDLE MakeEvent(Event::Reset reset) {
  return CreateEventW(nullptr, reset == Event::Reset::Manual ? TRUE : FALSE, FALSE, nullptr);
}

HANDLE Handle(int fd) {
  return LongToHandle(fd);
}

}  // namespace

Event::Event(Reset reset, bool initially_set) : reset_(reset), fd_(-1) {
  const HANDLE h = MakeEvent(reset);
  if (h == nullptr) throw std::runtime_error("CreateEvent: " + ErrorText(GetLastError()));
  fd_ = static_cast<int>(HandleToLong(h));
  if (initially_set) Set();
}

ErrorCode Event::Create(Reset reset, std::unique_ptr<Event>& out) {
  const HANDLE h = MakeEvent(reset);
  if (h == nullptr) return GetLastError();
  out.reset(new Event(reset, static_cast<int>(HandleToLong(h))));
  return 0;
}

Event::~Event() {
  CloseHandle(Handle(fd_));
}

void Event::Set() {
  SetEvent(Handle(fd_));
  maybe_set_.store(true, std::memory_order_release);
  set_count_.fetch_add(1, std::memory_order_relaxed);
}

void Event::Clear() {
  if (!maybe_set_.exchange(false, std::memory_order_acq_rel)) return;
  ResetEvent(Handle(fd_));
}

bool Event::IsSet() const {
  if (WaitForSingleObject(Handle(fd_), 0) != WAIT_OBJECT_0) return false;
  // Looking at an auto-reset event takes it; give it back. A waiter woken in between finds it
  // set, as it would have a moment later.
  if (reset_ == Reset::Auto) SetEvent(Handle(fd_));
  return true;
}

bool Event::TryConsume() {
  // A successful wait takes an auto-reset event for exactly one caller, and leaves a manual one.
  return WaitForSingleObject(Handle(fd_), 0) == WAIT_OBJECT_0;
}

}  // namespace quenlo
