// `quenlo settings`, --settings and `quenlo register`, run as a user runs them: files in a
// folder of the test's own, the simulated adapter, and a registry folder given with --root.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_command.h"

namespace quenlo::cli_test {
namespace {

// A folder removed with what is in it.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/quenlo-cli-settings-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    path_ = name;
  }
  ~TempFolder() { Remove(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  static void Remove(const std::string& path) {
    if (DIR* dir = opendir(path.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") Remove(path + "/" + name);
      }
      closedir(dir);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  std::string path_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(CliSettings, SavedSettingsShowAsTheyWereGiven) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{},
       {"ComPort=1", "BaudRate=115200", "TransmitBaud=50000", "AckDetect=FALSE", "Pullups=FALSE",
        "TriggerType=0", "defaults: none"}},
      {{"--port", "3", "--baud", "230400", "--bitrate", "400000", "--ack-detect", "--pullups"},
       {"ComPort=3", "BaudRate=230400", "TransmitBaud=400000", "AckDetect=TRUE", "Pullups=TRUE"}},
      {{"--trigger", "1"}, {"TriggerType=1"}},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string file = folder.File("bus.settings");
    std::vector<std::string> save = {"settings", "save", file};
    save.insert(save.end(), c.options.begin(), c.options.end());
    Command saving(save);
    ASSERT_EQ(saving.Finish(), 0) << saving.err();
    Command showing({"settings", "show", file});
    ASSERT_EQ(showing.Finish(), 0) << showing.err();
    EXPECT_TRUE(HasLine(showing.out(), "Version=0x00010000")) << showing.out();
    for (const std::string& line : c.shown) {
      EXPECT_TRUE(HasLine(showing.out(), line)) << line << "\n" << showing.out();
    }
    EXPECT_EQ(showing.err(), "");
  }
}

TEST(CliSettings, ShowNamesTheKeysThatTookDefaultsAndWarnsOfUnknownOnes) {
  TempFolder folder;
  const std::string file = folder.File("short.settings");
  WriteText(file, "_Version=65536\nBaudRate=460800\nColour=3\n");
  Command showing({"settings", "show", file});
  ASSERT_EQ(showing.Finish(), 0) << showing.err();
  EXPECT_TRUE(HasLine(showing.out(), "BaudRate=460800")) << showing.out();
  EXPECT_TRUE(Contains(showing.out(), "defaults: ")) << showing.out();
  EXPECT_TRUE(Contains(showing.out(), "ComPort")) << showing.out();
  EXPECT_TRUE(Contains(showing.err(), "warning: " + file + ": the key Colour")) << showing.err();
}

TEST(CliSettings, MonitorConnectsAtTheFilesSpeedUnlessOneIsGiven) {
  struct Case {
    std::vector<std::string> extra;
    std::string speed;
  };
  const Case cases[] = {
      {{}, "460800"},
      {{"--baud", "57600"}, "57600"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string file = folder.File("bus.settings");
    Command saving({"settings", "save", file, "--baud", "460800"});
    ASSERT_EQ(saving.Finish(), 0) << saving.err();
    std::vector<std::string> args = {"monitor", "--simulate", "--settings", file, "--count", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Command monitor(args);
    ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
    EXPECT_TRUE(Contains(monitor.err(), " at " + c.speed + " baud...")) << monitor.err();
  }
}

TEST(CliSettings, AKeyTheControlDoesNotUseIsAWarningAndTheRestIsLoaded) {
  TempFolder folder;
  const std::string file = folder.File("extra.settings");
  WriteText(file, "_Version=65536\nBaudRate=921600\nColour=3\n");
  Command monitor({"monitor", "--simulate", "--settings", file, "--count", "1"});
  ASSERT_EQ(monitor.Finish(), 0) << monitor.err();
  EXPECT_TRUE(Contains(monitor.err(), "warning: " + file + ": the key Colour")) << monitor.err();
  EXPECT_TRUE(Contains(monitor.err(), " at 921600 baud...")) << monitor.err();
}

TEST(CliSettings, AFileThatCannotBeLoadedIsOneLineWithItsFileAndLine) {
  TempFolder folder;
  const std::string file = folder.File("corrupt.settings");
  WriteText(file, "# made by hand\nBaudRate=fast\n");
  const std::vector<std::vector<std::string>> commands = {
      {"monitor", "--simulate", "--settings", file, "--count", "1"},
      {"transfer", "--simulate", "--settings", file, "r1@0x50"},
      {"slave", "--simulate", "--settings", file, "--slave", "1", "--address", "0x20", "--data",
       "1"},
      {"settings", "show", file},
  };
  for (const std::vector<std::string>& args : commands) {
    Command command(args);
    EXPECT_EQ(command.Finish(), 1) << args[0];
    EXPECT_EQ(Lines(command.err()).size(), 1u) << command.err();
    EXPECT_TRUE(Contains(command.err(), file + ":2: ")) << command.err();
    EXPECT_EQ(command.out(), "");
  }
}

TEST(CliSettings, RegisterAndUnregisterInAFolderOfOurOwn) {
  TempFolder folder;
  const std::string root = folder.File("registry");
  Command registering({"register", "--root", root});
  ASSERT_EQ(registering.Finish(), 0) << registering.err();
  EXPECT_TRUE(Contains(registering.out(), "registered ")) << registering.out();
  EXPECT_TRUE(Contains(registering.out(), "libquenlo.so in " + root)) << registering.out();
  const std::string registered = ReadText(root + "/classes.reg");
  EXPECT_TRUE(Contains(registered, "Quenlo.QuenloCtrl.1")) << registered;

  Command unregistering({"register", "--unregister", "--root", root});
  ASSERT_EQ(unregistering.Finish(), 0) << unregistering.err();
  EXPECT_TRUE(Contains(unregistering.out(), "unregistered ")) << unregistering.out();
  const std::string emptied = ReadText(root + "/classes.reg");
  EXPECT_FALSE(emptied.empty());
  EXPECT_FALSE(Contains(emptied, "Quenlo.QuenloCtrl.1")) << emptied;
  EXPECT_FALSE(Contains(emptied, "{")) << emptied;
}

TEST(CliSettings, FailuresAreOneLine) {
  TempFolder folder;
  const std::string blocked = folder.File("file");
  WriteText(blocked, "");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {{"settings"}, 2, "say what to do: save FILE [options] or show FILE"},
      {{"settings", "save", folder.File("x"), "--baud", "9600"}, 2, "--baud: 9600 not in"},
      {{"settings", "show", folder.File("none")}, 1, "cannot be read"},
      {{"register", "--root", "relative"}, 2, "not an absolute path"},
      {{"register", "--root", blocked}, 1, "(0x80040200)"},
  };
  for (const Case& c : cases) {
    Command command(c.args);
    EXPECT_EQ(command.Finish(), c.code) << command.err();
    EXPECT_EQ(Lines(command.err()).size(), 1u) << command.err();
    EXPECT_TRUE(Contains(command.err(), c.says)) << command.err();
  }
}

}  // namespace
}  // namespace quenlo::cli_test
