// The monitor's options for what it shows and how: only some addresses, the summary at the end,
// colours on a terminal and the line that says how the connection goes while it waits, and one
// form of the firmware version from the simulated adapter and the monitor alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/cli_command.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using namespace cli_test;

// The simulator's traffic: the EEPROM at 0x50, the sensor at 0x48, and 0x52 that nobody
// answers.
void ExpectOnlyTheAddressesAsked(const std::vector<std::string>& args) {
  Command monitor(args);
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  int messages = 0;
  for (const std::string& line : Lines(monitor.out())) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j["event"] != "message") continue;
    ++messages;
    EXPECT_TRUE(j["addr7"] == 0x48 || j["addr7"] == 82) << line;
  }
  EXPECT_EQ(messages, 6);
  // The closing line says how many there were in all.
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(std::regex_match(err.back(),
                               std::regex(R"(closed .* after 6 messages \((\d+) seen\), 0 lost)")))
      << err.back();
}

TEST(CliAddressFilter, ShowsOnlyTheAddressesAsked) {
  // Repeated, or listed with commas, a space after them or not.
  for (const std::vector<std::string>& addresses :
       {std::vector<std::string>{"--address", "0x48", "--address", "82"},
        std::vector<std::string>{"--address", "0x48, 82"},
        std::vector<std::string>{"--address", "0x48,82"}}) {
    std::vector<std::string> args = {"monitor", "--simulate", "--count", "6", "--format", "jsonl"};
    args.insert(args.end(), addresses.begin(), addresses.end());
    ExpectOnlyTheAddressesAsked(args);
  }
}

TEST(CliSummary, CountsPerAddressAndTheLosses) {
  Command monitor({"monitor", "--simulate", "--count", "40", "--ack-detect", "--summary",
                   "--address", "0x50,0x48"});
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_GE(err.size(), 6u) << monitor.err();
  const size_t n = err.size();
  EXPECT_EQ(err[n - 6], "address   messages      reads     writes        bytes   not acknowledged");
  EXPECT_TRUE(err[n - 5].starts_with("0x48 ")) << err[n - 5];
  EXPECT_TRUE(err[n - 4].starts_with("0x50 ")) << err[n - 4];
  EXPECT_TRUE(err[n - 3].starts_with("total           40 ")) << err[n - 3];
  EXPECT_EQ(err[n - 2], "lost: nothing");
  EXPECT_TRUE(err[n - 1].starts_with("closed ")) << err[n - 1];
  // Each address's reads and writes add up to its messages; the totals to the rows.
  uint64_t sum[5] = {};
  for (size_t i = n - 5; i < n - 3; ++i) {
    std::istringstream row(err[i].substr(4));
    // messages, reads, writes, bytes, not acknowledged
    uint64_t v[5] = {};
    ASSERT_TRUE(row >> v[0] >> v[1] >> v[2] >> v[3] >> v[4]) << err[i];
    EXPECT_EQ(v[1] + v[2], v[0]) << err[i];
    for (size_t k = 0; k < 5; ++k) sum[k] += v[k];
  }
  std::istringstream total(err[n - 3].substr(5));
  for (uint64_t expected : sum) {
    uint64_t v = 0;
    ASSERT_TRUE(total >> v) << err[n - 3];
    EXPECT_EQ(v, expected) << err[n - 3];
  }
}

// The form the control's DeviceVersion gives, from both ends, with the byte when the low nibble
// carries.
TEST(CliFirmware, SimAndMonitorSayTheSameVersion) {
  Command sim({"sim", "--firmware", "0x2A", "--no-traffic"});
  ASSERT_TRUE(sim.WaitForLines(1)) << sim.err();
  EXPECT_TRUE(sim.WaitForErr("firmware 3.0 (0x2A); connect with: ")) << sim.err();
  Command monitor({"monitor", "--device", Lines(sim.out()).at(0), "--duration", "0.2"});
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_TRUE(HasLine(monitor.err(), "connected: device type 2 (Dev_Quay), firmware 3.0 (0x2A)"))
      << monitor.err();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Finish(), 0) << sim.err();
}

struct ColorCase {
  const char* name;
  std::vector<std::string> args;
  bool terminal;  // stdout on a terminal instead of a pipe
  bool no_color;  // NO_COLOR=1 in the environment
  bool colored;
};

class CliColor : public ::testing::TestWithParam<ColorCase> {};

