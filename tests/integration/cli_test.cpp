// The `quenlo` command end to end: the built binary run in child processes against simulated
// adapters on pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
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

// "2026-12-22T17:45:01.123+01:00": local time with milliseconds and the UTC offset.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

// Applies to one parsed "message" line; the monitor test below calls it once per message. A failed
// ASSERT here returns from this helper only, so the caller's loop goes on to the next line.
void ExpectMessageJson(const nlohmann::json& j) {
  ASSERT_TRUE(j.is_object());
  for (const char* key : {"time", "end_time"}) {
    EXPECT_TRUE(j[key].is_string() || (j[key].is_null() && j["overrun"] == true)) << key;
    if (j[key].is_string()) {
      EXPECT_TRUE(std::regex_match(j[key].get<std::string>(), kRfc3339)) << j[key];
    }
  }
  for (const char* key : {"ts", "end_ts"}) {
    EXPECT_TRUE(j[key].is_number() || (j[key].is_null() && j["overrun"] == true)) << key;
  }
  // ts, date and the offset of time tell one moment: the local date less the offset is the Unix
  // time (25569 is 1970-01-01 as a date).
  const std::string time = j["time"].get<std::string>();
  // In the fixed layout the sign of the UTC offset is at index 23, after the 3 millisecond digits
  // at 20 to 22; its hours are at 24 and its minutes at 27.
  const int sign = time[23] == '-' ? -1 : 1;
  // The sign applies to hours and minutes alike: +01:00 gives 3600, -05:30 gives -(18000 + 1800) =
  // -19800.
  const int offset_s =
      sign * (std::stoi(time.substr(24, 2)) * 3600 + std::stoi(time.substr(27, 2)) * 60);
  // For example, date 25569.5 is noon local time, 43200 s; at +01:00 ts must be 39600, as 39600 +
  // 3600 = 43200. The comparison allows a millisecond because a date is a fraction of a day in a
  // double.
  EXPECT_NEAR(j["ts"].get<double>() + offset_s, (j["date"].get<double>() - 25569.0) * 86400.0,
              0.001)
      << j;
  EXPECT_TRUE(j["date"].is_number());
  EXPECT_TRUE(j["end_date"].is_number());
  // data is the payload; the address byte is under address, addr7 and rw.
  ASSERT_TRUE(j["data"].is_array());
  for (const auto& b : j["data"]) {
    ASSERT_TRUE(b.is_number_integer());
    EXPECT_LE(b.get<int>(), 255);
  }
  // A message without an address has no bytes at all, so data must be empty and addr7 null too.
  if (j["address"].is_null()) {
    EXPECT_TRUE(j["data"].empty());
    EXPECT_TRUE(j["addr7"].is_null());
  } else {
    // The address byte is the 7-bit address shifted up by one with the direction in bit 0: 0xA1
    // gives addr7 0x50 and "R", 0xA0 gives 0x50 and "W".
    EXPECT_EQ(j["addr7"], j["address"].get<int>() >> 1);
    EXPECT_EQ(j["rw"], (j["address"].get<int>() & 1) ? "R" : "W");
  }
  EXPECT_TRUE(j["acks"].is_null()) << "acks are not detected by default";
  EXPECT_TRUE(j["address_acked"].is_null());
  EXPECT_TRUE(j["data_acked"].is_null());
  // Only the type is checked, since the values depend on the traffic.
  for (const char* key : {"repeated_start", "stop", "transmitted", "overrun"}) {
    EXPECT_TRUE(j[key].is_boolean()) << key;
  }
  // The 17 keys read above and "event", which the caller tests, make 18. A field added to the
  // message output fails here until it gets a check and the count is raised.
  EXPECT_EQ(j.size(), 18u);
}

