// Shared-library loading and the paths around it, and UTF-8 decoding: the portable parts of the
// platform that the object model's host side and the windows' titles build on.
#include <gtest/gtest.h>

#include <string>

#include "platform/shared_library.h"
#include "platform/utf8.h"

namespace quenlo {
namespace {

TEST(PlatformSharedLibrary, AbsolutePathsAndFolders) {
  // The folder is cut from the text and not resolved, so "../lib" stays relative. A path without a
  // slash, the empty one included, yields "." and not an empty string.
  const struct {
    const char* path;
    bool absolute;
    const char* folder;
  } cases[] = {
      {"/usr/lib/libquenlo.so", true, "/usr/lib"},
      {"libquenlo.so", false, "."},
      {"./libquenlo.so", false, "."},
      {"../lib/libquenlo.so", false, "../lib"},
      {"", false, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
    EXPECT_EQ(FolderOfPath(c.path), c.folder);
  }
}

TEST(PlatformSharedLibrary, ALibraryThatIsNotThereSaysWhy) {
  std::string error;
  EXPECT_EQ(SharedLibrary::Load("/nonexistent/quenlo-none.so", &error), nullptr);
  // Only the path is looked for, since the rest of the loader's message differs between systems.
  EXPECT_NE(error.find("/nonexistent/quenlo-none.so"), std::string::npos) << error;
}

// Has no work to do; its address is a point inside this test binary for PathOfCodeAt to look up.
void CodeOfThisProgram() {}

TEST(PlatformSharedLibrary, TheCodeOfThisProgramIsInAnAbsoluteFile) {
  const std::string path = PathOfCodeAt(reinterpret_cast<const void*>(&CodeOfThisProgram));
  EXPECT_TRUE(IsAbsolutePath(path)) << path;
  EXPECT_EQ(PathOfCodeAt(nullptr), "");
}

TEST(PlatformUtf8, DecodeTable) {
  // C3 A9 carries the bits 3 and 0x29, and 3 * 64 + 0x29 is 0xE9. A stray continuation byte
  // becomes one U+FFFD and the z after it survives.
  const struct {
    const char* name;
    std::string text;
    std::u32string code_points;
  } cases[] = {
      {"ascii", "OK", U"OK"},
      {"two bytes", "\xC3\xA9", U"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", U"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", U"\U0001F600"},
      {"a stray continuation byte", "a\x80z", U"a\uFFFDz"},
      {"cut short at the end", "a\xC3", U"a\u0003"},
      {"empty", "", U""},
  };
  for (const auto& c : cases) {
    // The trace uses the case's name because some texts are not printable.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUtf8(c.text), c.code_points);
  }
}

}  // namespace
}  // namespace quenlo
