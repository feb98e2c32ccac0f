// The Windows files of the platform services whose behaviour is the platform's own: error texts
// from the system's message table, atomic replacement with MoveFileExW, the port names, module
// paths and loading, local time and the registry file with its lock (the serial port, the
// system's registry and the window's host loop have files of their own). Run under Wine
// (tests/wine/build_check.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include "platform/atomic_file.h"
#include "platform/date.h"
#include "platform/errors.h"
#include "platform/ports.h"
#include "platform/registry.h"
#include "platform/shared_library.h"

#include <windows.h>

namespace quenlo {
namespace {

// The system's own text for code, as FormatMessageW gives it, in UTF-8.
std::string SystemText(DWORD code) {
  wchar_t buf[512];
  // No arguments are passed for placeholders such as %1, so FORMAT_MESSAGE_IGNORE_INSERTS must
  // leave them in the text as they are. An unknown code gives a length of 0 and thus an empty
  // string.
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
    // An assertion and not an expectation, because back() below is undefined on an empty string.
    ASSERT_FALSE(text.empty());
    // Callers put it inside a sentence of their own: no full stop, no line break.
    EXPECT_NE(text.back(), '.');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // rfind from position 0 can match only at the start, so this is a prefix test: ErrorText may
    // cut the system's text at its end but change nothing before that.
    EXPECT_EQ(SystemText(code).rfind(text, 0), 0u) << SystemText(code);
  }
  // Bit 29 of this code is set, which Windows keeps for applications' own codes, so the system has
  // no text for it. The fallback shows the number in decimal: 0x2FFFFFFF is 805306367.
  EXPECT_EQ(ErrorText(0x2FFFFFFF), "Unknown error 805306367");
}

// Gives each test a folder under the temporary path, named after the process so that programs
// running side by side do not meet. Tests of one process use the same name in turn, which is why
// TearDown clears it. path_ is only a name at first; the test creates the file.
class Win32AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    // GetTempPathA returns a path that ends with a backslash, so no separator is added.
    folder_ = std::string(temp) + "quenlo-atomic-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    path_ = folder_ + "\\settings.txt";
  }
  void TearDown() override {
    WIN32_FIND_DATAA entry;
    // RemoveDirectoryA takes only an empty folder, so the entries are deleted before the folder
    // itself.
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
      // An open search keeps a handle on the folder, so it is closed before the folder is removed.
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
  // The three texts run on one file: the first creates it, the second replaces it with something
  // longer, and the empty one shows that nothing of the old contents is left. The mixed line
  // endings must come back byte for byte.
  for (const std::string contents : {"first\r\n", "second, longer than the first\n", ""}) {
    SCOPED_TRACE(contents);
    const FileResult written = WriteFileAtomically(path_, contents);
    ASSERT_TRUE(written.ok()) << written.what;
    std::string read;
    const FileResult r = ReadWholeFile(path_, read);
    ASSERT_TRUE(r.ok()) << r.what;
    EXPECT_EQ(read, contents);
    // Exactly one entry: the file is there and no temporary file remains beside it.
    EXPECT_EQ(Entries(), std::vector<std::string>{"settings.txt"});
  }
}

