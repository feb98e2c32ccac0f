// Port numbers, device names and the port list over a fake sysfs tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/ports.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// Each family has 32 numbers: ttyS is the number less 1, ttyUSB less 33 and ttyACM less 65. So 64
// gives ttyUSB31 and 65 starts ttyACM0. Numbers outside 1 to 96 have no path.
TEST(PlatformPortNamespace, TableEdges) {
  PortNamespace ns;
  const std::pair<int, const char*> cases[] = {
      {1, "/dev/ttyS0"},     {32, "/dev/ttyS31"},  {33, "/dev/ttyUSB0"},
      {64, "/dev/ttyUSB31"}, {65, "/dev/ttyACM0"}, {96, "/dev/ttyACM31"},
      {97, nullptr},         {0, nullptr},         {-1, nullptr},
  };
  for (const auto& [number, path] : cases) {
    const auto got = ns.PathFor(number);
    if (path == nullptr) {
      EXPECT_FALSE(got.has_value()) << "COM" << number;
    } else {
      EXPECT_EQ(got, path) << "COM" << number;
    }
  }
}

// An alias may replace a table entry or use a number beyond the table, such as 200. Removing it
// uncovers the table's own path again.
TEST(PlatformPortNamespace, AliasTakesPrecedence) {
  PortNamespace ns;
  ns.RegisterAlias(3, "/dev/pts/7");
  ns.RegisterAlias(200, "/dev/pts/8");
  EXPECT_EQ(ns.PathFor(3), "/dev/pts/7");
  EXPECT_EQ(ns.PathFor(200), "/dev/pts/8");
  ns.RemoveAlias(3);
  EXPECT_EQ(ns.PathFor(3), "/dev/ttyS2");
}

TEST(PlatformPortNamespace, NumberFromNameForms) {
  // The prefix is optional, COM must be in capitals and the rest must be digits alone. COM0 parses
  // to 0 although no port has that number, because the range is left to PathFor.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"\\\\.\\COM3", 3}, {"COM12", 12}, {"\\\\.\\COM100", 100},
      {"COM0", 0},        {"COM", {}},   {"com3", {}},
      {"COM3x", {}},      {"COM-3", {}}, {"\\\\.\\", {}},
      {"/dev/ttyS0", {}}, {"", {}},
  };
  for (const auto& [name, number] : cases) {
    EXPECT_EQ(PortNamespace::NumberFromName(name), number) << name;
  }
}

class PlatformPortListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/quenlo-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // A tty entry as sysfs shows it; a real port has a "device" link.
  void AddTty(const std::string& name, bool with_device) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "dev") << "4:64\n";
    // The link's target is not created, so the listing has to accept the link by its presence,
    // without following it.
    if (with_device) fs::create_directory_symlink("../../devices/fake", root_ / name / "device");
  }
  fs::path root_;
};

TEST_F(PlatformPortListTest, ListsDevicesInTheTableAfterAliases) {
  AddTty("ttyS0", true);
  AddTty("ttyS1", false);  // a legacy port with nothing behind it
  AddTty("ttyUSB2", true);
  AddTty("ttyACM31", true);
  AddTty("ttyACM32", true);  // beyond the table
  AddTty("tty0", true);
  AddTty("ttyprintk", true);
  AddTty("ttyS4", true);
  // Not kernel names of a port in the table: signs, a leading zero, a third digit.
  for (const char* odd : {"ttyS-1", "ttyS+2", "ttyS03", "ttyUSB100", "ttyACM3x"}) AddTty(odd, true);
  PortNamespace ns;
  // ttyUSB2 is 33 + 2 = 35, so the alias and the device compete for one number.
  ns.RegisterAlias(35, "/dev/pts/3");  // the same number as ttyUSB2
  ns.RegisterAlias(150, "/dev/pts/4");
  const std::vector<std::string> names = ns.ListPortNames(root_.string());
  // Fatal, because the indexing and begin() + 2 below need two names.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "COM35");
  EXPECT_EQ(names[1], "COM150");
  const std::set<std::string> rest(names.begin() + 2, names.end());
  // ttyS0 is 1, ttyS4 is 5 and ttyACM31 is 65 + 31 = 96. A set is used so that the order of the
  // devices does not matter.
  EXPECT_EQ(rest, (std::set<std::string>{"COM1", "COM5", "COM96"}));
  // The set would hide a repeated name, so the total is checked too: two aliases and three
  // devices.
  EXPECT_EQ(names.size(), 5u) << "an alias number was listed twice";
}

// A directory that cannot be found is not an error; the aliases are still listed.
TEST_F(PlatformPortListTest, MissingDirectoryGivesOnlyAliases) {
  PortNamespace ns;
  EXPECT_TRUE(ns.ListPortNames((root_ / "absent").string()).empty());
  ns.RegisterAlias(7, "/dev/pts/1");
  EXPECT_EQ(ns.ListPortNames((root_ / "absent").string()), std::vector<std::string>{"COM7"});
}

}  // namespace
}  // namespace quenlo
