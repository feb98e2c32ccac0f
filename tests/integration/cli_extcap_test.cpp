// `quenlo extcap` as Wireshark runs it: the answers to its questions in extcap's grammar, a
// capture into a FIFO that SIGTERM ends with the adapter's clean close and a complete pcap, and
// tshark itself listing the interfaces and capturing from them through the build tree's extcap
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "integration/cli_command.h"
#include "protocol/commands.h"

namespace quenlo {
namespace {

using namespace cli_test;

const std::string kExtcapDir = QUENLO_BINARY_DIR "/extcap";
const std::string kExtcapLink = kExtcapDir + "/quenlo-extcap";

// One line of extcap's grammar: a word and its {key=value} fields.
struct Sentence {
  std::string word;
  std::map<std::string, std::string> fields;
};

// The lines of an answer, each checked against the grammar; a line that does not fit fails.
std::vector<Sentence> Parse(const std::string& text) {
  static const std::regex kLine(R"(^([a-z]+)( \{[a-z]+=[^{}]*\})?((\{[a-z]+=[^{}]*\})*)$)");
  static const std::regex kField(R"(\{([a-z]+)=([^{}]*)\})");
  std::vector<Sentence> sentences;
  for (const std::string& line : Lines(text)) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    Sentence s;
    s.word = line.substr(0, line.find(' '));
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kField);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(s.fields.emplace((*it)[1], (*it)[2]).second) << "twice: " << line;
    }
    sentences.push_back(std::move(s));
  }
  return sentences;
}

std::string RunCommand(const std::vector<std::string>& args, int expected_code = 0) {
  Command c(args);
  EXPECT_EQ(c.Finish(), expected_code) << c.err();
  return c.out();
}

std::vector<std::string> Extcap(std::vector<std::string> args) {
  args.insert(args.begin(), "extcap");
  return args;
}

std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  for (const Sentence& s : Parse(RunCommand(Extcap({"--extcap-interfaces"})))) {
    if (s.word == "interface") names.push_back(s.fields.at("value"));
  }
  return names;
}

// Wireshark calls the link by its own name, with the extcap arguments alone; the command
// answers as `quenlo extcap`.
TEST(CliExtcap, InterfacesOnePerPortAndTheOthers) {
  std::set<std::string> expected = {"quenlo_tty", "quenlo_sim"};
  for (const std::string& line : Lines(RunCommand({"ports"}))) {
    expected.insert("quenlo_com" + line.substr(3, line.find(' ') - 3));
  }
  for (const std::string& program : {kBinary, kExtcapLink}) {
    std::vector<std::string> args = {"--extcap-interfaces", "--extcap-version=4.0"};
    if (program == kBinary) args = Extcap(args);
    Command c(args, {.program = program});
    ASSERT_EQ(c.Finish(), 0) << program << ": " << c.err();
    EXPECT_EQ(c.err(), "");
    const std::vector<Sentence> lines = Parse(c.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].word, "extcap");
    EXPECT_EQ("quenlo " + lines[0].fields.at("version") + "\n", RunCommand({"--version"}));
    std::set<std::string> listed;
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].word, "interface");
      EXPECT_FALSE(lines[i].fields.at("display").empty());
      EXPECT_TRUE(listed.insert(lines[i].fields.at("value")).second) << "listed twice";
    }
    EXPECT_EQ(listed, expected) << program;
  }
}

TEST(CliExtcap, EveryInterfaceGivesDlt209) {
  for (const std::string& name : InterfaceNames()) {
    const std::vector<Sentence> lines =
        Parse(RunCommand(Extcap({"--extcap-dlts", "--extcap-interface", name})));
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].word, "dlt");
    EXPECT_EQ(lines[0].fields.at("number"), "209");
    EXPECT_FALSE(lines[0].fields.at("name").empty());
  }
}

// An option of the capture dialog as --extcap-config offers it.
struct ConfigArg {
  std::string call;
  std::string type;
  std::optional<std::string> default_value;
  bool required = false;
  std::set<std::string> values;
};

