// The command's logs as a person keeps them: --output rotated by size, by age and by logrotate's
// SIGHUP in every format, each file whole and readable alone (tshark and replay for captures)
// and no message lost or doubled across the files; the filters and replay's --summary; slave
// and trigger ending and writing as monitor does; the simulated EEPROM preloaded from a file.
// The simulated adapter with a fixed seed gives the same messages every run, so a rotated run
// is compared message by message with one that was not rotated.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "integration/cli_command.h"

namespace quenlo {
namespace {

using namespace cli_test;
using nlohmann::json;

// A message as every format can say it: its 7-bit address and direction.
using Seen = std::pair<int, char>;

// A file that cannot be opened reads as an empty string, with no failure recorded here. Binary
// mode keeps the bytes as they were written, so MessagesIn can judge the last one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Plain cutting with no notion of quotes: a separator inside a quoted field would shift the
// columns after it. getline gives no field after a closing separator, so "a,b," yields two fields
// and an empty line none.
std::vector<std::string> Split(const std::string& line, char by) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, by)) fields.push_back(field);
  return fields;
}

// Lines of other events (status, summary) are passed over. json::parse throws on a line that is
// not whole JSON, so an event cut in two by a rotation fails the test instead of going uncounted.
// Each line must be an object with an "event" key, since operator[] on a const json does not cope
// with a missing one.
std::vector<Seen> FromJsonl(const std::string& text) {
  std::vector<Seen> seen;
  for (const std::string& line : Lines(text)) {
    const json j = json::parse(line);
    if (j["event"] == "message")
      seen.emplace_back(j["addr7"].get<int>(), j["rw"].get<std::string>()[0]);
  }
  return seen;
}

// The messages of one file of the format, checked to be whole: lines that end with a newline,
// csv's header first, a capture that replay reads to its end and tshark opens.
std::vector<Seen> MessagesIn(const std::string& file, const std::string& format) {
  // A capture is read by two programs: replay turns it into jsonl, from which the messages are
  // taken, while tshark counts only by its exit status. Both runs use EXPECT, so a bad file still
  // returns what replay could print.
  if (format == "pcap") {
    Command replay({"replay", file, "--format", "jsonl"});
    EXPECT_EQ(replay.Finish(), 0) << file << ": " << replay.err();
    Command tshark({"-r", file}, {.program = "tshark"});
    EXPECT_EQ(tshark.Finish(), 0) << file << ": " << tshark.err();
    return FromJsonl(replay.out());
  }
  const std::string text = ReadFile(file);
  // An empty file passes here, and for text and jsonl it simply holds no messages. For csv it
  // fails below, as the header must be there even when no event follows.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << file << " ends mid-line";
  if (format == "jsonl") return FromJsonl(text);
  std::vector<Seen> seen;
  const std::vector<std::string> lines = Lines(text);
  if (format == "csv") {
    EXPECT_FALSE(lines.empty());
    // EXPECT_FALSE does not leave the function, so lines[0] needs its own guard.
    if (!lines.empty()) {
      EXPECT_TRUE(lines[0].starts_with("event,time,")) << file;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::vector<std::string> f = Split(lines[i], ',');
      EXPECT_GE(f.size(), 19u) << lines[i];
      // The size is tested again because EXPECT_GE lets the loop go on, and indexes 17 and 18
      // exist only from 19 fields up. The address is read as hexadecimal: "50" in column 17 and
      // "R" in column 18 give {80, 'R'}, the same pair that the other formats give.
      if (f.size() >= 19 && f[0] == "message") {
        seen.emplace_back(std::stoi(f[17], nullptr, 16), f[18][0]);
      }
    }
    return seen;
  }
  // Takes the first start condition after the time, either "S " or "Sr", so a line gives one
  // message at most: " ms  Sr 50 R" becomes {80, 'R'}. Lines without such a start, as the status
  // lines, match nothing and are skipped. The digits must be upper case.
  static const std::regex kMessage(R"( ms  (?:S |Sr) ([0-9A-F]{2}) ([RW]))");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, kMessage))
      seen.emplace_back(std::stoi(m[1], nullptr, 16), m[2].str()[0]);
  }
  return seen;
}

