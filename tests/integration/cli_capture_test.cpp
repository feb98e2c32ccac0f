// `quenlo monitor --format pcap` and `quenlo replay` as a person runs them: the capture of known
// traffic (the simulated adapter with a fixed seed gives the same messages every run) read by
// tshark field by field, replayed to the lines the monitor printed, piped live, refused on a
// terminal, and every way its output or its input can fail, each with one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "integration/cli_command.h"

namespace quenlo {
namespace {

using namespace cli_test;
using nlohmann::json;

const std::string kDiskFull =
    "cannot write the output to /dev/full: No space left on device (free some space, or write "
    "somewhere else)";
// The traffic every run of these tests sees.
const std::vector<std::string> kTraffic = {"monitor", "--simulate", "--seed", "7", "--count", "30"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string HexData(const json& bytes) {
  std::string s;
  char buf[4];
  for (const json& b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b.get<unsigned>());
    s += buf;
  }
  return s;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  while (fields.size() < 6) fields.emplace_back();
  return fields;
}

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// The flags word a message of the monitor's jsonl has in the capture, as the capture's format
// lays it out.
uint32_t ExpectedFlags(const json& m) {
  uint32_t flags = m["rw"] == "R" ? 0x1u : 0u;
  if (m["repeated_start"].get<bool>()) flags |= 0x00010000;
  if (m["stop"].get<bool>()) flags |= 0x00020000;
  if (m["transmitted"].get<bool>()) flags |= 0x00040000;
  if (m["overrun"].get<bool>()) flags |= 0x00080000;
  if (!m["acks"].is_null()) {
    flags |= 0x00100000;
    if (m["acks"].back() == 0) flags |= 0x00200000;
  }
  if (!m["overrun"].get<bool>()) {
    const long long ms = std::llround((m["end_ts"].get<double>() - m["ts"].get<double>()) * 1000);
    flags |= static_cast<uint32_t>(ms) << 23;
  }
  return flags;
}

// The fields that do not depend on when the run was: everything but the times, and the
// duration instead.
json Timeless(json j) {
  if (j.contains("end_ts") && !j["end_ts"].is_null()) {
    j["duration_ms"] = std::llround((j["end_ts"].get<double>() - j["ts"].get<double>()) * 1000);
  }
  for (const char* key : {"time", "end_time", "date", "end_date", "ts", "end_ts"}) j.erase(key);
  return j;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> out;
  for (const std::string& line : Lines(text)) out.push_back(json::parse(line));
  return out;
}

class CliCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quenlo_cli_capture_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // tshark's fields of every packet, one line each; its stderr (root's warning) is left alone.
  std::vector<std::vector<std::string>> Tshark(const std::string& file) {
    Command tshark({"-r", file, "-T", "fields", "-e", "frame.time_epoch", "-e", "i2c.event", "-e",
                    "i2c.addr", "-e", "i2c.flags", "-e", "data", "-e", "i2c.bus"},
                   {.program = "tshark"});
    const std::optional<int> code = tshark.Finish();
    EXPECT_TRUE(code) << "tshark hung";
    // 127: not found on PATH.
    EXPECT_NE(code, 127) << "tshark is missing: scripts/setup.sh installs it";
    EXPECT_EQ(code, 0) << tshark.err();
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(tshark.out())) rows.push_back(Fields(line));
    return rows;
  }

  std::string dir_;
};