TEST(CliMonitor, SimulatedAdapterAsJsonLines) {
  Command monitor({"monitor", "--simulate", "--count", "5", "--format", "jsonl"});
  ASSERT_TRUE(monitor.started());
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  int messages = 0;
  for (const std::string& line : Lines(monitor.out())) {
    // With exceptions turned off, bad JSON comes back as a discarded value, so the assertion can
    // show the offending line instead of the test ending in a throw.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j["event"] == "message") {
      ++messages;
      ExpectMessageJson(j);
    } else {
      // The connection's own event is the only other one.
      EXPECT_EQ(j["event"], "status");
      EXPECT_EQ(j["status"], 0);
      EXPECT_EQ(j["line_status"], 0);
      EXPECT_EQ(j["connected"], true);
      EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), kRfc3339)) << j;
      EXPECT_TRUE(j["ts"].is_number() && j["date"].is_number()) << j;
      // event, status, line_status, connected, time, ts and date: an extra key fails the test.
      EXPECT_EQ(j.size(), 7u) << j;
    }
  }
  // Exactly the number asked for: --count counts messages, and the status line does not use up one
  // of them.
  EXPECT_EQ(messages, 5);
  // The connection notice belongs on standard error; on standard output it would break the JSON
  // parse of each line above.
  EXPECT_NE(monitor.err().find("connected: device type 2 (Dev_Quay), firmware 2.3"),
            std::string::npos)
      << monitor.err();
}

TEST(CliMonitor, ConnectsToTheSimCommandsDevice) {
  // Type and firmware differ from the type 2 and 2.3 that monitor --simulate reports, so the match
  // below shows that monitor got them from this device.
  Command sim({"sim", "--type", "6", "--firmware", "3.1", "--rate", "200"});
  // The first line sim prints is its device path. Without the wait the list could still be empty,
  // and at(0) would throw.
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
    // In the default text format, a line without "status:" counts as a message; the comparison
    // adds 1 or 0.
    message_lines += line.find("status:") == std::string::npos;
  }
  EXPECT_EQ(message_lines, 3) << monitor.out();

  // This sim was given no limit to end by, so the signal must come before Finish waits for it. A
  // clean stop exits with 0.
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Finish(), 0) << sim.err();
}

// Ctrl-C, SIGTERM and a hang-up of the terminal all close the connection the clean way.
class CliMonitorSignal : public ::testing::TestWithParam<int> {};

// Runs once for each signal of the instantiation below.
TEST_P(CliMonitorSignal, ClosesTheConnection) {
  const auto link = StartAdapter();
  Command monitor({"monitor", "--device", link->path(), "--format", "jsonl"});
  // The status line, then a message: the link runs.
  ASSERT_TRUE(monitor.WaitForLines(2)) << monitor.err();
  // No close has been seen before the signal, so the one counted afterwards is the signal's doing.
  EXPECT_EQ(link->adapter().close_count(), 0u);
  monitor.Signal(GetParam());
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  // The adapter runs in the test's process and reads the pseudo-terminal on its own time, so the
  // command may have exited before its close is counted.
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  const auto log = link->adapter().host_log();
  ASSERT_FALSE(log.empty());
  // The close must also be the last thing the host sent: a command after it would be at the back
  // of the log.
  EXPECT_EQ(log.back().value, CMD_CLOSE);
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  // Only the two ends of the closing line are compared, because the figures between them vary from
  // run to run.
  EXPECT_TRUE(err.back().starts_with("closed " + link->path() + " after "));
  EXPECT_TRUE(err.back().ends_with(", 0 lost (interrupted)")) << err.back();
}

// Covers each TEST_P of the fixture, including the one that follows this line.
INSTANTIATE_TEST_SUITE_P(Signals, CliMonitorSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives the abbreviation without its SIG prefix, so the tests end in
                           // /INT, /TERM and /HUP. The GNU function returns null for an unknown
                           // signal, which std::string cannot take, so the list above must hold
                           // valid signals only.
                           return std::string(sigabbrev_np(info.param));
                         });

// The simulated adapter ends the same way.
TEST_P(CliMonitorSignal, EndsTheSimCommand) {
  Command sim({"sim"});
  // The printed line shows that the command is up; a signal sent sooner could arrive before the
  // command is ready to handle it.
  ASSERT_TRUE(sim.WaitForLines(1)) << sim.err();
  sim.Signal(GetParam());
  EXPECT_EQ(sim.Finish(), 0) << sim.err();
}

