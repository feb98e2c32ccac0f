// The command's output when it cannot be written or is not read: a failed write ends the run
// with one line naming it and exit 1, and a reader that stops reading never keeps the monitor
// from its signals or from closing the connection the clean way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integration/cli_command.h"
#include "protocol/commands.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using namespace cli_test;

const std::string kDiskFull =
    "cannot write the output to /dev/full: No space left on device (free some space, or write "
    "somewhere else)";

struct FullCase {
  const char* name;
  std::vector<std::string> args;  // "PATH" stands for the adapter's device
  bool opens_device;              // the run gets as far as the adapter before the first write
};

class CliOutputFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(CliOutputFull, FailsWithTheReason) {
  const FullCase& c = GetParam();
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  const auto link = StartAdapter();
  std::vector<std::string> args = c.args;
  for (std::string& a : args) {
    if (a == "PATH") a = link->path();
  }
  Command command(args, {.stdout_fd = full});
  close(full);
  ASSERT_EQ(command.Finish(), 1) << command.err();
  const std::vector<std::string> err = Lines(command.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), kDiskFull) << command.err();
  if (c.opens_device) {
    // The connection was closed the clean way before the command ended.
    EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  } else {
    EXPECT_FALSE(Contains(command.err(), "connecting")) << command.err();
    EXPECT_EQ(link->adapter().wake_count(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliOutputFull,
    ::testing::Values(FullCase{"Text", {"monitor", "--device", "PATH", "--count", "5"}, true},
                      FullCase{"Jsonl", {"monitor", "--device", "PATH", "--format", "jsonl"}, true},
                      // The header is the first line: it fails before the device is opened.
                      FullCase{
                          "CsvHeader", {"monitor", "--device", "PATH", "--format", "csv"}, false},
                      FullCase{"SimPath", {"sim"}, false}),
    [](const ::testing::TestParamInfo<FullCase>& info) { return info.param.name; });

TEST(CliOutput, ClosedStandardOutput) {
  Command monitor({"monitor", "--simulate", "--count", "3"}, {.close_stdout = true});
  ASSERT_EQ(monitor.Finish(), 1) << monitor.err();
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "cannot write the standard output: Bad file descriptor (it is closed)");
}

TEST(CliOutput, ReaderGone) {
  const auto link = StartAdapter();
  Command monitor({"monitor", "--device", link->path()});
  ASSERT_TRUE(monitor.WaitForLines(2)) << monitor.err();
  monitor.CloseStdout();
  ASSERT_EQ(monitor.Finish(), 1) << monitor.err();
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "cannot write the standard output: Broken pipe (the program reading it has ended)");
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
}

// A monitor of a flood whose stdout is a pipe that nobody reads, full before the monitor
// starts: not one of its lines can go.
class StuckReader : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = StartAdapter(true, false, 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = p[0];
    const std::string block(4096, 'x');
    while (write(p[1], block.data(), block.size()) > 0) {
    }
    while (write(p[1], block.data(), 1) > 0) {
    }
    // Blocking again, as a shell's pipe is.
    ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);
    monitor_ = std::make_unique<Command>(
        std::vector<std::string>{"monitor", "--device", link_->path(), "--format", "jsonl"},
        CommandSetup{.stdout_fd = p[1]});
    close(p[1]);
    ASSERT_TRUE(monitor_->WaitForErr("connected: ")) << monitor_->err();
  }
  void TearDown() override {
    if (read_end_ >= 0) close(read_end_);
  }

  std::unique_ptr<sim::PtyLink> link_;
  int read_end_ = -1;
  std::unique_ptr<Command> monitor_;
};

TEST_F(StuckReader, SignalClosesTheConnection) {
  monitor_->Signal(SIGTERM);
  // The reader never comes back: the lines still held are given up, and said so.
  ASSERT_EQ(monitor_->Finish(), 1) << monitor_->err();
  EXPECT_TRUE(WaitFor([&] { return link_->adapter().close_count() == 1; }));
  const auto log = link_->adapter().host_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value, CMD_CLOSE);
  const std::vector<std::string> err = Lines(monitor_->err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with(
      "cannot write the standard output: its reader took nothing for 1 s after the signal; "))
      << monitor_->err();
  EXPECT_TRUE(err.back().ends_with(" not written")) << err.back();
}

TEST_F(StuckReader, SecondSignalEndsAtOnce) {
  // Two different signals, so that they cannot merge into one while both are pending.
  monitor_->Signal(SIGTERM);
  monitor_->Signal(SIGINT);
  const std::optional<int> code = monitor_->Finish();
  ASSERT_TRUE(code) << monitor_->err();
  EXPECT_TRUE(*code == 128 + SIGINT || *code == 128 + SIGTERM) << *code;
  EXPECT_TRUE(Contains(monitor_->err(), "stopped at once on the second signal")) << monitor_->err();
}

}  // namespace
}  // namespace quenlo
