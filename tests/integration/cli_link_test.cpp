// The monitor and the line to the adapter: an adapter that goes away, a device that answers but
// not as the adapter does, and a port that must be free again for any user after a close.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/cli_command.h"
#include "protocol/commands.h"
#include "sim/pty_link.h"
#include "support/pty.h"

namespace quenlo {
namespace {

using namespace cli_test;

TEST(CliLink, AdapterThatGoesAway) {
  const auto link = StartAdapter();
  const std::string path = link->path();
  Command monitor({"monitor", "--device", path});
  ASSERT_TRUE(monitor.WaitForLines(2)) << monitor.err();
  // The far side of the pty closes, as an unplugged adapter's device goes.
  link->Stop();
  ASSERT_EQ(monitor.Finish(), 1) << monitor.err();
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "lost the adapter on " + path);
}

// A device on a pty that answers every byte the host sends with 0x55, and never with the
// adapter's sync byte.
class Babbler {
 public:
  Babbler() {
    if (pty_.ok()) thread_ = std::thread([this] { Run(); });
  }
  ~Babbler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Babbler(const Babbler&) = delete;
  Babbler& operator=(const Babbler&) = delete;
  const std::string& path() const { return pty_.path(); }

 private:
  void Run() {
    const int master = pty_.master();
    while (!stop_) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[256];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) continue;
      const std::string answer(static_cast<size_t>(n), '\x55');
      [[maybe_unused]] const ssize_t w = write(master, answer.data(), answer.size());
    }
  }

  // Raw before the host opens it, and held open so the host's close and reopen cost nothing.
  quenlo::testing::Pty pty_{{.raw = true, .hold_slave = true}};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A handshake that never completes says what was seen instead of "no answer". Each runs
// through the control's whole watchdog: about six seconds.
// Every subcommand that opens a connection takes the same options for it, and each reaches the
// adapter: the speed of the line, acknowledge detection and the pull-ups.
TEST(CliLinkOptions, EverySubcommandThatConnectsTakesThem) {
  // Configuration byte 2's bit that has the adapter report acknowledges.
  constexpr uint8_t kAckDetectBit = 0x40;
  struct Case {
    std::vector<std::string> args;  // before the place and the options
    bool runs_until_signal;
  };
  const Case cases[] = {
      {{"monitor"}, true},
      {{"transfer", "r1@0x50"}, false},
      {{"detect"}, false},
      {{"slave", "--slave", "1", "--address", "0x30", "--data", "1"}, true},
      {{"trigger", "--edge", "rising"}, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.args[0];
    auto link = std::make_unique<sim::PtyLink>();
    link->adapter().AddDefaultDevices();
    ASSERT_EQ(link->Start(), 0u);
    std::vector<std::string> args = c.args;
    for (const char* a : {"--baud", "230400", "--ack-detect", "--pullups", "--device"}) {
      args.push_back(a);
    }
    args.push_back(link->path());
    Command command(args);
    if (c.runs_until_signal) {
      ASSERT_TRUE(command.WaitForErr("connected: ")) << name << ": " << command.err();
      ASSERT_TRUE(WaitFor([&] { return link->adapter().registers()[REG_CONFIG2] & kAckDetectBit; }))
          << name;
      command.Signal(SIGINT);
    }
    EXPECT_EQ(command.Finish(), 0) << name << ": " << command.err();
    EXPECT_TRUE(link->adapter().pullups()) << name;
    EXPECT_TRUE(link->adapter().registers()[REG_CONFIG2] & kAckDetectBit) << name;
    const std::vector<sim::Adapter::HostByte> log = link->adapter().host_log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const sim::Adapter::HostByte& b) { return b.baud == 230400; }))
        << name << ": the line never ran at --baud's speed";
  }
}

TEST(CliHandshake, WrongEcho) {
  auto link = std::make_unique<sim::PtyLink>();
  // "b115\r": the second byte comes back as 0x30.
  link->adapter().faults().wrong_echo_index = 1;
  ASSERT_EQ(link->Start(), 0u);
  Command monitor({"monitor", "--device", link->path()});
  ASSERT_EQ(monitor.Finish(), 1);
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with("the device on " + link->path() +
                                     " echoed the speed command wrongly (0x30 where 0x31 was "
                                     "sent): "))
      << monitor.err();
}