TEST_P(CliColor, OnlyWhereAsked) {
  const ColorCase& c = GetParam();
  std::vector<std::string> args = {"monitor", "--simulate", "--count", "3"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Terminal terminal;
  CommandSetup setup;
  if (c.no_color) setup.prefix = {"/usr/bin/env", "NO_COLOR=1"};
  if (c.terminal) setup.stdout_fd = terminal.slave();
  Command monitor(args, setup);
  terminal.CloseSlave();
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  std::string out = monitor.out();
  if (c.terminal) {
    ASSERT_TRUE(terminal.WaitFor("status: ")) << terminal.Shown();
    out = terminal.Shown();
  }
  EXPECT_EQ(Contains(out, "\033[32mconnected\033[0m"), c.colored) << out;
  if (!c.colored) {
    EXPECT_FALSE(Contains(out, "\033")) << out;
  }
  // Never into the messages of stderr.
  EXPECT_FALSE(Contains(monitor.err(), "\033")) << monitor.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliColor,
    ::testing::Values(
        ColorCase{"AutoPipe", {}, false, false, false},
        ColorCase{"AutoTerminal", {}, true, false, true},
        ColorCase{"AutoTerminalNoColor", {}, true, true, false},
        ColorCase{"AlwaysPipe", {"--color", "always"}, false, true, true},
        ColorCase{"NeverTerminal", {"--color", "never"}, true, false, false},
        ColorCase{"AlwaysJsonl", {"--color", "always", "--format", "jsonl"}, false, false, false}),
    [](const ::testing::TestParamInfo<ColorCase>& info) { return info.param.name; });

// On a terminal the wait for the adapter is shown as it goes, on one line that the last line
// then replaces. Runs through the control's whole watchdog: about six seconds.
TEST(CliProgress, ShownOnATerminalAndReplacedByTheLastLine) {
  const auto link = StartAdapter(false, true);
  Terminal terminal;
  Command monitor({"monitor", "--device", link->path()}, {.stderr_fd = terminal.slave()});
  terminal.CloseSlave();
  ASSERT_EQ(monitor.Finish(), 1);
  const std::string last = "no answer from the adapter on " + link->path() +
                           ": check the cable, the adapter's power and the speed (--baud)";
  ASSERT_TRUE(terminal.WaitFor(last)) << terminal.Shown();
  const std::string shown = terminal.Shown();
  EXPECT_TRUE(Contains(shown, "connecting to " + link->path() + " at 115200 baud...\n")) << shown;
  EXPECT_TRUE(Contains(shown, "\rwaiting for the adapter, ")) << shown;
  EXPECT_TRUE(Contains(shown, ": no answer yet (Ctrl-C stops)\033[K")) << shown;
  // The progress line is erased before the last line, which stands alone.
  const std::vector<std::string> lines = Lines(shown);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("\r\033[K" + last)) << lines.back();
}

// transfer and detect show the same line while a port that does not answer is tried, and a
// run that connected leaves nothing of it: it says nothing on stderr.
TEST(CliProgress, TransferAndDetectShowItToo) {
  const std::vector<std::string> commands[] = {{"transfer", "r1@0x50"}, {"detect"}};
  for (const std::vector<std::string>& c : commands) {
    const auto link = StartAdapter(false, true);
    Terminal terminal;
    std::vector<std::string> args = c;
    args.insert(args.end(), {"--device", link->path()});
    Command command(args, {.stderr_fd = terminal.slave()});
    terminal.CloseSlave();
    ASSERT_EQ(command.Finish(), 1) << c[0];
    const std::string last = "no answer from the adapter on " + link->path() +
                             ": check the cable, the adapter's power and the speed (--baud)";
    ASSERT_TRUE(terminal.WaitFor(last)) << c[0] << ": " << terminal.Shown();
    const std::string shown = terminal.Shown();
    EXPECT_TRUE(Contains(shown, "\rwaiting for the adapter, ")) << c[0] << ": " << shown;
    EXPECT_TRUE(Contains(shown, ": no answer yet (Ctrl-C stops)\033[K")) << c[0] << ": " << shown;
    const std::vector<std::string> lines = Lines(shown);
    ASSERT_EQ(lines.size(), 1u) << c[0] << ": " << shown;
    EXPECT_TRUE(lines.back().ends_with("\r\033[K" + last)) << c[0] << ": " << lines.back();
  }
  for (const std::vector<std::string>& c : commands) {
    Terminal terminal;
    std::vector<std::string> args = c;
    args.push_back("--simulate");
    Command command(args, {.stderr_fd = terminal.slave()});
    terminal.CloseSlave();
    ASSERT_EQ(command.Finish(), 0) << c[0];
    // The terminal may not have shown it all yet: a progress line shown is erased in the end.
    if (Contains(terminal.Shown(), "waiting for the adapter")) {
      EXPECT_TRUE(terminal.WaitFor("(Ctrl-C stops)\033[K\r\033[K")) << c[0] << terminal.Shown();
    }
    const std::string shown = terminal.Shown();
    EXPECT_FALSE(Contains(shown, "\n")) << c[0] << ": " << shown;
    if (!shown.empty()) {
      EXPECT_TRUE(shown.ends_with("\r\033[K")) << c[0] << ": the line was not erased: " << shown;
    }
  }
}

}  // namespace
}  // namespace quenlo