TEST(CliMonitor, DurationEndsTheRun) {
  const auto link = StartAdapter(false);
  Command monitor({"monitor", "--device", link->path(), "--duration", "0.5"});
  // A time limit is a normal end, exit 0, once the adapter has answered.
  // EndedBeforeTheAdapterAnswered below has the same limit end in exit 1.
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
}

// One refused command line. The name becomes the end of the test's name, so it takes only letters,
// digits and underscores and must be unique within its instantiation. err_part is searched for in
// standard error, so a distinctive piece such as "xml" is enough.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* err_part;
};

// Shared by two instantiations, Cases and Numbers, which run the same test body over their own
// tables.
class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, ExitCodeAndMessage) {
  const UsageCase& c = GetParam();
  Command command(c.args);
  ASSERT_EQ(command.Finish(), c.code) << command.err();
  EXPECT_NE(command.err().find(c.err_part), std::string::npos) << command.err();
  // The C++ runtime prints "terminate called" when an exception escapes; a refusal has to be a
  // handled error.
  EXPECT_EQ(command.err().find("terminate"), std::string::npos) << command.err();
  // One line a person reads, not a 309-digit bound.
  EXPECT_EQ(Lines(command.err()).size(), 1u) << command.err();
  // The limit includes the newline and applies to the subcommand lists as well, so those messages
  // have little room to grow.
  EXPECT_LT(command.err().size(), 200u) << command.err();
}

// Exit code 2 is for command lines that are refused. The texts are compared literally: a new
// subcommand changes two cases, one list ending in "or" and one in "and". Values sit just past a
// rule where possible: port 97 follows three groups of 32, and address 0xA0 is 160, above 0x7F,
// with 0xA0 >> 1 = 0x50 as the suggested address.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(
        UsageCase{
            "NoSubcommand",
            {},
            2,
            "a subcommand is required: monitor, transfer, detect, get, set, dump, slave, trigger, "
            "sim, replay, ports, settings, register or extcap"},
        UsageCase{
            "UnknownSubcommand",
            {"foo", "--count", "3"},
            2,
            "quenlo: unknown subcommand foo: the subcommands are monitor, transfer, detect, get, "
            "set, dump, slave, trigger, sim, replay, ports, settings, register and extcap"},
        UsageCase{"SimOptionWithDevice",
                  {"monitor", "--device", "/dev/null", "--rate", "5"},
                  2,
                  "--rate is an option of the simulated adapter: add --simulate, or leave --rate "
                  "out with --device"},
        UsageCase{"SimFlagWithPort",
                  {"monitor", "--port", "1", "--no-traffic"},
                  2,
                  "--no-traffic is an option of the simulated adapter"},
        UsageCase{"AddressByte",
                  {"monitor", "--simulate", "--address", "0xA0"},
                  2,
                  "0xA0 is not a 7-bit address (0x00 to 0x7F, as 0x50 or 80); the address byte "
                  "0xA0 is the device at 0x50"},
        UsageCase{"AddressInAList",
                  {"monitor", "--simulate", "--address", "0x50,zz"},
                  2,
                  "zz is not a 7-bit address"},
        UsageCase{"AddressLeadingZeroIsOctal",
                  {"monitor", "--simulate", "--address", "08"},
                  2,
                  "08 is not a 7-bit address (0x00 to 0x7F, as 0x50 or 80); a number with a "
                  "leading 0 is octal, digits 0 to 7"},
        UsageCase{"UnknownColor", {"monitor", "--simulate", "--color", "yes"}, 2, "yes"},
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
        UsageCase{"PortPastTheTable",
                  {"monitor", "--port", "97"},
                  2,
                  "97 is not a port number from 1 to 96 (COM1-32 ttyS0-31, COM33-64 ttyUSB0-31, "
                  "COM65-96 ttyACM0-31; other devices: --device PATH)"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// Numbers that are not numbers, or past what a run can use, are refused before anything starts,
// with bounds a person reads.
const char* const kSeconds = "is not a number of seconds from 0.001 to 31536000";
// Zero is a value of its own here, apart from the range: 0 is accepted, while 1e-300 is refused
// for being below 0.01.
const char* const kRate =
    "is not 0 (as fast as possible) or a number of messages per second from 0.01 to 1000000";
// The value 18446744073709551616 is 2^64 and would wrap to 0 in 64 bits; it must be refused for
// what was typed, as a plain 0 is.
const char* const kCount = "is not a whole number of messages from 1 to 1000000000000";
// The upper bound is 2^64 - 1, the whole unsigned 64-bit range. So -1 must not wrap to the largest
// seed, nor 2^64 to seed 0.
const char* const kSeed = "is not a whole number from 0 to 18446744073709551615";
// Matches the start of the longer message in PortPastTheTable too, so both change together.
const char* const kPort = "is not a port number from 1 to 96";

// These inputs get past careless parsing. "inf" and "nan" are valid floating-point text, and nan
// is neither below 0.001 nor above 31536000, so a check for being outside the bounds would let it
// through. 1e400 does not fit a double, "5s" has a number followed by rubbish, and 1.5 must not be
// cut to 1.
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
  // One piece contains a line break, so the wrapping of that help paragraph is part of what is
  // expected: wrapping it differently fails the test even with the same words.
  for (const char* part : {"Exit codes:", "130", "0.001 to 31536000", "1 to 1000000000000",
                           "0.01 to 1000000 (0: as fast as possible)", "second Ctrl-C",
                           // What the marks of acknowledges mean, and the read's last byte.
                           "only with --ack-detect", "! follows\neach byte that was not",
                           "last byte unacknowledged", "NO_COLOR"}) {
    EXPECT_TRUE(Contains(help.out(), part)) << part << "\n" << help.out();
  }
}

