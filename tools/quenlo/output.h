// The command's output: lines kept in a bounded buffer and written when the descriptor takes
// them, so that a reader that stops reading (a pager not scrolled, a stuck pipe, a terminal
// held with Ctrl-S) never blocks the loop that serves the adapter and the signals. The loop
// polls fd() for POLLOUT while pending() and stops taking new work while backlogged().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::cli {

class OutputSink {
 public:
  // Lines for descriptor fd (1 or 2). A pipe or a terminal gets a non-blocking description of
  // its own where the system allows, so the shell and other programs that share it are
  // untouched; otherwise the shared one is made non-blocking until the sink goes.
  explicit OutputSink(int fd);
  ~OutputSink();
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  // Queues line and a newline. Dropped once a write has failed.
  void Add(std::string_view line);
  // Queues the line that append(std::string&) adds to the end of the string it is given, and a
  // newline: the line is made in the sink's own buffer, so it is not copied and, once the buffer
  // has grown, nothing is allocated for it. Not called once a write has failed.
  template <typename Append>
  void AddWith(Append&& append) {
    if (error_ != 0) return;
    ClearTransient();
    const size_t before = buffer_.size();
    append(buffer_);
    buffer_.push_back('\n');
    queued_ += buffer_.size() - before;
  }
  // A line for a terminal that the next line writes over (progress): a carriage return, the text
  // and an erase to the end of the line, without a newline. Add and Transient erase it first.
  void Transient(std::string_view text);
  // Erases the transient line, if one is shown.
  void ClearTransient();
  // Writes what the descriptor takes now, without waiting. False once a write has failed.
  bool Flush();
  // Forgets what is not written yet.
  void Discard();

  bool pending() const { return error_ == 0 && offset_ < buffer_.size(); }
  // Over the mark: the caller takes no new work until the reader has caught up.
  bool backlogged() const { return error_ == 0 && buffer_.size() - offset_ >= kHighWater; }
  int fd() const { return write_fd_; }
  // The errno of the failed write, 0 while none failed.
  int error() const { return error_; }
  // Lines queued and not yet written in full, and their bytes.
  size_t unwritten_lines() const;
  size_t unwritten_bytes() const { return buffer_.size() - offset_; }
  // Every byte queued so far, written or not: what a file has been given.
  uint64_t queued() const { return queued_; }
  // What a message calls the output: "the output to /dev/full" when it has a path, or "the
  // standard output".
  std::string name() const;

  static constexpr size_t kHighWater = 1024 * 1024;

 private:
  int fd_;
  int write_fd_;
  int own_fd_ = -1;         // our own description of the same file, if we made one
  int restore_flags_ = -1;  // the shared description's flags before we changed them
  bool socket_ = false;     // written with send(), which can be told not to wait
  std::string buffer_;
  size_t offset_ = 0;  // bytes of buffer_ already written
  int error_ = 0;
  bool transient_ = false;  // the last thing queued is a transient line
  uint64_t queued_ = 0;
};

// Standard output and standard error. When both lead to the same file (a terminal, `2>&1`
// into a pipe) they share one sink, so their lines keep their order.
class Outputs {
 public:
  Outputs();
  OutputSink& out() { return out_; }
  OutputSink& err() { return err_ ? *err_ : out_; }
  bool shared() const { return !err_; }
  bool pending() const { return out_.pending() || (err_ && err_->pending()); }
  bool backlogged() const { return out_.backlogged() || (err_ && err_->backlogged()); }
  // Tries both; false when standard output failed.
  bool Flush();

  // Once a signal came, the reader has a second more, counted from the first drain that knew
  // of it, for all that is still owed to it (the lines, a capture, the last lines), however
  // slowly it goes on taking it. StartGrace starts that second once; GraceLeftMs is what is
  // left of it for poll: -1 before it started, 0 once it is over.
  void StartGrace();
  int GraceLeftMs() const;

 private:
  OutputSink out_;
  std::unique_ptr<OutputSink> err_;
  std::optional<std::chrono::steady_clock::time_point> grace_end_;
};

enum class DrainResult { Written, Failed, GaveUp };

// Waits until both sinks are written out, serving signal_fd: take_signal() is called when it is
// readable and returns the signal's number or 0. Without a time limit while no signal has come,
// since the reader sets the pace; once one came (signalled, or during the wait), what the
// reader has not taken when the grace of kGraceMs is over is lost (GaveUp; the sinks still
// count what is left). Failed when standard output failed.
constexpr int kGraceMs = 1000;
DrainResult DrainOutputs(Outputs& io, int signal_fd, const std::function<int()>& take_signal,
                         bool& signalled);

// "cannot write the output to /dev/full: No space left on device (...)" for a sink that failed.
std::string WriteFailure(const OutputSink& sink);
// Whether a write failed with error because the reader ended (`quenlo monitor | head -3`): the
// reader had what it wanted, which is no failure, as for any filter. A full disk is one.
bool ReaderEnded(int error);
// The exit code of a run that ended because the output failed with error: 0 when its reader
// ended, else 1.
int OutputFailureCode(int error);

// Gives the shared descriptions back their flags; for an exit that skips the destructors.
// Async-signal-safe.
void RestoreOutputsForExit() noexcept;
// Writes text to standard error without waiting; for that same exit.
void WriteErrorNow(std::string_view text) noexcept;

// Makes sure descriptors 0, 1 and 2 are open, so that no descriptor the command opens later
// takes their place; a closed standard output stays an error for the output's writer.
void ReserveStandardDescriptors();

}  // namespace quenlo::cli
