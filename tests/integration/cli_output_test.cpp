// The command's output when it cannot be written or is not read: a failed write ends the run
// with one line naming it and exit 1, and a reader that stops reading, or reads too slowly,
// never keeps the monitor from its signals or from closing the connection the clean way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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

// A reader that took what it wanted and ended (head) is no failure, as for any filter: the run
// ends, the adapter is closed cleanly, exit 0, and nothing more is said on stderr.
TEST(CliOutput, ReaderGone) {
  const auto link = StartAdapter();
  Command monitor({"monitor", "--device", link->path()});
  ASSERT_TRUE(monitor.WaitForLines(2)) << monitor.err();
  monitor.CloseStdout();
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with("connected: ")) << monitor.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
}

// The same through a shell's pipe into head, for each command that writes as it goes; a full
// disk stays a failure (CliOutputFull).
TEST(CliOutput, PipeIntoHead) {
  const std::vector<std::string> commands[] = {
      {"monitor", "--simulate"},
      {"monitor", "--simulate", "--format", "jsonl"},
      {"monitor", "--simulate", "--format", "pcap", "--output", "-"},
  };
  for (const std::vector<std::string>& args : commands) {
    std::string line = "set -o pipefail; \"$0\"";
    for (const std::string& a : args) line += " " + a;
    line += " | head -c 300 > /dev/null";
    Command shell({"-c", line, kBinary}, {.program = "bash"});
    std::string name;
    for (const std::string& a : args) name += a + " ";
    ASSERT_EQ(shell.Finish(), 0) << name << shell.err();
    EXPECT_FALSE(Contains(shell.err(), "cannot write")) << name << shell.err();
    const std::vector<std::string> err = Lines(shell.err());
    ASSERT_FALSE(err.empty()) << name;
    EXPECT_TRUE(err.back().starts_with("connected: ")) << name << shell.err();
  }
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
  EXPECT_TRUE(
      err.back().starts_with("cannot write the standard output: its reader did not take the rest "
                             "within 1 s of the signal; "))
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

// A reader that goes on taking the output, but slowly: 256 bytes every 10 ms, as a program that
// works on every piece it reads. Once a signal comes, the monitor gives it one second more for
// all that is still owed, whatever the format and however the output reaches it, and says what
// the reader did not get: it never waits the minutes the reader would need for the megabyte
// held back for it.
struct SlowReaderCase {
  const char* name;
  const char* format;
  bool fifo;  // --output FIFO; else a pipe on the standard output
  const char* lost;
};

void PrintTo(const SlowReaderCase& c, std::ostream* out) {
  *out << c.name;
}

class CliOutputSlowReader : public ::testing::TestWithParam<SlowReaderCase> {};

TEST_P(CliOutputSlowReader, SignalEndsTheRunWithinTheGrace) {
  const SlowReaderCase& c = GetParam();
  char dir[] = "/tmp/quenlo_slow_reader_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/out";
  int read_end = -1;
  int write_end = -1;
  if (c.fifo) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without waiting for the writer: poll tells when it has come and written.
    read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } else {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    read_end = p[0];
    write_end = p[1];
    ASSERT_EQ(fcntl(read_end, F_SETFL, O_NONBLOCK), 0);
  }
  ASSERT_GE(read_end, 0);
  std::atomic<bool> stop{false};
  std::atomic<size_t> taken{0};
  std::thread reader([&] {
    char buf[256];
    while (!stop) {
      pollfd p{read_end, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(read_end, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) taken += static_cast<size_t>(n);
      // The reader's pace, not a wait for anything.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::string> args = {"monitor", "--simulate", "--rate", "0", "--format", c.format};
  if (c.fifo) {
    args.push_back("--output");
    args.push_back(fifo);
  }
  Command monitor(args, {.stdout_fd = write_end});
  if (write_end >= 0) close(write_end);
  // The flood outruns the reader: the monitor holds back, its buffer full. On a loaded machine
  // the flood can take a while to get there.
  bool held_back = false;
  for (int round = 0; round < 3 && !held_back; ++round) {
    held_back = monitor.WaitForErr("(the output was not read fast enough)");
  }
  EXPECT_TRUE(held_back) << monitor.err();
  monitor.Signal(SIGINT);
  // The guard of Finish is far less than the reader needs for what was owed.
  const std::optional<int> code = monitor.Finish();
  stop = true;
  reader.join();
  close(read_end);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(code, 1) << monitor.err();
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  const std::string name = c.fifo ? "the output to " + fifo : "the standard output";
  const std::string start =
      "cannot write " + name + ": its reader did not take the rest within 1 s of the signal; ";
  ASSERT_TRUE(err.back().starts_with(start)) << monitor.err();
  ASSERT_TRUE(err.back().ends_with(c.lost)) << err.back();
  // The run's totals come before it.
  ASSERT_GE(err.size(), 2u);
  EXPECT_TRUE(err[err.size() - 2].starts_with("closed the simulated adapter")) << monitor.err();
  EXPECT_TRUE(err[err.size() - 2].ends_with(" (interrupted)")) << monitor.err();
  // What was left is far more than the reader could take in that second, let alone in the
  // whole run.
  const size_t left = std::stoul(err.back().substr(start.size()));
  if (std::string(c.format) == "pcap") {
    EXPECT_GT(left, 100u * 1024) << err.back();
    EXPECT_LT(taken.load(), left);
  } else {
    EXPECT_GT(left, 1000u) << err.back();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliOutputSlowReader,
    ::testing::Values(
        SlowReaderCase{"PcapToFifo", "pcap", true, " bytes of the capture were not written"},
        SlowReaderCase{"TextToFifo", "text", true, " lines were not written"},
        SlowReaderCase{"PcapToPipe", "pcap", false, " bytes of the capture were not written"},
        SlowReaderCase{"JsonlToPipe", "jsonl", false, " lines were not written"}),
    [](const ::testing::TestParamInfo<SlowReaderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo
