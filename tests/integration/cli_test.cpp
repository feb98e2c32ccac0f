// The `quenlo` command end to end: the built binary run in child processes against simulated
// adapters on pseudo-terminals. Every wait ends on its condition (output lines, process exit);
// the time-outs are only guards against a hang.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports.h"
#include "platform/serial.h"
#include "protocol/commands.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using std::chrono::steady_clock;

constexpr auto kGuard = std::chrono::seconds(30);
const std::string kBinary = QUENLO_BINARY_DIR "/tools/quenlo/quenlo";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

// One run of the command, its stdout and stderr read through pipes.
class Command {
 public:
  explicit Command(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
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
  void Signal(int sig) { kill(pid_, sig); }

  // Waits for n complete stdout lines (or the end of the output).
  bool WaitForLines(size_t n) {
    return Until([&] { return Lines(out_).size() >= n && out_.back() == '\n'; });
  }
  // Waits for the process to end; its exit code, or nothing on a hang or a crash.
  std::optional<int> Finish() {
    if (!Until([&] { return out_fd_ < 0 && err_fd_ < 0; })) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  template <typename Pred>
  bool Until(Pred done) {
    const auto end = steady_clock::now() + kGuard;
    while (!done()) {
      if (out_fd_ < 0 && err_fd_ < 0) return done();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      Drain(fds[0], out_fd_, out_);
      Drain(fds[1], err_fd_, err_);
    }
    return true;
  }
  static void Drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
};

template <typename Pred>
bool WaitFor(Pred pred) {
  const auto end = steady_clock::now() + kGuard;
  while (!pred()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A simulated adapter the test holds, streaming traffic once the host starts monitoring.
std::unique_ptr<sim::PtyLink> StartAdapter(bool traffic = true, bool silent = false) {
  auto link = std::make_unique<sim::PtyLink>();
  // Before the relay thread starts: faults change only while no host talks.
  link->adapter().faults().silent = silent;
  sim::PumpOptions pump;
  pump.enabled = traffic;
  pump.messages_per_second = 200;
  link->SetPump(pump);
  EXPECT_EQ(link->Start(), 0u);
  return link;
}

void ExpectMessageJson(const nlohmann::json& j) {
  ASSERT_TRUE(j.is_object());
  for (const char* key : {"time", "end_time"}) {
    EXPECT_TRUE(j[key].is_string() || (j[key].is_null() && j["overrun"] == true)) << key;
  }
  EXPECT_EQ(j["time"].get<std::string>().size(), std::string("2026-12-22T17:45:01.123").size());
  EXPECT_TRUE(j["date"].is_number());
  EXPECT_TRUE(j["end_date"].is_number());
  ASSERT_TRUE(j["data"].is_array());
  if (j["data"].empty()) {
    EXPECT_TRUE(j["address"].is_null());
  } else {
    EXPECT_EQ(j["address"], j["data"][0]);
  }
  for (const auto& b : j["data"]) {
    ASSERT_TRUE(b.is_number_integer());
    EXPECT_LE(b.get<int>(), 255);
  }
  EXPECT_TRUE(j["acks"].is_null()) << "acks are not detected by default";
  for (const char* key : {"repeated_start", "stop", "transmitted", "overrun"}) {
    EXPECT_TRUE(j[key].is_boolean()) << key;
  }
  EXPECT_EQ(j.size(), 12u);
}

TEST(CliMonitor, SimulatedAdapterAsJsonLines) {
  Command monitor({"monitor", "--simulate", "--count", "5", "--format", "jsonl"});
  ASSERT_TRUE(monitor.started());
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  int messages = 0;
  for (const std::string& line : Lines(monitor.out())) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j["event"] == "message") {
      ++messages;
      ExpectMessageJson(j);
    } else {
      // The connection's own event is the only other one.
      EXPECT_EQ(j, (nlohmann::json{{"event", "status"}, {"status", 0}, {"line_status", 0}}));
    }
  }
  EXPECT_EQ(messages, 5);
  EXPECT_NE(monitor.err().find("connected: device type 2 (Dev_Quay), firmware 2.3"),
            std::string::npos)
      << monitor.err();
}

TEST(CliMonitor, ConnectsToTheSimCommandsDevice) {
  Command sim({"sim", "--type", "6", "--firmware", "3.1", "--rate", "200"});
  ASSERT_TRUE(sim.WaitForLines(1)) << sim.err();
  const std::string path = Lines(sim.out()).at(0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;

  Command monitor({"monitor", "--device", path, "--count", "3"});
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_NE(monitor.err().find("connected: device type 6 (Dev_Tarn), firmware 3.1"),
            std::string::npos)
      << monitor.err();
  int message_lines = 0;
  for (const std::string& line : Lines(monitor.out())) {
    message_lines += line.find("status:") == std::string::npos;
  }
  EXPECT_EQ(message_lines, 3) << monitor.out();

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Finish(), 0) << sim.err();
}

TEST(CliMonitor, InterruptClosesTheConnection) {
  const auto link = StartAdapter();
  Command monitor({"monitor", "--device", link->path(), "--format", "jsonl"});
  // The status line, then a message: the link runs.
  ASSERT_TRUE(monitor.WaitForLines(2)) << monitor.err();
  EXPECT_EQ(link->adapter().close_count(), 0u);
  monitor.Signal(SIGINT);
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  const auto log = link->adapter().host_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value, CMD_CLOSE);
}

TEST(CliMonitor, DurationEndsTheRun) {
  const auto link = StartAdapter(false);
  Command monitor({"monitor", "--device", link->path(), "--duration", "0.5"});
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* err_part;
};

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, ExitCodeAndMessage) {
  const UsageCase& c = GetParam();
  Command command(c.args);
  ASSERT_EQ(command.Finish(), c.code) << command.err();
  EXPECT_NE(command.err().find(c.err_part), std::string::npos) << command.err();
  EXPECT_EQ(command.err().find("terminate"), std::string::npos) << command.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(
        UsageCase{"NoSubcommand", {}, 2, "subcommand"},
        UsageCase{"NoPlace", {"monitor"}, 2, "--port N, --device PATH or --simulate"},
        UsageCase{"TwoPlaces", {"monitor", "--port", "1", "--simulate"}, 2, "excludes"},
        UsageCase{"UnknownSpeed",
                  {"monitor", "--simulate", "--baud", "9600"},
                  2,
                  "57600 115200 230400 460800 921600"},
        UsageCase{"UnknownFormat", {"monitor", "--simulate", "--format", "xml"}, 2, "xml"},
        UsageCase{"BadFirmware", {"sim", "--firmware", "2.x"}, 2, "2.x"},
        UsageCase{"UnknownType", {"sim", "--type", "3"}, 2, "--type"},
        UsageCase{"UnmappedPort",
                  {"monitor", "--port", "200"},
                  1,
                  "cannot open COM200: no device is mapped to this port number"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST(CliMonitorErrors, AbsentPort) {
  int number = 0;
  std::string path;
  for (int n = 1; n <= 96 && number == 0; ++n) {
    path = *PortNamespace::Instance().PathFor(n);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) number = n;
  }
  if (number == 0) GTEST_SKIP() << "every port of the table exists here";
  Command monitor({"monitor", "--port", std::to_string(number)});
  ASSERT_EQ(monitor.Finish(), 1);
  const std::string label = "COM" + std::to_string(number) + " (" + path + ")";
  EXPECT_TRUE(HasLine(monitor.err(), "cannot open " + label + ": No such file or directory"))
      << monitor.err();
}

TEST(CliMonitorErrors, BusyPort) {
  const auto link = StartAdapter(false);
  std::unique_ptr<SerialPort> held;
  ASSERT_EQ(OpenPosixSerialPort(link->path(), held), 0u);
  Command monitor({"monitor", "--device", link->path()});
  ASSERT_EQ(monitor.Finish(), 1);
  EXPECT_NE(monitor.err().find("cannot open " + link->path() + ": Device or resource busy"),
            std::string::npos)
      << monitor.err();
  EXPECT_NE(monitor.err().find("another program"), std::string::npos) << monitor.err();
}

// Runs through the control's whole watchdog: about six seconds.
TEST(CliMonitorErrors, SilentAdapter) {
  const auto link = StartAdapter(false, true);
  Command monitor({"monitor", "--device", link->path()});
  ASSERT_EQ(monitor.Finish(), 1);
  EXPECT_NE(monitor.err().find("no answer from the adapter on " + link->path() +
                               ": check the cable, the adapter's power and the speed (--baud)"),
            std::string::npos)
      << monitor.err();
  EXPECT_EQ(link->adapter().wake_count(), 3u) << "the watchdog gave up early or late";
}

TEST(CliPorts, ListsPortsOrSaysThereAreNone) {
  Command ports({"ports"});
  ASSERT_EQ(ports.Finish(), 0) << ports.err();
  const std::vector<std::string> lines = Lines(ports.out());
  if (lines.empty()) {
    EXPECT_EQ(ports.err(), "no serial ports found\n");
  }
  for (const std::string& line : lines) {
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::optional<int> number = PortNamespace::NumberFromName(line.substr(0, space));
    ASSERT_TRUE(number) << line;
    EXPECT_EQ(line.substr(space + 1), PortNamespace::Instance().PathFor(*number).value_or("?"));
  }
}

}  // namespace
}  // namespace quenlo
