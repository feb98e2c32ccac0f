// Settings files: the text format and its strict reading, a control's settings through a file,
// and the atomic replacement: a failure at any step, or a crash between the write and the
// rename, leaves the old file whole. Permissions are tested as an unprivileged user too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "control/persistence.h"
#include "framework/settings_file.h"

namespace quenlo {
namespace {

// Serves as both user and group id when a child gives up root.
constexpr uid_t kNobody = 65534;

// A private folder for one test, removed with its files at the end. The clean-up unlinks plain
// entries only, so a test that makes a subfolder must remove it itself, or the final rmdir fails
// and the folder stays.
class TempDir {
 public:
  TempDir() {
    // Must be a writable array, because mkdtemp fills in the X characters in place. It creates the
    // folder with mode 0700; the chmod after it lets another user enter and list the folder but
    // not create files there.
    char pattern[] = "/tmp/quenlo-settings-XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    // Names() returns a finished list, so nothing is unlinked while the folder is still being
    // read.
    for (const std::string& name : Names()) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // The order is whatever readdir gives, so tests compare the whole list only when one name is
  // expected and otherwise search it. Hidden temporary files are included.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    return names;
  }

 private:
  std::string path_;
};

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller uses it. Existing contents are replaced.
  std::ofstream(path, std::ios::binary) << text;
}

PropertyBag BagOf(std::initializer_list<std::pair<const char*, PropValue>> values) {
  PropertyBag bag;
  // Entries are written in list order, which is the order a formatted file is expected to follow.
  for (const auto& [k, v] : values) bag.Write(k, v);
  return bag;
}

// Runs body in a child process as the unprivileged user; its exit code.
template <typename Body>
int AsNobody(Body body) {
  // A forked child gives up its rights for good without affecting the test process. Failed
  // expectations inside the child would not reach the parent's results, so body reports through
  // its return value, which must fit an exit code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() == 0) {
      // The order matters: groups first and the user last, because after the user id changes the
      // process may no longer change its groups. Exit code 99 means the switch failed, so it
      // cannot pass for a result of body.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(99);
      }
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 98 stands for a child that did not exit normally, for example one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Covers the tolerated variations together: surrounding blanks, CRLF, hexadecimal (0x1C200 is
// 115200), either case for booleans, trailing comments and a missing final newline.
TEST(SettingsFileFormat, ReadsKeysValuesCommentsAndLineEnds) {
  const std::string text =
      "# a comment\n"
      "\n"
      "  ComPort = 3  \r\n"
      "BaudRate=0x1C200\n"
      "\t# indented comment\n"
      "AckDetect=true# a comment right after a value\n"
      "Pullups=FALSE\n"
      "Offset=-12  # a comment after a value\n"
      "_Version=65536";  // no newline at the end
  PropertyBag bag;
  ASSERT_EQ(ParseSettings(text, "s.ini", bag), std::nullopt);
  const struct {
    const char* key;
    PropValue value;
    uint32_t line;
  } expected[] = {
      {"ComPort", {PropType::Number, 3}, 3},  {"BaudRate", {PropType::Number, 115200}, 4},
      {"AckDetect", {PropType::Bool, 1}, 6},  {"Pullups", {PropType::Bool, 0}, 7},
      {"Offset", {PropType::Number, -12}, 8}, {"_Version", {PropType::Number, 65536}, 9},
  };
  // Stops here on a wrong count, because the loop indexes the entries by the expected position; it
  // also fixes that the bag keeps file order.
  ASSERT_EQ(bag.Entries().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(bag.Entries()[i].key, expected[i].key);
    EXPECT_EQ(bag.Entries()[i].value, expected[i].value);
    EXPECT_EQ(bag.Entries()[i].line, expected[i].line);
  }
  EXPECT_EQ(bag.Source(), "s.ini");
}

// Each text has one fault, and the reported line is where it stands. For a repeated key that is
// the second occurrence, while the message names the first.
TEST(SettingsFileFormat, RefusesMalformedLinesWithTheirNumber) {
  const struct {
    const char* text;
    uint32_t line;
    const char* message;
  } cases[] = {
      {"ComPort\n", 1, "expected Key=value"},
      {"# ok\nComPort 3\n", 2, "expected Key=value"},
      {"=3\n", 1, "'' is not a key (letters, digits and '_', not starting with a digit)"},
      {"1st=3\n", 1, "'1st' is not a key (letters, digits and '_', not starting with a digit)"},
      {"Com-Port=3\n", 1,
       "'Com-Port' is not a key (letters, digits and '_', not starting with a digit)"},
      {"ComPort=\n", 1, "ComPort has no value"},
      {"ComPort=  # no value\n", 1, "ComPort has no value"},
      {"ComPort=three\n", 1, "ComPort: 'three' is neither a number nor TRUE or FALSE"},
      {"ComPort=3x\n", 1, "ComPort: '3x' is neither a number nor TRUE or FALSE"},
      {"ComPort=0x\n", 1, "ComPort: '0x' is neither a number nor TRUE or FALSE"},
      {"ComPort=--3\n", 1, "ComPort: '--3' is neither a number nor TRUE or FALSE"},
      {"ComPort=99999999999999999999\n", 1, "ComPort: '99999999999999999999' is too large"},
      {"A=1\nB=2\nA=3\n", 3, "A is given twice (first on line 1)"},
      {"A=1\x01\n", 1, "a control character is not allowed in a settings file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PropertyBag bag;
    // An entry put in beforehand shows whether a refused text cleared the bag or added to it.
    bag.Write("Kept", PropValue{PropType::Bool, 1});
    const std::optional<SettingsError> e = ParseSettings(c.text, "f.ini", bag);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->line, c.line);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->ToString(), "f.ini:" + std::to_string(c.line) + ": " + c.message);
    // A refused file leaves the bag as it was.
    ASSERT_EQ(bag.Entries().size(), 1u);
  }
}

// Keys are checked for repeats in a table: many keys read at once, and a repeat is still
// found with both its lines.
TEST(SettingsFileFormat, ARepeatAmongManyKeysIsFoundWithBothLines) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  PropertyBag bag;
  ASSERT_EQ(ParseSettings(text, "many.ini", bag), std::nullopt);
  EXPECT_EQ(bag.Entries().size(), 20000u);
  EXPECT_EQ(bag.Find("Key19999")->value.number, 19999);
  EXPECT_EQ(bag.Find("Key7")->line, 8u);
  const auto e = ParseSettings(text + "Key7=1\n", "many.ini", bag);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ToString(), "many.ini:20001: Key7 is given twice (first on line 8)");
  EXPECT_EQ(bag.Entries().size(), 20000u);  // unchanged by the refused text
}