// "after 123 messages" of the closing line.
uint64_t ClosingCount(const std::string& err) {
  // The optional s lets a count of one match too. Without a closing line the failure is recorded
  // and 0 returned, so a caller's comparison fails as well instead of stoull throwing on an empty
  // match.
  static const std::regex kClosed(R"(after (\d+) messages?)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(err, m, kClosed)) << err;
  return m.empty() ? 0 : std::stoull(m[1]);
}

// Gives each test a directory of its own, so that numbered files left by one test cannot be taken
// for another's. Row finds the files a rotated run left behind and AllMessages joins what they
// hold in order of time, which makes the result comparable with one unrotated run.
class CliLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/quenlo_cli_logs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // FILE, FILE.1, ... as they are there, oldest first.
  static std::vector<std::string> Row(const std::string& file) {
    std::vector<std::string> row;
    // Counts up from .1 and stops at the first number missing, so files beyond a gap are not seen.
    // Each is put in front of the last, as a higher number is an older file: with .1 and .2
    // present the row is .2, .1, FILE.
    for (int n = 1; std::filesystem::exists(file + "." + std::to_string(n)); ++n) {
      row.insert(row.begin(), file + "." + std::to_string(n));
    }
    if (std::filesystem::exists(file)) row.push_back(file);
    return row;
  }
  // The order of the row matters: the messages are simply appended, so a file out of place would
  // look like messages out of order.
  static std::vector<Seen> AllMessages(const std::vector<std::string>& row,
                                       const std::string& format) {
    std::vector<Seen> all;
    for (const std::string& f : row) {
      const std::vector<Seen> in = MessagesIn(f, format);
      all.insert(all.end(), in.begin(), in.end());
    }
    return all;
  }

  std::string dir_;
};

// Runs that are compared with each other must all start from these arguments; another seed would
// give other traffic.
const std::vector<std::string> kSeeded = {"monitor", "--simulate", "--seed", "7"};

// args is taken by value, so kSeeded itself stays as it is for the next run.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The seeded messages, as a run that was not rotated gives them.
std::vector<Seen> Unrotated(const std::string& count) {
  // Always jsonl, whatever format the rotated run writes: Seen keeps only what all formats share.
  // A failed run still returns its messages, so callers should check the size before relying on
  // it.
  Command monitor(With(kSeeded, {"--count", count, "--format", "jsonl"}));
  EXPECT_EQ(monitor.Finish(), 0) << monitor.err();
  return FromJsonl(monitor.out());
}

// Comparing the joined files with the unrotated run catches a message lost, doubled or moved at a
// file's edge, since the two lists must be equal element by element.
TEST_F(CliLogs, RotationBySizeKeepsEveryMessageWholeInEveryFormat) {
  const std::vector<Seen> expected = Unrotated("60");
  ASSERT_EQ(expected.size(), 60u);
  for (const std::string format : {"text", "jsonl", "csv", "pcap"}) {
    SCOPED_TRACE(format);
    const std::string file = Path("bus." + format);
    Command monitor(With(
        kSeeded, {"--count", "60", "--format", format, "--output", file, "--rotate-size", "512"}));
    ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
    const std::vector<std::string> row = Row(file);
    // Three files mean at least two rotations; with fewer, the equality below would say little
    // about them.
    EXPECT_GE(row.size(), 3u);
    EXPECT_EQ(AllMessages(row, format), expected);
    // A file goes on to the end of the event that took it to the size, and no further (a jsonl
    // line is some 450 bytes at most here).
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      // The newest file is left out of the size check, as the run may end before it reaches 512.
      // For the others the bounds are 512 and 1111: a file at 500 bytes that takes one more line
      // of 450 ends at 950.
      const auto size = std::filesystem::file_size(row[i]);
      EXPECT_GE(size, 512u) << row[i];
      EXPECT_LT(size, 512u + 600u) << row[i];
    }
  }
}

