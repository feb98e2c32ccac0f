// The registry tree: keys and values, names compared without case, the text file and its
// escapes, malformed keys and files refused, and the file-backed store's locking.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "framework/guid.h"
#include "platform/registry.h"

namespace quenlo {
namespace {

// Owns a fresh folder and removes it with its contents on destruction. Declare it before the
// stores that use it, so that they are closed first.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/quenlo-reg-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { [[maybe_unused]] int rc = std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PlatformRegistry, KeysAndValuesIgnoreCaseAndKeepTheirSpelling) {
  MemoryRegistry r;
  ASSERT_EQ(r.SetValue("CLSID\\{ABC}\\InprocServer32", "ThreadingModel", "Apartment"), 0);
  // The empty name stands for the key's own default value, written as @ in the text file.
  ASSERT_EQ(r.SetValue("CLSID\\{ABC}", "", RegValue{uint32_t{7}}), 0);
  EXPECT_TRUE(r.KeyExists("clsid\\{abc}\\inprocserver32"));
  EXPECT_TRUE(r.KeyExists("CLSID"));  // parents are made too
  EXPECT_EQ(r.GetString("Clsid\\{Abc}\\InprocServer32", "threadingmodel"), "Apartment");
  RegValue v;
  ASSERT_EQ(r.GetValue("CLSID\\{ABC}", "", v), 0);
  EXPECT_EQ(std::get<uint32_t>(v), 7u);
  EXPECT_EQ(r.GetString("CLSID\\{ABC}"), std::nullopt);  // a number, not a string
  EXPECT_EQ(r.GetValue("CLSID\\{ABC}", "missing", v), static_cast<ErrorCode>(ENOENT));
  // Gives the names of direct children only, in the spelling they were created with, even when the
  // parent is asked for in another case.
  EXPECT_EQ(r.SubKeys("clsid"), std::vector<std::string>{"{ABC}"});
  EXPECT_EQ(r.SubKeys("CLSID\\{ABC}"), std::vector<std::string>{"InprocServer32"});
  ASSERT_EQ(r.DeleteTree("CLSID\\{abc}"), 0);
  EXPECT_FALSE(r.KeyExists("CLSID\\{ABC}\\InprocServer32"));
  EXPECT_TRUE(r.KeyExists("CLSID"));
  // The subtree is already gone, so a second delete reports ENOENT rather than success.
  EXPECT_EQ(r.DeleteTree("CLSID\\{ABC}"), static_cast<ErrorCode>(ENOENT));
}

TEST(PlatformRegistry, MalformedKeysAndNamesAreRefused) {
  MemoryRegistry r;
  for (const std::string& key : {std::string(""), std::string("a\\\\b"), std::string("a\\"),
                                 std::string("\\a"), std::string("a\nb"), std::string(256, 'k')}) {
    EXPECT_EQ(r.CreateKey(key), static_cast<ErrorCode>(EINVAL)) << key;
    EXPECT_FALSE(ValidRegistryKey(key));
  }
  EXPECT_EQ(r.SetValue("ok", "bad\\name", "v"), static_cast<ErrorCode>(EINVAL));
  EXPECT_EQ(r.SetValue("ok", std::string(1, '\x01'), "v"), static_cast<ErrorCode>(EINVAL));
  // A refused value name must not leave its key behind: "ok" is a valid key, yet neither SetValue
  // call created it.
  EXPECT_EQ(r.KeyCount(), 0u);
  // The limit is 255 characters; the 256 tried above is the first length refused.
  EXPECT_TRUE(ValidRegistryKey(std::string(255, 'k')));
  EXPECT_TRUE(ValidRegistryKey("..\\."));  // harmless here: a key is never a path
}

TEST(PlatformRegistry, AnyValueSurvivesTheTextFile) {
  MemoryRegistry r;
  // The file is read line by line and uses quotes and backslashes itself, so these characters come
  // back whole only if they are escaped on writing.
  const std::string odd = "quote\" back\\slash\nline\ttab\r\x01\x7F I\u00B2C";
  ASSERT_EQ(r.SetValue("K\\Sub", "", odd), 0);
  ASSERT_EQ(r.SetValue("K\\Sub", "na\"me", RegValue{uint32_t{0xFFFFFFFF}}), 0);
  ASSERT_EQ(r.CreateKey("Empty\\Key"), 0);
  MemoryRegistry back;
  // Parse returns an empty string on success and a message otherwise.
  ASSERT_EQ(back.Parse(r.Serialize()), "");
  EXPECT_EQ(back.GetString("K\\Sub"), odd);
  RegValue v;
  ASSERT_EQ(back.GetValue("K\\Sub", "na\"me", v), 0);
  EXPECT_EQ(std::get<uint32_t>(v), 0xFFFFFFFFu);
  EXPECT_TRUE(back.KeyExists("Empty\\Key"));
  // Writing the parsed tree again gives the same text, so saving an unchanged registry does not
  // alter the file.
  EXPECT_EQ(back.Serialize(), r.Serialize());
}

TEST(PlatformRegistry, MalformedFilesAreRefusedWithTheirLine) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"@=\"x\"\n", "line 1: a value before any key"},
      {"[K\n", "line 1: a key line ends with ']'"},
      {"[a\\\\b]\n", "line 1: 'a\\\\b' is not a key"},
      {"[K]\nname=\"x\"\n", "line 2: a value's name is a quoted string or @"},
      {"[K]\n@\"x\"\n", "line 2: expected '=' after the value's name"},
      {"[K]\n@=dword:12\n", "line 2: a number is dword: and eight hexadecimal digits"},
      {"[K]\n@=\"x\n", "line 2: a value is a quoted string"},
      {"[K]\n@=\"bad \\q escape\"\n", "line 2: a value is a quoted string"},
  };
  for (const auto& c : cases) {
    MemoryRegistry r;
    EXPECT_EQ(r.Parse(c.text), c.why) << c.text;
    // In most cases the first line, [K], is valid by itself. A later error must still leave no key
    // from the file behind.
    EXPECT_EQ(r.KeyCount(), 0u);
  }
}

