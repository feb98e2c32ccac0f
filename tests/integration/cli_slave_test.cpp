// `quenlo slave` and `quenlo trigger` end to end: the built command on the simulated adapter,
// whose other master runs a script, or on an adapter the test holds and starts scripts on
// itself. The master reads what --data and --data-file loaded; an event-mode slave answers with
// its file as it is at each request; a match fires one trigger event per match; the edges of
// the trigger input come as asked; and malformed command lines open nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/cli_command.h"
#include "integration/cli_events.h"
#include "protocol/commands.h"
#include "sim/external_master.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using namespace cli_test;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// A file of the test's, removed when it goes.
class TempFile {
 public:
  // mkstemp creates the file under a name of its own, so runs side by side do not share one. Its
  // descriptor is closed at once because Write opens the file again by path.
  explicit TempFile(const std::string& content) {
    // A writable array, not a pointer to a literal: mkstemp puts the name it chose in place of the
    // six X's.
    char name[] = "/tmp/quenlo-cli-slave-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = name;
    Write(content);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // A copy would hold the same path, and the first of the two to go would remove the file under
  // the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Replaces the whole content under the same path. The stream is a temporary, so it is flushed
  // and closed by the end of the statement, and a command that opens the file afterwards reads all
  // of it.
  void Write(const std::string& content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Built from the range of bytes, so a zero byte is kept and does not end the string.
std::string Binary(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The address byte is the one on the bus, the 7-bit address shifted left with the read bit below
// it: a read of 0x50 that gave 1 and 2 is Data(0xA1, {1, 2}), the array [161, 1, 2].
json Data(uint8_t address_byte, const Bytes& bytes) {
  json a = json::array({address_byte});
  for (uint8_t b : bytes) a.push_back(b);
  return a;
}

// A message's address byte and its data, in the form Data gives.
json AddressAndData(const json& m) {
  // The address is copied as the json value it is, so a message whose address is null simply
  // equals nothing that Data makes.
  json a = json::array({m["address"]});
  for (const json& b : m["data"]) a.push_back(b);
  return a;
}

// Waits for a message whose bytes are data, at least count of them; then the command is told
// to stop and must end cleanly.
void StopAfter(Command& command, const json& data, size_t count = 1) {
  // The whole output is parsed again at each try, so count is the total since the command started,
  // not the number still to come. Address and data must both be equal; a message with a byte more
  // or less does not count.
  EXPECT_TRUE(command.Until([&] {
    size_t seen = 0;
    for (const json& m : JsonEvents(command.out(), "message")) seen += AddressAndData(m) == data;
    return seen >= count;
  })) << command.out()
      << command.err();
  // The wait above is an EXPECT, so the signal goes out even when the message never came, and
  // Finish is not left with a command that nobody told to stop.
  command.Signal(SIGINT);
  EXPECT_EQ(command.Finish(), 0) << command.err();
}

// Two slaves that are not neighbours, 1 and 3, one loaded from the command line and one from a
// file. The script's last step is the write of 0x99, so once its message is printed the three
// reads before it are in the output too.
TEST(CliSlave, BufferModeSlavesAnswerWhatWasLoaded) {
  TempFile file(Binary({0x22, 0x23, 0x24}));
  TempFile script(
      "r3@0x50\n"
      "r5@0x50     # past the end the data starts over\n"
      "r3@0x52\n"
      "w1@0x52 0x99\n");
  Command slave({"slave", "--simulate", "--format", "jsonl",                    //
                 "--slave", "1", "--address", "0x50", "--data", "0x01,0x02,3",  //
                 "--slave", "3", "--address", "0x52", "--data-file", file.path(), "--master-script",
                 script.path()});
  StopAfter(slave, Data(0xA4, {0x99}));
  std::vector<json> data;
  for (const json& m : JsonEvents(slave.out(), "message")) data.push_back(AddressAndData(m));
  // The five-byte read of slave 1 has only three bytes loaded, so it gets 1, 2, 3 and then 1, 2
  // again. The write to 0x52 shows as 0xA4, the address byte without the read bit.
  EXPECT_EQ(data, (std::vector<json>{Data(0xA1, {1, 2, 3}), Data(0xA1, {1, 2, 3, 1, 2}),
                                     Data(0xA5, {0x22, 0x23, 0x24}), Data(0xA4, {0x99})}));
  // Each message to a slave is told as that slave's, before the message itself.
  std::vector<std::pair<int, int>> addressed;
  for (const json& s : JsonEvents(slave.out(), "slave")) {
    EXPECT_EQ(s["request"], false) << "buffer mode asks the host for nothing";
    addressed.emplace_back(s["slave"].get<int>(), s["address"].get<int>());
  }
  // The write is told as slave 3's as well, so there are four events for four messages, in bus
  // order.
  EXPECT_EQ(addressed,
            (std::vector<std::pair<int, int>>{{1, 0xA1}, {1, 0xA1}, {3, 0xA5}, {3, 0xA4}}));
}

// The test holds the adapter itself here, rather than using --simulate, so that it can change the
// file between two reads of the master.
TEST(CliSlave, EventModeAnswersWithTheFileAsItIsAtEachRequest) {
  auto link = std::make_unique<sim::PtyLink>();
  ASSERT_EQ(link->Start(), 0u);
  TempFile file(Binary({0x11, 0x12}));
  Command slave({"slave", "--device", link->path(), "--format", "jsonl", "--slave", "2",
                 "--address", "0x51", "--event", "--data-file", file.path()});
  // Slave 2 enabled, in event mode.
  ASSERT_TRUE(WaitFor([&] {
    // Both conditions are needed before the master reads: a read started while the command is
    // still setting the slave up might find nobody at 0x51.
    const auto r = link->adapter().registers();
    return (r[REG_SLAVE_ENABLE] & 0x04) && r[REG_BUFFER_LENGTH + 2] == 0xC0;
  }));
  // Parses the script anew for each read, since StartMasterScript is handed the parsed one by
  // move. A failed ASSERT in here leaves only the lambda, not the test.
  const auto read = [&] {
    sim::MasterScript script;
    std::string error;
    ASSERT_TRUE(sim::ParseMasterScript("r2@0x51", script, error)) << error;
    link->StartMasterScript(std::move(script));
  };
  read();
  // The first read must be over before the file changes, or it could already be answered with the
  // new bytes.
  ASSERT_TRUE(slave.Until([&] { return JsonEvents(slave.out(), "message").size() == 1; }))
      << slave.err();
  // The command is told nothing of the change; only reading the file again at the next request can
  // give 0x33 0x44.
  file.Write(Binary({0x33, 0x44}));
  read();
  StopAfter(slave, Data(0xA3, {0x33, 0x44}));
  const std::vector<json> messages = JsonEvents(slave.out(), "message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(AddressAndData(messages[0]), Data(0xA3, {0x11, 0x12}));
  const std::vector<json> requests = JsonEvents(slave.out(), "slave");
  // Events that carry no request are passed over, so only the times the host was asked for data
  // are counted.
  int asked = 0;
  for (const json& s : requests) {
    if (s["request"] == true) {
      ++asked;
      EXPECT_EQ(s["slave"], 2);
      EXPECT_EQ(s["address"], 0xA3);
    }
  }
  EXPECT_EQ(asked, 2) << "one request for each read";
}

// Data files up to 65535 bytes, read to their end by the other master twice in a row, in
// buffer mode and in event mode. The monitor's message of a read of 65535 bytes holds all but
// its last byte (a message is 65535 bytes long at most, its address byte included).
TEST(CliSlave, DataFilesUpTo65535BytesAreReadToTheirEnd) {
  // The lengths lie on both sides of 32768 and go up to 65535, the largest number 16 bits hold.
  for (const size_t length : {32767, 32768, 32784, 65535}) {
    for (const bool event : {false, true}) {
      Bytes data(length);
      // i * 7 alone would repeat every 256 bytes. Adding i / 256 moves each block on by one, so
      // byte 0 is 0 and byte 256 is 1, and data taken from the wrong block does not compare equal.
      for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
      TempFile file(Binary(data));
      const std::string read = 'r' + std::to_string(length) + "@0x50\n";
      // Both reads must give the same bytes, so the second one has to start at the beginning of
      // the data again.
      TempFile script("rate 400000\n" + read + read);
      std::vector<std::string> args = {
          "slave",     "--simulate", "--format",    "jsonl",     "--slave",         "1",
          "--address", "0x50",       "--data-file", file.path(), "--master-script", script.path()};
      if (event) args.push_back("--event");
      Command slave(args);
      // For 65535 bytes this keeps 65534, which with the address byte fill the longest message;
      // the shorter lengths are kept whole.
      Bytes shown(data.begin(),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(length, 65534)));
      StopAfter(slave, Data(0xA1, shown), 2);
      // StopAfter is content with two or more matching messages; this also rules out a third, or
      // one with other bytes.
      EXPECT_EQ(JsonEvents(slave.out(), "message").size(), 2u) << length << (event ? " event" : "");
      EXPECT_TRUE(Contains(slave.err(), "after 2 messages, 0 lost")) << slave.err();
    }
  }
}

// Two slaves read in turn, one with streamed data: every read gets its slave's data, in either
// order of the slaves and with the other in event mode.
TEST(CliSlave, SlavesReadInTurnEachAnswerWithTheirOwnData) {
  Bytes hundred(100);
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i);
  TempFile file(Binary(hundred));
  TempFile script("r100@0x50\nr3@0x51\nr100@0x50\nr3@0x51\nr100@0x50\nr3@0x51\n");
  // streamed and other are slave numbers as given to --slave; event applies to the other slave
  // only.
  struct Case {
    const char* streamed;
    const char* other;
    bool event;
  };
  const Case cases[] = {{"1", "2", false}, {"1", "2", true}, {"2", "1", false}, {"2", "1", true}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"slave", "--simulate",      "--format",
                                     "jsonl", "--master-script", script.path()};
    const std::vector<std::string> streamed = {"--slave", c.streamed,    "--address",
                                               "0x50",    "--data-file", file.path()};
    std::vector<std::string> other = {"--slave", c.other, "--address", "0x51", "--data", "1,2,3"};
    if (c.event) other.push_back("--event");
    // In slave order on the command line.
    const bool streamed_first = std::string(c.streamed) == "1";
    // Pointers to the two groups, so choosing the order copies neither; each group keeps its
    // options behind its own --slave.
    for (const auto* group :
         {streamed_first ? &streamed : &other, streamed_first ? &other : &streamed}) {
      args.insert(args.end(), group->begin(), group->end());
    }
    Command slave(args);
    // The third short read is the last step of the script, so by then all six messages are there
    // to compare.
    StopAfter(slave, Data(0xA3, {1, 2, 3}), 3);
    std::vector<json> data;
    for (const json& m : JsonEvents(slave.out(), "message")) data.push_back(AddressAndData(m));
    const json long_read = Data(0xA1, hundred);
    const json short_read = Data(0xA3, {1, 2, 3});
    EXPECT_EQ(data, (std::vector<json>{long_read, short_read, long_read, short_read, long_read,
                                       short_read}))
        << "slave " << c.streamed << " streamed" << (c.event ? ", the other in event mode" : "");
  }
}

// Every case must end with exit code 2, a single line on stderr and nothing on stdout.
TEST(CliSlave, MalformedCommandLinesOpenNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // A path with no device behind it: a command that got as far as opening it would complain about
  // the device and not about its options.
  const std::string absent = "/dev/quenlo-test-absent";
  // Each case is the options after --device and a part of the message expected. In the case of the
  // shared address, one slave says 0x50 and the other 80, the same number in decimal, so the
  // addresses have to be compared as values and not as text.
  const Case cases[] = {
      {{"--address", "0x50", "--slave", "1", "--data", "1"},
       "quenlo slave: --address comes before any --slave"},
      {{"--slave", "5", "--address", "0x50", "--data", "1"}, "the slaves are numbered 1 to 4"},
      {{"--slave", "1", "--address", "0x50", "--data", "1", "--slave", "1", "--address", "0x51",
        "--data", "2"},
       "--slave 1 is given twice"},
      {{"--slave", "1", "--address", "0x50"}, "slave 1 has no data"},
      {{"--slave", "1", "--data", "1"}, "slave 1 has no address"},
      {{"--slave", "1", "--address", "0xA0", "--data", "1"},
       "the address byte 0xA0 is the device at 0x50"},
      {{"--slave", "1", "--address", "0x50", "--address", "0x51", "--data", "1"},
       "slave 1 has two addresses"},
      {{"--slave", "1", "--address", "0x50", "--data", "1", "--data-file", "f"},
       "slave 1 has its data twice"},
      {{"--slave", "1", "--address", "0x50", "--data", "1,0x100"}, "0x100 is not a byte"},
      {{"--slave", "1", "--address", "0x50", "--data", "1", "--master-script", "f"},
       "--master-script runs on the simulated bus: add --simulate"},
      {{"--slave", "1", "--address", "0x50", "--data", "1", "--slave", "3", "--address", "80",
        "--event", "--data", "2"},
       "slave 1 and slave 3 both have address 0x50: give each slave its own --address"},
      {{}, "no slave"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"slave", "--device", absent};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Command slave(args);
    EXPECT_EQ(slave.Finish(), 2) << c.says << slave.err();
    EXPECT_EQ(Lines(slave.err()).size(), 1u) << slave.err();
    EXPECT_TRUE(Contains(slave.err(), c.says)) << c.says << "\n" << slave.err();
    EXPECT_EQ(slave.out(), "");
  }
  // These options are well formed and only the file is missing, hence exit code 1 instead of 2.
  // The whole of stderr is compared, so the absent device must not be mentioned either: the file
  // has to fail first.
  Command missing({"slave", "--device", absent, "--slave", "1", "--address", "0x50", "--data-file",
                   "/nonexistent/quenlo-data"});
  EXPECT_EQ(missing.Finish(), 1);
  EXPECT_EQ(missing.err(),
            "quenlo slave: --data-file: cannot read /nonexistent/quenlo-data: No such file or "
            "directory\n");
  // The master's script too, for either command that runs one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"slave", "--slave", "1", "--address", "0x50", "--data", "1"},
        std::vector<std::string>{"trigger", "--edge", "rising"}}) {
    std::vector<std::string> with_script = args;
    with_script.insert(with_script.end(),
                       {"--simulate", "--master-script", "/nonexistent/quenlo-script"});
    Command script(with_script);
    EXPECT_EQ(script.Finish(), 1) << args[0];
    EXPECT_EQ(script.err(), "quenlo " + args[0] +
                                ": --master-script: cannot read /nonexistent/quenlo-script: No "
                                "such file or directory\n");
  }
}