TEST_F(CliLogs, RotationCountKeepsTheNewestFiles) {
  const std::vector<Seen> expected = Unrotated("100");
  const std::string file = Path("bus.jsonl");
  Command monitor(With(kSeeded, {"--count", "100", "--format", "jsonl", "--output", file,
                                 "--rotate-size", "512", "--rotate-count", "3"}));
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  // The count includes the file being written: 3 keeps FILE and two numbered ones.
  EXPECT_EQ(Row(file), (std::vector<std::string>{file + ".2", file + ".1", file}));
  EXPECT_FALSE(std::filesystem::exists(file + ".3"));
  const std::vector<Seen> kept = AllMessages(Row(file), "jsonl");
  ASSERT_FALSE(kept.empty());
  // Shows that older messages really were dropped, and keeps the iterator arithmetic below within
  // the vector. With 30 messages kept of 100, they must equal the last 30 expected, so the loss is
  // at the old end only and without holes.
  ASSERT_LT(kept.size(), expected.size());
  EXPECT_EQ(kept, std::vector<Seen>(expected.end() - static_cast<std::ptrdiff_t>(kept.size()),
                                    expected.end()));
}

// This run has no seed and no count, as its length depends on the clock. The messages found in the
// files are therefore checked against the monitor's own closing count and not against a second
// run.
TEST_F(CliLogs, RotationByAge) {
  for (const std::string format : {"text", "pcap"}) {
    SCOPED_TRACE(format);
    const std::string file = Path("age." + format);
    Command monitor(
        {"monitor", "--simulate", "--format", format, "--output", file, "--rotate-seconds", "0.2"});
    ASSERT_TRUE(monitor.Until([&] { return std::filesystem::exists(file + ".3"); }))
        << monitor.err();
    monitor.Signal(SIGINT);
    ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
    // The row is listed only after the monitor has ended; while it runs, a rotation could rename
    // files between two looks.
    const std::vector<std::string> row = Row(file);
    EXPECT_GE(row.size(), 4u);
    size_t total = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      const size_t in = MessagesIn(row[i], format).size();
      // A file is only begun for an event: the first may hold the connection's alone, and the
      // last the close's (a status line that came when the age was up).
      if (i > 0 && i + 1 < row.size()) {
        EXPECT_GT(in, 0u) << row[i];
      }
      total += in;
    }
    EXPECT_EQ(total, ClosingCount(monitor.err()));
  }
}

// logrotate renames the file away and sends SIGHUP: the run goes on into a new file of that
// name, which starts as a file of its format does.
TEST_F(CliLogs, HangupOpensTheFileAnew) {
  for (const std::string format : {"csv", "pcap"}) {
    SCOPED_TRACE(format);
    const std::string file = Path("hup." + format);
    // Existence is asked first because file_size throws for a missing file. The 2000 bytes are
    // there so that the file holds messages and not just the start of its format.
    const auto grown = [&](const std::string& f) {
      return std::filesystem::exists(f) && std::filesystem::file_size(f) > 2000;
    };
    Command monitor({"monitor", "--simulate", "--format", format, "--output", file});
    ASSERT_TRUE(monitor.Until([&] { return grown(file); })) << monitor.err();
    // The rename has to come before the signal. The monitor's open descriptor follows the file to
    // its new name, so what it writes until it handles SIGHUP still lands in .old, and opening the
    // old name then creates a new file.
    std::filesystem::rename(file, file + ".old");
    monitor.Signal(SIGHUP);
    // The rename freed the name, so this can become true only once the monitor has created the
    // file again and written to it.
    ASSERT_TRUE(monitor.Until([&] { return grown(file); })) << monitor.err();
    monitor.Signal(SIGINT);
    ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
    const size_t before = MessagesIn(file + ".old", format).size();
    const size_t after = MessagesIn(file, format).size();
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
    // The closing count spans both files, so the sum shows that the change of files neither
    // dropped nor repeated a message.
    EXPECT_EQ(before + after, ClosingCount(monitor.err()));
  }
  // Without a file of its own to open again, SIGHUP ends the run as it always did.
  Command piped({"monitor", "--simulate"});
  ASSERT_TRUE(piped.WaitForLines(3)) << piped.err();
  piped.Signal(SIGHUP);
  EXPECT_EQ(piped.Finish(), 0) << piped.err();
  EXPECT_TRUE(Contains(piped.err(), "(interrupted)")) << piped.err();
}

