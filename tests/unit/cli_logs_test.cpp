// What the command's logs and filters decide on their own: which events --address, --read,
// --write, --own and --not-own let through, how --time-format writes a line's time, the sizes
// --rotate-size takes, when a file is due for rotation, and the row of files a rotation keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "filter.h"
#include "formats.h"
#include "log_file.h"
#include "platform/date.h"
#include "support/with_zone.h"

namespace quenlo::cli {
namespace {

// A DATE counts days, so a millisecond count divided by this is the fraction of a day to add. It
// is a double so that the division is not done in integers: 123 ms gives about 0.0000014 and not
// 0.
constexpr double kMsPerDay = 86400000.0;

// Sets the bytes and the transmitted flag alone; both dates keep the view's defaults, so a test
// that checks times has to set them itself. The first byte is the address byte, as on the wire.
MessageView Message(std::vector<uint8_t> bytes, bool own) {
  MessageView m;
  m.bytes = std::move(bytes);
  m.transmitted = own;
  return m;
}

using D = MessageFilter::Direction;
using O = MessageFilter::Origin;

MessageFilter Filter(std::initializer_list<int> addresses, D direction, O origin) {
  MessageFilter f;
  f.addresses.insert(addresses.begin(), addresses.end());
  f.direction = direction;
  f.origin = origin;
  return f;
}

// The address byte holds the 7-bit address above the read bit: 0xA1 is 0x50 with the bit set, a
// read, and 0x91 is a read of 0x48. A message of no bytes has neither address nor direction, so
// asking for either drops it, while --not-own still lets it through. Options given together must
// all hold: 0x48 with --own passes nothing, as the one own message is for 0x50.
TEST(CliFilter, MessagesAndSlaveEvents) {
  const MessageView write50 = Message({0xA0, 0x00}, false);
  const MessageView read50_own = Message({0xA1, 0x12}, true);
  const MessageView read48 = Message({0x91, 0x12}, false);
  const MessageView empty = Message({}, false);
  struct Case {
    const char* name;
    MessageFilter filter;
    // write50, read50_own, read48, empty
    std::vector<bool> passes;
  };
  const Case cases[] = {
      {"nothing given", MessageFilter{}, {true, true, true, true}},
      {"--address 0x50", Filter({0x50}, D::Any, O::Any), {true, true, false, false}},
      {"--address 0x50,0x48", Filter({0x50, 0x48}, D::Any, O::Any), {true, true, true, false}},
      {"--read", Filter({}, D::Read, O::Any), {false, true, true, false}},
      {"--write", Filter({}, D::Write, O::Any), {true, false, false, false}},
      {"--own", Filter({}, D::Any, O::Own), {false, true, false, false}},
      {"--not-own", Filter({}, D::Any, O::NotOwn), {true, false, true, true}},
      {"--read --not-own", Filter({}, D::Read, O::NotOwn), {false, false, true, false}},
      {"--address 0x50 --read", Filter({0x50}, D::Read, O::Any), {false, true, false, false}},
      {"--address 0x48 --own", Filter({0x48}, D::Any, O::Own), {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> got = {c.filter.Passes(write50), c.filter.Passes(read50_own),
                                   c.filter.Passes(read48), c.filter.Passes(empty)};
    EXPECT_EQ(got, c.passes);
    // Selects() is false just for the filter with nothing set. The expectation hangs on the name
    // of the first case, so renaming that case means changing it here too.
    EXPECT_EQ(c.filter.Selects(), std::string(c.name) != "nothing given");
  }
  // A slave event by its address byte: --own and --not-own leave it alone.
  const SlaveView slave_read50{1, 0xA1, true, 0.0};
  // The filter asks for own messages, and the event still passes on its address and direction. The
  // next two show that a wrong direction or a wrong address still drops it.
  EXPECT_TRUE(Filter({0x50}, D::Read, O::Own).Passes(slave_read50));
  EXPECT_FALSE(Filter({0x50}, D::Write, O::Any).Passes(slave_read50));
  EXPECT_FALSE(Filter({0x48}, D::Any, O::Any).Passes(slave_read50));
}

// The day is fixed, and LocalTime is filled only down to the second here, so the milliseconds are
// added afterwards as a fraction of a day.
DATE At(int hour, int minute, int second, int ms) {
  LocalTime t;
  t.year = 2026;
  t.month = 12;
  t.day = 22;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return LocalTimeToDate(t) + ms / kMsPerDay;
}

TEST(CliTimeFormat, TextLinesStartWithTheTimeAsAsked) {
  // Set before any date is made or written. The rule gives summer time from the end of March to
  // the end of October, so 22 December is at +01:00: 17:45:01 local is 16:45:01 UTC, which is what
  // the epoch row counts.
  test::WithZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  MessageView m = Message({0xA0, 0x01}, false);
  m.date = At(17, 45, 1, 123);
  // 126 less 123 gives the "3 ms" of the length column; the later message ends as it starts and
  // shows "0 ms".
  m.end_date = At(17, 45, 1, 126);
  MessageView later = m;
  later.date = At(17, 45, 13, 468);
  later.end_date = later.date;
  struct Case {
    const char* name;
    TimeFormat time;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"time", TimeFormat::Time, "17:45:01.123", "17:45:13.468"},
      {"date", TimeFormat::Date, "2026-12-22 17:45:01.123", "2026-12-22 17:45:13.468"},
      {"iso", TimeFormat::Iso, "2026-12-22T17:45:01.123+01:00", "2026-12-22T17:45:13.468+01:00"},
      {"epoch", TimeFormat::Epoch, "1797957901.123", "1797957913.468"},
      {"relative", TimeFormat::Relative, "         0.000", "        12.345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeFormatNamed(c.name), c.time);
    FormatOptions options;
    options.time = c.time;
    // Each case needs a formatter of its own, because relative time counts from the first event a
    // formatter writes. So m has to go first: it gives 0.000, and later gives 13.468 - 1.123 =
    // 12.345. The trigger at the same moment shows 12.345 again, so the count is from the first
    // event and not from the one before.
    const auto text = MakeFormatter(Format::Text, options);
    EXPECT_EQ(text->Message(m), std::string(c.first) + "      3 ms  S  50 W  01");
    EXPECT_EQ(text->Message(later), std::string(c.second) + "      0 ms  S  50 W  01");
    EXPECT_EQ(text->Trigger({later.date, true}), std::string(c.second) + "  trigger, rising");
  }
  EXPECT_EQ(TimeFormatNamed("utc"), std::nullopt);
  // A time no format can show keeps the column's width in dashes.
  MessageView unknown = m;
  // Far more days than a calendar date can hold. Both ends are equal, yet the length is expected
  // as dashes too and not as 0 ms.
  unknown.date = unknown.end_date = 1e12;
  for (const TimeFormat t : {TimeFormat::Time, TimeFormat::Date, TimeFormat::Iso, TimeFormat::Epoch,
                             TimeFormat::Relative}) {
    FormatOptions options;
    options.time = t;
    const std::string line = MakeFormatter(Format::Text, options)->Message(unknown);
    // The relative column is aligned to the right, so its line starts with padding; the other
    // formats start with the dashes themselves.
    EXPECT_EQ(line.substr(0, 2), t == TimeFormat::Relative ? "  " : "--") << line;
    EXPECT_NE(line.find("-- ms  S  50 W  01"), std::string::npos) << line;
  }
}

// Suffixes are powers of 1024, and k is taken in either case: 10k is 10 * 1024 = 10240. The
// largest size is 1024G, or 2^40, and 1025G is refused. So are zero, a suffix with no number, a
// space, a second letter, a sign and a fraction.
TEST(CliRotation, Sizes) {
  const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"10k", 10240},
      {"10K", 10240},
      {"2M", 2097152},
      {"1G", 1073741824},
      {"1024G", 1ULL << 40},
      {"0", std::nullopt},
      {"0k", std::nullopt},
      {"1025G", std::nullopt},
      {"", std::nullopt},
      {"k", std::nullopt},
      {"10 k", std::nullopt},
      {"10kB", std::nullopt},
      {"-1", std::nullopt},
      {"1.5M", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;
}

// A file is due once it holds an event and has reached either limit, the limit itself included: 99
// of 100 bytes is not due, 100 is. Ages count from the start at 1000 ms, so half a second falls
// due at 1500, and the two seconds of the combined case at 3000.
TEST(CliRotation, Due) {
  LogOptions by_size;
  by_size.rotate_size = 100;
  LogOptions by_age;
  by_age.rotate_seconds = 0.5;
  LogOptions both = by_size;
  both.rotate_seconds = 2;
  const struct {
    const char* name;
    LogOptions options;
    bool wrote;
    uint64_t bytes;
    int64_t now_ms;  // the file began at 1000
    bool due;
  } cases[] = {
      {"size, under", by_size, true, 99, 1000, false},
      {"size, reached", by_size, true, 100, 1000, true},
      {"size, no event yet (a header alone)", by_size, false, 100, 1000, false},
      {"age, young", by_age, true, 0, 1499, false},
      {"age, old", by_age, true, 0, 1500, true},
      {"age, old but empty", by_age, false, 0, 9000, false},
      {"both, size first", both, true, 150, 1001, true},
      {"both, age first", both, true, 10, 3000, true},
      {"both, neither", both, true, 10, 2999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRotation rotation(c.options, 1000);
    // Without this call the rotation takes the file as holding no event, and neither size nor age
    // makes it due. That keeps a file with just a header, or a quiet bus, from producing a row of
    // empty files.
    if (c.wrote) rotation.Wrote();
    EXPECT_EQ(rotation.Due(c.bytes, c.now_ms), c.due);
  }
  LogRotation aging(by_age, 1000);
  // No time to wait for until something is written; after that it is the start plus the age, 1000
  // + 500.
  EXPECT_EQ(aging.NextDueMs(), std::nullopt);
  aging.Wrote();
  EXPECT_EQ(aging.NextDueMs(), 1500);
}

// Rotations in a folder of their own, standard output put back after.
class CliRotationFiles : public ::testing::Test {
 protected:
  // The process id and the test's name keep tests that run side by side out of each other's
  // folders. The folder is removed first in case an earlier process with the same id left one
  // behind.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlo-rotation-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // OpenOutputFile turns standard output itself into the log. Text still buffered by stdio must
    // go out before that, or it would land in the log and upset the contents compared later.
    fflush(stdout);
    saved_stdout_ = dup(STDOUT_FILENO);
  }
  void TearDown() override {
    // Puts the real standard output back in place of the log, which also closes the log's
    // descriptor, before the folder goes. The saved copy is then closed so that no descriptor is
    // left over from each test.
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name = "bus.log") const { return (dir_ / name).string(); }
  // Writes to the descriptor and not through stdio, so the bytes can be read back at once without
  // a flush. The function returns void because ASSERT_EQ needs that.
  static void Write(const std::string& text) {
    ASSERT_EQ(write(STDOUT_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a mismatch
  // in the comparison.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  int saved_stdout_ = -1;
};

// Three rotations spread four texts over the files. The count includes the file being written: 2
// keeps FILE with "d" and FILE.1 with "c", and 1 keeps FILE alone. A count of 0 sets no limit, so
// all four stay.
TEST_F(CliRotationFiles, TheRowOfFiles) {
  for (const uint32_t count : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("--rotate-count " + std::to_string(count));
    // Starts each count from an empty folder; files left by the count before would look like ones
    // this rotation had kept.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    bool regular = false;
    ASSERT_EQ(OpenOutputFile(Path(), regular), std::nullopt);
    EXPECT_TRUE(regular);
    LogOptions options{Path(), 10, 0, count};
    LogRotation rotation(options, 0);
    Write("a\n");
    for (const char* next : {"b\n", "c\n", "d\n"}) {
      // Rotate is called without asking Due, so the size of 10 in the options plays no part here.
      ASSERT_EQ(rotation.Rotate(0), std::nullopt);
      Write(next);
    }
    // Newest first: FILE, FILE.1, ...; as many as the count keeps.
    const std::vector<std::string> all = {"d\n", "c\n", "b\n", "a\n"};
    const size_t kept = count == 0 ? all.size() : count;
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string name = i == 0 ? Path() : Path() + "." + std::to_string(i);
      // Checks the files that must be gone as well as those that stay: with a count of 2, FILE.2
      // and FILE.3 must not exist.
      EXPECT_EQ(std::filesystem::exists(name), i < kept) << name;
      if (i < kept) {
        EXPECT_EQ(Read(name), all[i]) << name;
      }
    }
  }
}

// An open descriptor follows the file and not its name, so after a rename the writes go on into
// the renamed file until Reopen looks at the path again.
TEST_F(CliRotationFiles, ReopenAfterTheFileWasRenamedAway) {
  bool regular = false;
  ASSERT_EQ(OpenOutputFile(Path(), regular), std::nullopt);
  LogRotation rotation(LogOptions{Path(), 0, 0, 0}, 0);
  Write("one\n");
  // Starts as true so that the false expected below can only come from Reopen.
  bool opened = true;
  bool empty = true;
  // Not renamed: the same file goes on.
  ASSERT_EQ(rotation.Reopen(0, false, opened, empty), std::nullopt);
  EXPECT_FALSE(opened);
  Write("two\n");
  std::filesystem::rename(Path(), Path("bus.log.old"));
  ASSERT_EQ(rotation.Reopen(0, false, opened, empty), std::nullopt);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(empty);
  Write("three\n");
  EXPECT_EQ(Read(Path("bus.log.old")), "one\ntwo\n");
  EXPECT_EQ(Read(Path()), "three\n");
  // Renamed, and another file put in its place: a text log goes on at its end.
  std::filesystem::rename(Path(), Path("bus.log.older"));
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // Reopen finds it.
  std::ofstream(Path()) << "theirs\n";
  ASSERT_EQ(rotation.Reopen(0, false, opened, empty), std::nullopt);
  EXPECT_FALSE(empty);
  Write("four\n");
  // The text already there must survive: the file is continued and not cut to nothing.
  EXPECT_EQ(Read(Path()), "theirs\nfour\n");
}

TEST_F(CliRotationFiles, Failures) {
  // Starts as true, so the false expected for /dev/null has to be set by the call: it opens
  // without error but is not a regular file.
  bool regular = true;
  const std::optional<std::string> missing = OpenOutputFile(Path("no/such/bus.log"), regular);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "cannot write " + Path("no/such/bus.log") + ": No such file or directory");
  ASSERT_EQ(OpenOutputFile("/dev/null", regular), std::nullopt);
  EXPECT_FALSE(regular);
  // The folder goes away under a run: the rename says so.
  ASSERT_EQ(OpenOutputFile(Path(), regular), std::nullopt);
  LogRotation rotation(LogOptions{Path(), 1, 0, 0}, 0);
  // With FILE gone there is nothing to rename, and Rotate must hand back an error that names the
  // path.
  std::filesystem::remove(Path());
  const std::optional<std::string> failed = rotation.Rotate(0);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("cannot rename " + Path()), std::string::npos) << *failed;
}

}  // namespace
}  // namespace quenlo::cli