// Setting two slaves up takes a dozen acknowledged commands; with acknowledges a second late
// each takes seconds. A signal does not wait for them: no poll goes out after it, and the run
// ends as an interrupted one, the adapter closed.
TEST(CliSlave, SignalWhileTheAdapterAcknowledgesLate) {
  // The test keeps the adapter so that it can count the polls that reach it and see the host close
  // the line.
  auto link = std::make_unique<sim::PtyLink>();
  ASSERT_EQ(link->Start(), 0u);
  // Set before the command starts, so even the first acknowledge is late.
  link->adapter().ChangeFaults([](sim::Faults& f) { f.late_ack_ms = 1000; });
  Command slave({"slave", "--device", link->path(), "--slave", "1", "--address", "0x50", "--data",
                 "1,2,3", "--slave", "2", "--address", "0x51", "--data", "4,5,6"});
  const auto polls = [&] {
    const std::vector<uint8_t> singles = link->adapter().single_commands();
    return static_cast<size_t>(std::count(singles.begin(), singles.end(), CMD_POLL));
  };
  // The signal has to land while setup is under way: the line says the host is connected, and the
  // first poll that it is already waiting on the adapter.
  ASSERT_TRUE(slave.WaitForErr("connected: "));
  ASSERT_TRUE(WaitFor([&] { return polls() > 0; }));
  const size_t before = polls();
  slave.Signal(SIGTERM);
  EXPECT_EQ(slave.Finish(), 0) << slave.err();
  EXPECT_TRUE(Contains(Lines(slave.err()).back(), "(interrupted)")) << slave.err();
  // The adapter may notice the close a little after the command has ended, so this waits instead
  // of looking once.
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  // The count was taken before the signal was sent, so a poll or two may still have gone out in
  // between; a host that went on waiting for its acknowledges would exceed that.
  EXPECT_LE(polls(), before + 2);
}

