// No system window here: hosts run the loop themselves (RunFor, RunUntil, PumpPending) or fold
// the window's descriptor and next tick into a poll loop of their own. That descriptor is an
// epoll set of the wake event and any watched input, so a host's loop that waits on it waits
// for both without knowing of either.
#include <sys/epoll.h>
#include <unistd.h>

#include "platform/window.h"

namespace quenlo {

struct Window::Native {
  int epoll_fd = -1;
  ~Native() {
    if (epoll_fd >= 0) close(epoll_fd);
  }
};

void Window::NativeDeleter::operator()(Native* native) const {
  delete native;
}

void Window::AttachNative() {
  // Without a set (no descriptor left) the wake event alone serves, and no input is watched.
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_.Fd();
  if (epoll_ctl(fd, EPOLL_CTL_ADD, wake_.Fd(), &ev) != 0) {
    close(fd);
    return;
  }
  native_.reset(new Native);
  native_->epoll_fd = fd;
}

WaitHandle Window::Fd() const {
  return native_ ? native_->epoll_fd : wake_.Fd();
}

bool Window::WatchInput(WaitHandle fd) {
  if (!native_ || fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(native_->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watching_.store(true, std::memory_order_release);
  return true;
}

void Window::UnwatchInput(WaitHandle fd) {
  if (!native_ || fd < 0) return;
  watching_.store(false, std::memory_order_release);
  epoll_ctl(native_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void Window::WakeNative() {}

void Window::ArmNative(bool /*pending*/) {}

}  // namespace quenlo
