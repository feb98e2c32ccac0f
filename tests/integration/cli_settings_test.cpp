// `quenlo settings`, --settings and `quenlo register`, run as a user runs them: files in a
// folder of the test's own, the simulated adapter, and a registry folder given with --root.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
  // mkdtemp writes the unique name over the XXXXXX, so the template has to be a writable array and
  // path_ is taken from it after the call.
  TempFolder() {
    char name[] = "/tmp/quenlo-cli-settings-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    path_ = name;
  }
  ~TempFolder() { Remove(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  // Whether the path opens as a folder decides how it goes. Children are removed first, since
  // rmdir takes only an empty folder. A FIFO, a device or a link to a regular file does not open
  // as one, and unlink then removes the name itself, not what a link points to.
  static void Remove(const std::string& path) {
    if (DIR* dir = opendir(path.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Without this test the recursion would enter the same folder again through "." and climb
        // out of it through "..".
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

// A file that is missing or cannot be opened reads as "", the same as an empty one. A test that
// looks for the absence of some text must therefore also check that something was read.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed by the end
// of the statement, before a command is started to read the file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A round trip through two runs of the command: save writes the options to a new file, show prints
// them back. With no options the defaults appear, and "# defaults: none" tells that save wrote
// them out rather than leaving the keys for the loader to fill in.
TEST(CliSettings, SavedSettingsShowAsTheyWereGiven) {
  struct Case {
    std::vector<std::string> options;
    // Whole lines that must be in the output, in any order. Lines that show prints besides these
    // are not an error.
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{},
       {"ComPort=1", "BaudRate=115200", "I2CBaudRate=50000  # TransmitBaud", "AckDetect=FALSE",
        "Pullups=FALSE", "lTriggerType=0  # TriggerType", "Slave1Address=0", "Slave4Address=0",
        "# defaults: none"}},
      {{"--port", "3", "--baud", "230400", "--bitrate", "400000", "--ack-detect", "--pullups"},
       {"ComPort=3", "BaudRate=230400", "I2CBaudRate=400000  # TransmitBaud", "AckDetect=TRUE",
        "Pullups=TRUE"}},
      {{"--trigger", "1"}, {"lTriggerType=1  # TriggerType"}},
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
    EXPECT_TRUE(HasLine(showing.out(),
                        "_Version=65536  # 0x00010000, the version of the control that wrote it"))
        << showing.out();
    for (const std::string& line : c.shown) {
      EXPECT_TRUE(HasLine(showing.out(), line)) << line << "\n" << showing.out();
    }
    // Whatever save wrote is used as it stands, so show has nothing to warn of.
    EXPECT_EQ(showing.err(), "");
  }
}

// A short file still loads: the missing keys take their defaults and are named on stdout, while
// the unknown key Colour brings a warning on stderr and leaves the exit code at 0.
TEST(CliSettings, ShowNamesTheKeysThatTookDefaultsAndWarnsOfUnknownOnes) {
  TempFolder folder;
  const std::string file = folder.File("short.settings");
  WriteText(file, "_Version=65536\nBaudRate=460800\nColour=3\n");
  Command showing({"settings", "show", file});
  ASSERT_EQ(showing.Finish(), 0) << showing.err();
  EXPECT_TRUE(HasLine(showing.out(), "BaudRate=460800")) << showing.out();
  EXPECT_TRUE(Contains(showing.out(), "# defaults: ")) << showing.out();
  EXPECT_TRUE(Contains(showing.out(), "ComPort")) << showing.out();
  EXPECT_TRUE(Contains(showing.err(), "warning: " + file + ": the key Colour")) << showing.err();
}

// The speed is read from the line the monitor prints on stderr while connecting. With 460800 in
// the file, the run without --baud must announce 460800, and the one with --baud 57600 must
// announce 57600: the command line wins over the file.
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
    // The space before the number and the word after it make the whole number match, so a longer
    // one that merely ends in the same digits does not pass.
    EXPECT_TRUE(Contains(monitor.err(), " at " + c.speed + " baud...")) << monitor.err();
  }
}

// The speed differs from the default of 115200, so finding it in the output proves that the
// unknown key after it did not make the monitor drop the rest of the file.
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
  // The registry folder does not exist yet: register has to make it, along with the classes.reg
  // that is read below.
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
  // Unregistering keeps the file and takes out its entries. This check is needed for the two after
  // it, because ReadText gives "" for a missing file, in which nothing would be found either.
  EXPECT_FALSE(emptied.empty());
  EXPECT_FALSE(Contains(emptied, "Quenlo.QuenloCtrl.1")) << emptied;
  EXPECT_FALSE(Contains(emptied, "{")) << emptied;
}

// The warnings that --settings gives, one line each: "quenlo: warning: FILE:LINE: ...".
std::vector<std::string> Warnings(const std::string& err) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(err)) {
    // The prefix is that of commands taking --settings. The warnings of show start with "quenlo
    // settings show: warning: " and are not matched here.
    if (line.starts_with("quenlo: warning: ")) found.push_back(line);
  }
  return found;
}