// The options are valid, and only the connected adapter's type rules them out, so this ends with
// exit code 1.
TEST(CliSlave, AdapterThatCannotAnswerAsASlave) {
  sim::AdapterConfig config;
  config.device_type = Dev_Rook;
  auto link = std::make_unique<sim::PtyLink>(config);
  ASSERT_EQ(link->Start(), 0u);
  Command slave(
      {"slave", "--device", link->path(), "--slave", "1", "--address", "0x50", "--data", "1"});
  EXPECT_EQ(slave.Finish(), 1);
  EXPECT_TRUE(Contains(Lines(slave.err()).back(),
                       "is device type 4 (Dev_Rook), which cannot answer as a slave"))
      << slave.err();
  // The refusal must come before anything is set up: no slave's enable bit was written.
  EXPECT_EQ(link->adapter().registers()[REG_SLAVE_ENABLE], 0);
}

// The trigger events a run printed, once the marker message (a read of the sensor) came and at
// least `expected` of them with it.
std::vector<json> Triggers(const std::vector<std::string>& options, const std::string& steps,
                           size_t expected) {
  // The marker goes last, so once its message (0x91, the read of 0x48) is printed, every step
  // before it has been on the bus. With expected at 0 it is the only thing that ends the wait.
  TempFile script(steps + "r1@0x48\n");
  std::vector<std::string> args = {"trigger", "--simulate",      "--format",
                                   "jsonl",   "--master-script", script.path()};
  args.insert(args.end(), options.begin(), options.end());
  Command trigger(args);
  EXPECT_TRUE(trigger.Until([&] {
    bool marker = false;
    for (const json& m : JsonEvents(trigger.out(), "message")) marker |= m["address"] == 0x91;
    // The events are waited for as well as the marker, so the result does not depend on which of
    // them is printed first.
    return marker && JsonEvents(trigger.out(), "trigger").size() >= expected;
  })) << trigger.out()
      << trigger.err();
  trigger.Signal(SIGINT);
  EXPECT_EQ(trigger.Finish(), 0) << trigger.err();
  // Read again after the command has ended, so an event beyond the expected ones is returned too
  // and fails the caller's exact comparison.
  return JsonEvents(trigger.out(), "trigger");
}