// Exit code 2 stands for arguments refused as such, and 1 for a path that is acceptable in form
// but cannot be written. The absence of "connecting" in stderr shows that the refusal came before
// the connection was begun.
TEST(CliLogsUsage, RefusedBeforeAnythingOpens) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"--rotate-size", "1k"}, 2, "--rotate-size rotates the file of --output FILE"},
      {{"--output", "-", "--rotate-seconds", "1"}, 2, "--rotate-seconds rotates the file"},
      {{"--output", "/tmp/quenlo-logs-x", "--rotate-count", "3"},
       2,
       "give --rotate-size or --rotate-seconds too"},
      {{"--output", "/dev/null", "--rotate-size", "1k"}, 2, "only a regular file rotates"},
      {{"--output", "/tmp/quenlo-logs-x", "--rotate-size", "0"}, 2, "0 is not a size"},
      {{"--output", "/tmp/quenlo-logs-x", "--rotate-size", "5 MB"}, 2, "is not a size"},
      {{"--format", "jsonl", "--time-format", "iso"}, 2, "--time-format is the text format's"},
      {{"--time-format", "utc"}, 2, "--time-format"},
      {{"--read", "--write"}, 2, "excludes"},
      {{"--own", "--not-own"}, 2, "excludes"},
      {{"--output", "/nonexistent/bus.log"},
       1,
       "quenlo monitor: cannot write /nonexistent/bus.log: No such file or directory"},
  };
  for (const auto& c : cases) {
    Command monitor(With({"monitor", "--simulate"}, c.args));
    EXPECT_EQ(monitor.Finish(), c.code) << c.says;
    EXPECT_TRUE(Contains(monitor.err(), c.says)) << monitor.err();
    EXPECT_FALSE(Contains(monitor.err(), "connecting")) << monitor.err();
  }
  std::remove("/tmp/quenlo-logs-x");
}

