// The classes registry on Windows: HKEY_CLASSES_ROOT through the W functions, checked against
// what the system itself reads back, under a scratch key that each case removes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry.h"

#include <windows.h>

namespace quenlo {
namespace {

// The two spellings must name the same key: the narrow one goes through the interface under test,
// the wide one straight to the system.
constexpr char kScratch[] = "Quenlo.Test.Scratch";
constexpr wchar_t kScratchW[] = L"Quenlo.Test.Scratch";

// A string value as the system holds it, in UTF-16.
std::wstring SystemString(const std::wstring& key, const std::wstring& name) {
  wchar_t buf[512];
  // The size is in bytes, not characters, so it is sizeof buf and not 512.
  DWORD size = sizeof buf;
  // A null name selects the key's default value, which the tests write as an empty name.
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name.empty() ? nullptr : name.c_str(),
                   RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
    // A marker, because an empty string is a valid result: the "Empty" case below must tell a
    // stored empty value from an absent one.
    return L"<missing>";
  }
  return buf;
}

bool SystemKeyExists(const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(h);
  return true;
}

// Each case starts and ends without the scratch key. SetUp deletes it too, since a run that was
// cut short never reached TearDown; the result is ignored because the key is normally absent. A
// failed assertion in SetUp keeps the test body from running, so the bodies use registry_
// unchecked.
class Win32Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kScratchW);
    registry_ = OpenClassesRegistry("", FileRegistry::Access::Write);
    ASSERT_NE(registry_, nullptr);
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, kScratchW); }
  std::unique_ptr<Registry> registry_;
};

TEST_F(Win32Registry, IsTheSystemsClassesRoot) {
  EXPECT_STREQ(TypeLibPlatformKey(), "win64");
  // Keys every system has, read through the interface.
  EXPECT_TRUE(registry_->KeyExists("CLSID"));
  EXPECT_TRUE(registry_->KeyExists("clsid"));
  // Opening the registry for writing must not create anything by itself.
  EXPECT_FALSE(registry_->KeyExists(kScratch));
}

TEST_F(Win32Registry, StringsAreUtf8HereAndUtf16ThereAndNumbersAreDwords) {
  const std::string key = std::string(kScratch) + "\\CLSID\\{x}\\InprocServer32";
  // Bytes C2 B2 on the UTF-8 side must arrive as the single unit 00B2. That literal is split
  // before "C Control" because a hex escape would take the C as another digit.
  const struct {
    const char* name;
    const char* utf8;
    const wchar_t* utf16;
  } cases[] = {
      {"",
       "Morvane I\xC2\xB2"
       "C Control",
       L"Morvane I\u00B2C Control"},
      {"ThreadingModel", "Apartment", L"Apartment"},
      {"Path", "C:\\Programme\\K\xC3\xA4se\\Quenlo.ocx", L"C:\\Programme\\K\u00E4se\\Quenlo.ocx"},
      {"Empty", "", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(registry_->SetValue(key, c.name, std::string(c.utf8)), 0u);
    // Widening the name char by char is enough only while the names in the table are ASCII.
    EXPECT_EQ(SystemString(L"Quenlo.Test.Scratch\\CLSID\\{x}\\InprocServer32",
                           std::wstring(c.name, c.name + std::char_traits<char>::length(c.name))),
              c.utf16);
    RegValue back;
    ASSERT_EQ(registry_->GetValue(key, c.name, back), 0u);
    EXPECT_EQ(std::get<std::string>(back), c.utf8);
  }
  ASSERT_EQ(registry_->SetValue(key, "Flags", uint32_t{0x20191}), 0u);
  DWORD number = 0;
  DWORD size = sizeof number;
  // The type filter makes this fail for anything not stored as a DWORD, so it checks the type as
  // well as the number.
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, L"Quenlo.Test.Scratch\\CLSID\\{x}\\InprocServer32",
                         L"Flags", RRF_RT_REG_DWORD, nullptr, &number, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 0x20191u);
  RegValue back;
  ASSERT_EQ(registry_->GetValue(key, "Flags", back), 0u);
  EXPECT_EQ(std::get<uint32_t>(back), 0x20191u);
  // Names compare without regard to case, as the system's do.
  EXPECT_EQ(registry_->GetString(std::string(kScratch) + "\\clsid\\{X}\\inprocserver32",
                                 "threadingmodel"),
            "Apartment");
}