// A stored value the property's setter would not keep is used as the setter takes it, by every
// command, with one warning that names the file, the line, the key and value, and what is used.
TEST(CliSettings, AValueNotUsedAsItStandsIsUsedAsTheSetterTakesItWithAWarning) {
  struct Case {
    std::string file;
    std::vector<std::string> args;  // the file's path goes after --settings
    // The start of the message after the file's path, beginning with the line number. It is
    // compared as a prefix, so a case may stop before the end of the text.
    std::string warning;            // "" for none
    std::string says;               // on stdout, or on stderr when it starts with " at "
  };
  const std::string read = "r1@0x50";
  const Case cases[] = {
      // The divisor of the read's deadline; and one far too fast.
      {"I2CBaudRate=0\n",
       {"transfer", "--simulate", read},
       ":1: I2CBaudRate=0 is no bit rate: "
       "50000 is used instead",
       "0xff"},
      {"# fast\nI2CBaudRate=4294967295\n",
       {"transfer", "--simulate", read},
       ":2: I2CBaudRate=4294967295 is above the fastest bit rate the adapter makes: 8000000 is "
       "used instead",
       "0xff"},
      // An option given wins, and the file's value is not looked at.
      {"I2CBaudRate=0\n", {"transfer", "--simulate", "--bitrate", "400000", read}, "", "0xff"},
      // The speed as the monitor takes it, for the transfer too.
      {"BaudRate=9600\n",
       {"transfer", "--simulate", "w2@0x50", "0", "7"},
       ":1: BaudRate=9600 is not one of the speeds 57600, 115200, 230400, 460800 and 921600: "
       "115200 is used instead",
       ""},
      {"BaudRate=46\n",
       {"monitor", "--simulate", "--count", "1"},
       ":1: BaudRate=46 is not one of the speeds",
       " at 115200 baud..."},
      {"BaudRate=46\n",
       {"monitor", "--simulate", "--count", "1", "--baud", "57600"},
       "",
       " at 57600 baud..."},
      {"lTriggerType=5\n",
       {"monitor", "--simulate", "--count", "1"},
       ":1: lTriggerType=5 is an output on the match sequence, which a settings file does not "
       "keep: 0 is used instead",
       " at 115200 baud..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + c.args[0]);
    TempFolder folder;
    const std::string file = folder.File("s.ini");
    WriteText(file, c.file);
    std::vector<std::string> args = c.args;
    // Goes in right after the command's name, so {"transfer", "--simulate", "r1@0x50"} runs as
    // transfer --settings FILE --simulate r1@0x50.
    args.insert(args.begin() + 1, {"--settings", file});
    Command command(args);
    ASSERT_EQ(command.Finish(), 0) << command.err();
    const std::vector<std::string> warnings = Warnings(command.err());
    // No warning expected means none whatever, not just the absence of a certain one. Otherwise
    // exactly one must come, so a value reported twice fails the case.
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << command.err();
    } else {
      ASSERT_EQ(warnings.size(), 1u) << command.err();
      EXPECT_TRUE(warnings[0].starts_with("quenlo: warning: " + file + c.warning)) << warnings[0];
    }
    // The connecting line goes to stderr with other text around the speed, so it is searched for;
    // the byte a transfer reads is a whole line on stdout. The write has an empty text here and is
    // judged by its exit code and warning alone.
    if (c.says.starts_with(" at ")) {
      EXPECT_TRUE(Contains(command.err(), c.says)) << command.err();
    } else if (!c.says.empty()) {
      EXPECT_TRUE(HasLine(command.out(), c.says)) << command.out();
    }
  }

  // The slave command connects as the monitor does.
  TempFolder folder;
  const std::string file = folder.File("s.ini");
  WriteText(file, "BaudRate=12345\n");
  Command slave({"slave", "--simulate", "--settings", file, "--slave", "1", "--address", "0x20",
                 "--data", "1"});
  // The slave is not given a count to end on, so the test stops it with a signal. Waiting for the
  // connection first makes sure the speed has been announced and the signal does not hit a command
  // that is still starting.
  ASSERT_TRUE(slave.WaitForErr("connected")) << slave.err();
  slave.Signal(SIGINT);
  EXPECT_EQ(slave.Finish(), 0) << slave.err();
  EXPECT_TRUE(Contains(slave.err(), " at 115200 baud...")) << slave.err();
  ASSERT_EQ(Warnings(slave.err()).size(), 1u) << slave.err();
  EXPECT_TRUE(Contains(slave.err(), file + ":1: BaudRate=12345 is not")) << slave.err();
}