// A FIFO that nobody writes reads as empty at once instead of holding the reader in its open.
TEST(SettingsFileFormat, AFifoWithoutAWriterDoesNotBlock) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("s.ini").c_str(), 0666), 0);
  PropertyBag bag;
  // No data counts as empty settings, not as a read error.
  EXPECT_EQ(ReadSettingsFile(dir.File("s.ini"), bag), std::nullopt);
  EXPECT_TRUE(bag.Empty());
}

// INT64_MIN is the hard case: its digits, 9223372036854775808, are one more than INT64_MAX, so a
// parser that read them as a positive int64_t and then negated would overflow.
TEST(SettingsFileFormat, ExtremeNumbersRoundTrip) {
  const PropertyBag bag = BagOf({{"Low", {PropType::Number, INT64_MIN}},
                                 {"High", {PropType::Number, INT64_MAX}},
                                 {"On", {PropType::Bool, 1}}});
  PropertyBag back;
  ASSERT_EQ(ParseSettings(FormatSettings(bag), "x", back), std::nullopt);
  ASSERT_EQ(back.Entries().size(), 3u);
  EXPECT_EQ(back.Find("Low")->value.number, INT64_MIN);
  EXPECT_EQ(back.Find("High")->value.number, INT64_MAX);
  EXPECT_EQ(back.Find("On")->value, (PropValue{PropType::Bool, 1}));
}