TEST_F(CliLogs, FiltersTimesAndReplaysSummary) {
  // The count applies to messages that pass the filter: 20 reads come out, however many writes the
  // traffic had between them.
  Command reads(With(kSeeded, {"--count", "20", "--format", "jsonl", "--read"}));
  ASSERT_EQ(reads.Finish(), 0) << reads.err();
  const std::vector<Seen> read = FromJsonl(reads.out());
  ASSERT_EQ(read.size(), 20u);
  for (const Seen& s : read) EXPECT_EQ(s.second, 'R');
  EXPECT_TRUE(Contains(reads.err(), "after 20 messages (")) << reads.err();

  Command writes48(
      With(kSeeded, {"--count", "5", "--address", "0x48", "--write", "--time-format", "epoch"}));
  ASSERT_EQ(writes48.Finish(), 0) << writes48.err();
  const std::vector<std::string> lines = Lines(writes48.out());
  ASSERT_EQ(lines.size(), 6u) << writes48.out();  // the connection's line, then the messages
  for (const std::string& line : lines) {
    // Epoch seconds have ten digits from 2001 until 2286, followed here by milliseconds and two
    // spaces.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{10}\.\d{3}  )"))) << line;
  }
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(Contains(lines[i], "  48 W")) << lines[i];

  const std::string capture = Path("bus.pcap");
  Command monitor(With(kSeeded, {"--count", "40", "--format", "pcap", "--output", capture}));
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  const std::vector<Seen> all = MessagesIn(capture, "pcap");
  ASSERT_EQ(all.size(), 40u);
  size_t reads_at_50 = 0;
  // The comparison binds tighter than +=, so each match adds 1. This count from the unfiltered
  // capture is what replay's own filter and summary have to arrive at below.
  for (const Seen& s : all) reads_at_50 += s == Seen{0x50, 'R'};

  Command replay(
      {"replay", capture, "--address", "0x50", "--read", "--summary", "--format", "jsonl"});
  ASSERT_EQ(replay.Finish(), 0) << replay.err();
  const std::vector<std::string> out = Lines(replay.out());
  ASSERT_FALSE(out.empty());
  const json summary = json::parse(out.back());
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["messages"], reads_at_50);
  EXPECT_EQ(summary["reads"], reads_at_50);
  EXPECT_EQ(summary["writes"], 0);
  EXPECT_EQ(summary["overruns"], 0);
  EXPECT_TRUE(summary["span_s"].is_number());
  ASSERT_EQ(summary["addresses"].size(), 1u);
  EXPECT_EQ(summary["addresses"][0]["addr7"], 0x50);
  // The summary line is in the same output, but FromJsonl passes over it because its event is not
  // "message".
  EXPECT_EQ(FromJsonl(replay.out()).size(), reads_at_50);
  // The same table as the monitor's --summary, on stderr.
  EXPECT_TRUE(Contains(replay.err(), "address   messages")) << replay.err();
  EXPECT_TRUE(Contains(replay.err(), "lost: nothing the capture shows")) << replay.err();
  EXPECT_TRUE(Contains(replay.err(), "time: ")) << replay.err();

  Command relative({"replay", capture, "--time-format", "relative"});
  ASSERT_EQ(relative.Finish(), 0) << relative.err();
  EXPECT_TRUE(relative.out().starts_with("         0.000  status: connected")) << relative.out();

  Command text({"replay", capture, "--summary"});
  ASSERT_EQ(text.Finish(), 0) << text.err();
  EXPECT_EQ(MessagesIn(capture, "pcap"), FromJsonl([&] {
              Command j({"replay", capture, "--format", "jsonl"});
              EXPECT_EQ(j.Finish(), 0);
              return j.out();
            }()));
  // In the text format the summary goes to stderr alone, while the jsonl run above also had it as
  // the last line of stdout.
  EXPECT_FALSE(Contains(text.out(), "summary"));
  EXPECT_TRUE(Contains(text.err(), "total           40")) << text.err();
}

TEST_F(CliLogs, SlaveAndTriggerEndAndWriteAsTheMonitorDoes) {
  const std::string script = Path("reads.script");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the slave starts. It holds five reads against a count of 3, so it is the count that
  // ends the run and not the end of the script.
  std::ofstream(script) << "r3@0x50\nr3@0x50\nr3@0x50\nr3@0x50\nr3@0x50\n";
  const std::string slave_log = Path("slave.jsonl");
  Command slave({"slave", "--simulate", "--slave", "1", "--address", "0x50", "--data", "1,2,3",
                 "--master-script", script, "--format", "jsonl", "--count", "3", "--output",
                 slave_log});
  ASSERT_EQ(slave.Finish(), 0) << slave.err();
  EXPECT_EQ(slave.out(), "");
  EXPECT_EQ(FromJsonl(ReadFile(slave_log)), (std::vector<Seen>(3, Seen{0x50, 'R'})));

  const std::string trigger_log = Path("trigger.txt");
  Command trigger({"trigger", "--simulate", "--edge", "both", "--duration", "0.3", "--time-format",
                   "date", "--output", trigger_log});
  ASSERT_EQ(trigger.Finish(), 0) << trigger.err();
  const std::string text = ReadFile(trigger_log);
  // The settings file fills in what the command line did not give, as for monitor.
  const std::string settings = Path("bench.settings");
  // The trigger below gets no --baud, so the 57600 it reports can only have come from the saved
  // file.
  Command save({"settings", "save", settings, "--baud", "57600"});
  ASSERT_EQ(save.Finish(), 0) << save.err();
  Command with_settings(
      {"trigger", "--simulate", "--edge", "rising", "--duration", "0.1", "--settings", settings});
  ASSERT_EQ(with_settings.Finish(), 0) << with_settings.err();
  EXPECT_TRUE(Contains(with_settings.err(), "at 57600 baud")) << with_settings.err();
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  status: connected)")))
      << text;
}