std::vector<ConfigArg> Config(const std::string& name) {
  std::vector<ConfigArg> args;
  for (const Sentence& s :
       Parse(RunCommand(Extcap({"--extcap-config", "--extcap-interface", name})))) {
    if (s.word == "arg") {
      EXPECT_EQ(s.fields.at("number"), std::to_string(args.size())) << "numbered in order";
      ConfigArg a;
      a.call = s.fields.at("call");
      a.type = s.fields.at("type");
      EXPECT_TRUE(a.call.starts_with("--")) << a.call;
      EXPECT_FALSE(s.fields.at("display").empty()) << a.call;
      EXPECT_TRUE(s.fields.count("tooltip")) << a.call;
      static const std::set<std::string> kTypes = {"selector", "boolflag", "string", "double"};
      EXPECT_TRUE(kTypes.count(a.type)) << a.call << ": " << a.type;
      if (s.fields.count("default")) a.default_value = s.fields.at("default");
      a.required = s.fields.count("required") && s.fields.at("required") == "true";
      args.push_back(std::move(a));
    } else {
      EXPECT_EQ(s.word, "value");
      const size_t arg = std::stoul(s.fields.at("arg"));
      if (arg >= args.size()) {
        ADD_FAILURE() << "a value of an arg not offered: " << arg;
        continue;
      }
      EXPECT_EQ(args[arg].type, "selector");
      args[arg].values.insert(s.fields.at("value"));
      if (s.fields.at("default") == "true") {
        EXPECT_FALSE(args[arg].default_value) << args[arg].call << ": two defaults";
        args[arg].default_value = s.fields.at("value");
      }
    }
  }
  for (const ConfigArg& a : args) {
    EXPECT_TRUE(a.type != "selector" || a.default_value) << a.call << " has no default";
  }
  return args;
}

// The arguments Wireshark gives a capture whose options were left at their defaults.
std::vector<std::string> DefaultArgs(const std::vector<ConfigArg>& config) {
  std::vector<std::string> args;
  for (const ConfigArg& a : config) {
    if (!a.default_value || a.required) continue;
    if (a.type == "boolflag") {
      if (*a.default_value == "true") args.push_back(a.call);
    } else {
      args.insert(args.end(), {a.call, *a.default_value});
    }
  }
  return args;
}

TEST(CliExtcap, ConfigOffersTheConnectionAndTheTrigger) {
  const std::vector<std::string> common = {"--baud", "--ack-detect", "--pullups", "--bitrate",
                                           "--edge", "--match",      "--level",   "--no-start"};
  const std::map<std::string, std::vector<std::string>> own = {{"quenlo_tty", {"--device"}},
                                                               {"quenlo_sim", {"--rate"}}};
  for (const std::string& name : InterfaceNames()) {
    const std::vector<ConfigArg> config = Config(name);
    std::vector<std::string> calls;
    std::map<std::string, const ConfigArg*> by_call;
    for (const ConfigArg& a : config) by_call[a.call] = &a;
    std::set<std::string> expected(common.begin(), common.end());
    if (own.count(name)) expected.insert(own.at(name).begin(), own.at(name).end());
    std::set<std::string> got;
    for (const auto& [call, arg] : by_call) got.insert(call);
    EXPECT_EQ(got, expected) << name;
    EXPECT_EQ(by_call.at("--baud")->values,
              (std::set<std::string>{"57600", "115200", "230400", "460800", "921600"}));
    EXPECT_EQ(by_call.at("--baud")->default_value, "115200");
    EXPECT_EQ(by_call.at("--edge")->default_value, "off");
    if (name == "quenlo_tty") {
      EXPECT_TRUE(by_call.at("--device")->required);
    }
  }
}

// Wireshark's check of a capture filter: nothing for one the capture takes, else one line.
TEST(CliExtcap, CaptureFilterCheck) {
  struct Case {
    const char* filter;
    bool valid;
  };
  for (const Case& c :
       {Case{"", true}, Case{"0x50", true}, Case{"0x50, 0x48", true}, Case{"80 0x48,0x10", true},
        Case{"tcp port 80", false}, Case{"0xA0", false}, Case{"i2c.addr == 0x50", false}}) {
    const std::string out = RunCommand(
        Extcap({"--extcap-interface", "quenlo_sim", "--extcap-capture-filter", c.filter}));
    if (c.valid) {
      EXPECT_EQ(out, "") << c.filter;
    } else {
      EXPECT_EQ(Lines(out).size(), 1u) << c.filter << ": " << out;
      EXPECT_TRUE(out.starts_with("quenlo captures filter by 7-bit address only")) << out;
    }
  }
}

