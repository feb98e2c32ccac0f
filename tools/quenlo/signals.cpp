// Signals as a readable fd for the host loops, and the second signal that ends at once.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli.h"
#include "output.h"

namespace quenlo::cli {

namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void Signal(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

}  // namespace

SignalWatch::SignalWatch() {
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  hangup_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd_ >= 0 && event_fd_ >= 0 && stop_fd_ >= 0 && hangup_fd_ >= 0) {
    thread_ = std::thread([this] { Watch(); });
  } else {
    // Without the watch nobody would ever take them: let them end the command as usual.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    Signal(stop_fd_);
    thread_.join();
  }
  for (int fd : {signal_fd_, event_fd_, stop_fd_, hangup_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void SignalWatch::Watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int number = static_cast<int>(info.ssi_signo);
    // logrotate's signal for a log that was renamed away: the run goes on into a new file.
    if (number == SIGHUP && reopen_on_hangup_.load() && first_.load() == 0) {
      Signal(hangup_fd_);
      continue;
    }
    int expected = 0;
    if (first_.compare_exchange_strong(expected, number)) {
      Signal(event_fd_);
      std::lock_guard<std::mutex> lock(action_mutex_);
      if (action_) action_();
    } else if (number == SIGINT || number == SIGTERM) {
      // Asked twice: whatever the loop waits for (a reader, the adapter), the user does not.
      // On a terminal, over the line that said how the connection went, if one is shown.
      const std::string text =
          std::string(isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "") +
          "quenlo: stopped at once on the second signal, without finishing the close\n";
      WriteErrorNow(text);
      RestoreOutputsForExit();
      _exit(kExitSignalBase + number);
    }
    // A hang-up after the first signal: the close it asked for is already under way.
  }
}

void SignalWatch::OnFirstSignal(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(action_mutex_);
  action_ = std::move(action);
  if (action_ && first_.load() != 0) action_();
}

bool SignalWatch::TakeHangup() {
  uint64_t value = 0;
  return read(hangup_fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value) && value > 0;
}

int SignalWatch::Take() {
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = read(event_fd_, &value, sizeof value);
  if (taken_) return 0;
  const int number = first_.load();
  if (number != 0) taken_ = true;
  return number;
}

}  // namespace quenlo::cli
