// Serial ports through termios. Reads and writes are non-blocking underneath and wait with poll
// on the port and the stop event, so a stop wakes them at once and an idle port costs nothing.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/ports.h"
#include "platform/rfc2217.h"
#include "platform/serial.h"

namespace quenlo {

namespace {

// Not exported by the C library headers; the kernel's "ioctl not supported by this device".
constexpr int kErrNoIoctlCmd = 515;

struct SpeedEntry {
  uint32_t baud;
  speed_t code;
};

constexpr std::array<SpeedEntry, 9> kSpeeds = {{
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {921600, B921600},
}};

ErrorCode LastError() {
  return static_cast<ErrorCode>(errno);
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A read that fails with one of these will never succeed again: the device is gone.
bool IsGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV;
}

// Modem lines that a pseudo-terminal cannot drive fail with one of these; that is harmless.
bool IsUnsupportedLine(int err) {
  return err == ENOTTY || err == EINVAL || err == kErrNoIoctlCmd;
}

class PosixSerialPort final : public SerialPort {
 public:
  explicit PosixSerialPort(int fd) : fd_(fd) {}
  ~PosixSerialPort() override {
    // The exclusive flag belongs to the tty, not to this descriptor: left set, it keeps every
    // later opener but root out for as long as anyone else holds the tty open.
    if (exclusive_) ioctl(fd_, TIOCNXCL);
    close(fd_);
  }
  void MarkExclusive() { exclusive_ = true; }
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  // Reads wait with poll and writes take their own limit, so there is nothing to configure.
  ErrorCode SetQueues(uint32_t, uint32_t) override { return 0; }
  ErrorCode SetTimeouts() override { return 0; }

  ErrorCode GetSettings(LineSettings& out) override {
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return LastError();
    const speed_t code = cfgetospeed(&tio);
    out.baud = 0;
    for (const SpeedEntry& s : kSpeeds) {
      if (s.code == code) out.baud = s.baud;
    }
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) == 0) {
      out.dtr = (lines & TIOCM_DTR) != 0;
      out.rts = (lines & TIOCM_RTS) != 0;
    } else {
      out.dtr = dtr_.load(std::memory_order_relaxed);
      out.rts = rts_.load(std::memory_order_relaxed);
    }
    return 0;
  }