// The same seeded traffic three ways: the monitor's jsonl, a capture of it as tshark reads it,
// and the capture replayed.
TEST_F(CliCapture, TsharkAndReplayGiveTheMonitorsMessages) {
  Command jsonl(With(kTraffic, {"--format", "jsonl"}));
  ASSERT_EQ(jsonl.Finish(), 0) << jsonl.err();
  const std::vector<json> live = JsonLines(jsonl.out());
  ASSERT_EQ(live.size(), 31u) << jsonl.out();  // the connection, then the messages

  const std::string file = Path("bus.pcap");
  Command capture(With(kTraffic, {"--format", "pcap", "--output", file}));
  ASSERT_EQ(capture.Finish(), 0) << capture.err();
  EXPECT_EQ(capture.out(), "");
  EXPECT_TRUE(Contains(capture.err(), "after 30 messages, 0 lost")) << capture.err();

  const std::vector<std::vector<std::string>> rows = Tshark(file);
  ASSERT_EQ(rows.size(), live.size());
  // The connection: Wireshark's "operational" event.
  EXPECT_EQ(rows[0][1], "0x00000004");
  EXPECT_EQ(rows[0][2], "");
  for (size_t i = 1; i < rows.size(); ++i) {
    const json& m = live[i];
    ASSERT_EQ(m["event"], "message") << m;
    EXPECT_EQ(rows[i][1], "") << i;  // a data packet, not an event
    char addr[8];
    std::snprintf(addr, sizeof addr, "0x%02x", m["addr7"].get<unsigned>());
    EXPECT_EQ(rows[i][2], addr) << i;
    EXPECT_EQ(rows[i][3], Hex32(ExpectedFlags(m))) << i << ": " << m;
    // The packet holds the address byte and then the data, which jsonl gives apart.
    EXPECT_EQ(rows[i][4], HexData(json::array({m["address"]})) + HexData(m["data"])) << i;
    EXPECT_EQ(rows[i][5], "0") << i;
  }

  Command replay({"replay", file, "--format", "jsonl"});
  ASSERT_EQ(replay.Finish(), 0) << replay.err();
  EXPECT_EQ(replay.err(), "");
  const std::vector<json> back = JsonLines(replay.out());
  ASSERT_EQ(back.size(), live.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(Timeless(back[i]), Timeless(live[i])) << i;
    // The time of each line is its packet's, to the millisecond.
    EXPECT_EQ(std::llround(back[i]["ts"].get<double>() * 1000),
              std::llround(std::stod(rows[i][0]) * 1000))
        << i;
  }

  // The text lines too, but for the clock at their start (another run, another time).
  Command text(kTraffic);
  ASSERT_EQ(text.Finish(), 0) << text.err();
  Command replay_text({"replay", file});
  ASSERT_EQ(replay_text.Finish(), 0) << replay_text.err();
  const std::vector<std::string> live_lines = Lines(text.out());
  const std::vector<std::string> back_lines = Lines(replay_text.out());
  ASSERT_EQ(back_lines.size(), live_lines.size());
  for (size_t i = 0; i < back_lines.size(); ++i) {
    EXPECT_EQ(back_lines[i].substr(12), live_lines[i].substr(12)) << i;
  }
  for (size_t i = 0; i < back_lines.size(); ++i) {
    EXPECT_EQ(back_lines[i].substr(0, 12), back[i]["time"].get<std::string>().substr(11, 12));
  }

  // And csv from the standard input, with its header, as from the file.
  Command csv_in({"-c", "exec '" + kBinary + "' replay - --format csv < '" + file + "'"},
                 {.program = "bash"});
  ASSERT_EQ(csv_in.Finish(), 0) << csv_in.err();
  Command csv_file({"replay", file, "--format", "csv"});
  ASSERT_EQ(csv_file.Finish(), 0) << csv_file.err();
  EXPECT_EQ(csv_in.out(), csv_file.out());
  ASSERT_EQ(Lines(csv_in.out()).size(), live.size() + 1);
  EXPECT_TRUE(csv_in.out().starts_with("event,time,end_time,")) << csv_in.out();
}

