// Non-blocking, buffered standard output and error.
#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "pending_write.h"

namespace quenlo::cli {

namespace {

// Whether descriptors 0 to 2 were closed when the command started.
bool g_closed_at_start[3] = {false, false, false};

// For the exit that skips destructors: the shared descriptions we made non-blocking, with
// their old flags, and a non-blocking descriptor of standard error.
std::atomic<int> g_restore_flags[3] = {-1, -1, -1};
std::atomic<int> g_error_fd{STDERR_FILENO};

// Erases from the cursor to the end of the line (ECMA-48 EL).
constexpr std::string_view kEraseLine = "\033[K";

// Written in pieces of this size at most, so one write never holds the loop for long.

bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    g_closed_at_start[fd] = true;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

OutputSink::OutputSink(int fd) : fd_(fd), write_fd_(fd) {
  if (fd >= 0 && fd <= 2 && g_closed_at_start[fd]) {
    error_ = EBADF;
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error_ = errno;
    return;
  }
  // Files and devices that do not wait for a reader are written as they are; O_NONBLOCK does
  // nothing for a regular file anyway.
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !isatty(fd)) return;
  // A description of our own: the flag then touches nobody else who shares the terminal or
  // the pipe, even if this process is killed before it could put the flag back.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  own_fd_ = open(self.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own_fd_ >= 0) {
    write_fd_ = own_fd_;
    return;
  }
  // Not allowed to open it again (another user's pipe, say): the shared description, with its
  // flags put back when the sink goes.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    restore_flags_ = flags;
    if (fd >= 0 && fd <= 2) g_restore_flags[fd].store(flags);
  }
}

OutputSink::~OutputSink() {
  if (own_fd_ >= 0) {
    if (fd_ == STDERR_FILENO) g_error_fd.store(STDERR_FILENO);
    close(own_fd_);
  }
  if (restore_flags_ >= 0) {
    fcntl(fd_, F_SETFL, restore_flags_);
    if (fd_ >= 0 && fd_ <= 2) g_restore_flags[fd_].store(-1);
  }
}

void OutputSink::Add(std::string_view line) {
  if (error_ != 0) return;
  ClearTransient();
  buffer_.append(line);
  buffer_.push_back('\n');
  queued_ += line.size() + 1;
}

void OutputSink::Transient(std::string_view text) {
  if (error_ != 0) return;
  buffer_.push_back('\r');
  buffer_.append(text);
  buffer_.append(kEraseLine);
  queued_ += 1 + text.size() + kEraseLine.size();
  transient_ = true;
}

void OutputSink::ClearTransient() {
  if (!transient_ || error_ != 0) return;
  buffer_.push_back('\r');
  buffer_.append(kEraseLine);
  queued_ += 1 + kEraseLine.size();
  transient_ = false;
}

bool OutputSink::Flush() {
  if (error_ == 0) {
    error_ = WritePending(write_fd_, socket_, buffer_, offset_, kHighWater);
  } else {
    buffer_.clear();
    offset_ = 0;
  }
  return error_ == 0;
}

void OutputSink::Discard() {
  buffer_.clear();
  offset_ = 0;
}

size_t OutputSink::unwritten_lines() const {
  return static_cast<size_t>(
      std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), buffer_.end(), '\n'));
}

std::string OutputSink::name() const {
  const char* const generic = fd_ == STDERR_FILENO ? "the standard error" : "the standard output";
  if (fd_ >= 0 && fd_ <= 2 && g_closed_at_start[fd_]) return generic;
  char path[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
  // Pipes and sockets have names like "pipe:[1234]", which tell a person nothing.
  if (n > 0 && path[0] == '/') return "the output to " + std::string(path, static_cast<size_t>(n));
  return generic;
}

Outputs::Outputs() : out_(STDOUT_FILENO) {
  if (!SameFile(STDOUT_FILENO, STDERR_FILENO) || g_closed_at_start[STDOUT_FILENO] ||
      g_closed_at_start[STDERR_FILENO]) {
    err_ = std::make_unique<OutputSink>(STDERR_FILENO);
  }
  g_error_fd.store(err().fd());
}

bool Outputs::Flush() {
  const bool out = out_.Flush();
  if (err_) err_->Flush();
  return out;
}

void Outputs::StartGrace() {
  if (!grace_end_)
    grace_end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMs);
}

int Outputs::GraceLeftMs() const {
  if (!grace_end_) return -1;
  const auto left = *grace_end_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so that a wait of what is left never ends just before it is over.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

DrainResult DrainOutputs(Outputs& io, int signal_fd, const std::function<int()>& take_signal,
                         bool& signalled) {
  for (;;) {
    if (!io.Flush()) return DrainResult::Failed;
    if (!io.pending()) return DrainResult::Written;
    if (signalled) io.StartGrace();
    const int timeout = io.GraceLeftMs();
    if (timeout == 0) return DrainResult::GaveUp;
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {signal_fd, POLLIN, 0};
    if (io.out().pending()) fds[n++] = {io.out().fd(), POLLOUT, 0};
    if (!io.shared() && io.err().pending()) fds[n++] = {io.err().fd(), POLLOUT, 0};
    if (poll(fds, n, timeout) < 0 && errno != EINTR) return DrainResult::Failed;
    if ((fds[0].revents & POLLIN) && take_signal() != 0) signalled = true;
  }
}

bool ReaderEnded(int error) {
  // SIGPIPE is ignored, so a write to a pipe whose reader has gone fails with EPIPE.
  return error == EPIPE;
}

int OutputFailureCode(int error) {
  return ReaderEnded(error) ? 0 : 1;
}

std::string WriteFailure(const OutputSink& sink) {
  std::string line = "cannot write " + sink.name() + ": ";
  line += std::strerror(sink.error());
  switch (sink.error()) {
    case ENOSPC:
      line += " (free some space, or write somewhere else)";
      break;
    case EPIPE:
      line += " (the program reading it has ended)";
      break;
    case EBADF:
      line += " (it is closed)";
      break;
    default:
      break;
  }
  return line;
}

void RestoreOutputsForExit() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = g_restore_flags[fd].load();
    if (flags >= 0) fcntl(fd, F_SETFL, flags);
  }
}

void WriteErrorNow(std::string_view text) noexcept {
  // Only if it goes at once: the exit this is for must not wait for a reader.
  pollfd p{g_error_fd.load(), POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
  [[maybe_unused]] const ssize_t n = write(p.fd, text.data(), text.size());
}

}  // namespace quenlo::cli