// Every option that takes a value shows a placeholder for it, the slave's own options too.
TEST(CliHelp, OptionsShowWhatTheyTake) {
  Command help({"slave", "--help"});
  ASSERT_EQ(help.Finish(), 0) << help.err();
  for (const char* part : {"--slave N", "--address ADDR", "--data BYTES", "--data-file FILE",
                           "--master-script FILE", "--settings FILE"}) {
    EXPECT_TRUE(Contains(help.out(), part)) << part << "\n" << help.out();
  }
}

TEST(CliHelp, Version) {
  Command version({"--version"});
  ASSERT_EQ(version.Finish(), 0) << version.err();
  // regex_match needs the whole output to fit, so anything besides the one version line and its
  // newline fails.
  EXPECT_TRUE(std::regex_match(version.out(), std::regex(R"(quenlo \d+\.\d+\.\d+\n)")))
      << version.out();
}

TEST(CliMonitorErrors, AbsentPort) {
  int number = 0;
  std::string path;
  // Finds the lowest port number whose device does not exist. The loop stops as soon as number is
  // set, so path still belongs to that number. Each n is within the table of 1 to 96, which the
  // dereference relies on.
  for (int n = 1; n <= 96 && number == 0; ++n) {
    path = *PortNamespace::Instance().PathFor(n);
    struct stat st {};
    // Only ENOENT counts: another stat error, such as a denied permission, does not show that the
    // device is absent.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) number = n;
  }
  if (number == 0) GTEST_SKIP() << "every port of the table exists here";
  Command monitor({"monitor", "--port", std::to_string(number)});
  // A well-formed command that fails when it runs exits with 1, unlike the 2 of a refused command
  // line.
  ASSERT_EQ(monitor.Finish(), 1);
  // For number 5 this is "COM5" followed by the path of ttyS4 in brackets, as the names count from
  // 1 and the devices from 0.
  const std::string label = "COM" + std::to_string(number) + " (" + path + ")";
  EXPECT_TRUE(HasLine(monitor.err(), "cannot open " + label +
                                         ": No such file or directory (is the adapter plugged in? "
                                         "quenlo ports lists the serial ports there are)"))
      << monitor.err();
}