// Several refused forms, such as "-0000001", " 000000A" and "0x00000A", are eight characters long
// and would pass a general number parser. A length check is not enough; each character has to be a
// hexadecimal digit.
TEST(PlatformRegistry, ANumberIsExactlyEightHexadecimalDigits) {
  const struct {
    const char* digits;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0000000a", true, 0xA}, {"FFFFFFFF", true, 0xFFFFFFFF}, {"-0000001", false, 0},
      {" 000000A", false, 0},  {"+000000A", false, 0},         {"0x00000A", false, 0},
      {"0000000G", false, 0},  {"000000A ", false, 0},         {"0000000", false, 0},
      {"000000000", false, 0},
  };
  for (const auto& c : cases) {
    MemoryRegistry r;
    const std::string why = r.Parse(std::string("[K]\n@=dword:") + c.digits + "\n");
    if (!c.ok) {
      EXPECT_EQ(why, "line 2: a number is dword: and eight hexadecimal digits") << c.digits;
      continue;
    }
    ASSERT_EQ(why, "") << c.digits;
    RegValue v;
    ASSERT_EQ(r.GetValue("K", "", v), 0);
    EXPECT_EQ(std::get<uint32_t>(v), c.value) << c.digits;
  }
}

// A deep key costs its names once: its parents are neither stored nor written with their own
// full paths, and a key deeper than the platform allows is refused.
TEST(PlatformRegistry, DeepKeysCostTheirTextOnceAndHaveABound) {
  // Builds a key of the given depth from one-letter names, so chain(3) is k\k\k. A depth of 512
  // makes 512 letters and 511 separators, 1023 characters.
  const auto chain = [](size_t depth) {
    std::string key = "k";
    for (size_t i = 1; i < depth; ++i) key += "\\k";
    return key;
  };
  MemoryRegistry r;
  const std::string deepest = chain(512);
  ASSERT_EQ(r.Parse("[" + deepest + "]\n@=\"v\"\n"), "");
  // Parents that exist only because of a deeper key are counted too.
  EXPECT_EQ(r.KeyCount(), 512u);
  EXPECT_TRUE(r.KeyExists(chain(300)));
  EXPECT_EQ(r.GetString(deepest), "v");
  // One line for the key, as it was read: no line per parent.
  const std::string text = r.Serialize();
  // Here the bound is 2 * 1023 + 100 = 2146 characters. A line with the full path for each parent
  // would take 512 * 512 = 262144 for the paths alone.
  EXPECT_LT(text.size(), 2 * deepest.size() + 100);
  MemoryRegistry back;
  ASSERT_EQ(back.Parse(text), "");
  EXPECT_EQ(back.KeyCount(), 512u);
  EXPECT_EQ(back.Serialize(), text);
  // A parent with values of its own keeps its line.
  ASSERT_EQ(r.SetValue(chain(2), "n", RegValue{uint32_t{1}}), 0);
  ASSERT_EQ(back.Parse(r.Serialize()), "");
  // The parent given a value now has its own line, but it was already in the tree, so the count
  // stays the same.
  EXPECT_EQ(back.KeyCount(), 512u);
  EXPECT_EQ(back.Serialize(), r.Serialize());

  EXPECT_FALSE(ValidRegistryKey(chain(513)));
  EXPECT_EQ(r.CreateKey(chain(513)), static_cast<ErrorCode>(EINVAL));
  MemoryRegistry refused;
  EXPECT_EQ(refused.Parse("[" + chain(8000) + "]\n"), "line 1: a key is at most 512 names deep");
  EXPECT_EQ(refused.KeyCount(), 0u);
  // Deleting a subtree counts what went with it.
  ASSERT_EQ(r.DeleteTree(chain(100)), 0);
  // Levels 100 to 512 are removed, 413 keys in all, which leaves the 99 above them.
  EXPECT_EQ(r.KeyCount(), 99u);
}