TEST(SettingsFileControl, RoundTripKeepsEverySettingAndWritesTheExpectedText) {
  TempDir dir;
  const std::string path = dir.File("quenlo.ini");
  CQuenloCtrl a;
  a.m_nComPort = 5;
  a.m_lBaudRate = 921600;
  a.m_lTransmitBaud = 100000;
  a.m_bAckDetect = 1;
  a.m_lTriggerType = Trigger_InputRisingEdge;
  // The array counts from 0 and the keys from 1, so index 1 is saved as Slave2Address, with 0x50
  // written as decimal 80.
  a.m_Slaves[1].nAddress = 0x50;
  ASSERT_EQ(SaveSettingsFile(a, path), std::nullopt);
  // Compares the whole text, so a change in key order, number format or the heading line shows up
  // here. Existing files depend on the key names.
  EXPECT_EQ(ReadText(path),
            "# Settings of a quenlo control: one Key=value per line.\n"
            "_Version=65536\n_ExtentX=0\n_ExtentY=0\nComPort=5\nBaudRate=921600\n"
            "I2CBaudRate=100000\nAckDetect=TRUE\nPullups=FALSE\nlTriggerType=2\n"
            "Slave1Address=0\nSlave2Address=80\nSlave3Address=0\nSlave4Address=0\n");
  CQuenloCtrl b;
  const SettingsLoadResult loaded = LoadSettingsFile(b, path);
  ASSERT_TRUE(loaded.ok()) << *loaded.error;
  EXPECT_TRUE(loaded.unknown_keys.empty());
  EXPECT_EQ(PersistedSettings(b), PersistedSettings(a));
  // The temporary file used for the save must be gone once it has succeeded.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"quenlo.ini"});
}

// The cases fail at different stages, some in the text format and others when a value is checked
// against its setting. In the second case the repeated ComPort is reported rather than its
// out-of-range value, so the format is checked first.
TEST(SettingsFileControl, ACorruptFileIsRefusedWithItsLineAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("bad.ini");
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"ComPort=2\nBaudRate=fast\n", ":2: BaudRate: 'fast' is neither a number nor TRUE or FALSE"},
      {"ComPort=2\nBaudRate=115200\nComPort=70000\n",
       ":3: ComPort is given twice (first on line 1)"},
      {"Pullups=TRUE\nComPort=70000\n", ":2: ComPort: 70000 is not a 16-bit signed integer"},
      {"\x7F\x45LF\x02\x01\x01\n", ":1: a control character is not allowed in a settings file"},
      {"\xEF\xBB\xBF"
       "ComPort=2\n",
       ":1: '\xEF\xBB\xBF"
       "ComPort' is not a key (letters, digits and '_', not starting with a digit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(path, c.text);
    CQuenloCtrl ctrl;
    // Differs both from the default of 1 and from the values in the files, so a partial load and a
    // reset to defaults would each be noticed. The third case likewise has a valid Pullups line
    // before the bad one, which must not take effect.
    ctrl.m_nComPort = 9;
    const SettingsLoadResult loaded = LoadSettingsFile(ctrl, path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(*loaded.error, path + c.error);
    EXPECT_EQ(ctrl.m_nComPort, 9);
    EXPECT_EQ(ctrl.m_bPullups, 0);
  }
}