TEST(CliExtcap, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* err_part;
  };
  const std::vector<Case> cases = {
      {{}, "say what Wireshark asks"},
      {{"--extcap-dlts"}, "say which interface"},
      {{"--extcap-config", "--extcap-interface", "quenlo_com0"}, "no interface quenlo_com0"},
      {{"--extcap-dlts", "--extcap-interface", "eth0"}, "no interface eth0"},
      {{"--capture", "--extcap-interface", "quenlo_sim"}, "--capture needs --fifo"},
      {{"--capture", "--extcap-interface", "quenlo_tty", "--fifo", "/nonexistent/f"},
       "quenlo_tty needs --device"},
      {{"--capture", "--extcap-interface", "quenlo_sim", "--fifo", "/nonexistent/f", "--device",
        "ttyS0"},
       "--device is the option of quenlo_tty"},
      {{"--capture", "--extcap-interface", "quenlo_tty", "--device", "ttyS0", "--fifo",
        "/nonexistent/f", "--rate", "5"},
       "--rate is the option of quenlo_sim"},
      {{"--capture", "--extcap-interface", "quenlo_sim", "--fifo", "/nonexistent/f", "--match",
        "0xA0", "--edge", "rising"},
       "give one of them"},
      {{"--capture", "--extcap-interface", "quenlo_sim", "--fifo", "/nonexistent/f", "--match",
        "0xA0,x"},
       "--match x is not a byte"},
      {{"--capture", "--extcap-interface", "quenlo_sim", "--fifo", "/nonexistent/f",
        "--extcap-capture-filter", "tcp"},
       "quenlo captures filter by 7-bit address only"},
      {{"--extcap-config", "--extcap-interface", "quenlo_sim", "--baud", "1234"},
       "unknown speed 1234"},
  };
  for (const Case& c : cases) {
    Command command(Extcap(c.args));
    EXPECT_EQ(command.Finish(), 2) << c.err_part;
    EXPECT_TRUE(Contains(command.err(), c.err_part)) << c.err_part << ": " << command.err();
    EXPECT_EQ(command.out(), "");
  }
}

// What a pcap file holds, as libpcap lays it out: the file header, then each packet's record.
struct Pcap {
  bool header_ok = false;
  uint32_t link_type = 0;
  std::vector<std::string> packets;
  size_t left_over = 0;  // bytes after the last whole packet
};

uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

Pcap ParsePcap(const std::string& bytes) {
  Pcap p;
  if (bytes.size() < 24 || Word(bytes, 0) != 0xa1b2c3d4) return p;
  p.header_ok = true;
  p.link_type = Word(bytes, 20);
  size_t at = 24;
  while (at + 16 <= bytes.size() && at + 16 + Word(bytes, at + 8) <= bytes.size()) {
    p.packets.push_back(bytes.substr(at + 16, Word(bytes, at + 8)));
    at += 16 + Word(bytes, at + 8);
  }
  p.left_over = bytes.size() - at;
  return p;
}

