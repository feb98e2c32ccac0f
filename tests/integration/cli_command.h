// The built `quenlo` command run in a child process, its stdout and stderr read through pipes.
// Every wait ends on its condition (output lines, process exit); the time-outs are only guards
// against a hang.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty_link.h"
#include "support/pty.h"
#include "support/wait_for.h"

namespace quenlo::cli_test {

using std::chrono::steady_clock;

constexpr auto kGuard = std::chrono::seconds(30);
inline const std::string kBinary = QUENLO_BINARY_DIR "/tools/quenlo/quenlo";

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct CommandSetup {
  // Put before the binary: another program that runs it (setpriv ...).
  std::vector<std::string> prefix = {};
  // Another program than the command, looked up on PATH (bash, cmake).
  std::string program = {};
  // The child's stdout, instead of a pipe the command reads (a file, /dev/full).
  int stdout_fd = -1;
  // No stdout at all (`>&-`).
  bool close_stdout = false;
  // With a pipe: the test keeps the read end, but reads it only when asked (a stuck reader).
  bool hold_stdout = false;
  // The child's stderr, instead of a pipe the command reads (a terminal).
  int stderr_fd = -1;
  // Whole stdout lines go here as they come instead of into out().
  std::function<void(const std::string&)> on_line = {};
};

class Command {
 public:
  explicit Command(std::vector<std::string> args, CommandSetup setup = {})
      : hold_(setup.hold_stdout), on_line_(std::move(setup.on_line)) {
    args.insert(args.begin(), setup.program.empty() ? kBinary : setup.program);
    args.insert(args.begin(), setup.prefix.begin(), setup.prefix.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const bool out_pipe = setup.stdout_fd < 0 && !setup.close_stdout;
    if (out_pipe && pipe2(out, O_CLOEXEC) != 0) return;
    if (setup.stderr_fd < 0 && pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (setup.close_stdout) {
        close(STDOUT_FILENO);
      } else {
        dup2(setup.stdout_fd >= 0 ? setup.stdout_fd : out[1], STDOUT_FILENO);
      }
      dup2(setup.stderr_fd >= 0 ? setup.stderr_fd : err[1], STDERR_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (out[1] >= 0) close(out[1]);
    if (err[1] >= 0) close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Command() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }
  void HoldStdout(bool hold) { hold_ = hold; }
  // Closes the read end of the stdout pipe: the reader has gone.
  void CloseStdout() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }

  // Waits for n complete stdout lines (or the end of the output).
  bool WaitForLines(size_t n) {
    return Until([&] { return Lines(out_).size() >= n && out_.back() == '\n'; });
  }
  // Waits until stderr holds part (or the output ends).
  bool WaitForErr(const std::string& part) {
    return Until([&] { return Contains(err_, part); });
  }
  // Waits for pred, reading the output meanwhile; false on the guard or when the output ended
  // first.
  template <typename Pred>
  bool Until(Pred done) {
    const auto end = steady_clock::now() + kGuard;
    while (!done()) {
      const bool reading_out = out_fd_ >= 0 && !hold_;
      if (!reading_out && err_fd_ < 0) return done();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{reading_out ? out_fd_ : -1, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // A short round: pred may wait on something outside the pipes.
      const int round = static_cast<int>(std::min<long>(left.count(), 10));
      if (poll(fds, 2, round) < 0 && errno != EINTR) return false;
      if (reading_out) Drain(fds[0], out_fd_, out_, true);
      Drain(fds[1], err_fd_, err_, false);
    }
    return true;
  }
  // Waits for the process to end; its exit code (128 + N for signal N), or nothing on a hang.
  // Without read_stdout a held stdout stays unread to the end.
  std::optional<int> Finish(bool read_stdout = true) {
    if (read_stdout) hold_ = false;
    if (!Until([&] { return (out_fd_ < 0 || hold_) && err_fd_ < 0; })) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Drain(const pollfd& p, int& fd, std::string& into, bool lines) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (lines && on_line_) PassLines();
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }
  void PassLines() {
    size_t start = 0;
    for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line_(out_.substr(start, nl - start));
    }
    out_.erase(0, start);
  }

  bool hold_ = false;
  std::function<void(const std::string&)> on_line_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
};

using quenlo::test::WaitFor;

// A terminal for the command's stdout or stderr: the test reads what it shows, as it comes, so
// the command never waits for it.
class Terminal {
 public:
  Terminal() {
    if (pty_.ok()) thread_ = std::thread([this] { Read(); });
  }
  ~Terminal() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // For the child; the test closes its own copy once the child has it.
  int slave() const { return pty_.slave(); }
  void CloseSlave() { pty_.CloseSlave(); }
  // What was shown so far, the terminal's "\r\n" turned back into "\n".
  std::string Shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (size_t i = 0; i < shown_.size(); ++i) {
      if (shown_[i] == '\r' && i + 1 < shown_.size() && shown_[i + 1] == '\n') continue;
      text += shown_[i];
    }
    return text;
  }
  // Waits until the terminal has shown part.
  bool WaitFor(const std::string& part) {
    const auto end = steady_clock::now() + kGuard;
    while (!Contains(Shown(), part)) {
      if (steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[4096];
      const ssize_t n = read(pty_.master(), buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      shown_.append(buf, static_cast<size_t>(n));
    }
  }

  quenlo::testing::Pty pty_{{.raw = false, .hold_slave = true}};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string shown_;
  std::thread thread_;
};

// A simulated adapter the test holds, streaming traffic at rate messages per second (0: as fast
// as the pty takes them) once the host starts monitoring.
inline std::unique_ptr<sim::PtyLink> StartAdapter(bool traffic = true, bool silent = false,
                                                  double rate = 200) {
  auto link = std::make_unique<sim::PtyLink>();
  // Before the relay thread starts: faults change only while no host talks.
  link->adapter().faults().silent = silent;
  sim::PumpOptions pump;
  pump.enabled = traffic;
  pump.messages_per_second = rate;
  link->SetPump(pump);
  EXPECT_EQ(link->Start(), 0u);
  return link;
}

// A whole run of the command: its exit code (none when it did not end) and what it wrote.
struct Outcome {
  std::optional<int> code;
  std::string out;
  std::string err;
};

inline Outcome Run(const std::vector<std::string>& args) {
  Command command(args);
  Outcome run;
  run.code = command.Finish();
  run.out = command.out();
  run.err = command.err();
  return run;
}

// The words of a command line, for a trace.
inline std::string Joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += w + " ";
  return s;
}

}  // namespace quenlo::cli_test
