// A pseudo-terminal pair for tests that play the far side of a serial line (or of a terminal):
// the test holds the master side, a port or a child process opens the slave side by its path.
// Both sides share one line discipline, so raw mode set here holds for whoever opens the slave.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace quenlo::testing {

class Pty {
 public:
  struct Options {
    // Bytes pass unchanged in both directions, as on a serial line.
    bool raw = true;
    // A slave descriptor stays open, so that the master sees no hang-up between the closes and
    // opens of the slave by others (and a child process can be given it).
    bool hold_slave = false;
  };

  Pty() : Pty(Options{}) {}
  explicit Pty(Options options) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      CloseMaster();
      return;
    }
    path_ = name;
    if (options.raw) {
      termios tio{};
      if (tcgetattr(master_, &tio) != 0) {
        CloseMaster();
        return;
      }
      cfmakeraw(&tio);
      if (tcsetattr(master_, TCSANOW, &tio) != 0) {
        CloseMaster();
        return;
      }
    }
    if (options.hold_slave) {
      slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slave_ < 0) CloseMaster();
    }
  }
  ~Pty() {
    CloseSlave();
    CloseMaster();
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // False when the pair could not be made (or set up as asked).
  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  // The held slave descriptor, -1 unless asked for.
  int slave() const { return slave_; }
  // The slave side's path, as a port opens it.
  const std::string& path() const { return path_; }

  // The far side goes away: whoever has the slave open sees a hang-up.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  void CloseSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace quenlo::testing
