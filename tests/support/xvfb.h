// A virtual X display for tests of windows: Xvfb started on a free display number, which it
// reports once it accepts clients (-displayfd), so nothing waits by the clock. Without Xvfb on
// the machine the tests that need it skip, saying so.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quenlo::testing {

class VirtualDisplay {
 public:
  // Starts Xvfb; Ok() tells whether it runs, Why() why not.
  VirtualDisplay() { Start(); }
  ~VirtualDisplay() { Stop(); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool Ok() const { return pid_ > 0 && !name_.empty(); }
  const std::string& Why() const { return why_; }
  // ":N"
  const std::string& Name() const { return name_; }

  static std::string FindXvfb() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      const std::string path = std::string(dir) + "/Xvfb";
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
  }

 private:
  void Start() {
    const std::string xvfb = FindXvfb();
    if (xvfb.empty()) {
      why_ = "Xvfb is not installed (Debian package xvfb); the window tests need it";
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "no pipe for Xvfb";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(xvfb.c_str(), "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
              "800x600x24", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      why_ = "cannot start Xvfb";
      return;
    }
    // The display number, then a newline, once the server accepts connections; end of file
    // if it died first. Bounded so that a hung server fails the test instead of hanging it.
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty() || c != '\n') {
      why_ = "Xvfb did not start";
      Stop();
      return;
    }
    name_ = ":" + number;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
  std::string why_;
};

}  // namespace quenlo::testing