// Acknowledges, as --ack-detect reports them, are in the flags; whatever the run gave, tshark's
// flags and the replay agree on every message.
TEST_F(CliCapture, AcknowledgesInTheFlags) {
  const std::string file = Path("acks.pcap");
  Command capture(With(kTraffic, {"--ack-detect", "--format", "pcap", "--output", file}));
  ASSERT_EQ(capture.Finish(), 0) << capture.err();
  const std::vector<std::vector<std::string>> rows = Tshark(file);
  Command replay({"replay", file, "--format", "jsonl"});
  ASSERT_EQ(replay.Finish(), 0) << replay.err();
  const std::vector<json> back = JsonLines(replay.out());
  ASSERT_EQ(back.size(), rows.size());
  ASSERT_EQ(back.size(), 31u);
  size_t with_acks = 0;
  for (size_t i = 1; i < back.size(); ++i) {
    EXPECT_EQ(rows[i][3], Hex32(ExpectedFlags(back[i]))) << i << ": " << back[i];
    if (!back[i]["acks"].is_null()) {
      ++with_acks;
      EXPECT_EQ(back[i]["acks"].size(), back[i]["data"].size() + 1);
      EXPECT_EQ(back[i]["data_acked"].size(), back[i]["data"].size());
    }
  }
  // The monitor asks for them once connected; the messages of that first round may have none.
  EXPECT_GT(with_acks, 0u);
  Command text({"replay", file});
  ASSERT_EQ(text.Finish(), 0);
  EXPECT_TRUE(Contains(Lines(text.out())[0], "acknowledges monitored")) << text.out();
}

// Into a pipe, as `| wireshark -k -i -` reads it: the file header and the packets go out while
// the monitor runs, and a signal ends it with a whole capture.
TEST_F(CliCapture, LivePipe) {
  Command monitor({"monitor", "--simulate", "--format", "pcap", "--output", "-"});
  // The file header, the connection's event and at least five messages of 16 + 5 + 2 bytes.
  ASSERT_TRUE(monitor.Until([&] { return monitor.out().size() >= 24 + 32 + 5 * 23; }))
      << monitor.err();
  monitor.Signal(SIGINT);
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_TRUE(Contains(monitor.err(), "(interrupted)")) << monitor.err();
  const std::string file = Path("live.pcap");
  std::ofstream(file, std::ios::binary) << monitor.out();
  Command replay({"replay", file});
  ASSERT_EQ(replay.Finish(), 0) << replay.err();
  EXPECT_GE(Lines(replay.out()).size(), 6u);
  EXPECT_EQ(Tshark(file).size(), Lines(replay.out()).size());
}

TEST_F(CliCapture, PipedIntoTshark) {
  const std::string quenlo = kBinary;
  Command pipeline({"-c", "set -o pipefail; '" + quenlo +
                              "' monitor --simulate --format pcap --output - --count 10 | tshark "
                              "-r - -T fields -e i2c.addr 2>/dev/null"},
                   {.program = "bash"});
  ASSERT_EQ(pipeline.Finish(), 0) << pipeline.err();
  const std::vector<std::string> rows = Lines(pipeline.out());
  ASSERT_EQ(rows.size(), 11u) << pipeline.out();
  EXPECT_EQ(rows[0], "");  // the connection's event has no address
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].starts_with("0x")) << rows[i];
}

TEST_F(CliCapture, TextFormatsIntoAFile) {
  const std::string file = Path("bus.jsonl");
  Command monitor(With(kTraffic, {"--format", "jsonl", "--output", file}));
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_EQ(monitor.out(), "");
  EXPECT_EQ(JsonLines(ReadFile(file)).size(), 31u);
}

TEST(CliCaptureTerminal, Refused) {
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{}, std::vector<std::string>{"--output", "-"}}) {
    Terminal terminal;
    Command monitor(With({"monitor", "--simulate", "--format", "pcap"}, more),
                    {.stdout_fd = terminal.slave()});
    terminal.CloseSlave();
    ASSERT_EQ(monitor.Finish(), 2);
    EXPECT_EQ(monitor.err(),
              "quenlo monitor: refusing to write a binary capture to a terminal: give --output "
              "FILE, or --output - into a pipe\n");
    EXPECT_EQ(terminal.Shown(), "");
  }
}

