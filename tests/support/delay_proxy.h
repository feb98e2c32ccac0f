// A TCP relay on 127.0.0.1 that holds every chunk for half a round trip in each direction, so
// that a client meets a server as if it were that far away. One connection at a time; the
// relay ends it on both sides when either side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::test {

// A single thread accepts, connects onward and relays; the owner only reads the port and, on
// destruction, stops that thread through a flag and a pipe.
class DelayProxy {
 public:
  // Relays to 127.0.0.1:target with this round trip added.
  DelayProxy(uint16_t target, std::chrono::microseconds round_trip)
      : target_(target), half_(round_trip / 2) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free one; getsockname then reads it back for port().
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listen_, 1);
    port_ = ntohs(a.sin_port);
    pipe(wake_);
    // Started last, since Run() polls both the listening socket and the pipe. A client may connect
    // before the thread gets to accept(), as the socket is already listening.
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayProxy() {
    // The flag is set before the byte that ends a poll without timeout. Nobody reads that byte, so
    // the pipe stays readable and stops both Relay() and Run(). The descriptors are closed only
    // after the join, when the thread can no longer use them.
    stop_ = true;
    const char b = 0;
    write(wake_[1], &b, 1);
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  static void NoDelay(int fd) {
    const int on = 1;
    // Otherwise Nagle's algorithm could hold small chunks back for an acknowledgement and add to
    // the delay set here.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  void Run() {
    while (!stop_) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      const int client = accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in a = Loopback(target_);
      // If the target refuses, the client sees its connection close and the relay goes on to the
      // next one.
      if (connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        continue;
      }
      NoDelay(client);
      NoDelay(server);
      Relay(client, server);
      close(client);
      close(server);
    }
  }

  // Both directions until either side closes, each chunk sent when it is due.
  void Relay(int client, int server) {
    const int fds[2] = {client, server};
    std::deque<Chunk> queued[2];  // [0]: towards the server, [1]: towards the client
    bool open = true;
    while (open && !stop_) {
      auto next = Clock::time_point::max();
      for (const auto& q : queued) {
        // Looking at the fronts suffices: every chunk gets the same delay on a steady clock, so
        // each queue is in order of due time.
        if (!q.empty() && q.front().due < next) next = q.front().due;
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        // Rounded up, because 0.4 ms cut to 0 would make poll() spin until the chunk is due. An
        // overdue chunk gives 0, since a negative timeout would wait forever.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 3, timeout) < 0) return;
      if (p[2].revents & POLLIN) return;
      for (int side = 0; side < 2; ++side) {
        if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t buf[4096];
        const ssize_t n = recv(fds[side], buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        // Due times count from arrival, not from the previous send, so the delay does not limit
        // throughput: with a 10 ms round trip, chunks arriving at 0 and 1 ms leave at 5 and 6 ms.
        queued[side].push_back({Clock::now() + half_, std::vector<uint8_t>(buf, buf + n)});
      }
      const auto now = Clock::now();
      for (int side = 0; side < 2; ++side) {
        while (!queued[side].empty() && queued[side].front().due <= now) {
          const std::vector<uint8_t>& b = queued[side].front().bytes;
          // The queue is indexed by the side the bytes came from, hence 1 - side. Without
          // MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and by default kill the
          // test program.
          send(fds[1 - side], b.data(), b.size(), MSG_NOSIGNAL);
          queued[side].pop_front();
        }
      }
    }
  }

  uint16_t target_;
  std::chrono::microseconds half_;
  int listen_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quenlo::test
