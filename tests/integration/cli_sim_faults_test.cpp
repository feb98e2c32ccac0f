// `quenlo sim` with its faults, end to end: the simulated adapter started with a fault, a host
// (`quenlo monitor` or `quenlo transfer`) connected to its path, and what the host meets. Also
// the options of the simulated adapter on the commands that start one with --simulate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "integration/cli_command.h"

namespace quenlo {
namespace {

using namespace cli_test;

// `quenlo sim` with the options given, running until the test ends it.
class Sim {
 public:
  explicit Sim(std::vector<std::string> options) : command_(With(std::move(options))) {
    if (command_.WaitForLines(1)) path_ = Lines(command_.out()).at(0);
  }
  ~Sim() {
    command_.Signal(SIGTERM);
    command_.Finish();
  }
  const std::string& path() const { return path_; }
  Command& command() { return command_; }

 private:
  static std::vector<std::string> With(std::vector<std::string> options) {
    options.insert(options.begin(), "sim");
    return options;
  }
  Command command_;
  std::string path_;
};

// The messages of a jsonl run.
std::vector<nlohmann::json> Messages(const std::string& out) {
  std::vector<nlohmann::json> messages;
  for (const std::string& line : Lines(out)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j["event"] == "message") messages.push_back(j);
  }
  return messages;
}

// A transfer to the simulated EEPROM and its read back, the host's side of the faults that a
// transfer should come through.
struct TransferCase {
  const char* name;
  std::vector<std::string> sim;
  int exit_code;
  const char* out;
  const char* err_part;  // in the transfer's stderr
};

class CliSimFaultTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(CliSimFaultTransfer, HostMeetsTheFault) {
  const TransferCase& c = GetParam();
  std::vector<std::string> options = c.sim;
  options.push_back("--no-traffic");
  Sim sim(options);
  ASSERT_FALSE(sim.path().empty()) << sim.command().err();
  Command transfer(
      {"transfer", "--device", sim.path(), "w2@0x50", "0x07", "0x5A", "w1@0x50", "0x07", "r1"});
  EXPECT_EQ(transfer.Finish(), c.exit_code) << transfer.err();
  EXPECT_EQ(transfer.out(), c.out);
  EXPECT_TRUE(Contains(transfer.err(), c.err_part)) << transfer.err();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CliSimFaultTransfer,
    ::testing::Values(
        // Every setup command and the transfer's own wait for their acknowledges.
        TransferCase{"LateAcknowledges", {"--late-ack", "100"}, 0, "0x5a\n", ""},
        // The host's bytes wait in the line through the handshake, then all come at once.
        TransferCase{"StallAtTheHandshake", {"--stall", "1"}, 0, "0x5a\n", ""},
        // The write is the EEPROM's one message; what follows is refused. (A start the host
        // sends again, as it does when a report is late on a loaded machine, is a message
        // too: then the write's own repeat is refused.)
        TransferCase{"DeviceStopsAcknowledging",
                     {"--stop-acking", "0x50", "--stop-acking-after", "1"},
                     1,
                     "",
                     "no device acknowledged address 0x50 for w"},
        TransferCase{"DeviceStopsAcknowledgingAtOnce",
                     {"--stop-acking", "0x50"},
                     1,
                     "",
                     "no device acknowledged address 0x50 for w2@0x50"}),
    [](const auto& info) { return std::string(info.param.name); });

// The sim says on stderr when a line fault sets in, and when a stall ends.
TEST(CliSimFaults, TheStallIsSaidAsItBeginsAndEnds) {
  Sim sim({"--no-traffic", "--stall", "1", "--stall-after", "0s"});
  ASSERT_FALSE(sim.path().empty());
  Command transfer({"transfer", "--device", sim.path(), "w1@0x48", "0x07", "r2"});
  EXPECT_EQ(transfer.Finish(), 0) << transfer.err();
  EXPECT_EQ(transfer.out(), "0x5a 0x17\n");
  EXPECT_TRUE(sim.command().WaitForErr("reading again after the stall")) << sim.command().err();
  EXPECT_TRUE(Contains(sim.command().err(), "it reads nothing from the host for 1 s (--stall)"));
}

// The NACKs the host is shown: the sensor acknowledges nothing, its neighbour everything.
TEST(CliSimFaults, ADeviceThatStopsAcknowledgingShowsItsNacks) {
  Sim sim({"--no-traffic", "--stop-acking", "0x48"});
  ASSERT_FALSE(sim.path().empty());
  Command transfer({"transfer", "--device", sim.path(), "--format", "jsonl", "w1@0x50", "0x07",
                    "w1@0x48", "0x07"});
  EXPECT_EQ(transfer.Finish(), 1) << transfer.err();
  const std::vector<nlohmann::json> messages = Messages(transfer.out());
  ASSERT_GE(messages.size(), 2u) << transfer.out();
  EXPECT_EQ(messages.front()["acks"], nlohmann::json::array({1, 1}));
  EXPECT_EQ(messages.back()["addr7"], 0x48);
  EXPECT_EQ(messages.back()["acks"], nlohmann::json::array({0}));
}

// Unplugged once it has sent 200 bytes: past the handshake, into the traffic.
TEST(CliSimFaults, AHangUpAfterSomeBytesIsTheLostAdapter) {
  Sim sim({"--hang-up-after", "200"});
  ASSERT_FALSE(sim.path().empty());
  Command monitor({"monitor", "--device", sim.path(), "--format", "jsonl"});
  EXPECT_EQ(monitor.Finish(), 1) << monitor.err();
  EXPECT_TRUE(HasLine(monitor.err(), "lost the adapter on " + sim.path())) << monitor.err();
  EXPECT_FALSE(Messages(monitor.out()).empty()) << "the traffic came before the hang-up";
  EXPECT_TRUE(sim.command().WaitForErr("simulated adapter: hung up after sending 200 bytes"))
      << sim.command().err();
}

// Silent after 2000 bytes, the line kept: the connected monitor hears nothing more but loses no
// adapter, and a host that comes later gets no answer at all.
TEST(CliSimFaults, ASilentAdapterAnswersNothingWhileTheLineStays) {
  Sim sim({"--silent-after", "2000", "--rate", "500"});
  ASSERT_FALSE(sim.path().empty());
  Command monitor({"monitor", "--device", sim.path(), "--format", "jsonl"});
  ASSERT_TRUE(sim.command().WaitForErr("simulated adapter: silent after sending 2000 bytes"))
      << sim.command().err();
  ASSERT_TRUE(monitor.WaitForLines(2)) << monitor.err();
  monitor.Signal(SIGINT);
  EXPECT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_TRUE(Contains(monitor.err(), "(interrupted)")) << monitor.err();
  EXPECT_FALSE(Contains(monitor.err(), "lost the adapter")) << monitor.err();
  Command transfer({"transfer", "--device", sim.path(), "w0@0x50"});
  EXPECT_EQ(transfer.Finish(), 1);
  EXPECT_TRUE(Contains(transfer.err(), "no answer from the adapter on " + sim.path()))
      << transfer.err();
}

// What the traffic generator sends, as address bytes: everything else is the noise's.
const std::set<int> kTrafficAddresses{0xA0, 0xA1, 0x90, 0x91, 0xA4};

TEST(CliSimFaults, NoiseInTheReportStreamMakesMessagesNoDeviceSent) {
  Sim sim({"--noise", "5000", "--noise-seed", "3"});
  ASSERT_FALSE(sim.path().empty());
  Command monitor({"monitor", "--device", sim.path(), "--format", "jsonl", "--count", "300"});
  EXPECT_EQ(monitor.Finish(), 0) << monitor.err();
  size_t foreign = 0;
  for (const nlohmann::json& m : Messages(monitor.out())) {
    // Noise may also make a message of no bytes at all, without an address.
    foreign += m["address"].is_null() || kTrafficAddresses.count(m["address"].get<int>()) == 0;
  }
  EXPECT_GT(foreign, 0u) << monitor.out();
}

// Bursts of 30 messages, one every 2 s: the stamps come in groups with a quiet bus between.
TEST(CliSimFaults, BurstsComeBackToBackWithQuietBetween) {
  Sim sim({"--burst", "30", "--burst-every", "2"});
  ASSERT_FALSE(sim.path().empty());
  Command monitor({"monitor", "--device", sim.path(), "--format", "jsonl", "--count", "90"});
  EXPECT_EQ(monitor.Finish(), 0) << monitor.err();
  const std::vector<nlohmann::json> messages = Messages(monitor.out());
  ASSERT_EQ(messages.size(), 90u);
  std::vector<size_t> groups{1};
  for (size_t i = 1; i < messages.size(); ++i) {
    const double gap = messages[i]["ts"].get<double>() - messages[i - 1]["ts"].get<double>();
    if (gap > 1.0) {
      groups.push_back(1);
    } else {
      ++groups.back();
    }
  }
  // A transaction's write and read stay in one burst: a burst may take one message more.
  ASSERT_EQ(groups.size(), 3u) << monitor.out();
  for (size_t i = 0; i + 1 < groups.size(); ++i) {
    EXPECT_GE(groups[i], 30u);
    EXPECT_LE(groups[i], 31u);
  }
}

// On exit the simulated adapter says what it sent and what its transmit buffer dropped; a host
// that read everything made it drop nothing.
TEST(CliSimFaults, OnExitItSaysWhatItSentAndDropped) {
  Command sim({"sim", "--rate", "500"});
  ASSERT_TRUE(sim.WaitForLines(1));
  Command monitor(
      {"monitor", "--device", Lines(sim.out()).at(0), "--format", "jsonl", "--count", "20"});
  EXPECT_EQ(monitor.Finish(), 0) << monitor.err();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Finish(), 0);
  const std::string err = sim.err();
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(
        err, m,
        std::regex(R"(simulated adapter: sent (\d+) messages \((\d+) bytes\), )"
                   R"(dropped 0 messages \(0 bytes\) the host did not read in time)"));
    return m;
  }();
  ASSERT_FALSE(found.empty()) << err;
  EXPECT_GE(std::stoul(found[1].str()), 20u);
  EXPECT_GT(std::stoul(found[2].str()), std::stoul(found[1].str()));
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* err_part;
};