TEST(SettingsFileControl, MissingFileAndUnknownKeysAreReported) {
  TempDir dir;
  CQuenloCtrl ctrl;
  const SettingsLoadResult missing = LoadSettingsFile(ctrl, dir.File("none.ini"));
  ASSERT_FALSE(missing.ok());
  // The reason is the system's own text for the error, placed after the path.
  EXPECT_EQ(*missing.error, dir.File("none.ini") + ": cannot be read: No such file or directory");

  WriteText(dir.File("extra.ini"), "ComPort=4\nEnabled=TRUE\nColour=3\n");
  const SettingsLoadResult extra = LoadSettingsFile(ctrl, dir.File("extra.ini"));
  ASSERT_TRUE(extra.ok());
  // Unknown keys do not fail the load; they are listed in file order while the known ones are
  // applied. Enabled is not a stored setting, so a file cannot switch the control on.
  EXPECT_EQ(extra.unknown_keys, (std::vector<std::string>{"Enabled", "Colour"}));
  EXPECT_EQ(ctrl.m_nComPort, 4);
  EXPECT_FALSE(ctrl.GetEnabled());
}

TEST(SettingsFileControl, PreviewShowsWhatAControlWouldLoadAndWhichKeysDefaulted) {
  TempDir dir;
  WriteText(dir.File("p.ini"), "BaudRate=9600\nlTriggerType=3\n");
  const SettingsPreview preview = PreviewSettingsFile(dir.File("p.ini"));
  ASSERT_TRUE(preview.load.ok());
  EXPECT_EQ(preview.settings.baud_rate, 9600u);
  EXPECT_EQ(preview.settings.trigger_type, 3);
  // Not in the file, so the control's default is shown.
  EXPECT_EQ(preview.settings.com_port, 1);
  EXPECT_EQ(preview.version, CQuenloCtrl::PROPERTY_VERSION);
  // Every persisted key except the two in the file counts as defaulted, the version key included.
  EXPECT_EQ(preview.defaulted.size(), PersistedKeys().size() - 2);
}

