// TCP connections through the sockets API. Reads and writes are non-blocking underneath and wait
// with poll on the socket and the stop event, as the serial port's do.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/socket.h"

namespace quenlo {

namespace {

// Keep-alive: the first probe after this many idle seconds, then one every interval; a peer
// silent for all of them is gone (about 11 s in all). Unsent data waits at most the user
// time-out before the connection counts as lost.
constexpr int KEEPALIVE_IDLE_S = 5;
// A silent idle peer is given up after 5 + 3 * 2 = 11 s; USER_TIMEOUT_MS is the same span for
// unacknowledged data, so change them together.
constexpr int KEEPALIVE_INTERVAL_S = 2;
constexpr int KEEPALIVE_PROBES = 3;
constexpr unsigned USER_TIMEOUT_MS = 11000;

// For deadlines only: this clock does not jump when the system time is set.
int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Errors that mean the connection is over, reported as HungUp and not Failed. ETIMEDOUT belongs
// here because it is how unanswered keep-alive probes and the user time-out show up.
bool IsPeerGone(int err) {
  return err == ECONNRESET || err == EPIPE || err == ETIMEDOUT || err == ENOTCONN ||
         err == EHOSTUNREACH || err == ENETUNREACH;
}

// Owns a connected, non-blocking descriptor from ConnectOne. Read and Write share nothing but that
// descriptor, so one thread may be in each at the same time.
class PosixStreamSocket final : public StreamSocket {
 public:
  explicit PosixStreamSocket(int fd) : fd_(fd) {}
  ~PosixStreamSocket() override { close(fd_); }
  PosixStreamSocket(const PosixStreamSocket&) = delete;
  PosixStreamSocket& operator=(const PosixStreamSocket&) = delete;

  ReadResult Read(uint8_t* buf, size_t cap, size_t& got, Event& stop) override {
    got = 0;
    for (;;) {
      pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ReadResult::Failed;
      }
      // The stop wins over waiting data, which stays in the socket for a later Read.
      if (p[0].revents & POLLIN) return ReadResult::Stopped;
      if (p[1].revents == 0) continue;
      // Any event leads here, a hang-up or error too: recv hands out bytes still queued before it
      // reports the end. cap must be above 0, as a zero-length recv also returns 0 and would pass
      // for a closed connection.
      const ssize_t n = recv(fd_, buf, cap, 0);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadResult::Data;
      }
      if (n == 0) return ReadResult::HungUp;
      if (errno == EAGAIN || errno == EINTR) continue;
      return IsPeerGone(errno) ? ReadResult::HungUp : ReadResult::Failed;
    }
  }

  // Sends first and polls only when the socket has no room, so the stop and the limit count only
  // while waiting: a short write goes out even with stop set. The deadline covers the whole call,
  // and written is exact on every return.
  WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event& stop,
                    uint32_t limit_ms) override {
    const int64_t deadline = MonotonicMs() + limit_ms;
    written = 0;
    while (written < count) {
      // MSG_NOSIGNAL: a peer that has gone is an error to report, not a SIGPIPE.
      const ssize_t n = send(fd_, data + written, count - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        return IsPeerGone(errno) ? WriteResult::HungUp : WriteResult::Failed;
      }
      for (;;) {
        // Worked out anew each round, so interrupted polls do not stretch the limit.
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) return WriteResult::TimedOut;
        pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {fd_, POLLOUT, 0}};
        // limit_ms can exceed an int, and a negative time-out would make poll wait for ever.
        const int r = poll(p, 2, static_cast<int>(std::min<int64_t>(left, 0x7FFFFFFF)));
        if (r < 0) {
          if (errno == EINTR) continue;
          return WriteResult::Failed;
        }
        if (r == 0) return WriteResult::TimedOut;
        if (p[0].revents & POLLIN) return WriteResult::Stopped;
        // Looked at before POLLOUT, since both can be reported together when the connection has
        // failed.
        if (p[1].revents & (POLLHUP | POLLERR)) return WriteResult::HungUp;
        if (p[1].revents & POLLOUT) break;
      }
    }
    return WriteResult::Done;
  }

 private:
  int fd_;
};

void SetOption(int fd, int level, int name, int value) {
  // Each is a refinement: a system without it still connects.
  setsockopt(fd, level, name, &value, sizeof value);
}

// One address: 0 and the connected descriptor, or the error code.
ErrorCode ConnectOne(const addrinfo& a, int64_t deadline, int& out) {
  // Non-blocking from the start, so the connect below can be held to the deadline; Read and Write
  // rely on it as well.
  const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return static_cast<ErrorCode>(errno);
  if (connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) {
    const ErrorCode e = static_cast<ErrorCode>(errno);
    close(fd);
    return e;
  }
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      close(fd);
      return ETIMEDOUT;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const ErrorCode e = r == 0 ? ETIMEDOUT : static_cast<ErrorCode>(errno);
      close(fd);
      return e;
    }
    break;
  }
  // Writable only says the attempt has ended. SO_ERROR tells how: 0 for connected, or for example
  // ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    close(fd);
    return static_cast<ErrorCode>(err);
  }
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES);
  SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(USER_TIMEOUT_MS));
  // Set only on success; the caller owns the descriptor from here. Each failure path above has
  // closed it.
  out = fd;
  return 0;
}

}  // namespace

ErrorCode NetError(NetFault fault) {
  switch (fault) {
    case NetFault::TimedOut:
      return ETIMEDOUT;
    case NetFault::Busy:
      return EBUSY;
    case NetFault::Unsupported:
      return EPROTONOSUPPORT;
    case NetFault::Lost:
      return EIO;
    case NetFault::BadAddress:
      return EINVAL;
    case NetFault::Interrupted:
      return EINTR;
  }
  return EIO;
}

ErrorCode ConnectTcp(const std::string& host, uint16_t port, uint32_t limit_ms,
                     std::unique_ptr<StreamSocket>& out) {
  out.reset();
  // Taken before the name is resolved, so the time the lookup uses is taken off what the addresses
  // get.
  const int64_t deadline = MonotonicMs() + limit_ms;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG leaves out address families this machine has no address for; AI_NUMERICSERV
  // avoids a lookup of the service name, as the port is already a number.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int g = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (g != 0) {
    // errno carries the reason only for EAI_SYSTEM; other lookup failures except lack of memory
    // count as an unknown host.
    if (g == EAI_SYSTEM && errno != 0) return static_cast<ErrorCode>(errno);
    if (g == EAI_MEMORY) return ENOMEM;
    return ERROR_HOST_NOT_FOUND;
  }
  ErrorCode last = ERROR_HOST_NOT_FOUND;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = -1;
    // With a limit of 3000 ms and a first address refused after 10, the second has about 2990
    // left. If all fail, the last one's error is returned.
    last = ConnectOne(*a, deadline, fd);
    if (last == 0) {
      out = std::make_unique<PosixStreamSocket>(fd);
      break;
    }
    // The deadline is shared, so once it has passed a further address would get no time.
    if (last == ETIMEDOUT) break;
  }
  freeaddrinfo(list);
  return last;
}

}  // namespace quenlo