// The reading end of a FIFO, opened before its writer, read as the bytes come.
class FifoReader {
 public:
  FifoReader() {
    char dir[] = "/tmp/quenlo-extcap-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/fifo";
    if (mkfifo(path_.c_str(), 0666) != 0) return;
    // Not blocking: until a writer came, poll waits for it as for data.
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~FifoReader() {
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  bool ok() const { return fd_ >= 0; }
  const std::string& bytes() const { return bytes_; }
  // Reads until done() or the end; false on the guard or an end before done().
  template <typename Pred>
  bool Until(Pred done) {
    const auto end = steady_clock::now() + kGuard;
    while (!done()) {
      if (ended_ || steady_clock::now() > end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) bytes_.append(buf, static_cast<size_t>(n));
      if (n == 0) ended_ = true;
    }
    return true;
  }
  bool ReadToEnd() {
    Until([&] { return ended_; });
    return ended_;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::string bytes_;
  bool ended_ = false;
};

std::vector<std::string> CaptureArgs(const std::string& interface, const std::string& fifo,
                                     std::vector<std::string> more) {
  std::vector<std::string> args =
      Extcap({"--capture", "--extcap-interface", interface, "--fifo", fifo});
  // Wireshark gives each option once: the dialog's value, or its default.
  std::vector<ConfigArg> config = Config(interface);
  std::erase_if(config, [&](const ConfigArg& a) {
    return std::find(more.begin(), more.end(), a.call) != more.end();
  });
  const std::vector<std::string> defaults = DefaultArgs(config);
  args.insert(args.end(), defaults.begin(), defaults.end());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Wireshark's stop: the adapter gets the close byte, the capture ends whole, and nothing on
// stderr (Wireshark would show it as an error).
TEST(CliExtcapCapture, SigtermClosesTheAdapterAndEndsThePcapWhole) {
  const auto link = StartAdapter();
  FifoReader fifo;
  ASSERT_TRUE(fifo.ok());
  Command capture(CaptureArgs("quenlo_tty", fifo.path(), {"--device", link->path()}));
  ASSERT_TRUE(fifo.Until([&] { return ParsePcap(fifo.bytes()).packets.size() >= 6; }))
      << capture.err();
  EXPECT_EQ(link->adapter().close_count(), 0u);
  capture.Signal(SIGTERM);
  ASSERT_TRUE(fifo.ReadToEnd());
  ASSERT_EQ(capture.Finish(), 0);
  EXPECT_EQ(capture.err(), "");
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  const auto log = link->adapter().host_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value, CMD_CLOSE);

  const Pcap pcap = ParsePcap(fifo.bytes());
  ASSERT_TRUE(pcap.header_ok);
  EXPECT_EQ(pcap.link_type, 209u);
  EXPECT_EQ(pcap.left_over, 0u) << "a packet cut short";
  size_t data_packets = 0;
  for (const std::string& p : pcap.packets) {
    ASSERT_GE(p.size(), 5u);
    // Byte 0 is the bus, bit 7 for an event; a data packet carries the address byte.
    if ((p[0] & 0x80) == 0) {
      ++data_packets;
      EXPECT_GE(p.size(), 6u);
    }
  }
  EXPECT_GE(data_packets, 4u);

  // tshark reads it whole too, where it is installed.
  if (system("command -v tshark > /dev/null") != 0) return;
  const std::string file = std::filesystem::temp_directory_path() / "quenlo-extcap-test.pcap";
  std::ofstream(file, std::ios::binary) << fifo.bytes();
  Command tshark({"-r", file, "-T", "fields", "-e", "i2c.addr"}, {.program = "tshark"});
  EXPECT_EQ(tshark.Finish(), 0) << tshark.err();
  EXPECT_EQ(Lines(tshark.out()).size(), pcap.packets.size()) << tshark.out();
  std::filesystem::remove(file);
}

// A capture that cannot run says why in one line, exit 1, once Wireshark has its FIFO open.
TEST(CliExtcapCapture, FailureIsOneLine) {
  FifoReader fifo;
  ASSERT_TRUE(fifo.ok());
  Command capture(CaptureArgs("quenlo_tty", fifo.path(), {"--device", "/nonexistent/tty"}));
  EXPECT_TRUE(fifo.ReadToEnd());
  EXPECT_EQ(capture.Finish(), 1);
  EXPECT_EQ(capture.err(),
            "cannot open /nonexistent/tty: No such file or directory (is the adapter plugged "
            "in? quenlo ports lists the serial ports there are)\n");
}

// The capture filter is the monitor's --address.
TEST(CliExtcapCapture, CaptureFilterKeepsTheAddresses) {
  const auto link = StartAdapter();
  FifoReader fifo;
  ASSERT_TRUE(fifo.ok());
  Command capture(CaptureArgs("quenlo_tty", fifo.path(),
                              {"--device", link->path(), "--extcap-capture-filter", "0x48"}));
  const auto data_packets = [&] {
    std::vector<std::string> data;
    for (const std::string& p : ParsePcap(fifo.bytes()).packets) {
      if (p.size() > 5 && (p[0] & 0x80) == 0) data.push_back(p);
    }
    return data;
  };
  ASSERT_TRUE(fifo.Until([&] { return data_packets().size() >= 4; })) << capture.err();
  capture.Signal(SIGTERM);
  ASSERT_TRUE(fifo.ReadToEnd());
  ASSERT_EQ(capture.Finish(), 0) << capture.err();
  for (const std::string& p : data_packets()) EXPECT_EQ(static_cast<uint8_t>(p[5]) >> 1, 0x48);
}

// The dialog's trigger options program the adapter: its input's edges come as trigger events
// (event packets of kind 2, flags 0x00020000, then the direction).
TEST(CliExtcapCapture, TriggerEdgesAreEvents) {
  const auto link = StartAdapter(false);
  FifoReader fifo;
  ASSERT_TRUE(fifo.ok());
  Command capture(
      CaptureArgs("quenlo_tty", fifo.path(), {"--device", link->path(), "--edge", "rising"}));
  const auto rising_edges = [&] {
    size_t n = 0;
    for (const std::string& p : ParsePcap(fifo.bytes()).packets) {
      n += p.size() == 7 && p.substr(0, 6) == std::string("\x80\x00\x02\x00\x00\x02", 6) &&
           p[6] == 1;
    }
    return n;
  };
  // Until the connection is up and the trigger programmed, an edge goes unreported; each turn
  // of the wait gives another.
  bool high = false;
  ASSERT_TRUE(fifo.Until([&] {
    link->SetTriggerInput(high = !high);
    return rising_edges() > 0;
  })) << capture.err();
  capture.Signal(SIGTERM);
  ASSERT_TRUE(fifo.ReadToEnd());
  ASSERT_EQ(capture.Finish(), 0) << capture.err();
}

// tshark finding the command in a personal extcap folder, as a user install puts it: Wireshark
// 4.0 looks in its configuration folder's extcap (~/.config/wireshark/extcap), for root too,
// where it would ignore WIRESHARK_EXTCAP_DIR; here under a home of the test's own.
class CliExtcapTshark : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v tshark > /dev/null") != 0) {
      GTEST_SKIP() << "tshark is missing: scripts/setup.sh installs it";
    }
    char dir[] = "/tmp/quenlo-tshark-home-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    const std::filesystem::path folder = home_ + "/.config/wireshark/extcap";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(kBinary, folder / "quenlo-extcap");
    env_ = {"/usr/bin/env", "HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config"};
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  // tshark's stdout; its stderr (root's warning, its capture notes) is left alone.
  std::string Tshark(const std::vector<std::string>& args) {
    Command tshark(args, {.prefix = env_, .program = "tshark"});
    EXPECT_EQ(tshark.Finish(), 0) << tshark.err();
    EXPECT_FALSE(Contains(tshark.err(), "Error by extcap pipe")) << tshark.err();
    return tshark.out();
  }

  std::string home_;
  std::vector<std::string> env_;
};

TEST_F(CliExtcapTshark, ListsTheInterfaces) {
  const std::string out = Tshark({"-D"});
  for (const char* line : {". quenlo_sim (I2C bus adapter (simulated))",
                           ". quenlo_tty (I2C bus adapter on a tty device (its Device option))"}) {
    EXPECT_TRUE(Contains(out, line)) << line << " in\n" << out;
  }
}

TEST_F(CliExtcapTshark, CapturesTheSimulatedTraffic) {
  const std::string out =
      Tshark({"-i", "quenlo_sim", "-a", "duration:2", "-T", "fields", "-e", "i2c.addr"});
  std::set<std::string> addresses;
  for (const std::string& line : Lines(out)) {
    if (!line.empty()) addresses.insert(line);
  }
  // The simulated adapter's traffic: its EEPROM and its sensor, among others.
  EXPECT_TRUE(addresses.count("0x50") || addresses.count("0x48")) << out;
}

// tshark's stop ends the capture with the adapter's clean close; the dialog's options (here
// as tshark's preferences, whose names drop the dashes) reach the capture.
TEST_F(CliExtcapTshark, StopClosesTheAdapter) {
  const auto link = StartAdapter();
  const std::string out =
      Tshark({"-i", "quenlo_tty", "-o", "extcap.quenlo_tty.device:" + link->path(), "-o",
              "extcap.quenlo_tty.ackdetect:true", "-c", "8", "-T", "fields", "-e", "i2c.flags"});
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  const auto log = link->adapter().host_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value, CMD_CLOSE);
  // Acknowledges monitored: 0x00100000 in the flags of every message once they are.
  bool acks = false;
  for (const std::string& line : Lines(out)) {
    if (!line.empty()) acks = acks || (std::stoul(line, nullptr, 16) & 0x00100000) != 0;
  }
  EXPECT_TRUE(acks) << out;
}

}  // namespace
}  // namespace quenlo
