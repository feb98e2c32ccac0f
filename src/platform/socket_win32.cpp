// TCP connections through Winsock. A read waits on the socket's network event and the stop
// event together; a write that finds no room waits in short slices, looking at the stop event
// between them (the socket has one network event, and it belongs to the reading thread).
#include <algorithm>
#include <mutex>

#include "platform/socket.h"

// Winsock's headers before the rest of the system's, and the keep-alive settings after them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>
#include <windows.h>

namespace quenlo {

namespace {

// Connects to a host by name and carries bytes over the resulting stream. ConnectTcp starts
// Winsock, resolves the name and hands the addresses to ConnectOne in turn, all against one
// deadline; the first connected socket is paired with an event and both pass to a
// Win32StreamSocket. That socket stays non-blocking, so Read and Write try the transfer first and
// wait only on WSAEWOULDBLOCK. Connecting reports a system error code, 0 for success, while Read
// and Write sort their errors into result values through IsPeerGone.
constexpr ULONG KEEPALIVE_IDLE_MS = 5000;
constexpr ULONG KEEPALIVE_INTERVAL_MS = 2000;
constexpr INT WRITE_SLICE_MS = 20;

// Widens the 32-bit value with its sign, as the system does for handles shared with 32-bit
// processes.
HANDLE Handle(WaitHandle fd) {
  return LongToHandle(fd);
}

// Codes that mean the connection is lost, which Read and Write report as HungUp; others become
// Failed. WSAETIMEDOUT here is the connection's own timeout, not Write's limit.
bool IsPeerGone(int err) {
  return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAENOTCONN ||
         err == WSAESHUTDOWN || err == WSAETIMEDOUT || err == WSAENETRESET ||
         err == WSAEHOSTUNREACH || err == WSAENETUNREACH;
}

// Winsock is started once for the process and left running.
int StartWinsock() {
  // The first outcome is kept: a failed start is not retried, and later callers get the same code.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

class Win32StreamSocket final : public StreamSocket {
 public:
  Win32StreamSocket(SOCKET s, HANDLE event) : socket_(s), event_(event) {}
  ~Win32StreamSocket() override {
    // The socket is closed first, as it can signal the event until then.
    closesocket(socket_);
    CloseHandle(event_);
  }
  Win32StreamSocket(const Win32StreamSocket&) = delete;
  Win32StreamSocket& operator=(const Win32StreamSocket&) = delete;

  ReadResult Read(uint8_t* buf, size_t cap, size_t& got, Event& stop) override {
    got = 0;
    const int want = static_cast<int>(std::min<size_t>(cap, 0x7FFFFFFF));
    for (;;) {
      const int n = recv(socket_, reinterpret_cast<char*>(buf), want, 0);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadResult::Data;
      }
      if (n == 0) return ReadResult::HungUp;
      const int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) return IsPeerGone(e) ? ReadResult::HungUp : ReadResult::Failed;
      // The event is set again for every read that leaves data behind, so a wait after one
      // that found none misses nothing.
      const HANDLE handles[2] = {Handle(stop.Fd()), event_};
      const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      // With both handles signalled the lower index wins, so stop comes before new data. It is
      // looked at only once recv finds nothing, so data already there is still delivered.
      if (w == WAIT_OBJECT_0) return ReadResult::Stopped;
      if (w != WAIT_OBJECT_0 + 1) return ReadResult::Failed;
      // The events themselves are not examined, since the next recv tells data, close and error
      // apart. The call clears the socket's record of them.
      WSANETWORKEVENTS events{};
      WSAEnumNetworkEvents(socket_, event_, &events);
    }
  }

  WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event& stop,
                    uint32_t limit_ms) override {
    // One deadline covers the whole write, not each chunk. It is checked only when send finds no
    // room, so a limit of 0 still sends what fits at once. Whatever the result, written holds the
    // bytes accepted so far.
    const ULONGLONG deadline = GetTickCount64() + limit_ms;
    written = 0;
    while (written < count) {
      const int chunk = static_cast<int>(std::min<size_t>(count - written, 0x7FFFFFFF));
      const int n = send(socket_, reinterpret_cast<const char*>(data + written), chunk, 0);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      const int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) return IsPeerGone(e) ? WriteResult::HungUp : WriteResult::Failed;
      for (;;) {
        if (stop.IsSet()) return WriteResult::Stopped;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return WriteResult::TimedOut;
        WSAPOLLFD p{};
        p.fd = socket_;
        p.events = POLLWRNORM;
        // With 500 ms left the slice is 20, with 7 left it is 7: a stop is noticed within about
        // one slice and the deadline is not overshot by a full one.
        const INT slice = static_cast<INT>(std::min<ULONGLONG>(deadline - now, WRITE_SLICE_MS));
        const int r = WSAPoll(&p, 1, slice);
        if (r < 0) return WriteResult::Failed;
        if (r == 0) continue;
        if (p.revents & (POLLHUP | POLLERR)) return WriteResult::HungUp;
        if (p.revents & POLLWRNORM) break;
      }
    }
    return WriteResult::Done;
  }

 private:
  SOCKET socket_;
  HANDLE event_;
};