// On the bus the three writes are A0 00 11, A0 10 and A0 10 00. So 0xA0,0x00 matches once, in the
// first; 0xA0 matches all three; and 0x10,0x00 stands only in the third, behind the address byte,
// where it counts only with --no-start.
TEST(CliTrigger, EachMatchFiresOneTriggerEvent) {
  const std::string writes =
      "w2@0x50 0x00 0x11\n"
      "w1@0x50 0x10\n"
      "w2@0x50 0x10 0x00\n";
  struct Case {
    std::vector<std::string> options;
    size_t fired;
    bool direction;
  };
  // The direction of an event follows --level: true for high, false for low. Where nothing is to
  // fire, the direction given is not looked at.
  const Case cases[] = {
      {{"--match", "0xA0,0x00", "--level", "high"}, 1, true},
      {{"--match", "0xA0,0x00", "--level", "low"}, 1, false},
      // After a start only, unless --no-start lets it begin at any byte.
      {{"--match", "0x10,0x00", "--level", "high"}, 0, true},
      {{"--match", "0x10,0x00", "--no-start", "--level", "high"}, 1, true},
      {{"--match", "0xA0", "--level", "high"}, 3, true},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& o : c.options) name += o + " ";
    const std::vector<json> fired = Triggers(c.options, writes, c.fired);
    EXPECT_EQ(fired.size(), c.fired) << name;
    for (const json& t : fired) EXPECT_EQ(t["direction"], c.direction) << name;
  }
}