// The output fails: one line that names it, exit 1, the adapter closed the clean way when it
// was opened.
TEST(CliCaptureOutput, DiskFullBeforeTheDeviceOpens) {
  const auto link = StartAdapter();
  for (const std::vector<std::string>& output :
       {std::vector<std::string>{"--output", "/dev/full"}, std::vector<std::string>{}}) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Command monitor(With({"monitor", "--device", link->path(), "--format", "pcap"}, output),
                    {.stdout_fd = full});
    close(full);
    ASSERT_EQ(monitor.Finish(), 1) << monitor.err();
    EXPECT_EQ(monitor.err(), kDiskFull + "\n");
  }
  EXPECT_EQ(link->adapter().wake_count(), 0u);
}

TEST(CliCaptureOutput, UnwritablePath) {
  Command monitor(
      {"monitor", "--simulate", "--format", "pcap", "--output", "/nonexistent/bus.pcap"});
  ASSERT_EQ(monitor.Finish(), 1);
  EXPECT_EQ(monitor.err(),
            "quenlo monitor: cannot write /nonexistent/bus.pcap: No such file or directory\n");
}

TEST(CliCaptureOutput, FileFullMidRun) {
  char dir[] = "/tmp/quenlo_cli_capture_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/bus.pcap";
  const auto link = StartAdapter();
  // A file that cannot grow past 4 KiB: its writes fail then with EFBIG (SIGXFSZ ignored).
  Command monitor({"monitor", "--device", link->path(), "--format", "pcap", "--output", file},
                  {.prefix = {"bash", "-c", "ulimit -f 4; trap '' XFSZ; exec \"$0\" \"$@\""}});
  ASSERT_EQ(monitor.Finish(), 1) << monitor.err();
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "cannot write the output to " + file + ": File too large") << monitor.err();
  EXPECT_TRUE(Contains(monitor.err(), "connected: ")) << monitor.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  EXPECT_EQ(std::filesystem::file_size(file), 4096u);
  std::filesystem::remove_all(dir);
}

TEST(CliCaptureOutput, ReaderGone) {
  const auto link = StartAdapter();
  Command monitor({"monitor", "--device", link->path(), "--format", "pcap"});
  ASSERT_TRUE(monitor.Until([&] { return monitor.out().size() > 200; })) << monitor.err();
  monitor.CloseStdout();
  // The reader had what it wanted: no failure.
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with("connected: ")) << monitor.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
}

// A pipe that nobody reads, full before the monitor starts: the capture waits in its buffer, the
// monitor still answers a signal, closes the connection and gives the rest up after a second.
TEST(CliCaptureOutput, StuckReader) {
  const auto link = StartAdapter(true, false, 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (write(p[1], block.data(), block.size()) > 0) {
  }
  while (write(p[1], block.data(), 1) > 0) {
  }
  ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);
  Command monitor({"monitor", "--device", link->path(), "--format", "pcap"}, {.stdout_fd = p[1]});
  close(p[1]);
  ASSERT_TRUE(monitor.WaitForErr("connected: ")) << monitor.err();
  monitor.Signal(SIGTERM);
  ASSERT_EQ(monitor.Finish(), 1) << monitor.err();
  EXPECT_TRUE(WaitFor([&] { return link->adapter().close_count() == 1; }));
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(
      err.back().starts_with("cannot write the standard output: its reader did not take the rest "
                             "within 1 s of the signal; "))
      << monitor.err();
  EXPECT_TRUE(err.back().ends_with(" bytes of the capture were not written")) << err.back();
  close(p[0]);
}

TEST(CliCaptureOutput, ClosedStandardOutput) {
  Command monitor({"monitor", "--simulate", "--format", "pcap", "--count", "3"},
                  {.close_stdout = true});
  ASSERT_EQ(monitor.Finish(), 1) << monitor.err();
  EXPECT_EQ(monitor.err(),
            "cannot write the standard output: Bad file descriptor (it is closed)\n");
}