  ErrorCode SetSettings(const LineSettings& settings) override {
    const auto speed = std::find_if(kSpeeds.begin(), kSpeeds.end(),
                                    [&](const SpeedEntry& s) { return s.baud == settings.baud; });
    if (speed == kSpeeds.end()) return EINVAL;
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return LastError();
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed->code) != 0 || cfsetospeed(&tio, speed->code) != 0) {
      return LastError();
    }
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) return LastError();
    if (const ErrorCode e = SetLine(TIOCM_DTR, settings.dtr)) return e;
    if (const ErrorCode e = SetLine(TIOCM_RTS, settings.rts)) return e;
    dtr_.store(settings.dtr, std::memory_order_relaxed);
    rts_.store(settings.rts, std::memory_order_relaxed);
    return 0;
  }

  ErrorCode PurgeInput() override { return tcflush(fd_, TCIFLUSH) == 0 ? 0 : LastError(); }

  // The Linux drivers keep no sticky error state that blocks further transfers; flushing here
  // would throw away good data.
  void ClearErrors() override {}

  ReadResult Read(uint8_t* buf, size_t cap, size_t& got, Event& stop) override {
    got = 0;
    for (;;) {
      pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
      const int r = poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ReadResult::Failed;
      }
      if (p[0].revents & POLLIN) return ReadResult::Stopped;
      if (p[1].revents & POLLIN) {
        const ssize_t n = read(fd_, buf, cap);
        if (n > 0) {
          got = static_cast<size_t>(n);
          return ReadResult::Data;
        }
        if (n < 0 && IsGone(errno)) return ReadResult::HungUp;
        if (n == 0 || errno == EAGAIN || errno == EINTR) {
          // Readable but empty: a hang-up shows up in revents on the next pass.
          if (n == 0 && (p[1].revents & (POLLHUP | POLLERR))) return ReadResult::HungUp;
          continue;
        }
        return ReadResult::Failed;
      }
      if (p[1].revents & (POLLHUP | POLLNVAL)) return ReadResult::HungUp;
      if (p[1].revents & POLLERR) return ReadResult::Failed;
    }
  }

  WaitHandle InputHandle() const override { return fd_; }

  ReadResult ReadNow(uint8_t* buf, size_t cap, size_t& got) override {
    got = 0;
    for (;;) {
      const ssize_t n = read(fd_, buf, cap);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadResult::Data;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && IsGone(errno)) return ReadResult::HungUp;
      if (n < 0 && errno != EAGAIN) return ReadResult::Failed;
      // Nothing there, or (n == 0) a far side that may have gone: a poll tells which. A
      // hung-up terminal reads as empty and polls as readable too, so the hang-up decides.
      if (n == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
          return ReadResult::HungUp;
        }
      }
      return ReadResult::Data;
    }
  }

  InputWait WaitInput(Event& first, Event& second, uint32_t ms) override {
    const int64_t deadline = ms == INFINITE ? -1 : MonotonicMs() + ms;
    for (;;) {
      pollfd p[3] = {{first.Fd(), POLLIN, 0}, {second.Fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
      int timeout = -1;
      if (deadline >= 0) timeout = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
      const int r = poll(p, 3, timeout);
      if (r < 0 && errno == EINTR) continue;
      // A poll that cannot wait is left to a read to explain.
      if (r < 0) return InputWait::Closed;
      if (r == 0) return InputWait::TimedOut;
      if (p[0].revents & POLLIN) return InputWait::First;
      if (p[1].revents & POLLIN) return InputWait::Second;
      return (p[2].revents & POLLIN) ? InputWait::Input : InputWait::Closed;
    }
  }

  long QueuedInput() override {
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) != 0) return -1;
    return n;
  }

  WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event& stop,
                    uint32_t limit_ms) override {
    const int64_t deadline = MonotonicMs() + limit_ms;
    written = 0;
    while (written < count) {
      const ssize_t n = write(fd_, data + written, count - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && IsGone(errno)) return WriteResult::HungUp;
      if (n < 0 && errno != EAGAIN) return WriteResult::Failed;
      // The output queue is full: wait for room, the stop event or the end of the limit.
      for (;;) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) return WriteResult::TimedOut;
        pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {fd_, POLLOUT, 0}};
        const int r = poll(p, 2, static_cast<int>(std::min<int64_t>(left, 0x7FFFFFFF)));
        if (r < 0) {
          if (errno == EINTR) continue;
          return WriteResult::Failed;
        }
        if (r == 0) return WriteResult::TimedOut;
        if (p[0].revents & POLLIN) return WriteResult::Stopped;
        if (p[1].revents & POLLHUP) return WriteResult::HungUp;
        if (p[1].revents & (POLLERR | POLLNVAL)) return WriteResult::Failed;
        if (p[1].revents & POLLOUT) break;
      }
    }
    return WriteResult::Done;
  }

 private:
  ErrorCode SetLine(int line, bool on) {
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return 0;
    return IsUnsupportedLine(errno) ? 0 : LastError();
  }

  int fd_;
  bool exclusive_ = false;
  // What was last asked of DTR and RTS, for a device that cannot report its lines.
  std::atomic<bool> dtr_{false};
  std::atomic<bool> rts_{false};
};

class PosixBackend final : public SerialBackend {
 public:
  ErrorCode Open(const std::string& device_name, std::unique_ptr<SerialPort>& out) override {
    const std::optional<int> number = PortNamespace::NumberFromName(device_name);
    if (!number) return ENOENT;
    const std::optional<std::string> path = PortNamespace::Instance().PathFor(*number);
    if (!path) return ENOENT;
    return OpenSerialDevice(*path, out);
  }
};

}  // namespace

ErrorCode OpenSerialDevice(const std::string& path, std::unique_ptr<SerialPort>& out) {
  // A port another machine serves: every way of naming a device reaches it, an alias included.
  if (IsRemoteSerialUrl(path)) return OpenRemoteSerial(path, out);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return LastError();
  // Owns the fd from here, so every early return closes it.
  auto port = std::make_unique<PosixSerialPort>(fd);
  if (!isatty(fd)) return ENOTTY;
  // The flock keeps out every other opener that asks for it, root included; TIOCEXCL keeps out
  // the rest (except root). The lock comes first: an opener that finds the port taken must not
  // set, and so on closing clear, the holder's exclusive flag.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? EBUSY : LastError();
  }
  if (ioctl(fd, TIOCEXCL) == 0) {
    port->MarkExclusive();
  } else if (errno != ENOTTY) {
    return errno == EBUSY ? EBUSY : LastError();
  }
  out = std::move(port);
  return 0;
}

SerialBackend& SystemSerialBackend() {
  static PosixBackend backend;
  return backend;
}

}  // namespace quenlo
