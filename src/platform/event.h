// Manual- and auto-reset events. An event has a handle the system waits on (a descriptor that
// is readable while set on POSIX, the kernel event on Windows), so a thread can wait on a port
// and an event together. Waits with a time limit
// go through the Clock (platform/clock.h), so tests can run them on virtual time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace quenlo {

constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_OBJECT_1 = 1;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

class Event {
 public:
  enum class Reset { Manual, Auto };
  explicit Event(Reset reset, bool initially_set = false);
  // As the constructor, but a failure (no descriptor left) is a code instead of an exception.
  static ErrorCode Create(Reset reset, std::unique_ptr<Event>& out);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Clear();
  // True while set; does not consume.
  bool IsSet() const;
  // An auto-reset event is taken (cleared) by exactly one caller; a manual one stays set.
  bool TryConsume();
  // Readable while set.
  WaitHandle Fd() const { return fd_; }
  bool IsAutoReset() const { return reset_ == Reset::Auto; }
  // How many times Set was called; for tests and diagnostics.
  uint64_t SetCount() const { return set_count_.load(std::memory_order_relaxed); }

 private:
  Event(Reset reset, WaitHandle fd) : reset_(reset), fd_(fd) {}
  Reset reset_;
  WaitHandle fd_;
  std::atomic<uint64_t> set_count_{0};
  std::atomic<bool> maybe_set_{false};  // Set ran since the last Clear
};

}  // namespace quenlo