TEST_F(Win32AtomicFile, AFailedStepLeavesTheOldContentsAndNoTemporaryFile) {
  ASSERT_TRUE(WriteFileAtomically(path_, "old").ok());
  const FileOps& real = SystemFileOps();
  // Each case replaces one operation with a failing one and keeps the real ones for the others, so
  // that the write gets as far as the step under test. The initialisers follow the order write,
  // fsync, rename.
  struct Case {
    const char* name;
    FileOps ops;
    const char* what;
  };
  const Case cases[] = {
      {"write",
       {[](int, const void*, uint64_t) -> int64_t {
          // The return value says only that the step failed; the reason is left in the thread's
          // last error, as a failing Windows call leaves it.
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
  // All cases use the same file without restoring it, which works because each failure must leave
  // "old" in place. A case that damaged the file would make the later ones fail as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileResult r = WriteFileAtomically(path_, "new", c.ops);
    EXPECT_FALSE(r.ok());
    // The message must begin with the step that failed, which shows that the write stopped there
    // and not earlier.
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
  // The limit is inclusive: 5000 bytes are refused at 4999 and read at 5000. After the refusal the
  // output is empty, with no partial contents.
  EXPECT_EQ(ReadWholeFile(path_, read, 4999).error, static_cast<ErrorCode>(ERROR_FILE_TOO_LARGE));
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(ReadWholeFile(path_, read, 5000).ok());
  EXPECT_EQ(read.size(), 5000u);
}

TEST_F(Win32AtomicFile, TheRegistryFileKeepsWhatACommitWroteAndReadersDoNotBlockWriters) {
  // Neither of the two folder levels exists yet, so opening for writing has to create both.
  const std::string root = folder_ + "\\registry\\inner";
  FileResult error;
  {
    // The enclosing block ends the writer and with it the lock. Otherwise the writer opened
    // further down, on this same thread, would wait for a lock that nobody could release.
    auto writer = FileRegistry::Open(root, FileRegistry::Access::Write, &error);
    ASSERT_NE(writer, nullptr) << error.what;
    ASSERT_EQ(writer->SetValue("CLSID\\{X}", "", RegValue{std::string("Quenlo ²")}), 0);
    ASSERT_EQ(writer->SetValue("CLSID\\{X}", "n", RegValue{uint32_t{7}}), 0);
    ASSERT_EQ(writer->Commit(), 0u) << writer->LastError();
  }
  auto reader = FileRegistry::Open(root, FileRegistry::Access::Read, &error);
  ASSERT_NE(reader, nullptr) << error.what;
  RegValue value;
  // Written as CLSID\{X} and looked up in lower case: key names ignore case, as in the system's
  // registry. The empty value name is the key's default value.
  ASSERT_EQ(reader->GetValue("clsid\\{x}", "", value), 0);
  EXPECT_EQ(std::get<std::string>(value), "Quenlo ²");
  ASSERT_EQ(reader->GetValue("CLSID\\{X}", "n", value), 0);
  EXPECT_EQ(std::get<uint32_t>(value), 7u);
  // The reader holds no lock once it has its snapshot: a writer opens at once.
  EXPECT_NE(FileRegistry::Open(root, FileRegistry::Access::Write, &error), nullptr) << error.what;
  // A folder that was never written reads as empty; a reader cannot commit.
  auto empty = FileRegistry::Open(folder_ + "\\none", FileRegistry::Access::Read, &error);
  ASSERT_NE(empty, nullptr) << error.what;
  EXPECT_FALSE(empty->KeyExists("CLSID"));
  // Commit returns an error code, so non-zero is the refusal expected from a reader.
  EXPECT_NE(empty->Commit(), 0u);
  EXPECT_STREQ(TypeLibPlatformKey(), "win64");
}

// Shows that a writer keeps the lock from Open until it is destroyed, and that one waiting behind
// it then sees the committed data, not the state from before.
TEST_F(Win32AtomicFile, ASecondWriterWaitsForTheFirst) {
  const std::string root = folder_ + "\\registry";
  FileResult error;
  auto first = FileRegistry::Open(root, FileRegistry::Access::Write, &error);
  ASSERT_NE(first, nullptr) << error.what;
  ASSERT_EQ(first->SetValue("A", "", RegValue{std::string("first")}), 0);
  // Atomic because this thread reads it while the other may be writing it. seen needs no such
  // care, as it is read only after join.
  std::atomic<bool> opened{false};
  std::string seen;
  std::thread second([&] {
    auto registry = FileRegistry::Open(root, FileRegistry::Access::Write, nullptr);
    opened = true;
    RegValue value;
    if (registry && registry->GetValue("A", "", value) == 0) seen = std::get<std::string>(value);
  });
  // Committing writes the data but does not give up the lock; that takes the reset below. The
  // expectation in between must hold however the two threads are scheduled.
  ASSERT_EQ(first->Commit(), 0u);
  EXPECT_FALSE(opened.load());  // still locked out: the first has not let go
  // Must come before join: the second thread cannot finish while the first writer holds the lock,
  // so the other order would wait for ever.
  first.reset();
  second.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(seen, "first");  // and it read what the first committed
}

TEST(Win32SharedLibrary, PathsAndModules) {
  // Both kinds of slash count as separators, and a folder comes back without a trailing one.
  // C:Quenlo.ocx has a drive but no root, so it depends on that drive's current folder: it is not
  // absolute, and its folder is given as a dot.
  struct Case {
    std::string path;
    bool absolute;
    std::string folder;
  } cases[] = {
      {"C:\\Windows\\System32\\ole32.dll", true, "C:\\Windows\\System32"},
      {"c:/x/Quenlo.ocx", true, "c:/x"},
      {"\\\\server\\share\\Quenlo.ocx", true, "\\\\server\\share"},
      {"Quenlo.ocx", false, "."},
      {"C:Quenlo.ocx", false, "."},
      {"..\\lib\\Quenlo.ocx", false, "..\\lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
    EXPECT_EQ(FolderOfPath(c.path), c.folder);
  }
  EXPECT_STREQ(ModuleFileName(), "Quenlo.ocx");
  // This program's code is in its own .exe, named with a full path.
  const std::string self = PathOfCodeAt(reinterpret_cast<const void*>(&ModuleFileName));
  EXPECT_TRUE(IsAbsolutePath(self)) << self;
  // Tied to the name of the test program: renaming the executable means changing this line.
  EXPECT_NE(self.find("win_unit_tests.exe"), std::string::npos) << self;

  std::string error;
  auto ole = SharedLibrary::Load("C:\\windows\\system32\\oleaut32.dll", &error);
  ASSERT_NE(ole, nullptr) << error;
  EXPECT_NE(ole->Symbol("SysAllocString"), nullptr);
  // A missing function gives a null pointer and leaves the library usable, while a library that
  // cannot be loaded gives null and an error text naming its path.
  EXPECT_EQ(ole->Symbol("NoSuchFunction"), nullptr);
  EXPECT_EQ(SharedLibrary::Load("C:\\nonexistent\\Quenlo.ocx", &error), nullptr);
  EXPECT_NE(error.find("C:\\nonexistent\\Quenlo.ocx"), std::string::npos) << error;
}

TEST(Win32Date, LocalTimeRoundTripsThroughUnixSeconds) {
  // 2000 is a leap year although it ends a century, so 29 February must survive. 03:14:08 on 19
  // January 2038 is 2^31 seconds where local time is UTC, one more than a signed 32-bit count can
  // hold.
  for (const LocalTime t :
       {LocalTime{2026, 12, 25, 14, 30, 5, 0}, LocalTime{2000, 2, 29, 0, 0, 0, 0},
        LocalTime{2038, 1, 19, 3, 14, 8, 0}}) {
    SCOPED_TRACE(t.year);
    const LocalTime back = UnixSecondsToLocalTime(LocalTimeToUnixSeconds(t));
    EXPECT_EQ(std::make_tuple(back.year, back.month, back.day, back.hour, back.minute, back.second),
              std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second));
  }
}

TEST(Win32Ports, NumbersAreDeviceNamesAndAliasesComeFirst) {
  // One instance serves the whole process, so an alias left registered would be seen by later
  // tests; hence the RemoveAlias at the end.
  PortNamespace& ports = PortNamespace::Instance();
  // Port numbers run from 1 to 255. Just outside that range, at 0 and 256, and for negative
  // numbers there is no path at all.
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
  // An alias hides the system's device name for its number and is listed first; once it is
  // removed, the system's name is back.
  ports.RegisterAlias(7, "\\\\.\\CNCA0");
  EXPECT_EQ(ports.PathFor(7), "\\\\.\\CNCA0");
  const std::vector<std::string> listed = ports.ListPortNames();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "COM7");
  ports.RemoveAlias(7);
  EXPECT_EQ(ports.PathFor(7), "\\\\.\\COM7");
}

// The user's aliases (HKCU\Software\Morvane\Quenlo\Ports), written as `reg add` would, and
// the key removed again so that the other cases see none.
class Win32UserPortAliases : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, USER_PORT_ALIAS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Closed first, because a deleted key lingers until its last handle is closed.
    RegCloseKey(key_);
    RegDeleteKeyA(HKEY_CURRENT_USER, USER_PORT_ALIAS_KEY);
  }
  void SetString(const char* name, const std::string& text) {
    // The size of a REG_SZ value includes its terminating zero, hence the + 1.
    ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
};

TEST_F(Win32UserPortAliases, AUrlOrDeviceNameStandsForThePortAndAnythingElseIsIgnored) {
  // path is what the value should lead to. Where it is empty the value is ignored: COM45 must
  // still give \\.\COM45, and the LPT1 row checks that COM1 is unaffected.
  const struct {
    const char* name;
    int number;
    std::string value;
    std::optional<std::string> path;  // nothing: the number keeps the system's \\.\COMn
  } cases[] = {
      {"COM240", 240, "rfc2217://127.0.0.1:2000", "rfc2217://127.0.0.1:2000"},
      {"com41", 41, "RFC2217://[::1]:7000", "RFC2217://[::1]:7000"},  // names ignore case
      {"COM42", 42, "\\\\.\\CNCB0", "\\\\.\\CNCB0"},
      {"COM43", 43, "rfc2217://no-port", "rfc2217://no-port"},  // opening says EINVAL
      {"COM44", 44, "", std::nullopt},
      {"COM45", 45, "host:2000", std::nullopt},
      {"COM46", 46, "C:\\ports\\adapter", std::nullopt},
      {"COM47", 47, "\\\\.\\", std::nullopt},
      {"COM300", 300, "rfc2217://127.0.0.1:2000", std::nullopt},  // no such port number
      {"LPT1", 1, "rfc2217://127.0.0.1:2000", std::nullopt},
  };
  for (const auto& c : cases) SetString(c.name, c.value);
  // A value with a valid name but of type REG_DWORD is not text, so it too must be ignored.
  const DWORD number = 7;
  ASSERT_EQ(RegSetValueExA(key_, "COM48", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof number),
            ERROR_SUCCESS);
  PortNamespace& ports = PortNamespace::Instance();
  for (const auto& c : cases) {
    const std::optional<std::string> want =
        c.number > 255 ? std::nullopt
                       : std::optional(c.path.value_or("\\\\.\\COM" + std::to_string(c.number)));
    EXPECT_EQ(ports.PathFor(c.number), want) << c.name << " = " << c.value;
  }
  EXPECT_EQ(ports.PathFor(48), "\\\\.\\COM48");

  // Listed once each, the usable ones only, after a host's aliases.
  ports.RegisterAlias(42, "\\\\.\\CNCA0");
  // For the same number a host's alias goes before the user's. Removing it below brings back the
  // user's value, not the system's name.
  EXPECT_EQ(ports.PathFor(42), "\\\\.\\CNCA0");
  // Taken while the host's alias for 42 is still registered, as the expected order below depends
  // on it.
  std::vector<std::string> listed = ports.ListPortNames();
  ports.RemoveAlias(42);
  EXPECT_EQ(ports.PathFor(42), "\\\\.\\CNCB0");
  for (const char* absent : {"COM44", "COM45", "COM46", "COM47", "COM48"}) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), absent), 0) << absent;
  }
  // Ports of the machine itself may follow, so only the first four names are compared. Without
  // this assertion resize could pad a shorter list with empty names.
  ASSERT_GE(listed.size(), 4U);
  listed.resize(4);
  // COM42 leads as the host's alias and is not repeated for the user's value. The rest are in
  // order of number, not of text, which would put COM240 before COM41.
  EXPECT_EQ(listed, (std::vector<std::string>{"COM42", "COM41", "COM43", "COM240"}));

  // A value changed or removed counts at the next look, with no restart.
  SetString("COM240", "rfc2217://127.0.0.1:2001");
  EXPECT_EQ(ports.PathFor(240), "rfc2217://127.0.0.1:2001");
  ASSERT_EQ(RegDeleteValueA(key_, "COM240"), ERROR_SUCCESS);
  EXPECT_EQ(ports.PathFor(240), "\\\\.\\COM240");
}

TEST(Win32Ports, NamesAreReadAsTheSystemWritesThem) {
  // Only the system's own spelling is accepted, with or without the device prefix. Lower case is
  // refused here, although the names of the user's alias values ignore case.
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

}  // namespace
}  // namespace quenlo
