// ComPortList: "COM%d" parsing of the system's port names, the order kept, and the list built
// from the port namespace over a sysfs tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/ports.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// The numbers of a ComPortList result; fails the test when its form is wrong.
std::vector<int> Numbers(const Variant& list) {
  std::vector<int> out;
  EXPECT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
  if (list.vt != (VT_ARRAY | VT_VARIANT) || !list.parray) return out;
  EXPECT_EQ(list.parray->LowerBound(), 0);
  EXPECT_EQ(list.parray->ElementType(), VT_VARIANT);
  for (uint32_t i = 0; i < list.parray->Count(); ++i) {
    const Variant& e = list.parray->VariantAt(i);
    EXPECT_EQ(e.vt, VT_I2) << "element " << i;
    out.push_back(e.iVal);
  }
  return out;
}

struct NamesCase {
  const char* name;
  std::vector<std::string> names;
  std::vector<int> expected;
};

class ComPortListNamesTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ComPortListNamesTest, Parses) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(Numbers(CQuenloCtrl::ComPortListFromNames(c.names)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComPortListNamesTest,
    ::testing::Values(
        NamesCase{"InOrderGiven", {"COM1", "COM3", "COM10"}, {1, 3, 10}},
        NamesCase{"NotSorted", {"COM4", "COM2"}, {4, 2}},
        NamesCase{
            "OutOfRangeAndOtherNamesSkipped", {"COM0", "COM40000", "com5", "LPT1", "COM9"}, {9}},
        NamesCase{"RangeEdges", {"COM1", "COM32766", "COM32767", "COM-1"}, {1, 32766}},
        NamesCase{"TrailingTextIgnored", {"COM7X"}, {7}},
        NamesCase{"LeadingBlanksSkipped", {"COM 5", "COM  12"}, {5, 12}},
        NamesCase{"DuplicatesKept", {"COM6", "COM6"}, {6, 6}},
        NamesCase{"LongNameEndsTheList", {"COM1", "COM2" + std::string(254, 'x'), "COM3"}, {1}},
        NamesCase{"NameJustShortEnoughCounts", {"COM2" + std::string(251, 'x'), "COM3"}, {2, 3}}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return info.param.name; });

TEST(ComPortListEmpty, NothingMatchingIsEmptyVariantNotEmptyArray) {
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, std::vector<std::string>{"LPT1", "com1", "COM0", "COMX"},
        std::vector<std::string>{std::string(300, 'C'), "COM1"}}) {
    const Variant list = CQuenloCtrl::ComPortListFromNames(names);
    EXPECT_EQ(list.vt, VT_EMPTY);
    EXPECT_EQ(list.parray, nullptr);
  }
}

// The namespace's names over a fake /sys/class/tty, fed through the parser as the getter does.
class ComPortListSysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quenlo-portlist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  void AddTty(const std::string& name, bool with_device) {
    fs::create_directories(root_ / name);
    if (with_device) fs::create_directory_symlink("../../devices/fake", root_ / name / "device");
  }
  Variant List() const { return CQuenloCtrl::ComPortListFromNames(ns_.ListPortNames(root_)); }

  fs::path root_;
  PortNamespace ns_;
};

TEST_F(ComPortListSysfsTest, AliasesFirstThenDevicesBehindTtys) {
  AddTty("ttyS0", true);
  AddTty("ttyS3", false);  // no device behind it
  AddTty("ttyUSB1", true);
  AddTty("ttyACM0", true);
  AddTty("tty1", true);  // a console, not in the table
  ns_.RegisterAlias(200, "/dev/pts/7");
  ns_.RegisterAlias(34, "/dev/pts/8");  // the number of ttyUSB1: listed once, as the alias
  const std::vector<int> numbers = Numbers(List());
  ASSERT_EQ(numbers.size(), 4u);
  EXPECT_EQ(numbers[0], 34);
  EXPECT_EQ(numbers[1], 200);
  // Directory order is the file system's; only the set is fixed.
  EXPECT_EQ(std::set<int>(numbers.begin() + 2, numbers.end()), (std::set<int>{1, 65}));
}

TEST_F(ComPortListSysfsTest, NoPortsIsEmptyVariant) {
  AddTty("tty0", true);
  AddTty("ttyS0", false);
  EXPECT_EQ(List().vt, VT_EMPTY);
  ns_.RegisterAlias(255, "/dev/pts/1");
  EXPECT_EQ(Numbers(List()), std::vector<int>{255});
}

}  // namespace
}  // namespace quenlo
