#include "input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenlo::cli {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

InputFile::InputFile(int fd, bool regular, int signal_fd, std::string name,
                     WhileWaiting while_waiting)
    : fd_(fd),
      regular_(regular),
      signal_fd_(signal_fd),
      while_waiting_(std::move(while_waiting)),
      name_(std::move(name)) {}

InputFile::~InputFile() {
  close(fd_);
}

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, int signal_fd,
                                           std::string& error, WhileWaiting while_waiting) {
  const bool standard_input = path == "-";
  std::string name = standard_input ? "the standard input" : path;
  // O_NONBLOCK: a FIFO opens at once, writer or not; the reads wait in poll instead. The
  // standard input's description is shared with others and keeps its flags.
  const int fd = standard_input ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int why = errno;
    error = "cannot open " + name + ": " + std::strerror(why);
    errno = why;
    return nullptr;
  }
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return std::unique_ptr<InputFile>(
      new InputFile(fd, regular, signal_fd, std::move(name), std::move(while_waiting)));
}

ssize_t InputFile::Read(void* data, size_t size) {
  bool waited = false;
  for (;;) {
    if (!regular_) {
      // A FIFO opened before any writer came shows nothing until one has: the wait is for it.
      // The first look does not wait; the command's own work comes before a wait.
      const int also = waited && while_waiting_ ? while_waiting_() : -1;
      pollfd fds[3] = {{fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {also, POLLOUT, 0}};
      const int ready = poll(fds, 3, waited ? -1 : 0);
      if (ready < 0 && errno != EINTR) return -1;
      if (fds[1].revents & POLLIN) {
        interrupted_ = true;
        errno = EINTR;
        return -1;
      }
      waited = true;
      if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    const ssize_t n = read(fd_, data, size);
    if (n >= 0) return n;
    // EAGAIN: another reader of the pipe took what poll saw.
    if (errno == EINTR || (!regular_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    return -1;
  }
}

InputContents ReadInputFile(const std::string& path, int signal_fd, size_t limit) {
  InputContents result;
  const auto fail = [&result](const std::string& name, int why) {
    result.error_number = why;
    result.error = "cannot read " + name + ": " + std::strerror(why);
    return result;
  };
  const std::unique_ptr<InputFile> file = InputFile::Open(path, signal_fd, result.error);
  if (!file) return fail(path == "-" ? "the standard input" : path, errno);
  std::string bytes;
  for (;;) {
    const size_t room = std::min(kReadBlock, limit + 1 - bytes.size());
    const size_t had = bytes.size();
    bytes.resize(had + room);
    const ssize_t n = file->Read(bytes.data() + had, room);
    if (n < 0 && file->interrupted()) {
      result.interrupted = true;
      result.error = "interrupted while waiting to read " + file->name();
      return result;
    }
    if (n < 0) return fail(file->name(), errno);
    bytes.resize(had + static_cast<size_t>(n));
    if (n == 0 || bytes.size() > limit) break;
  }
  result.bytes = std::move(bytes);
  return result;
}

}  // namespace quenlo::cli