TEST(PlatformRegistry, TheFileStoreCommitsReadsAndNeverBlocksOnItsOwnReaders) {
  TempFolder dir;
  // The folders a and b do not exist yet, so the store has to cope with a missing path when
  // reading and create it when writing.
  const std::string root = dir.path() + "/a/b/registry";
  {
    const auto empty = FileRegistry::Open(root, FileRegistry::Access::Read);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->KeyCount(), 0u);
    // A store opened for reading cannot be committed, even when nothing in it was changed.
    EXPECT_EQ(empty->Commit(), static_cast<ErrorCode>(EBADF));
  }
  // A reader's snapshot does not hold writers back, in this process or another.
  const auto reader = FileRegistry::Open(root, FileRegistry::Access::Read);
  {
    FileResult error;
    const auto writer = FileRegistry::Open(root, FileRegistry::Access::Write, &error);
    ASSERT_NE(writer, nullptr) << error.what;
    ASSERT_EQ(writer->SetValue("Quenlo.QuenloCtrl.1\\CLSID", "", "{X}"), 0);
    ASSERT_EQ(writer->Commit(), 0);
  }
  // The reader keeps what it loaded when it was opened; seeing the commit takes a new Open.
  EXPECT_EQ(reader->KeyCount(), 0u);
  const auto fresh = FileRegistry::Open(root, FileRegistry::Access::Read);
  EXPECT_EQ(fresh->GetString("quenlo.quenloctrl.1\\clsid"), "{X}");

  // Replaces the committed file with one whose second line cannot be parsed. Open must then return
  // null and name the file and the line, not hand back an empty registry that a later commit could
  // write over the file.
  std::ofstream(root + "/classes.reg") << "[K]\nbroken\n";
  FileResult error;
  EXPECT_EQ(FileRegistry::Open(root, FileRegistry::Access::Read, &error), nullptr);
  EXPECT_EQ(error.what, root + "/classes.reg: line 2: a value's name is a quoted string or @: " +
                            "Invalid argument");
  EXPECT_EQ(FileRegistry::Open("", FileRegistry::Access::Write, &error), nullptr);
}

TEST(PlatformRegistry, DefaultRootFollowsTheUsersDataFolder) {
  const char* data = std::getenv("XDG_DATA_HOME");
  // Copied because the calls that change the environment may invalidate the pointer from getenv.
  // The pointer is afterwards only compared with null, to tell a variable that was unset from one
  // that was empty.
  const std::string saved = data != nullptr ? data : "";
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(DefaultRegistryRoot(), "/srv/data/quenlo/registry");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the convention says
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultRegistryRoot(), "/home/someone/.local/share/quenlo/registry");
  // The environment is shared by the whole test process, so it is put back for the tests that
  // follow. The checks above are non-fatal, so a failure there still reaches this point.
  if (data != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  if (home != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(PlatformGuid, TextFormReadsEitherCaseAndRefusesTheRest) {
  // The last two groups of the text both come from the byte array: its first two bytes form 88A1
  // and the other six form 3B52908BBA8E.
  const GUID g{0x233E5258, 0xCA83, 0x449E, {0x88, 0xA1, 0x3B, 0x52, 0x90, 0x8B, 0xBA, 0x8E}};
  EXPECT_EQ(GuidToString(g), "{233E5258-CA83-449E-88A1-3B52908BBA8E}");
  EXPECT_EQ(GuidFromString("{233e5258-ca83-449e-88a1-3b52908bba8e}"), g);
  // In turn: no braces, one digit short, a hyphen moved by one place with the length unchanged, a
  // letter that is not hexadecimal, and empty text.
  for (const char* bad :
       {"233E5258-CA83-449E-88A1-3B52908BBA8E", "{233E5258-CA83-449E-88A1-3B52908BBA8}",
        "{233E5258-CA83-449E-88A13-B52908BBA8E}", "{233E5258-CA83-449E-88A1-3B52908BBA8G}", ""}) {
    EXPECT_EQ(GuidFromString(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quenlo