TEST_F(CliLogs, EepromPreloadedFromAFile) {
  const std::string image = Path("eeprom.bin");
  std::ofstream(image, std::ios::binary) << "Hello";
  // The five bytes of "Hello", then 0xff for the three of the eight read that lie past the image's
  // end. The one-byte write of 0x00 before the read sets the EEPROM's address to its start.
  const std::string expected = "0x48 0x65 0x6c 0x6c 0x6f 0xff 0xff 0xff";
  Command transfer({"transfer", "--simulate", "--eeprom", image, "w1@0x50", "0x00", "r8"});
  ASSERT_EQ(transfer.Finish(), 0) << transfer.err();
  EXPECT_TRUE(Contains(transfer.out(), expected)) << transfer.out();

  // quenlo sim's EEPROM, read over its pseudo-terminal.
  Command sim({"sim", "--no-traffic", "--eeprom", image});
  // The first line of output is the pseudo-terminal's path, so the transfer cannot be started
  // before it is there.
  ASSERT_TRUE(sim.WaitForLines(1)) << sim.err();
  const std::string pty = Lines(sim.out()).at(0);
  Command over_pty({"transfer", "--device", pty, "w1@0x50", "0x00", "r8"});
  ASSERT_EQ(over_pty.Finish(), 0) << over_pty.err();
  EXPECT_TRUE(Contains(over_pty.out(), expected)) << over_pty.out();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Finish(), 0) << sim.err();

  const std::string big = Path("big.bin");
  // One byte over the 256 that fit, the smallest image that has to be refused.
  std::ofstream(big, std::ios::binary) << std::string(257, 'x');
  const struct {
    std::vector<std::string> args;
    int code;
    std::string says;
  } refused[] = {
      {{"transfer", "--simulate", "--eeprom", Path("none.bin"), "r1@0x50"},
       1,
       "--eeprom: cannot read " + Path("none.bin") + ": No such file or directory (give a file"},
      {{"transfer", "--simulate", "--eeprom", big, "r1@0x50"},
       1,
       "--eeprom: " + big +
           " is longer than the simulated EEPROM's 256 bytes: give its first "
           "256 (head -c 256 " +
           big},
      {{"sim", "--eeprom", big}, 1, "head -c 256 " + big},
      {{"sim", "--type", "5", "--eeprom", image}, 2, "device type 5 has no EEPROM on its bus"},
      {{"transfer", "--simulate", "--type", "5", "--eeprom", image, "r1@0x50"},
       1,
       "device type 5 has no EEPROM on its bus"},
      {{"monitor", "--simulate", "--eeprom", image}, 1, "monitor's traffic is made up"},
      {{"monitor", "--device", "/dev/null", "--eeprom", image},
       2,
       "--eeprom is an option of the simulated adapter"},
  };
  for (const auto& c : refused) {
    Command command(c.args);
    EXPECT_EQ(command.Finish(), c.code) << c.says;
    EXPECT_TRUE(Contains(command.err(), c.says)) << command.err();
  }
}

}  // namespace
}  // namespace quenlo