// Show must not replace what it warns about: BaudRate=46 is printed as 46 although the warning
// says 115200 is used. Values that are not usable do not make it fail either, the exit code stays
// 0.
TEST(CliSettings, ShowPrintsWhatIsStoredAndFlagsWhatIsNotUsedAsItStands) {
  TempFolder folder;
  const std::string file = folder.File("s.ini");
  WriteText(file, "ComPort=300\nBaudRate=46\nI2CBaudRate=0\nlTriggerType=4\nPullups=TRUE\n");
  Command showing({"settings", "show", file});
  ASSERT_EQ(showing.Finish(), 0) << showing.err();
  for (const char* line : {"ComPort=300", "BaudRate=46", "I2CBaudRate=0  # TransmitBaud",
                           "lTriggerType=4  # TriggerType"}) {
    EXPECT_TRUE(HasLine(showing.out(), line)) << line << "\n" << showing.out();
  }
  const std::string warn = "quenlo settings show: warning: " + file;
  const std::vector<std::string> err = Lines(showing.err());
  // Five keys are stored but four warnings come, because Pullups=TRUE is usable as it stands. They
  // come in the order of the file's lines, which lets the checks below go by index.
  ASSERT_EQ(err.size(), 4u) << showing.err();
  EXPECT_TRUE(err[0].starts_with(warn + ":1: ComPort=300 is not a port number from 1 to 96"));
  EXPECT_TRUE(err[1].starts_with(warn + ":2: BaudRate=46 ")) << err[1];
  EXPECT_TRUE(err[1].ends_with(": 115200 is used instead")) << err[1];
  EXPECT_TRUE(err[2].starts_with(warn + ":3: I2CBaudRate=0 ")) << err[2];
  EXPECT_TRUE(err[2].ends_with(": 50000 is used instead")) << err[2];
  EXPECT_TRUE(err[3].starts_with(warn + ":4: lTriggerType=4 ")) << err[3];
  EXPECT_TRUE(err[3].ends_with(": 0 is used instead")) << err[3];
}

