/*
 * Drains a string buffer into a descriptor in a loop that ends when the bytes run out, the
 * descriptor would block or a write fails.
 */
#include "pending_write.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quenlo::cli {

namespace {
constexpr size_t kWriteChunk = 64 * 1024;
}  // namespace

int WritePending(int fd, bool socket, std::string& buffer, size_t& offset, size_t high_water) {
  int error = 0;
  while (error == 0 && offset < buffer.size()) {
    const size_t n = std::min(buffer.size() - offset, kWriteChunk);
    const char* data = buffer.data() + offset;
    const ssize_t r = socket ? send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, data, n);
    if (r > 0) {
      offset += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      // A write of 0 bytes sets no errno, so it counts as EIO; retrying it could spin here
      // forever.
      error = r < 0 ? errno : EIO;
    }
  }
  if (error != 0 || offset == buffer.size()) {
    buffer.clear();
    // Erasing moves the unwritten tail, so it waits until high_water bytes are written.
    offset = 0;
  } else if (offset >= high_water) {
    // Keep the buffer from growing with what the reader already took.
    buffer.erase(0, offset);
    offset = 0;
  }
  return error;
}

}  // namespace quenlo::cli
