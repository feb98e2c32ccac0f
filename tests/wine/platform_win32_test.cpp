// The Windows files of the platform services whose behaviour is the platform's own: error texts
// from the system's message table, atomic replacement with MoveFileExW, the port names, and the
// serial backend that does not open ports yet. Run under Wine (tests/wine/build_check.sh).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/ports.h"
#include "platform/serial.h"

#include <windows.h>

namespace quenlo {
namespace {

// The system's own text for code, as FormatMessageW gives it, in UTF-8.
std::string SystemText(DWORD code) {
  wchar_t buf[512];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, buf, 512, nullptr);
  std::string s;
  for (DWORD i = 0; i < n; ++i) s.push_back(buf[i] < 0x80 ? static_cast<char>(buf[i]) : '?');
  return s;
}

TEST(Win32ErrorText, IsTheSystemsTextWithoutItsEnding) {
  for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
                           DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_NOT_SUPPORTED}}) {
    SCOPED_TRACE(code);
    const std::string text = ErrorText(code);
    ASSERT_FALSE(text.empty());
    // Callers put it inside a sentence of their own: no full stop, no line break.
    EXPECT_NE(text.back(), '.');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(SystemText(code).rfind(text, 0), 0u) << SystemText(code);
  }
  EXPECT_EQ(ErrorText(0x2FFFFFFF), "Unknown error 805306367");
}

class Win32AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    folder_ = std::string(temp) + "quenlo-atomic-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    path_ = folder_ + "\\settings.txt";
  }
  void TearDown() override {
    WIN32_FIND_DATAA entry;
    const HANDLE find = FindFirstFileA((folder_ + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        const std::string full = folder_ + "\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryA(full.c_str());
        } else {
          DeleteFileA(full.c_str());
        }
      } while (FindNextFileA(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryA(folder_.c_str());
  }
  // The names in the folder, so that a test sees a temporary file left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    const HANDLE find = FindFirstFileA((folder_ + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = entry.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return names;
  }
  std::string folder_;
  std::string path_;
};

TEST_F(Win32AtomicFile, MakesAndReplacesAFileAndReadsItBack) {
  for (const std::string contents : {"first\r\n", "second, longer than the first\n", ""}) {
    SCOPED_TRACE(contents);
    const FileResult written = WriteFileAtomically(path_, contents);
    ASSERT_TRUE(written.ok()) << written.what;
    std::string read;
    const FileResult r = ReadWholeFile(path_, read);
    ASSERT_TRUE(r.ok()) << r.what;
    EXPECT_EQ(read, contents);
    EXPECT_EQ(Entries(), std::vector<std::string>{"settings.txt"});
  }
}

TEST_F(Win32AtomicFile, AFailedStepLeavesTheOldContentsAndNoTemporaryFile) {
  ASSERT_TRUE(WriteFileAtomically(path_, "old").ok());
  const FileOps& real = PosixFileOps();
  struct Case {
    const char* name;
    FileOps ops;
    const char* what;
  };
  const Case cases[] = {
      {"write",
       {[](int, const void*, unsigned long) -> long {
          SetLastError(ERROR_DISK_FULL);
          return -1;
        },
        real.fsync, real.rename},
       "cannot write"},
      {"flush",
       {real.write,
        [](int) {
          SetLastError(ERROR_WRITE_FAULT);
          return -1;
        },
        real.rename},
       "cannot flush"},
      {"rename",
       {real.write, real.fsync,
        [](const char*, const char*) {
          SetLastError(ERROR_ACCESS_DENIED);
          return -1;
        }},
       "cannot rename to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileResult r = WriteFileAtomically(path_, "new", c.ops);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.what.rfind(c.what, 0), 0u) << r.what;
    std::string read;
    ASSERT_TRUE(ReadWholeFile(path_, read).ok());
    EXPECT_EQ(read, "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"settings.txt"});
  }
}

TEST_F(Win32AtomicFile, RefusesAFolderAndReportsAMissingFile) {
  const std::string inner = folder_ + "\\inner";
  ASSERT_TRUE(CreateDirectoryA(inner.c_str(), nullptr));
  const FileResult r = WriteFileAtomically(inner, "x");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.what.find("it is a folder"), std::string::npos) << r.what;
  std::string read;
  const FileResult missing = ReadWholeFile(folder_ + "\\absent.txt", read);
  EXPECT_EQ(missing.error, static_cast<ErrorCode>(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(missing.what.find("absent.txt"), std::string::npos) << missing.what;
}

TEST_F(Win32AtomicFile, RefusesAFileOverItsLimit) {
  ASSERT_TRUE(WriteFileAtomically(path_, std::string(5000, 'x')).ok());
  std::string read;
  EXPECT_EQ(ReadWholeFile(path_, read, 4999).error, static_cast<ErrorCode>(ERROR_FILE_TOO_LARGE));
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(ReadWholeFile(path_, read, 5000).ok());
  EXPECT_EQ(read.size(), 5000u);
}

TEST(Win32Ports, NumbersAreDeviceNamesAndAliasesComeFirst) {
  PortNamespace& ports = PortNamespace::Instance();
  const struct {
    int number;
    std::optional<std::string> path;
  } cases[] = {
      {1, "\\\\.\\COM1"}, {7, "\\\\.\\COM7"},  {255, "\\\\.\\COM255"},
      {0, std::nullopt},  {256, std::nullopt}, {-3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ports.PathFor(c.number), c.path) << c.number;
  }
  ports.RegisterAlias(7, "\\\\.\\CNCA0");
  EXPECT_EQ(ports.PathFor(7), "\\\\.\\CNCA0");
  const std::vector<std::string> listed = ports.ListPortNames();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "COM7");
  ports.RemoveAlias(7);
  EXPECT_EQ(ports.PathFor(7), "\\\\.\\COM7");
}

TEST(Win32Ports, NamesAreReadAsTheSystemWritesThem) {
  const struct {
    const char* name;
    std::optional<int> number;
  } cases[] = {{"COM3", 3},
               {"\\\\.\\COM12", 12},
               {"com3", std::nullopt},
               {"COM", std::nullopt},
               {"LPT1", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(PortNamespace::NumberFromName(c.name), c.number) << c.name;
  }
}

TEST(Win32Serial, OpeningSaysItIsNotSupportedYet) {
  std::unique_ptr<SerialPort> port;
  EXPECT_EQ(PosixSerialBackend().Open("\\\\.\\COM1", port),
            static_cast<ErrorCode>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(port, nullptr);
}

}  // namespace
}  // namespace quenlo