// What show prints is a settings file: saved, it loads as the file it came from did, with the
// same values, the same warnings and nothing unknown.
TEST(CliSettings, ShowsOutputLoadsAsTheFileItCameFrom) {
  // The first file has usable values throughout, the second has four that bring warnings, and the
  // third leaves nearly everything to the defaults.
  const char* const files[] = {
      ("ComPort=4\nBaudRate=921600\nI2CBaudRate=400000\nAckDetect=TRUE\nPullups=TRUE\n"
       "lTriggerType=2\nSlave2Address=160\n"),
      "ComPort=300\nBaudRate=1234\nI2CBaudRate=0\nlTriggerType=4\n",
      "_Version=65536\n",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    TempFolder folder;
    const std::string file = folder.File("a.ini");
    const std::string copy = folder.File("b.ini");
    WriteText(file, text);
    Command first({"settings", "show", file});
    ASSERT_EQ(first.Finish(), 0) << first.err();
    // The output is saved untouched, so the loader has to accept the remarks that show puts after
    // values, such as "  # TransmitBaud", and its closing "# defaults:" line.
    WriteText(copy, first.out());
    Command second({"settings", "show", copy});
    ASSERT_EQ(second.Finish(), 0) << second.err();
    // The same lines but for the defaults, which the copy has none of but the extents.
    std::vector<std::string> a = Lines(first.out());
    std::vector<std::string> b = Lines(second.out());
    ASSERT_EQ(a.size(), b.size()) << second.out();
    // The defaults line is the last of each output and is taken off before comparing. It has to
    // differ: the first run names the keys the short file lacks, while the copy holds those as
    // ordinary lines.
    a.pop_back();
    EXPECT_EQ(b.back(), "# defaults: _ExtentX _ExtentY");
    b.pop_back();
    EXPECT_EQ(a, b);
    std::vector<std::string> warned_a = Lines(first.err());
    std::vector<std::string> warned_b = Lines(second.err());
    ASSERT_EQ(warned_a.size(), warned_b.size()) << first.err() << second.err();
    // The same warnings, each of the other file and on its key's line there.
    const auto what = [](const std::string& line, const std::string& path) {
      std::string rest = line.substr(line.find(path) + path.size());
      if (rest.starts_with(":")) rest.erase(0, rest.find_first_not_of("0123456789", 1));
      return rest;
    };
    for (size_t i = 0; i < warned_a.size(); ++i) {
      EXPECT_EQ(what(warned_a[i], file), what(warned_b[i], copy));
    }
    // This does not trip over the "is used instead" of the second file's warnings, which are
    // expected in both runs.
    EXPECT_FALSE(Contains(second.err(), "is not used")) << second.err();
  }
}

// The file's port is refused as --port would be, when it is the port to open.
TEST(CliSettings, AFilesPortThatNamesNoDeviceIsRefusedWhenItIsNeeded) {
  // 0 and 97 are the nearest values outside the range 1 to 96; -1 checks the sign and 300 a value
  // far above.
  for (const char* port : {"0", "97", "-1", "300"}) {
    TempFolder folder;
    const std::string file = folder.File("s.ini");
    WriteText(file, std::string("ComPort=") + port + "\n");
    for (const char* command : {"monitor", "transfer"}) {
      // No --device and no --simulate, so the file's ComPort is the only thing that says which
      // adapter to open. That makes the bad port an error with exit 1, where settings show only
      // warns of it.
      std::vector<std::string> args = {command, "--settings", file};
      args.push_back(std::string(command) == "monitor" ? "--count=1" : "r1@0x50");
      Command refused(args);
      EXPECT_EQ(refused.Finish(), 1) << refused.err();
      ASSERT_EQ(Lines(refused.err()).size(), 1u) << refused.err();
      EXPECT_TRUE(Contains(refused.err(), file + ":1: ComPort=" + port +
                                              " is not a port number from 1 to 96: fix the "
                                              "file, or say where the adapter is"))
          << refused.err();
    }
    // Not needed: not looked at.
    Command simulated({"monitor", "--simulate", "--settings", file, "--count", "1"});
    EXPECT_EQ(simulated.Finish(), 0) << simulated.err();
    EXPECT_TRUE(Warnings(simulated.err()).empty()) << simulated.err();
  }
}

// What save writes is what the property keeps: nothing else is written.
TEST(CliSettings, SaveRefusesATriggerTypeThePropertyWouldNotKeep) {
  const struct {
    const char* value;
    // What follows "--trigger: " in the error, compared from its start; "" marks a value that is
    // saved.
    const char* says;
  } cases[] = {
      {"-1", "-1 is not a trigger type: a whole number from 0 to 65535"},
      {"0x7fffffff", "0x7fffffff is not a trigger type"},
      {"65536", "65536 is not a trigger type"},
      {"4", "4 is an output on the match sequence, which a settings file does not keep"},
      {"5", "5 is an output on the match sequence"},
      {"0x", "0x is not a trigger type"},
      {"12", ""},
      {"11", ""},
      {"0x0A", ""},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const std::string file = folder.File("s.ini");
    Command saving({"settings", "save", file, "--trigger", c.value});
    if (c.says[0] == '\0') {
      ASSERT_EQ(saving.Finish(), 0) << saving.err();
      Command showing({"settings", "show", file});
      ASSERT_EQ(showing.Finish(), 0) << showing.err();
      // Base 0 lets stoi read the prefix as the command does: 0x0A is 10, so the line looked for
      // is "lTriggerType=10  # TriggerType". The file keeps decimal whatever way the value was
      // typed.
      EXPECT_TRUE(HasLine(
          showing.out(),
          "lTriggerType=" + std::to_string(std::stoi(c.value, nullptr, 0)) + "  # TriggerType"))
          << showing.out();
      EXPECT_EQ(showing.err(), "");
      continue;
    }
    // A bad option is a usage error, exit 2. It has to be found before the file is touched, which
    // is why no file may exist afterwards.
    EXPECT_EQ(saving.Finish(), 2) << c.value;
    ASSERT_EQ(Lines(saving.err()).size(), 1u) << saving.err();
    EXPECT_TRUE(Contains(saving.err(), std::string("--trigger: ") + c.says)) << saving.err();
    EXPECT_NE(access(file.c_str(), F_OK), 0) << c.value;
  }
}

