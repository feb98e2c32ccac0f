// The least a program can do with the adapter's stream: wait for it with poll, read up to 4096
// bytes, write them to /dev/null. bench/monitor_vs_reader.py measures the monitor against it.
// Reads standard input until SIGINT or SIGTERM, then prints the bytes it read.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void Stop(int) {
  g_stop = 1;
}

}  // namespace

int main() {
  struct sigaction action = {};
  action.sa_handler = Stop;  // no SA_RESTART: poll returns EINTR at the signal
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const int sink = open("/dev/null", O_WRONLY);
  if (sink < 0) {
    std::perror("min_reader: /dev/null");
    return 1;
  }
  unsigned char buffer[4096];
  uint64_t total = 0;
  pollfd in = {STDIN_FILENO, POLLIN, 0};
  while (!g_stop) {
    const int ready = poll(&in, 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("min_reader: poll");
      return 1;
    }
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::perror("min_reader: read");
      return 1;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (write(sink, buffer, static_cast<size_t>(n)) < 0) {
      std::perror("min_reader: write");
      return 1;
    }
  }
  std::fprintf(stderr, "%llu bytes\n", static_cast<unsigned long long>(total));
  return 0;
}
