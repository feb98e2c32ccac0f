// The example host, run as a program: it registers libquenlo.so in a registry folder of its
// own, creates the control by its ProgID through that registry and the module's class object,
// sets and reads a property, and unregisters; without a registration it says what is missing.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome RunExample(const std::string& args) {
  const std::string command =
      std::string(QUENLO_BINARY_DIR) + "/examples/example_create_by_progid " + args + " 2>&1";
  Outcome run{-1, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/quenlo-host-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { [[maybe_unused]] int rc = std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RegistrationHost, CreatesTheControlByProgIdAndInvokesAProperty) {
  TempFolder dir;
  const std::string root = dir.path() + "/registry";
  const Outcome run =
      RunExample("--root " + root + " --register " + QUENLO_MODULE_PATH + " --unregister");
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* line : {"Quenlo.QuenloCtrl.1 is {233E5258-CA83-449E-88A1-3B52908BBA8E}\n",
                           "BaudRate (DISPID 3) = 230400\n",
                           "Morvane I\u00B2C Control, misc status 0x20191, 1 property page\n",
                           "BaudRate=230400\n", "unregistered\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
  }
  // Gone again: the name no longer leads anywhere.
  const Outcome after = RunExample("--root " + root);
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.out.find("Quenlo.QuenloCtrl.1 is not registered in " + root), std::string::npos)
      << after.out;
}

}  // namespace