// Save replaces a regular file or makes a missing one, and nothing else: a link (its target
// would be left stale), a dangling one, a FIFO or a device stays as it was. As root and, where
// the folder lets a user replace what is in it, as that user.
TEST(CliSettings, SaveRefusesWhatIsNotARegularFile) {
  // Each entry is a command prefix to run save under; the empty one runs it directly. The second
  // needs root, as only root can switch to another user, so an ordinary user runs the first alone.
  std::vector<std::vector<std::string>> users = {{}};
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
    users.push_back({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  for (const auto& user : users) {
    SCOPED_TRACE(user.empty() ? "as the test's user" : "as user 65534");
    TempFolder folder;
    // mkdtemp makes a folder that its owner alone may enter. Opened to everyone, it lets user
    // 65534 create and replace files in it, so a refusal below comes from the command's own check
    // and not from the folder's permissions.
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
    const std::string target = folder.File("real.ini");
    WriteText(target, "ComPort=2\n");
    const struct {
      const char* name;
      const char* kind;
    } cases[] = {
        {"link.ini", "a symbolic link to "},
        {"dangling.ini", "a symbolic link to "},
        {"fifo.ini", "a FIFO"},
        {"null", "a character device"},
    };
    ASSERT_EQ(symlink(target.c_str(), folder.File("link.ini").c_str()), 0);
    ASSERT_EQ(symlink(folder.File("gone.ini").c_str(), folder.File("dangling.ini").c_str()), 0);
    ASSERT_EQ(mkfifo(folder.File("fifo.ini").c_str(), 0666), 0);
    // Making a device node needs root and may be forbidden even then, in a container for example;
    // the case is then skipped instead of failing. Major 1, minor 3 is the null device on Linux.
    const bool device =
        geteuid() == 0 && mknod(folder.File("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    for (const auto& c : cases) {
      if (std::string(c.name) == "null" && !device) continue;
      const std::string path = folder.File(c.name);
      // lstat looks at the link itself. stat would follow it, and would fail on the dangling one.
      struct stat before {};
      ASSERT_EQ(lstat(path.c_str(), &before), 0);
      Command saving({"settings", "save", path, "--port", "3"}, {.prefix = user});
      EXPECT_EQ(saving.Finish(), 1) << c.name;
      ASSERT_EQ(Lines(saving.err()).size(), 1u) << saving.err();
      EXPECT_TRUE(Contains(saving.err(), "cannot replace " + path + ": it is " + c.kind))
          << saving.err();
      EXPECT_TRUE(Contains(saving.err(), "nothing was written")) << saving.err();
      EXPECT_EQ(saving.out(), "");
      struct stat after {};
      ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.name;
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
      // The same inode means the entry was not swapped for a new file under the same name, which a
      // check of the contents could miss; the mode above includes the type of the file.
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    }
    // Nothing may have been written through the links either: the target keeps its text, and the
    // file the dangling link names has not come into being.
    EXPECT_EQ(ReadText(target), "ComPort=2\n");
    EXPECT_NE(access(folder.File("gone.ini").c_str(), F_OK), 0);
    // A regular file the user may write is replaced as before.
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    // The counterpart of the refusals: with the same folder and the same user a regular file is
    // replaced, so the cases above were not refused for lack of rights.
    Command saving({"settings", "save", target, "--port", "3"}, {.prefix = user});
    EXPECT_EQ(saving.Finish(), 0) << saving.err();
    EXPECT_TRUE(Contains(ReadText(target), "ComPort=3")) << ReadText(target);
  }
}

// Nothing registered is no failure to unregister: the end is the same. It creates nothing, and
// says so. A damaged registry file is named, with its line, and left as it is.
TEST(CliSettings, UnregisteringWhatIsNotRegisteredCreatesNothingAndADamagedFileIsNamed) {
  TempFolder folder;
  const std::string root = folder.File("registry");
  // The second run meets the same state as the first only if that one left nothing behind.
  for (int run = 0; run < 2; ++run) {
    Command unregistering({"register", "--unregister", "--root", root});
    EXPECT_EQ(unregistering.Finish(), 0) << unregistering.err();
    EXPECT_TRUE(Contains(unregistering.out(), "nothing to unregister: ")) << unregistering.out();
    EXPECT_TRUE(Contains(unregistering.out(), "libquenlo.so is not registered in " + root));
    EXPECT_EQ(unregistering.err(), "");
    EXPECT_NE(access(root.c_str(), F_OK), 0) << "the folder was made";
  }
  Command registering({"register", "--root", root});
  ASSERT_EQ(registering.Finish(), 0) << registering.err();
  Command unregistering({"register", "--unregister", "--root", root});
  ASSERT_EQ(unregistering.Finish(), 0) << unregistering.err();
  // Now the file exists but holds no registration. Unregistering again must report the same as
  // with no folder at all, and leave the text as it is.
  const std::string emptied = ReadText(root + "/classes.reg");
  Command again({"register", "--unregister", "--root", root});
  EXPECT_EQ(again.Finish(), 0) << again.err();
  EXPECT_TRUE(Contains(again.out(), "nothing to unregister: ")) << again.out();
  EXPECT_EQ(ReadText(root + "/classes.reg"), emptied);

  const std::string file = root + "/classes.reg";
  const struct {
    std::string text;
    std::string says;
  } damaged[] = {
      {"[K]\n@=dword:-0000001\n", file + ": line 2: a number is dword: and eight hexadecimal"},
      {"# ok\n\n[K]\n@=dword: 000000A\n", file + ": line 4: a number is dword:"},
      {"[K]\n@=dword:0x00000A\n", file + ": line 2: a number is dword:"},
      {"[K]\nbroken\n", file + ": line 2: a value's name is a quoted string or @"},
  };
  for (const auto& d : damaged) {
    for (const bool unregister : {false, true}) {
      // Written afresh for register and for unregister, so that neither run depends on what the
      // other did to the file.
      WriteText(file, d.text);
      std::vector<std::string> args = {"register", "--root", root};
      if (unregister) args.push_back("--unregister");
      Command command(args);
      EXPECT_EQ(command.Finish(), 1) << command.err();
      ASSERT_EQ(Lines(command.err()).size(), 1u) << command.err();
      EXPECT_TRUE(Contains(command.err(), "the registry file is damaged: " + d.says))
          << command.err();
      EXPECT_EQ(ReadText(file), d.text);
    }
  }
}

// A file of one key nested 8000 deep was read, kept and written again with every parent's full
// path (51 s and 64 MB); it is refused at once, with its line.
TEST(CliSettings, ADeeplyNestedRegistryFileIsRefusedAtOnce) {
  TempFolder folder;
  const std::string root = folder.File("registry");
  // The folder is made by hand here because the file has to be in place before register runs for
  // the first time.
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  std::string key = "a";
  // Starts at 1 because the key already holds one name: 7999 more make 8000, far over the limit of
  // 512. In the file the names are separated by single backslashes.
  for (int i = 1; i < 8000; ++i) key += "\\a";
  WriteText(root + "/classes.reg", "[" + key + "]\n");
  Command registering({"register", "--root", root});
  EXPECT_EQ(registering.Finish(), 1) << registering.err();
  EXPECT_TRUE(Contains(registering.err(), root + "/classes.reg: line 1: a key is at most 512 "
                                                 "names deep"))
      << registering.err();
}

TEST(CliSettings, FailuresAreOneLine) {
  TempFolder folder;
  // A regular file standing where --root expects a folder, so the path is absolute and passes the
  // option check, but registering in it fails.
  const std::string blocked = folder.File("file");
  WriteText(blocked, "");
  struct Case {
    std::vector<std::string> args;
    // 2 is for a command line that is wrong in itself, 1 for a sound one that could not be carried
    // out. So --baud 9600 is refused with 2, while the same speed read from a settings file brings
    // a warning and is replaced.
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