// The input starts low, so the first step is an edge already: high, low, high makes two rising
// edges with one falling between them.
TEST(CliTrigger, EdgesOfTheInputAsAsked) {
  const std::string input =
      "trigger high\n"
      "trigger low\n"
      "trigger high\n";
  struct Case {
    const char* edge;
    std::vector<bool> directions;
  };
  const Case cases[] = {
      {"rising", {true, true}},
      {"falling", {false}},
      {"both", {true, false, true}},
  };
  for (const Case& c : cases) {
    // The number of directions is how many events to wait for; the comparison below then checks
    // their order and that no more came.
    const std::vector<json> fired = Triggers({"--edge", c.edge}, input, c.directions.size());
    std::vector<bool> directions;
    for (const json& t : fired) directions.push_back(t["direction"].get<bool>());
    EXPECT_EQ(directions, c.directions) << c.edge;
  }
}

// As for the slave command, the device path does not exist, so the one line on stderr must be
// about the options.
TEST(CliTrigger, MalformedCommandLinesOpenNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{}, "quenlo trigger: say what the trigger does"},
      {{"--match", "0xA0", "--edge", "rising"}, "give one of them"},
      {{"--match", "0xA0"}, "--match needs --level high or --level low"},
      {{"--level", "high"}, "--level goes with --match"},
      {{"--edge", "both", "--no-start"}, "--no-start goes with --match"},
      {{"--match", "0xA0,0x100", "--level", "high"}, "0x100 is not a byte"},
      {{"--edge", "up"}, "up not in {rising,falling,both}"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"trigger", "--device", "/dev/quenlo-test-absent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Command trigger(args);
    EXPECT_EQ(trigger.Finish(), 2) << c.says << trigger.err();
    EXPECT_EQ(Lines(trigger.err()).size(), 1u) << trigger.err();
    EXPECT_TRUE(Contains(trigger.err(), c.says)) << c.says << "\n" << trigger.err();
  }
  // Builds 0,1,...,32, which is 33 bytes, one more than a match may have.
  std::string many = "0";
  for (int i = 1; i < 33; ++i) many += ',' + std::to_string(i);
  Command long_match(
      {"trigger", "--device", "/dev/quenlo-test-absent", "--match", many, "--level", "high"});
  EXPECT_EQ(long_match.Finish(), 2);
  EXPECT_TRUE(Contains(long_match.err(), "33 bytes are too many: 32 at most")) << long_match.err();
}

// The refusal depends on the type of the adapter found, so it comes only after connecting, with
// exit code 1.
TEST(CliTrigger, AdapterThatCannotDoIt) {
  struct Case {
    uint8_t type;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {Dev_Sable,
       {"--match", "0xA0", "--level", "high"},
       "is device type 5 (Dev_Sable), which cannot watch the bus for a sequence"},
      {Dev_Rook,
       {"--edge", "rising"},
       "is device type 4 (Dev_Rook), which cannot report the edges of its trigger input"},
  };
  for (const Case& c : cases) {
    sim::AdapterConfig config;
    config.device_type = c.type;
    // The type is fixed when the link is made, so each case gets an adapter of its own.
    auto link = std::make_unique<sim::PtyLink>(config);
    ASSERT_EQ(link->Start(), 0u);
    std::vector<std::string> args = {"trigger", "--device", link->path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Command trigger(args);
    EXPECT_EQ(trigger.Finish(), 1);
    // Only the last line is compared, since the command may have reported its connection on stderr
    // before it.
    EXPECT_TRUE(Contains(Lines(trigger.err()).back(), c.says)) << trigger.err();
  }
}

}  // namespace
}  // namespace quenlo