// Loading keeps what is stored; what the setters would make of it is said beside, with the line.
TEST(SettingsFileControl, StoredValuesAreSettledAsTheSettersTakeThem) {
  // Values outside the range go to its nearest end, such as 20000 to 31372 and 4294967295 to
  // 8000000. One inside the range that the adapter cannot make goes to one it can: 123456 becomes
  // 125000.
  const struct {
    const char* line;
    const char* key;
    int64_t used;  // -1: kept as stored, no notice
    const char* why;
  } cases[] = {
      {"BaudRate=9600", "BaudRate", 115200, "is not one of the speeds"},
      {"BaudRate=46", "BaudRate", 115200, "is not one of the speeds"},
      {"BaudRate=921600", "BaudRate", -1, ""},
      {"I2CBaudRate=0", "I2CBaudRate", 50000, "is no bit rate"},
      {"I2CBaudRate=4294967295", "I2CBaudRate", 8000000, "is above the fastest"},
      {"I2CBaudRate=2147483648", "I2CBaudRate", 8000000, "is above the fastest"},
      {"I2CBaudRate=20000", "I2CBaudRate", 31372, "is below the slowest"},
      {"I2CBaudRate=123456", "I2CBaudRate", 125000, "is not a bit rate the adapter makes"},
      {"I2CBaudRate=100000", "I2CBaudRate", -1, ""},
      {"lTriggerType=4", "lTriggerType", 0, "is an output on the match sequence"},
      {"lTriggerType=5", "lTriggerType", 0, "is an output on the match sequence"},
      {"lTriggerType=12", "lTriggerType", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    WriteText(dir.File("s.ini"), std::string("# by hand\n") + c.line + "\n");
    const SettingsPreview p = PreviewSettingsFile(dir.File("s.ini"));
    ASSERT_TRUE(p.load.ok()) << *p.load.error;
    // Takes the number from the case's own text, so the two cannot drift apart. It needs 64 bits,
    // because 4294967295 does not fit a signed 32-bit integer.
    const int64_t stored = std::stoll(std::strchr(c.line, '=') + 1);
    // Picks the one setting the case is about, widened to int64_t so that fields of different
    // types compare with the stored and the used value.
    const auto settled = [&](const ControlSettings& s) -> int64_t {
      const std::string key = c.key;
      return key == "BaudRate"      ? s.baud_rate
             : key == "I2CBaudRate" ? s.transmit_baud
                                    : s.trigger_type;
    };
    EXPECT_EQ(settled(p.settings), stored);  // loaded unchanged
    if (c.used < 0) {
      EXPECT_TRUE(p.notices.empty());
      // A value the setters accept must come through settling untouched and without a notice.
      EXPECT_EQ(settled(p.settled), stored);
      continue;
    }
    EXPECT_EQ(settled(p.settled), c.used);
    ASSERT_EQ(p.notices.size(), 1u);
    const SettingsNotice& n = p.notices[0];
    EXPECT_EQ(n.key, c.key);
    EXPECT_EQ(n.line, 2u);
    EXPECT_EQ(n.stored, stored);
    EXPECT_EQ(n.used, c.used);
    // rfind with position 0 tests for a prefix: the notice begins with the line as stored, then
    // the reason, as in "BaudRate=9600 is not one of the speeds".
    EXPECT_EQ(n.ToString().rfind(std::string(c.line) + " " + c.why, 0), 0u) << n.ToString();
    EXPECT_NE(n.ToString().find(": " + std::to_string(c.used) + " is used instead"),
              std::string::npos)
        << n.ToString();

    // Stored into a control, they are what the setters would have left.
    CQuenloCtrl ctrl;
    ASSERT_TRUE(LoadSettingsFile(ctrl, dir.File("s.ini")).ok());
    // Loading into a real control also keeps the raw value. Only the explicit StoreSettings with
    // the settled values changes it, and those must read back the same.
    EXPECT_EQ(settled(PersistedSettings(ctrl)), stored);
    StoreSettings(ctrl, p.settled);
    EXPECT_EQ(PersistedSettings(ctrl), p.settled);
  }
}

// ---- Atomic replacement.

int g_write_calls = 0;
// Behaves like a write on a full disk: it returns -1 and leaves the reason in errno, from which
// the error message is built.
int64_t FailingWrite(int, const void*, uint64_t) {
  errno = ENOSPC;
  return -1;
}
// Accepts at most three bytes a call and returns the real count, as a system write may. The caller
// has to go on from there with the remainder. The counter is global because a plain function has
// no other place to keep it.
int64_t ShortWrites(int fd, const void* data, uint64_t size) {
  ++g_write_calls;
  return SystemFileOps().write(fd, data, size > 3 ? 3 : size);
}
// Fails after the contents have been written, when the temporary file exists but must not yet
// replace the old one.
int FailingFsync(int) {
  errno = EIO;
  return -1;
}
// Fails at the last step, with a complete temporary file already in the folder.
int FailingRename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}
// A crash after the new contents are on the disk and before they take the old file's place.
int CrashBeforeRename(const char*, const char*) {
  ::_exit(7);
}

TEST(SettingsFileAtomic, AFailureAtAnyStepLeavesTheOldFileWholeAndNoTemporary) {
  const FileOps& real = SystemFileOps();
  // Each case replaces a single operation and keeps the real ones for the rest, so the save gets
  // exactly as far as the named step.
  const struct {
    const char* name;
    FileOps ops;
    const char* error;
  } cases[] = {
      {"write", {FailingWrite, real.fsync, real.rename}, "No space left on device"},
      {"fsync", {real.write, FailingFsync, real.rename}, "Input/output error"},
      {"rename", {real.write, real.fsync, FailingRename}, "Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("s.ini");
    WriteText(path, "ComPort=2\n");
    const auto e = WriteSettingsFile(path, BagOf({{"ComPort", {PropType::Short, 3}}}), c.ops);
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->message.find(c.error), std::string::npos) << e->message;
    EXPECT_EQ(ReadText(path), "ComPort=2\n");
    // A failed save must clean up after itself; a temporary left behind would show as a second
    // name.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"s.ini"});
  }
}