// One address: 0 and the connected socket, or the error code.
ErrorCode ConnectOne(const ADDRINFOW& a, ULONGLONG deadline, SOCKET& out) {
  const SOCKET s = socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  if (s == INVALID_SOCKET) return static_cast<ErrorCode>(WSAGetLastError());
  // Non-blocking before connect, so that the wait for the connection can be bounded by the
  // deadline below.
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    // Read before closesocket, which may replace the thread's last error.
    const ErrorCode e = static_cast<ErrorCode>(WSAGetLastError());
    closesocket(s);
    return e;
  }
  const ULONGLONG now = GetTickCount64();
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLWRNORM;
  // A deadline already past counts as a timeout without polling.
  const int r = now >= deadline ? 0 : WSAPoll(&p, 1, static_cast<INT>(deadline - now));
  if (r <= 0) {
    const ErrorCode e =
        r == 0 ? static_cast<ErrorCode>(WSAETIMEDOUT) : static_cast<ErrorCode>(WSAGetLastError());
    closesocket(s);
    return e;
  }
  // The poll ending does not prove success; SO_ERROR holds the outcome of the connect. If it shows
  // none but the poll flagged an error or hang-up, the attempt still counts as refused.
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    err = WSAGetLastError();
  }
  if (err == 0 && (p.revents & (POLLERR | POLLHUP))) err = WSAECONNREFUSED;
  if (err != 0) {
    closesocket(s);
    return static_cast<ErrorCode>(err);
  }
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // Probing starts after 5000 ms of silence and repeats every 2000 ms while unanswered, so a
  // vanished peer ends a waiting Read even when nothing is being written.
  tcp_keepalive keepalive{1, KEEPALIVE_IDLE_MS, KEEPALIVE_INTERVAL_MS};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
           nullptr);
  out = s;
  return 0;
}

}  // namespace

ErrorCode NetError(NetFault fault) {
  switch (fault) {
    case NetFault::TimedOut:
      return WSAETIMEDOUT;
    case NetFault::Busy:
      return ERROR_BUSY;
    case NetFault::Unsupported:
      return WSAEPROTONOSUPPORT;
    case NetFault::Lost:
      return ERROR_DEVICE_NOT_CONNECTED;
    case NetFault::BadAddress:
      return ERROR_BAD_PATHNAME;
    case NetFault::Interrupted:
      return ERROR_OPERATION_ABORTED;
  }
  return ERROR_DEVICE_NOT_CONNECTED;
}

ErrorCode ConnectTcp(const std::string& host, uint16_t port, uint32_t limit_ms,
                     std::unique_ptr<StreamSocket>& out) {
  out.reset();
  if (const int e = StartWinsock()) return static_cast<ErrorCode>(e);
  // Taken before the lookup, so a lookup of 3000 ms under a limit of 5000 leaves 2000 for all the
  // addresses together.
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  const std::wstring name(host.begin(), host.end());
  const std::wstring service = std::to_wstring(port);
  if (GetAddrInfoW(name.c_str(), service.c_str(), &hints, &list) != 0) {
    const int e = WSAGetLastError();
    return e == WSA_NOT_ENOUGH_MEMORY ? static_cast<ErrorCode>(e) : ERROR_HOST_NOT_FOUND;
  }
  ErrorCode last = ERROR_HOST_NOT_FOUND;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    SOCKET s = INVALID_SOCKET;
    last = ConnectOne(*a, deadline, s);
    if (last != 0) {
      // The addresses share the deadline, so once it has run out another would get no time. After
      // other errors the next address is tried, and the last error is the one returned.
      if (last == static_cast<ErrorCode>(WSAETIMEDOUT)) break;
      continue;
    }
    // Auto-reset and initially unset. FD_WRITE is not selected, so room for writing does not wake
    // the reader.
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr || WSAEventSelect(s, event, FD_READ | FD_CLOSE) != 0) {
      // The code is saved before the cleanup calls can change it.
      last = event == nullptr ? GetLastError() : static_cast<ErrorCode>(WSAGetLastError());
      if (event != nullptr) CloseHandle(event);
      closesocket(s);
      break;
    }
    out = std::make_unique<Win32StreamSocket>(s, event);
    break;
  }
  FreeAddrInfoW(list);
  return last;
}

}  // namespace quenlo