TEST(CliHandshake, LongReply) {
  auto link = std::make_unique<sim::PtyLink>();
  link->adapter().faults().long_reply = true;
  ASSERT_EQ(link->Start(), 0u);
  Command monitor({"monitor", "--device", link->path()});
  ASSERT_EQ(monitor.Finish(), 1);
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with("the device on " + link->path() +
                                     " answered the speed command with more than 15 bytes: "))
      << monitor.err();
}

TEST(CliHandshake, SomethingElseAnswers) {
  Babbler babbler;
  ASSERT_FALSE(babbler.path().empty());
  Command monitor({"monitor", "--device", babbler.path()});
  ASSERT_EQ(monitor.Finish(), 1);
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with("something answers on " + babbler.path() + " ("))
      << monitor.err();
  EXPECT_TRUE(Contains(err.back(), "but not as this adapter does")) << err.back();
}

// Opening the port as another user than root: root passes the exclusive-open check, so the
// runs go through setpriv when the test is root, and as the current user otherwise.
class CliPortSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = StartAdapter();
    if (geteuid() != 0) return;
    if (access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << kSetpriv << " is missing (util-linux): cannot run as another user";
    }
    ASSERT_EQ(chown(link_->path().c_str(), kNobody, kNobody), 0) << link_->path();
    ASSERT_EQ(chmod(link_->path().c_str(), 0600), 0) << link_->path();
    as_user_ = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  static constexpr uid_t kNobody = 65534;
  std::unique_ptr<sim::PtyLink> link_;
  std::vector<std::string> as_user_;  // empty: the current user
};

TEST_F(CliPortSharing, OpensAgainAfterAClose) {
  // The adapter holds its own descriptor of the pty, so an exclusive flag left behind by the
  // first run would still stand for the second.
  for (int run = 0; run < 2; ++run) {
    Command monitor({"monitor", "--device", link_->path(), "--count", "3"}, {.prefix = as_user_});
    ASSERT_EQ(monitor.Finish(), 0) << "run " << run + 1 << ": " << monitor.err();
  }
}

TEST_F(CliPortSharing, BusyWhileAnotherMonitorHoldsIt) {
  Command holder({"monitor", "--device", link_->path()}, {.prefix = as_user_});
  ASSERT_TRUE(holder.WaitForLines(2)) << holder.err();
  std::vector<std::vector<std::string>> users{as_user_};
  if (!as_user_.empty()) users.push_back({});  // and root, whom the flag alone would let in
  for (const auto& user : users) {
    Command second({"monitor", "--device", link_->path()}, {.prefix = user});
    ASSERT_EQ(second.Finish(), 1) << second.err();
    const std::vector<std::string> err = Lines(second.err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "cannot open " + link_->path() +
                              ": Device or resource busy (another program holds it open)")
        << (user.empty() ? "as the test's user" : "as user 65534");
  }
  holder.Signal(SIGTERM);
  EXPECT_EQ(holder.Finish(), 0) << holder.err();
}

// A device the user may not open: the group that may is named, with the way to join it. As
// root the run goes through setpriv as a user of no group; otherwise the device is closed to
// everyone but root, and the hint is to look at its permissions.
TEST(CliPermissions, DeniedSaysWhatToDo) {
  const auto link = StartAdapter(false);
  std::vector<std::string> prefix;
  std::string hint;
  if (geteuid() == 0) {
    const group* dialout = getgrnam("dialout");
    if (!dialout) GTEST_SKIP() << "no dialout group here";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing (util-linux)";
    ASSERT_EQ(chown(link->path().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(link->path().c_str(), 0660), 0);
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    hint = "(the device is for group dialout: sudo usermod -aG dialout $USER, then log in again)";
  } else {
    ASSERT_EQ(chmod(link->path().c_str(), 0), 0);
    hint = "(check the permissions of the device: ls -l " + link->path() + ")";
  }
  Command monitor({"monitor", "--device", link->path()}, {.prefix = prefix});
  ASSERT_EQ(monitor.Finish(), 1);
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "cannot open " + link->path() + ": Permission denied " + hint);
}

}  // namespace
}  // namespace quenlo
