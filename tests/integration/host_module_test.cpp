// The module through the public API (quenlo/module.h): registration in a registry folder of
// the test's own, and the control made by its ProgID from the module the registry names and
// driven through its dispatch interface alone.
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "quenlo/module.h"
#include "quenlo/quenlo.h"

namespace quenlo {
namespace {

// Each test makes its own Registry, so registrations never meet those of another test or of the
// user. The temporary base exists at once, but the folder handed out is a child of it, which lets
// a test see whether a call creates it. Declared first in a test, it goes last, after any control
// made from it.
class Registry {
 public:
  Registry() {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quenlo-module-XXXXXX";
    base_ = ::mkdtemp(pattern);
  }
  // The result is taken only to keep the compiler quiet about an ignored one; a removal that fails
  // leaves the directory behind and does not fail the test.
  ~Registry() { [[maybe_unused]] const int rc = std::system(("rm -rf " + base_).c_str()); }
  // The registry folder: not there until something is registered.
  std::string folder() const { return base_ + "/registry"; }

 private:
  std::string base_;
};

// The Error that f throws; one of status 0 when it throws none.
template <typename F>
Error Thrown(F f) {
  // Only an Error is caught. An exception of another type passes through to the test framework and
  // fails the test there.
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  // The kind is Other, which several tests also expect of a real refusal. Those must check the
  // status too: 0 here against a value such as 0x80040154 there.
  return Error(Error::Kind::Other, 0, "nothing thrown", 0);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HostModule, RegisteredTheControlIsMadeByItsProgIdAndGoesWithTheRegistration) {
  Registry registry;
  const std::string folder = registry.folder();
  EXPECT_FALSE(IsModuleRegistered(folder));
  EXPECT_NE(access(folder.c_str(), F_OK), 0) << "asking made the folder";
  RegisterModule(QUENLO_MODULE_PATH, folder);
  EXPECT_TRUE(IsModuleRegistered(folder));
  {
    // The block ends the control's life before the module is unregistered below.
    const std::unique_ptr<Component> control = Component::Create(folder);
    EXPECT_EQ(control->ClassId(), "{233E5258-CA83-449E-88A1-3B52908BBA8E}");
    char resolved[4096];
    // The control reports its module by the resolved path, so the build's path goes through
    // realpath before the two are compared.
    ASSERT_NE(::realpath(QUENLO_MODULE_PATH, resolved), nullptr);
    EXPECT_EQ(control->ModulePath(), resolved);
    EXPECT_EQ(control->UserTypeName(), "Morvane I\u00B2C Control");
    EXPECT_EQ(control->MiscStatus(), 0x20191u);
    EXPECT_EQ(control->PropertyPageCount(), 1u);
    const int32_t baud = control->DispatchId("BaudRate");
    EXPECT_EQ(baud, 3);
    // The name is looked up without regard to case and gives the same id.
    EXPECT_EQ(control->DispatchId("baudrate"), baud);
    // The property as its setter keeps it.
    const struct {
      int64_t set;
      int64_t reads;
    } speeds[] = {{230400, 230400}, {9600, 115200}, {921600, 921600}, {0, 115200}};
    // A speed the property does not keep is no error: Set returns, and 9600 or 0 then reads as
    // 115200, while 230400 reads as it was set.
    for (const auto& s : speeds) {
      control->Set(baud, s.set);
      EXPECT_EQ(control->Get(baud), Value(s.reads)) << s.set;
    }
    control->Set(baud, 460800);
    // The newlines on both sides hold the match to a whole line. Without the first,
    // "I2CBaudRate=460800" would match as well; without the second, so would a longer number.
    EXPECT_TRUE(Contains(control->SavedSettings(), "\nBaudRate=460800\n"))
        << control->SavedSettings();
  }
  UnregisterModule(QUENLO_MODULE_PATH, folder);
  EXPECT_FALSE(IsModuleRegistered(folder));
  const Error gone = Thrown([&] { Component::Create(folder); });
  EXPECT_EQ(gone.kind(), Error::Kind::Other);
  // This is COM's status for a class that is not registered.
  EXPECT_EQ(gone.status(), 0x80040154u);
  // Create was given no ProgID, so the text also shows that it looks for kControlProgId by
  // default.
  EXPECT_EQ(std::string(gone.what()),
            std::string(kControlProgId) + " is not registered in " + folder);
}

TEST(HostModule, TheDispatchInterfaceRefusesAsAdaptersGetAndSetDo) {
  Registry registry;
  const std::string folder = registry.folder();
  RegisterModule(QUENLO_MODULE_PATH, folder);
  const std::unique_ptr<Component> control = Component::Create(folder);
  // The ids are looked up before the table is built, because the calls in it use them by reference
  // and a failed lookup should not pass for one of the refusals.
  const int32_t baud = control->DispatchId("BaudRate");
  const int32_t device_type = control->DispatchId("DeviceType");
  const int32_t transmit = control->DispatchId("Transmit");
  const struct {
    const char* name;
    std::function<void()> call;
    Error::Kind kind;
  } cases[] = {
      {"no such member", [&] { control->DispatchId("NoSuchMember"); }, Error::Kind::UnknownName},
      {"a read-only property", [&] { control->Set(device_type, 2); }, Error::Kind::ReadOnly},
      {"a method read", [&] { control->Get(transmit); }, Error::Kind::NotAProperty},
      {"a text for a number", [&] { control->Set(baud, "fast"); }, Error::Kind::TypeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects Other, the kind Thrown gives when nothing is thrown, so a call that is
    // wrongly accepted fails here.
    EXPECT_EQ(Thrown(c.call).kind(), c.kind);
  }
  // The control is still alive here, unlike in the first test: it is released only when the test
  // returns, after the registration has gone.
  UnregisterModule(QUENLO_MODULE_PATH, folder);
}

TEST(HostModule, ProgIdsThatLeadNowhere) {
  Registry registry;
  const std::string folder = registry.folder();
  // With the control properly registered, only the ProgID can be the cause of each refusal below.
  RegisterModule(QUENLO_MODULE_PATH, folder);
  const struct {
    const char* progid;
    uint32_t status;
  } cases[] = {
      {"Quenlo.NoSuchClass.1", 0x80040154u},  // not registered
      {"", 0x800401F3u},                      // malformed
      {"Quenlo\\QuenloCtrl", 0x800401F3u},    // not one key name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progid);
    const Error e = Thrown([&] { Component::Create(folder, c.progid); });
    EXPECT_EQ(e.kind(), Error::Kind::Other);
    // Both statuses differ from the 0 of a call that threw nothing, so this line also proves that
    // Create refused.
    EXPECT_EQ(e.status(), c.status);
  }
  UnregisterModule(QUENLO_MODULE_PATH, folder);
}

TEST(HostModule, RegistrationsThatCannotRunSayWhy) {
  Registry registry;
  const std::string folder = registry.folder();
  // A library of the system's, which has no registration entry: the C library this test has
  // loaded (found by its file, as a sanitizer's runtime may define the C library's functions).
  std::string found;
  // The callback sees one loaded object at a time, and a nonzero return ends the walk, so the
  // first match is kept. The name is copied out because the entry belongs to the walk.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // The slash ties the match to the start of the file's name: "/lib/libc.so.6" is taken,
        // "/lib/mylibc.so" is not.
        if (name.find("/libc.so") == std::string::npos) return 0;
        *static_cast<std::string*>(out) = name;
        return 1;
      },
      &found);
  ASSERT_FALSE(found.empty());
  char libc[4096];
  // The path must be absolute, or the library would be refused for being relative and its lack of
  // entry points never reached.
  ASSERT_NE(::realpath(found.c_str(), libc), nullptr);
  const struct {
    const char* name;
    std::string module;
    std::string folder;
    uint32_t status;
    std::string says;
  } cases[] = {
      {"a relative module", "libquenlo.so", folder, 0x800401F8u, "is not an absolute path"},
      {"no module there", folder + "/none.so", folder, 0x800401F8u, "none.so"},
      {"a library with no entries", libc, folder, 0x800401F9u, "has no registration entry points"},
      {"a relative folder", QUENLO_MODULE_PATH, "registry", 0x800401F9u,
       "the registry folder 'registry' is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unregistering must refuse for the same reason and with the same status as registering, so
    // every row runs twice.
    for (const bool unregister : {false, true}) {
      const Error e = Thrown([&] {
        if (unregister) {
          UnregisterModule(c.module, c.folder);
        } else {
          RegisterModule(c.module, c.folder);
        }
      });
      EXPECT_EQ(e.kind(), Error::Kind::Other);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_TRUE(Contains(e.what(), c.says)) << e.what();
    }
  }
  // Three of the cases name this valid folder, and none of them may leave a registration in it.
  EXPECT_FALSE(IsModuleRegistered(folder));
}

TEST(HostModule, ADamagedRegistryIsNamedWithItsLine) {
  Registry registry;
  const std::string folder = registry.folder();
  RegisterModule(QUENLO_MODULE_PATH, folder);
  // The registration comes first because a stream creates no directories. Opening the file empties
  // it, and the temporary stream closes at the end of the statement, so the two lines are on disk
  // before the next call. The first line is a section; the second, "broken", is the fault.
  std::ofstream(folder + "/classes.reg") << "[K]\nbroken\n";
  const Error e = Thrown([&] { IsModuleRegistered(folder); });
  EXPECT_EQ(e.kind(), Error::Kind::System);
  EXPECT_EQ(e.code(), static_cast<uint32_t>(EINVAL));
  EXPECT_TRUE(Contains(e.what(), folder + "/classes.reg: line 2: ")) << e.what();
  // Create reports the damaged file too, and does not take it for a registry without the control.
  EXPECT_EQ(Thrown([&] { Component::Create(folder); }).code(), static_cast<uint32_t>(EINVAL));
}

TEST(HostModule, TheDefaultFolderFollowsTheEnvironment) {
  const char* home = getenv("HOME");
  const char* data = getenv("XDG_DATA_HOME");
  // The texts are copied because setenv and unsetenv may invalidate what getenv returned.
  // Afterwards the pointers serve only to tell a variable that was unset from one that was empty.
  const std::string saved_home = home != nullptr ? home : "";
  const std::string saved_data = data != nullptr ? data : "";
  const struct {
    const char* home;  // null: unset
    const char* data;
    std::string folder;
  } cases[] = {
      {"/home/u", "/data", "/data/quenlo/registry"},
      {"/home/u", nullptr, "/home/u/.local/share/quenlo/registry"},
      {"/home/u", "relative", "/home/u/.local/share/quenlo/registry"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    c.home != nullptr ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    c.data != nullptr ? setenv("XDG_DATA_HOME", c.data, 1) : unsetenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset, and with neither variable there is no folder at
    // all. The check is an EXPECT so that a failure still reaches the lines that restore the
    // environment.
    EXPECT_EQ(DefaultRegistryFolder(), c.folder);
  }
  home != nullptr ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
  data != nullptr ? setenv("XDG_DATA_HOME", saved_data.c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

TEST(HostModule, TheModuleNearThisProgramIsInTheBuildTreeOrNone) {
  // The tests run from the build tree's tests folder, where no program looks for the module:
  // either it is found, absolute and loadable, or there is none.
  const std::string module = ModuleNearProgram();
  // No module is a valid outcome, so the test passes here without checking more.
  if (module.empty()) return;
  EXPECT_EQ(module.front(), '/');
  EXPECT_EQ(access(module.c_str(), R_OK), 0) << module;
}

}  // namespace
}  // namespace quenlo
