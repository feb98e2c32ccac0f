// The files a command reads once its signals are blocked and left to the host loop (cli.h): a
// capture to replay, a slave's data, a master script. Opening a FIFO waits for a writer, and a
// read of a FIFO or a pipe waits for its data; with the signals blocked, no signal ends either
// wait. So every such file is opened without waiting, and read only once poll says it can be,
// with the signals' descriptor beside it: a signal ends the wait, and stays for the loop to
// take. A regular file is read as it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::cli {

// What the command does while a read waits (a replay writes out the lines it made so far):
// called before each wait, it gives a descriptor for the wait to watch for POLLOUT as well (the
// output, while lines wait for it), or -1.
using WhileWaiting = std::function<int()>;

class InputFile {
 public:
  // path: the file, or "-" for the standard input; signal_fd: readable once a signal came, or
  // -1. Nothing, with error set to one line ("cannot open PATH: ...") and errno to why, when it
  // cannot be opened.
  static std::unique_ptr<InputFile> Open(const std::string& path, int signal_fd, std::string& error,
                                         WhileWaiting while_waiting = {});
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Up to size bytes, once there are any: their count, 0 at the end, or -1 with errno (EINTR:
  // a signal came first, and interrupted() says so from then on).
  ssize_t Read(void* data, size_t size);
  bool interrupted() const { return interrupted_; }
  int fd() const { return fd_; }
  // "the standard input", or the path.
  const std::string& name() const { return name_; }

 private:
  InputFile(int fd, bool regular, int signal_fd, std::string name, WhileWaiting while_waiting);

  int fd_;
  bool regular_;
  int signal_fd_;
  WhileWaiting while_waiting_;
  bool interrupted_ = false;
  std::string name_;
};

// The bytes of a whole file, read as above: at most limit of them and one more, so that the
// caller can tell a file that is longer. error says what failed ("cannot read PATH: ...", its
// errno in error_number; "interrupted while waiting to read PATH") when there are none.
struct InputContents {
  std::optional<std::string> bytes;
  std::string error;
  int error_number = 0;
  bool interrupted = false;
};
constexpr size_t kNoInputLimit = std::numeric_limits<size_t>::max() - 1;
InputContents ReadInputFile(const std::string& path, int signal_fd, size_t limit);

}  // namespace quenlo::cli
