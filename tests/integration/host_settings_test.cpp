// Settings files through the public API (quenlo/settings.h): what a control would load from a
// file, with the setters' rules and the file's lines, and a file written from values.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quenlo/quenlo.h"
#include "quenlo/settings.h"

namespace quenlo {
namespace {

// A directory of the test's own, there from construction and removed with everything in it at the
// end.
class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/quenlo-settings-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() { [[maybe_unused]] const int rc = std::system(("rm -rf " + path_).c_str()); }
  // Only joins the names and creates nothing. An empty name gives the directory itself with a
  // trailing slash, which the tests use as a path that is no regular file.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The temporary stream closes at the end of the statement, so the text is complete on disk when
// the function returns.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or empty reads as an empty string; no error is raised.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HostSettings, AWholeFileReadsAsStored) {
  Folder folder;
  const std::string file = folder.File("all.ini");
  WriteText(file,
            "# settings\n_Version=65536\n_ExtentX=100\n_ExtentY=50\nComPort=7\nBaudRate=460800\n"
            "I2CBaudRate=400000\nAckDetect=TRUE\nPullups=TRUE\nlTriggerType=10\n"
            "Slave1Address=80\nSlave2Address=0\nSlave3Address=0\nSlave4Address=33\n");
  const SettingsFileReport report = InspectSettingsFile(file);
  // The error is read only when the check fails, which is when there is one.
  ASSERT_TRUE(report.ok()) << *report.error;
  StoredSettings expected;
  expected.com_port = 7;
  expected.baud_rate = 460800;
  expected.transmit_baud = 400000;
  expected.ack_detect = true;
  expected.pullups = true;
  expected.trigger_type = 10;
  expected.slave_address = {80, 0, 0, 33};
  EXPECT_EQ(report.stored, expected);
  // The stored values are those of the file and the settled ones those left after the setters'
  // rules. Each value here is one the setters keep, so the two agree and there is no warning.
  EXPECT_EQ(report.settled, expected);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_TRUE(report.unknown_keys.empty());
  EXPECT_TRUE(report.defaulted.empty());
  EXPECT_EQ(report.version, 0x10000u);
  EXPECT_EQ(report.lines.at("ComPort"), 5u);
  EXPECT_EQ(report.lines.at("Slave4Address"), 14u);
}

TEST(HostSettings, MissingKeysTakeTheirDefaultsAndUnknownOnesAreNamed) {
  Folder folder;
  const std::string file = folder.File("few.ini");
  WriteText(file, "BaudRate=921600\nColour=3\n");
  const SettingsFileReport report = InspectSettingsFile(file);
  ASSERT_TRUE(report.ok()) << *report.error;
  EXPECT_EQ(report.stored.baud_rate, 921600u);
  EXPECT_EQ(report.stored.com_port, 1);
  EXPECT_EQ(report.stored.transmit_baud, 50000u);
  // An unknown key is reported but is no error, and the rest of the file still loads.
  EXPECT_EQ(report.unknown_keys, std::vector<std::string>{"Colour"});
  const std::vector<std::string> defaulted = {"_Version",      "_ExtentX",      "_ExtentY",
                                              "ComPort",       "I2CBaudRate",   "AckDetect",
                                              "Pullups",       "lTriggerType",  "Slave1Address",
                                              "Slave2Address", "Slave3Address", "Slave4Address"};
  // Of the 13 keys a whole file has, only BaudRate was given. The other 12 are named in the order
  // a whole file has them, not sorted.
  EXPECT_EQ(report.defaulted, defaulted);
}

TEST(HostSettings, StoredValuesTheSettersChangeAreWarnedOfWithTheirLines) {
  struct Case {
    const char* text;
    const char* key;
    uint32_t line;
    // The values need 64 bits: the largest bit rate below, 4294967295, does not fit a signed
    // 32-bit number.
    int64_t stored;
    int64_t used;
    const char* why;
  } cases[] = {
      {"BaudRate=9600\n", "BaudRate", 1, 9600, 115200,
       "is not one of the speeds 57600, 115200, 230400, 460800 and 921600"},
      {"# rate\nI2CBaudRate=0\n", "I2CBaudRate", 2, 0, 50000, "is no bit rate"},
      {"I2CBaudRate=4294967295\n", "I2CBaudRate", 1, 4294967295, 8000000,
       "is above the fastest bit rate the adapter makes"},
      {"I2CBaudRate=1000\n", "I2CBaudRate", 1, 1000, 31372,
       "is below the slowest bit rate the adapter makes"},
      {"lTriggerType=4\n", "lTriggerType", 1, 4, 0,
       "is an output on the match sequence, which a settings file does not keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Folder folder;
    const std::string file = folder.File("s.ini");
    WriteText(file, c.text);
    const SettingsFileReport report = InspectSettingsFile(file);
    ASSERT_TRUE(report.ok()) << *report.error;
    // The keys left out of these short files count as defaulted and give no warning, so only the
    // one changed value is warned of. It is an ASSERT because the next line takes the first
    // element.
    ASSERT_EQ(report.warnings.size(), 1u);
    const SettingsWarning& w = report.warnings[0];
    EXPECT_EQ(w.key, c.key);
    EXPECT_EQ(w.line, c.line);
    EXPECT_EQ(w.stored, c.stored);
    EXPECT_EQ(w.used, c.used);
    EXPECT_EQ(w.why, c.why);
    // The text leaves out the line number. For the first case it begins "BaudRate=9600 is not one
    // of the speeds" and ends ": 115200 is used instead".
    EXPECT_EQ(w.Text(), std::string(c.key) + "=" + std::to_string(c.stored) + " " + c.why + ": " +
                            std::to_string(c.used) + " is used instead");
  }
}

TEST(HostSettings, AFaultIsTheFileAndItsLineAndNothingLoads) {
  // The folder comes before the table because the rows build their paths from it.
  Folder folder;
  struct Case {
    const char* name;
    std::string path;
    const char* text;  // null: no file written
    std::string error_starts;
  } cases[] = {
      {"not a number", folder.File("bad.ini"), "# by hand\nBaudRate=fast\n",
       folder.File("bad.ini") + ":2: "},
      {"no such file", folder.File("none.ini"), nullptr, folder.File("none.ini")},
      {"a folder", folder.File(""), nullptr, folder.File("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text != nullptr) WriteText(c.path, c.text);
    const SettingsFileReport report = InspectSettingsFile(c.path);
    ASSERT_FALSE(report.ok());
    // A search with rfind from position 0 can match only there, so this tests for a prefix. A
    // fault in the text gives the path and line, as in "bad.ini:2: "; a file that cannot be read
    // gives the path first, without a line being required.
    EXPECT_EQ(report.error->rfind(c.error_starts, 0), 0u) << *report.error;
    // A file with a fault leaves the defaults in place.
    EXPECT_EQ(report.stored, StoredSettings{});
  }
}

TEST(HostSettings, SavedValuesReadBackAsThePropertiesKeepThem) {
  struct Case {
    const char* name;
    // Members a row does not name keep their defaults, in the values to save and in those expected
    // alike.
    SettingsToSave values;
    StoredSettings expected;
  } cases[] = {
      {"nothing given: the defaults", {}, {}},
      {"every value",
       {.com_port = 3,
        .baud_rate = 230400,
        .transmit_baud = 100000,
        .ack_detect = true,
        .pullups = true,
        .trigger_type = 6},
       {.com_port = 3,
        .baud_rate = 230400,
        .transmit_baud = 100000,
        .ack_detect = true,
        .pullups = true,
        .trigger_type = 6}},
      {"a speed the property does not keep", {.baud_rate = 9600}, {.baud_rate = 115200}},
      {"a bit rate the adapter cannot make", {.transmit_baud = 0}, {.transmit_baud = 50000}},
      {"the port's low 8 bits", {.com_port = 0x1FF}, {.com_port = 0xFF}},
      {"an output on a match is Off", {.trigger_type = 5}, {.trigger_type = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const std::string file = folder.File("saved.ini");
    SaveSettings(file, c.values);
    const SettingsFileReport report = InspectSettingsFile(file);
    ASSERT_TRUE(report.ok()) << *report.error;
    // The setters' rules apply on saving: 0x1FF keeps its low 8 bits and reads as 0xFF, and
    // trigger type 5 becomes 0 while 6 stays.
    EXPECT_EQ(report.stored, c.expected);
    // The file holds the values already changed. Had 9600 been written as given, reading it back
    // would warn; 115200 does not.
    EXPECT_TRUE(report.warnings.empty());
    // Saving writes every key, even those the caller gave no value for.
    EXPECT_TRUE(report.defaulted.empty());
  }
}

TEST(HostSettings, SaveReplacesARegularFileAndRefusesWhatIsNot) {
  Folder folder;
  const std::string file = folder.File("old.ini");
  WriteText(file, "ComPort=2\n");
  SaveSettings(file, {.com_port = 4});
  EXPECT_NE(ReadText(file).find("ComPort=4\n"), std::string::npos) << ReadText(file);

  const std::string fifo = folder.File("fifo.ini");
  // Opening a FIFO to write normally blocks until someone reads it, so SaveSettings must refuse it
  // without such an open, or the test would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const std::string link = folder.File("link.ini");
  // The link leads to the file saved above. A save that followed it would put ComPort=9 there,
  // which the last check would see.
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // The other two paths are one whose parent folder does not exist and the directory itself.
  for (const std::string& path : {fifo, link, folder.File("no/such/folder.ini"), folder.File("")}) {
    SCOPED_TRACE(path);
    try {
      SaveSettings(path, {.com_port = 9});
      ADD_FAILURE() << "saved";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Other);
      // The file, or the temporary file beside it.
      const std::string folder_of = path.substr(0, path.rfind('/') + 1);
      // Only the folder part is looked for, such as "/tmp/x/" of "/tmp/x/fifo.ini", because the
      // name after it may be that of either file.
      EXPECT_NE(std::string(e.what()).find(folder_of), std::string::npos) << e.what();
    }
  }
  // The link's target is left as it was.
  EXPECT_NE(ReadText(file).find("ComPort=4\n"), std::string::npos) << ReadText(file);
}

}  // namespace
}  // namespace quenlo