// Files replay cannot read: one line that names the file, exit 1, and what came before a cut
// is printed.
TEST_F(CliCapture, ReplayRefuses) {
  const std::string good = Path("good.pcap");
  Command capture({"monitor", "--simulate", "--count", "3", "--format", "pcap", "--output", good});
  ASSERT_EQ(capture.Finish(), 0) << capture.err();
  const std::string bytes = ReadFile(good);
  ASSERT_GT(bytes.size(), 60u);
  std::ofstream(Path("cut.pcap"), std::ios::binary) << bytes.substr(0, bytes.size() - 3);
  std::ofstream(Path("text.pcap")) << "status: connected\nnot a capture at all\n";
  std::string ethernet = bytes.substr(0, 24);
  ethernet[20] = 1;
  std::ofstream(Path("ethernet.pcap"), std::ios::binary) << ethernet;
  // The good file with a packet of 3 bytes after it.
  std::string short_packet = bytes;
  short_packet +=
      std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x03\x00\x00\x00", 16);
  short_packet += std::string("\x00\x00\x00", 3);
  std::ofstream(Path("short.pcap"), std::ios::binary) << short_packet;

  struct Case {
    std::string file;
    std::string line;
    size_t lines_out;
  };
  const std::vector<Case> cases = {
      {Path("missing.pcap"), "cannot open " + Path("missing.pcap") + ": No such file or directory",
       0},
      {Path("text.pcap"), Path("text.pcap") + " is not a capture (neither pcap nor pcapng)", 0},
      {Path("ethernet.pcap"),
       Path("ethernet.pcap") +
           " holds packets of link type EN10MB (Ethernet), not I2C (I2C_LINUX): replay reads the "
           "captures of monitor --format pcap",
       0},
      {Path("cut.pcap"), Path("cut.pcap") + " is cut short: packet 4 is incomplete", 3},
      {Path("short.pcap"),
       Path("short.pcap") + ": skipped 1 packet shorter than the 5-byte I2C header", 4},
  };
  for (const Case& c : cases) {
    for (const char* format : {"text", "jsonl"}) {
      Command replay({"replay", c.file, "--format", format});
      ASSERT_EQ(replay.Finish(), 1) << c.file;
      EXPECT_EQ(replay.err(), c.line + "\n");
      EXPECT_EQ(Lines(replay.out()).size(), c.lines_out) << c.file << "\n" << replay.out();
    }
  }
}

// A pcap file of link type I2C as libpcap writes one, from packets given as their bytes, all
// stamped 2026-12-22 16:45:01.123 UTC.
std::string PcapHeader() {
  return std::string(
      "\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x04\x00\x01\x00\xd1\x00\x00\x00",
      24);
}

std::string PcapRecord(const std::string& data) {
  std::string r;
  const auto put32 = [&r](uint32_t v) {
    for (int i = 0; i < 4; ++i) r += static_cast<char>(v >> (8 * i));
  };
  put32(1797957901);
  put32(123000);
  put32(static_cast<uint32_t>(data.size()));
  put32(static_cast<uint32_t>(data.size()));
  return r + data;
}

// A write to 0x50 of one byte, with a stop; with details to follow, or 2 ms long.
const std::string kHeldWrite("\x00\x00\x42\x00\x00\xa0\x01", 7);
const std::string kWrite("\x00\x01\x02\x00\x00\xa0\x02", 7);
const std::string kDetails("\x80\x00\x10\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x07", 14);

// A capture that ends after a message whose details packet should follow, or inside that
// packet: the message is printed, 0 ms long as the last line says, and the replay fails.
TEST_F(CliCapture, ReplayOfAMessageWithoutItsDetails) {
  const std::string missing = Path("missing_details.pcap");
  const std::string cut = Path("cut_details.pcap");
  std::ofstream(missing, std::ios::binary)
      << PcapHeader() + PcapRecord(kWrite) + PcapRecord(kHeldWrite);
  const std::string details = PcapRecord(kDetails);
  std::ofstream(cut, std::ios::binary)
      << PcapHeader() + PcapRecord(kWrite) + PcapRecord(kHeldWrite) + details.substr(0, 20);
  const std::string skipped =
      ": skipped 1 message without the details packet that should follow (shown with a duration "
      "of 0 ms)\n";
  struct Case {
    std::string file;
    std::string err;
  };
  for (const Case& c :
       {Case{missing, missing + skipped},
        Case{cut, cut + skipped + cut + " is cut short: packet 3 is incomplete\n"}}) {
    Command text({"replay", c.file}, {.prefix = {"env", "TZ=UTC0"}});
    ASSERT_EQ(text.Finish(), 1) << c.file;
    EXPECT_EQ(text.err(), c.err);
    EXPECT_EQ(text.out(),
              "16:45:01.123      2 ms  S  50 W  02 P\n"
              "16:45:01.123      0 ms  S  50 W  01 P\n");
    Command jsonl({"replay", c.file, "--format", "jsonl"});
    ASSERT_EQ(jsonl.Finish(), 1) << c.file;
    const std::vector<json> lines = JsonLines(jsonl.out());
    ASSERT_EQ(lines.size(), 2u) << jsonl.out();
    EXPECT_EQ(lines[1]["end_date"], lines[1]["date"]);
    EXPECT_EQ(lines[1]["end_ts"], lines[1]["ts"]);
  }
}

