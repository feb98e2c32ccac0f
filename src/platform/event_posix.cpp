// Events on eventfd: the counter is nonzero exactly while the event is set, so the fd is
// readable while set and poll can wait on events and ports together.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/errors.h"
#include "platform/event.h"

namespace quenlo {

Event::Event(Reset reset, bool initially_set)
    : reset_(reset), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("eventfd: " + ErrorText(static_cast<ErrorCode>(errno)));
  if (initially_set) Set();
}

ErrorCode Event::Create(Reset reset, std::unique_ptr<Event>& out) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return static_cast<ErrorCode>(errno);
  out.reset(new Event(reset, fd));
  return 0;
}

Event::~Event() {
  close(fd_);
}

void Event::Set() {
  const uint64_t one = 1;
  // Only fails when the counter would overflow, which means it is already set.
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
  // After the write: a Clear that sees the flag finds the counter already raised.
  maybe_set_.store(true, std::memory_order_release);
  set_count_.fetch_add(1, std::memory_order_relaxed);
}

void Event::Clear() {
  // Nothing set it since the last Clear: spare the read (the receive loop clears its event
  // after every read of the port). A wait that consumed the counter leaves the flag up, which
  // only costs one read that finds nothing.
  if (!maybe_set_.exchange(false, std::memory_order_acq_rel)) return;
  uint64_t value = 0;
  // One read takes the whole counter; EAGAIN means it was already clear.
  [[maybe_unused]] const ssize_t n = read(fd_, &value, sizeof value);
}

bool Event::IsSet() const {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN) != 0;
}

bool Event::TryConsume() {
  if (reset_ == Reset::Manual) return IsSet();
  uint64_t value = 0;
  // The read that finds the counter nonzero resets it; every other reader sees EAGAIN.
  return read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value) && value != 0;
}

}  // namespace quenlo