class CliSimOptions : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliSimOptions, RefusedWithTheReason) {
  const UsageCase& c = GetParam();
  Command command(c.args);
  EXPECT_EQ(command.Finish(), c.exit_code) << command.err();
  EXPECT_TRUE(Contains(command.err(), c.err_part)) << command.err();
  EXPECT_FALSE(Contains(command.err(), "not expected")) << command.err();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CliSimOptions,
    ::testing::Values(
        UsageCase{"NoDeviceThere",
                  {"sim", "--stop-acking", "0x33"},
                  2,
                  "--stop-acking 0x33: no device is there on the simulated bus"},
        UsageCase{"NoDevicesOnAType1",
                  {"sim", "--type", "1", "--stop-acking", "0x50"},
                  2,
                  "no device is there"},
        UsageCase{"EightBitAddress", {"sim", "--stop-acking", "0xA0"}, 2, "0xA0"},
        UsageCase{"NeitherBytesNorSeconds",
                  {"sim", "--hang-up-after", "5x"},
                  2,
                  "5x is neither a number of bytes (30) nor of seconds (2.5s)"},
        UsageCase{"NegativeSeconds", {"sim", "--silent-after", "-1s"}, 2, "neither"},
        UsageCase{"LateAckTooLate", {"sim", "--late-ack", "60001"}, 2, "0 to 60000"},
        UsageCase{"StallAfterWithoutStall", {"sim", "--stall-after", "3s"}, 2, "--stall"},
        UsageCase{"BurstAndRate", {"sim", "--burst", "5", "--rate", "10"}, 2, "--rate"},
        // The commands that start a simulated adapter take its type: the adapter then says
        // what it cannot do.
        UsageCase{"SlaveOnAType4",
                  {"slave", "--simulate", "--type", "4", "--slave", "1", "--address", "0x50",
                   "--data", "1"},
                  1,
                  "is device type 4 (Dev_Rook), which cannot answer as a slave"},
        UsageCase{"TriggerEdgesOnAType1",
                  {"trigger", "--simulate", "--type", "1", "--edge", "rising"},
                  1,
                  "is device type 1 (Dev_Pell), which cannot report the edges"},
        UsageCase{
            "DetectOnAType5", {"detect", "--simulate", "--type", "5"}, 1, "cannot be bus master"},
        UsageCase{"TypeWithoutSimulate",
                  {"transfer", "--device", "/dev/null", "--type", "4", "w1@0x50", "0"},
                  2,
                  "quenlo transfer: --type is an option of the simulated adapter: add "
                  "--simulate"},
        UsageCase{"RateOnTransfer",
                  {"transfer", "--simulate", "--rate", "5", "w1@0x50", "0"},
                  2,
                  "--rate"}),
    [](const auto& info) { return std::string(info.param.name); });

// With --type 4 the simulated adapter can hold the bus between messages.
TEST(CliSimOptions, TransferOnASimulatedType4HoldsTheBus) {
  Command transfer({"transfer", "--simulate", "--type", "4", "--firmware", "3.1", "--hold",
                    "w2@0x50", "0x03", "0x42", "w1@0x50", "0x03", "r1"});
  EXPECT_EQ(transfer.Finish(), 0) << transfer.err();
  EXPECT_EQ(transfer.out(), "0x42\n");
}

}  // namespace
}  // namespace quenlo