// Whether the process holds path open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

// A FIFO that nobody writes to, as every file a command reads: opened at once, and the wait for
// its writer ends at the first signal, before anything was opened or connected.
TEST_F(CliCapture, InputFifoWithoutAWriter) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string interrupted = "interrupted while waiting to read " + fifo + "\n";
  const std::vector<Case> cases = {
      {{"replay", fifo}, 0, ""},
      {{"replay", fifo, "--format", "csv"}, 0, ""},
      // Each names the command and the option whose file it waited for.
      {{"slave", "--simulate", "--slave", "1", "--address", "0x50", "--data-file", fifo},
       1,
       "quenlo slave: --data-file: " + interrupted},
      {{"slave", "--simulate", "--slave", "1", "--address", "0x50", "--data", "1",
        "--master-script", fifo},
       1,
       "quenlo slave: --master-script: " + interrupted},
      {{"trigger", "--simulate", "--edge", "both", "--master-script", fifo},
       1,
       "quenlo trigger: --master-script: " + interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Command command(c.args);
    EXPECT_TRUE(WaitFor([&] { return HoldsOpen(command.pid(), fifo); }));
    command.Signal(SIGINT);
    ASSERT_EQ(command.Finish(), c.code) << command.err();
    EXPECT_EQ(command.err(), c.err);
    if (c.args[0] == "replay") {
      EXPECT_EQ(command.out(), "");
    }
  }
}

// A replay of a pipe that its writer keeps open: what came is printed, a signal ends the wait
// for the next packet, and the last line still says what was skipped. The message still held
// for its details is not shown as one without them: they may have been next.
TEST_F(CliCapture, ReplayOfAPipeInterrupted) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, so that it does not wait for the replay; the test never
  // reads it.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string capture = PcapHeader() + PcapRecord(kWrite) + PcapRecord("\x00\x00\x00") +
                              PcapRecord(kWrite) + PcapRecord(kHeldWrite);
  ASSERT_EQ(write(writer, capture.data(), capture.size()), static_cast<ssize_t>(capture.size()));
  Command replay({"replay", fifo});
  EXPECT_TRUE(replay.WaitForLines(2)) << replay.err();
  replay.Signal(SIGINT);
  const std::optional<int> code = replay.Finish();
  close(writer);
  ASSERT_EQ(code, 1) << replay.err();
  EXPECT_EQ(Lines(replay.out()).size(), 2u) << replay.out();
  EXPECT_EQ(replay.err(), fifo + ": skipped 1 packet shorter than the 5-byte I2C header\n");
}

TEST(CliCaptureDocs, ManPageTellsOfCaptures) {
  const std::string page = ReadFile(QUENLO_BINARY_DIR "/tools/quenlo/quenlo.1");
  EXPECT_TRUE(Contains(page, ".SS \"quenlo replay [options]\"")) << page;
  EXPECT_TRUE(Contains(page, ".B \\-\\-output")) << page;
  EXPECT_TRUE(Contains(page, "DLT_I2C_LINUX")) << page;
}

}  // namespace
}  // namespace quenlo