TEST(SettingsFileAtomic, ShortWritesStillWriteEverything) {
  TempDir dir;
  const std::string path = dir.File("s.ini");
  const FileOps ops{ShortWrites, SystemFileOps().fsync, SystemFileOps().rename};
  g_write_calls = 0;
  ASSERT_EQ(WriteSettingsFile(path, BagOf({{"ComPort", {PropType::Short, 3}}}), ops), std::nullopt);
  // Shows that the writer really went through many partial writes; a single call could have stored
  // no more than three bytes. Reading the file back then proves that nothing was lost or doubled
  // between them.
  EXPECT_GT(g_write_calls, 10);
  PropertyBag back;
  ASSERT_EQ(ReadSettingsFile(path, back), std::nullopt);
  EXPECT_EQ(back.Find("ComPort")->value.number, 3);
}

TEST(SettingsFileAtomicDeathTest, ACrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
  // Forked, not run again from the start, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const std::string path = dir.File("s.ini");
  CQuenloCtrl old_settings;
  old_settings.m_nComPort = 2;
  ASSERT_EQ(SaveSettingsFile(old_settings, path), std::nullopt);
  const std::string before = ReadText(path);

  // Writing and syncing are real, so the temporary file is complete on disk when the process ends
  // in place of the rename.
  const FileOps crash{SystemFileOps().write, SystemFileOps().fsync, CrashBeforeRename};
  const PropertyBag next = BagOf({{"ComPort", {PropType::Short, 3}}});
  // The save runs in a forked child, and exit code 7 proves that it reached the rename. _exit runs
  // no destructors, so the child's copy of dir does not delete the folder that the parent goes on
  // to examine.
  EXPECT_EXIT(WriteSettingsFile(path, next, crash), ::testing::ExitedWithCode(7), "");

  // The old file is whole, and loads; the temporary file the crash left holds the new
  // contents whole, and nothing reads it.
  EXPECT_EQ(ReadText(path), before);
  CQuenloCtrl loaded;
  ASSERT_TRUE(LoadSettingsFile(loaded, path).ok());
  EXPECT_EQ(loaded.m_nComPort, 2);
  const std::vector<std::string> names = dir.Names();
  // The old file and one temporary; any other count would make the loop below meaningless.
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& n : names) {
    if (n == "s.ini") continue;
    // The temporary's name is built from the target's, with a leading dot and the suffix .tmp-, in
    // the same folder, so the rename stays within one file system.
    EXPECT_EQ(n.rfind(".s.ini.tmp-", 0), 0u) << n;
    EXPECT_EQ(ReadText(dir.File(n)), FormatSettings(next));
  }
  // The next write goes through as usual, and takes away what the killed one left.
  ASSERT_EQ(WriteSettingsFile(path, next), std::nullopt);
  EXPECT_EQ(ReadText(path), FormatSettings(next));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"s.ini"});
}