TEST_F(Win32Registry, SubKeysAndTheRemovalOfATree) {
  const std::string root = kScratch;
  // One call must make the missing parents too; on the next line SetValue must likewise create B.
  ASSERT_EQ(registry_->CreateKey(root + "\\A\\Deep\\Deeper"), 0u);
  ASSERT_EQ(registry_->SetValue(root + "\\B", "", std::string("b")), 0u);
  ASSERT_EQ(registry_->CreateKey(root + "\\C"), 0u);
  std::vector<std::string> names = registry_->SubKeys(root);
  // Sorted because the test relies on no enumeration order. Deep and Deeper must not appear: only
  // direct children are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(registry_->KeyExists(root + "\\A\\Deep\\Deeper"));
  ASSERT_EQ(registry_->DeleteTree(root + "\\A"), 0u);
  EXPECT_FALSE(SystemKeyExists(L"Quenlo.Test.Scratch\\A"));
  EXPECT_TRUE(SystemKeyExists(L"Quenlo.Test.Scratch\\B"));
  // What is missing is ENOENT, as the interface says.
  EXPECT_EQ(registry_->DeleteTree(root + "\\A"), static_cast<ErrorCode>(ENOENT));
  RegValue v;
  EXPECT_EQ(registry_->GetValue(root + "\\A", "", v), static_cast<ErrorCode>(ENOENT));
  EXPECT_EQ(registry_->GetValue(root + "\\B", "Nothing", v), static_cast<ErrorCode>(ENOENT));
  // The checks above saw the changes in the system before this call, so Commit only has to
  // succeed.
  EXPECT_EQ(registry_->Commit(), 0u);
  ASSERT_EQ(registry_->DeleteTree(root), 0u);
  EXPECT_FALSE(SystemKeyExists(kScratchW));
}

TEST_F(Win32Registry, MalformedNamesAreRefusedAndNothingIsWritten) {
  const std::string root = kScratch;
  // In turn: an empty key, a trailing, a doubled and a leading backslash, a control character, and
  // a component of 256 characters, one over the registry's limit of 255.
  for (const std::string& key : {std::string(), root + "\\", root + "\\\\x", "\\" + root,
                                 root + "\\a\tb", root + "\\" + std::string(256, 'n')}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(registry_->CreateKey(key), static_cast<ErrorCode>(EINVAL));
    EXPECT_EQ(registry_->SetValue(key, "", std::string("x")), static_cast<ErrorCode>(EINVAL));
    EXPECT_EQ(registry_->DeleteTree(key), static_cast<ErrorCode>(EINVAL));
  }
  EXPECT_EQ(registry_->SetValue(root, "a\\b", std::string("x")), static_cast<ErrorCode>(EINVAL));
  // Several of the refused keys begin with the valid scratch name, so a key checked only part by
  // part while being created would leave it behind.
  EXPECT_FALSE(SystemKeyExists(kScratchW));
}

TEST_F(Win32Registry, OpenedForReadingItWritesNothing) {
  ASSERT_EQ(registry_->SetValue(kScratch, "", std::string("kept")), 0u);
  const std::unique_ptr<Registry> reader = OpenClassesRegistry("", FileRegistry::Access::Read);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetString(kScratch), "kept");
  // Any error code will do here; what counts is that the value read back through the system below
  // is unchanged.
  EXPECT_NE(reader->SetValue(kScratch, "", std::string("changed")), 0u);
  EXPECT_NE(reader->DeleteTree(kScratch), 0u);
  EXPECT_EQ(SystemString(kScratchW, L""), L"kept");
}

}  // namespace
}  // namespace quenlo