// A name without a directory is a device in /dev, as the port list shows them.
TEST(CliMonitorErrors, BareDeviceNameIsInDev) {
  Command monitor({"monitor", "--device", "ttyQuenloNone0"});
  ASSERT_EQ(monitor.Finish(), 1);
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "cannot open /dev/ttyQuenloNone0: No such file or directory (is the adapter plugged "
            "in? quenlo ports lists the serial ports there are)");
}

TEST(CliMonitorErrors, BusyPort) {
  const auto link = StartAdapter(false);
  std::unique_ptr<SerialPort> held;
  // The test itself takes the port; 0 means the open succeeded. held must live until the command
  // has finished, or the command could open the port and not find it busy.
  ASSERT_EQ(OpenSerialDevice(link->path(), held), 0u);
  Command monitor({"monitor", "--device", link->path()});
  ASSERT_EQ(monitor.Finish(), 1);
  EXPECT_NE(monitor.err().find("cannot open " + link->path() + ": Device or resource busy"),
            std::string::npos)
      << monitor.err();
  EXPECT_NE(monitor.err().find("another program"), std::string::npos) << monitor.err();
}

// A run that ends before the adapter ever answered, whatever ended it, is the same failure as
// the watchdog's giving up: exit 1 and the diagnosis, never a closing line of 0 messages.
TEST(CliMonitorErrors, EndedBeforeTheAdapterAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool interrupt;
  };
  // The capture case sends its output to /dev/null, since only the exit code and standard error
  // matter. The Ctrl-C case has no time limit, so the signal is what should end it.
  const Case cases[] = {
      {"time limit", {"--duration", "0.5"}, false},
      {"time limit, a capture",
       {"--duration", "0.5", "--format", "pcap", "--output", "/dev/null"},
       false},
      {"Ctrl-C", {}, true},
  };
  for (const Case& c : cases) {
    const auto link = StartAdapter(false, true);
    std::vector<std::string> args = {"monitor", "--device", link->path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Command monitor(args);
    if (c.interrupt) {
      // Waits for the line that ends in "baud..." so that the interrupt reaches a command already
      // trying to connect, not one still starting.
      ASSERT_TRUE(monitor.WaitForErr("baud...\n")) << c.name;
      monitor.Signal(SIGINT);
    }
    ASSERT_EQ(monitor.Finish(), 1) << c.name << ": " << monitor.err();
    const std::vector<std::string> err = Lines(monitor.err());
    ASSERT_FALSE(err.empty()) << c.name;
    // The diagnosis must be the last line, where ClosesTheConnection expects the closing line
    // after a run that did connect.
    EXPECT_EQ(err.back(), "no answer from the adapter on " + link->path() +
                              ": check the cable, the adapter's power and the speed (--baud)")
        << c.name;
    EXPECT_FALSE(Contains(monitor.err(), "closed ")) << c.name << ": " << monitor.err();
  }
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
  // Progress is for a terminal; a pipe gets whole lines only.
  EXPECT_FALSE(Contains(monitor.err(), "\r")) << monitor.err();
  EXPECT_FALSE(Contains(monitor.err(), "waiting for the adapter")) << monitor.err();
}

TEST(CliPorts, ListsPortsOrSaysThereAreNone) {
  Command ports({"ports"});
  ASSERT_EQ(ports.Finish(), 0) << ports.err();
  const std::vector<std::string> lines = Lines(ports.out());
  // What is listed depends on the machine, so both outcomes are accepted. With no ports the exit
  // code is still 0, the notice goes to standard error and the loop below has nothing to check.
  if (lines.empty()) {
    EXPECT_EQ(ports.err(), "no serial ports found\n");
  }
  for (const std::string& line : lines) {
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    // Each line is a port name, a space and a path. The name is turned back into its number and
    // the path looked up from that, so a name paired with the wrong device fails. A number without
    // a path must be printed with "?".
    const std::optional<int> number = PortNamespace::NumberFromName(line.substr(0, space));
    ASSERT_TRUE(number) << line;
    EXPECT_EQ(line.substr(space + 1), PortNamespace::Instance().PathFor(*number).value_or("?"));
  }
}

}  // namespace
}  // namespace quenlo