// A process id that was used and is gone.
pid_t GonePid() {
  // The child exits at once and is then waited for. Without the wait it would remain as a zombie
  // and its id would still count as existing.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A leftover is recognised by its full name, with a process id and two more numbers after .tmp-,
// and removed if that process is gone or the file is old. Names that only resemble this, other
// files' temporaries, folders and other users' files have to stay.
TEST(SettingsFileAtomic, TemporariesOfSavesThatWereKilledAreRemovedByTheNext) {
  TempDir dir;
  const std::string gone = std::to_string(GonePid());
  const std::string live = std::to_string(::getpid());
  // Carries the id of this running process, so only its age can get it removed.
  const std::string stale_live = ".s.ini.tmp-" + live + "-6-1";
  struct Entry {
    std::string name;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {".s.ini.tmp-" + gone + "-0-12345", true},  // its process is gone
      {stale_live, true},                         // an hour old: nobody waits for it
      {".s.ini.tmp-" + live + "-5-1", false},     // a save under way
      {".s.ini.tmp-x", false},                    // not a name of ours
      {".s.ini.tmp-" + gone + "-0", false},
      {".t.ini.tmp-" + gone + "-0-1", false},  // another file's
      {"s.ini.tmp-" + gone + "-0-1", false},
  };
  for (const Entry& e : entries) WriteText(dir.File(e.name), "partial");
  // Two hours back, for both the access and the modification time, which is well past the one-hour
  // limit.
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File(stale_live).c_str(), old_times, 0), 0);
  const std::string not_ours = ".s.ini.tmp-" + gone + "-1-1";
  // The name matches and the process is gone, but it is a directory, so the clean-up must leave
  // it.
  const std::string folder = ".s.ini.tmp-" + gone + "-2-1";
  ASSERT_EQ(::mkdir(dir.File(folder).c_str(), 0755), 0);
  const bool root = ::getuid() == 0;
  // Only root can give a file to another user, so the case of a foreign owner is left out
  // otherwise.
  if (root) {
    WriteText(dir.File(not_ours), "someone else's");
    ASSERT_EQ(::chown(dir.File(not_ours).c_str(), kNobody, kNobody), 0);
  }

  // An empty bag is enough, since it is the act of saving that removes the leftovers.
  ASSERT_EQ(WriteSettingsFile(dir.File("s.ini"), PropertyBag{}), std::nullopt);
  const std::vector<std::string> names = dir.Names();
  const auto has = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (const Entry& e : entries) EXPECT_EQ(has(e.name), !e.removed) << e.name;
  EXPECT_TRUE(has("s.ini"));
  EXPECT_TRUE(has(folder));
  if (root) {
    EXPECT_TRUE(has(not_ours));
  }
  ::rmdir(dir.File(folder).c_str());
}

