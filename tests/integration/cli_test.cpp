// The `quenlo` command end to end: the built binary run in child processes against simulated
// adapters on pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integration/cli_command.h"
#include "platform/ports.h"
#include "platform/serial.h"
#include "protocol/commands.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using namespace cli_test;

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

// Ctrl-C, SIGTERM and a hang-up of the terminal all close the connection the clean way.
class CliMonitorSignal : public ::testing::TestWithParam<int> {};

TEST_P(CliMonitorSignal, ClosesTheConnection) {
  const auto link = StartAdapter();
  Command monitor({"monitor", "--device", link->path(), "--format", "jsonl"});
  // The status line, then a message: the link runs.
  ASSERT_TRUE(monitor.WaitForLines(2)) << monitor.err();
  EXPECT_EQ(link->adapter().close_count(), 0u);
  monitor.Signal(GetParam());
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  const auto log = link->adapter().host_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value, CMD_CLOSE);
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with("closed " + link->path() + " after "));
  EXPECT_TRUE(err.back().ends_with(", 0 lost (interrupted)")) << err.back();
}

INSTANTIATE_TEST_SUITE_P(Signals, CliMonitorSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// The simulated adapter ends the same way.
TEST_P(CliMonitorSignal, EndsTheSimCommand) {
  Command sim({"sim"});
  ASSERT_TRUE(sim.WaitForLines(1)) << sim.err();
  sim.Signal(GetParam());
  EXPECT_EQ(sim.Finish(), 0) << sim.err();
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
  // One line a person reads, not a 309-digit bound.
  EXPECT_EQ(Lines(command.err()).size(), 1u) << command.err();
  EXPECT_LT(command.err().size(), 200u) << command.err();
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
        UsageCase{"SpeedPastLong",
                  {"monitor", "--simulate", "--baud", "99999999999999999999"},
                  2,
                  "the allowed speeds are"},
        UsageCase{"UnknownFormat", {"monitor", "--simulate", "--format", "xml"}, 2, "xml"},
        UsageCase{"BadFirmware", {"sim", "--firmware", "2.x"}, 2, "2.x"},
        UsageCase{
            "UnknownType", {"sim", "--type", "3"}, 2, "3 is not a device type: 1, 2, 4, 5 or 6"},
        UsageCase{"UnmappedPort",
                  {"monitor", "--port", "200"},
                  1,
                  "cannot open COM200: no device is mapped to this port number"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// Numbers that are not numbers, or past what a run can use, are refused before anything starts,
// with bounds a person reads.
const char* const kSeconds = "is not a number of seconds from 0.001 to 31536000";
const char* const kRate =
    "is not 0 (as fast as possible) or a number of messages per second from 0.01 to 1000000";
const char* const kCount = "is not a whole number of messages from 1 to 1000000000000";
const char* const kSeed = "is not a whole number from 0 to 18446744073709551615";
const char* const kPort = "is not a whole number from 1 to 255";

INSTANTIATE_TEST_SUITE_P(
    Numbers, CliUsage,
    ::testing::Values(
        UsageCase{"DurationInf", {"monitor", "--simulate", "--duration", "inf"}, 2, kSeconds},
        UsageCase{"DurationHuge", {"monitor", "--simulate", "--duration", "1e300"}, 2, kSeconds},
        UsageCase{"DurationNan", {"monitor", "--simulate", "--duration", "nan"}, 2, kSeconds},
        UsageCase{"DurationTiny", {"monitor", "--simulate", "--duration", "0.0001"}, 2, kSeconds},
        UsageCase{"DurationNegative", {"monitor", "--simulate", "--duration", "-1"}, 2, kSeconds},
        UsageCase{"DurationUnit", {"monitor", "--simulate", "--duration", "5s"}, 2, kSeconds},
        UsageCase{"RateTiny", {"sim", "--rate", "1e-300"}, 2, kRate},
        UsageCase{"RateNan", {"sim", "--rate", "nan"}, 2, kRate},
        UsageCase{"RateNegative", {"sim", "--rate", "-1"}, 2, kRate},
        UsageCase{"RateInf", {"monitor", "--simulate", "--rate", "inf"}, 2, kRate},
        UsageCase{"RatePastDouble", {"sim", "--rate", "1e400"}, 2, kRate},
        UsageCase{"CountPast64Bits",
                  {"monitor", "--simulate", "--count", "18446744073709551616"},
                  2,
                  kCount},
        UsageCase{"CountZero", {"monitor", "--simulate", "--count", "0"}, 2, kCount},
        UsageCase{"CountFraction", {"monitor", "--simulate", "--count", "1.5"}, 2, kCount},
        UsageCase{"CountNegative", {"monitor", "--simulate", "--count", "-1"}, 2, kCount},
        UsageCase{"SeedNegative", {"sim", "--seed", "-1"}, 2, kSeed},
        UsageCase{"SeedPast64Bits", {"sim", "--seed", "18446744073709551616"}, 2, kSeed},
        UsageCase{"PortZero", {"monitor", "--port", "0"}, 2, kPort},
        UsageCase{"PortHuge", {"monitor", "--port", "1e300"}, 2, kPort}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST(CliHelp, SaysTheExitCodesAndTheBounds) {
  Command help({"monitor", "--help"});
  ASSERT_EQ(help.Finish(), 0) << help.err();
  for (const char* part : {"Exit codes:", "130", "0.001 to 31536000", "1 to 1000000000000",
                           "0.01 to 1000000 (0: as fast as possible)", "second Ctrl-C"}) {
    EXPECT_TRUE(Contains(help.out(), part)) << part << "\n" << help.out();
  }
}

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