// What stands at the name and is not a regular file stays as it was: nothing is written into
// it, through it or over it. As root every permission passes, so the same again as a user in a
// folder that user may write (where replacing a link would otherwise succeed).
TEST(SettingsFileAtomic, OnlyARegularFileOrAMissingNameIsReplaced) {
  const bool root = ::getuid() == 0;
  // The second pass makes the attempts from a child without root's rights; it needs root to start
  // from, so an ordinary user runs only the first.
  for (const bool as_nobody : {false, true}) {
    if (as_nobody && !root) continue;
    SCOPED_TRACE(as_nobody ? "as a user" : "as this user");
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string target = dir.File("target.ini");
    WriteText(target, "ComPort=2\n");
    struct Case {
      const char* kind;
      // Returns 0 when the object was made, -1 with errno set on failure, and -2 when this user
      // cannot make it.
      std::function<int(const std::string&)> make;
    };
    const std::vector<Case> cases = {
        {"a symbolic link to ",
         [&](const std::string& p) { return ::symlink(target.c_str(), p.c_str()); }},
        {"a symbolic link to ",
         [&](const std::string& p) { return ::symlink(dir.File("none").c_str(), p.c_str()); }},
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666); }},
        {"a character device",
         [](const std::string& p) {
           return ::getuid() == 0 ? ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) : -2;
         }},
        {"a socket",
         [](const std::string& p) {
           // Binding creates the socket's entry in the folder, and closing the descriptor does not
           // remove it, so it is still there for the attempt.
           const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
           sockaddr_un a{};
           a.sun_family = AF_UNIX;
           std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
           const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
           ::close(fd);
           return rc;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
      const std::string path = dir.File("s" + std::to_string(n++) + ".ini");
      const int made = c.make(path);
      if (made == -2) continue;  // a device node needs root
      ASSERT_EQ(made, 0) << c.kind << ": " << std::strerror(errno);
      struct stat before {};
      // lstat looks at the link itself; stat would follow it and describe the target instead.
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      const std::string expected = "cannot replace " + path + ": it is " + c.kind;
      // Runs either here or in a child, so it answers with a number: 0 for the right refusal, 1 if
      // the write went through, 2 for a different message, and 3 if the message does not say that
      // nothing was written.
      const auto attempt = [&] {
        const auto e = WriteSettingsFile(path, BagOf({{"ComPort", {PropType::Short, 3}}}));
        if (!e) return 1;
        if (e->ToString().rfind(expected, 0) != 0) return 2;
        return e->ToString().find("nothing was written") != std::string::npos ? 0 : 3;
      };
      EXPECT_EQ(as_nobody ? AsNobody(attempt) : attempt(), 0) << c.kind;
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.kind;
      EXPECT_EQ(after.st_mode, before.st_mode) << c.kind;
      // An unchanged inode together with the mode shows that the object was not removed and
      // recreated under the same name.
      EXPECT_EQ(after.st_ino, before.st_ino) << c.kind;
    }
    // Neither link was written through: the existing target keeps its text, and the missing one
    // was not created.
    EXPECT_EQ(ReadText(target), "ComPort=2\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("none")));
    for (const std::string& name : dir.Names()) {
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
}

TEST(SettingsFileAtomic, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  TempDir dir;
  const std::string kept = dir.File("kept.ini");
  // The mode set next, 0640, differs from the 0644 that a new file would get under a umask of 022,
  // so the check shows that it was carried over to the replacement.
  WriteText(kept, "ComPort=1\n");
  ::chmod(kept.c_str(), 0640);
  ASSERT_EQ(WriteSettingsFile(kept, BagOf({{"ComPort", {PropType::Short, 3}}})), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The umask applies to the whole process, so the earlier value is kept and put back after the
  // write. With 022, a new file gets 0666 less those bits, which is 0644.
  const mode_t mask = ::umask(022);
  const std::string fresh = dir.File("fresh.ini");
  ASSERT_EQ(WriteSettingsFile(fresh, PropertyBag{}), std::nullopt);
  ::umask(mask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The test removes the folder itself at the end, because TempDir unlinks plain files only.
TEST(SettingsFileAtomic, AFolderInThePlaceOfTheFileIsRefused) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("s.ini").c_str(), 0755), 0);
  const auto e = WriteSettingsFile(dir.File("s.ini"), PropertyBag{});
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->message.find("Is a directory"), std::string::npos) << e->message;
  ::rmdir(dir.File("s.ini").c_str());
}

// Root passes every permission check; the refusals a user meets are seen only as a user.
TEST(SettingsFileAtomic, AsAnUnprivilegedUserPermissionsAreRefusedClearly) {
  TempDir dir;  // owned by whoever runs the test, mode 0755
  const std::string path = dir.File("s.ini");
  WriteText(path, "ComPort=2\n");
  ::chmod(path.c_str(), 0600);
  const bool root = ::getuid() == 0;
  if (!root) GTEST_SKIP() << "needs root to become another user; as a user this is the user";

  // The folder belongs to root with mode 0755, so the child may look inside but not create the
  // temporary file. The attempt ends there, before the old file is touched.
  const int write_rc = AsNobody([&] {
    const auto e = WriteSettingsFile(path, PropertyBag{});
    if (!e) return 1;
    // The folder refuses the temporary file, and the message says which and why.
    return e->message.find("cannot create " + dir.path() + "/.s.ini.tmp-") != std::string::npos &&
                   e->message.find("Permission denied") != std::string::npos
               ? 0
               : 2;
  });
  EXPECT_EQ(write_rc, 0);
  // Here it is the file's own mode, 0600, that refuses the child, and the full message is
  // compared. A successful read would also end as 3.
  const int read_rc = AsNobody([&] {
    PropertyBag bag;
    const auto e = ReadSettingsFile(path, bag);
    return e && e->ToString() == path + ": cannot be read: Permission denied" ? 0 : 3;
  });
  EXPECT_EQ(read_rc, 0);
  // Read again as root: neither refused attempt changed the file or left anything beside it.
  EXPECT_EQ(ReadText(path), "ComPort=2\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"s.ini"});
}

}  // namespace
}  // namespace quenlo
