// The man page and the bash completion made from the command when it is built: every subcommand
// the help lists is in both, the completion offers what a person would type next, and both are
// installed where man and bash-completion look.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "integration/cli_command.h"

namespace quenlo {
namespace {

using namespace cli_test;

const std::string kDocsDir = QUENLO_BINARY_DIR "/tools/quenlo";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The subcommands that `quenlo --help` lists.
std::vector<std::string> HelpSubcommands() {
  Command help({"--help"});
  EXPECT_EQ(help.Finish(), 0);
  std::vector<std::string> names;
  bool in_list = false;
  for (const std::string& line : Lines(help.out())) {
    if (line == "Subcommands:") {
      in_list = true;
    } else if (in_list && line.starts_with("  ")) {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (in_list) {
      break;
    }
  }
  return names;
}

TEST(CliDocs, ManPageHasEverySubcommandAndOption) {
  const std::string page = ReadFile(kDocsDir + "/quenlo.1");
  ASSERT_TRUE(page.starts_with(".\\\"")) << page.substr(0, 80);
  EXPECT_TRUE(Contains(page, "\n.TH QUENLO 1 ")) << page;
  for (const char* section : {"NAME", "SYNOPSIS", "SUBCOMMANDS", "EXIT STATUS", "ENVIRONMENT"}) {
    EXPECT_TRUE(Contains(page, std::string("\n.SH ") + section + "\n")) << section;
  }
  const std::vector<std::string> subcommands = HelpSubcommands();
  ASSERT_FALSE(subcommands.empty());
  for (const std::string& name : subcommands) {
    EXPECT_TRUE(Contains(page, ".SS \"quenlo " + name + " [options]\"")) << name;
  }
  for (const char* option :
       {"\\-\\-ack\\-detect", "\\-\\-address", "\\-\\-color", "\\-\\-summary"}) {
    EXPECT_TRUE(Contains(page, std::string(".B ") + option)) << option;
  }
  // The faults of quenlo sim, for testing one's own host, and what they do.
  for (const char* option : {"\\-\\-late\\-ack", "\\-\\-hang\\-up\\-after", "\\-\\-silent\\-after",
                             "\\-\\-stop\\-acking", "\\-\\-stall", "\\-\\-noise", "\\-\\-burst"}) {
    EXPECT_TRUE(Contains(page, std::string(".B ") + option)) << option;
  }
  EXPECT_TRUE(Contains(page, "testing your own host software")) << page;
  // The notes of the subcommands, the meaning of ! among them.
  EXPECT_TRUE(Contains(page, "last byte unacknowledged")) << page;
  EXPECT_TRUE(Contains(page, ".B 130\n")) << page;
}

// What the completion offers after the words typed so far (the last one is being typed).
std::string Complete(const std::vector<std::string>& words) {
  std::string script = "source '" + kDocsDir + "/quenlo.bash'; COMP_WORDS=(";
  for (const std::string& w : words) script += "'" + w + "' ";
  script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _quenlo; printf '%s\\n' \"${COMPREPLY[*]}\"";
  Command bash({"--norc", "-c", script}, {.program = "bash"});
  EXPECT_EQ(bash.Finish(), 0) << bash.err();
  const std::string out = bash.out();
  return out.empty() ? out : out.substr(0, out.size() - 1);
}

TEST(CliDocs, BashCompletion) {
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  const Case cases[] = {
      {{"quenlo", ""}, "monitor transfer detect slave trigger sim replay ports settings register"},
      {{"quenlo", "mo"}, "monitor"},
      {{"quenlo", "--v"}, "--version"},
      {{"quenlo", "monitor", "--for"}, "--format"},
      {{"quenlo", "monitor", "--format", ""}, "text jsonl csv pcap"},
      {{"quenlo", "monitor", "--color", "a"}, "auto always"},
      {{"quenlo", "monitor", "--baud", "9"}, "921600"},
      // The value of an option is not taken for a subcommand.
      {{"quenlo", "monitor", "--count", "5", "--su"}, "--summary"},
      {{"quenlo", "sim", "--type", ""}, "1 2 4 5 6"},
      {{"quenlo", "sim", "--fo"}, ""},  // --format is the monitor's
      {{"quenlo", "sim", "--hang"}, "--hang-up-after"},
      // The sim's own options, kept out of another command's completion.
      {{"quenlo", "transfer", "--hang"}, ""},
      {{"quenlo", "ports", "-"}, "--help -h --help-all"},
  };
  for (const Case& c : cases) {
    std::string typed;
    for (const std::string& w : c.words) typed += w + " ";
    EXPECT_EQ(Complete(c.words), c.offered) << typed;
  }
}

TEST(CliDocs, InstalledWhereManAndBashLook) {
  char dir[] = "/tmp/quenlo-install-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string prefix = std::string(dir) + "/prefix";
  Command install({"--install", QUENLO_BINARY_DIR, "--prefix", prefix}, {.program = "cmake"});
  const std::optional<int> code = install.Finish();
  EXPECT_EQ(code, 0) << install.err();
  EXPECT_EQ(ReadFile(prefix + "/share/man/man1/quenlo.1"), ReadFile(kDocsDir + "/quenlo.1"));
  EXPECT_EQ(ReadFile(prefix + "/share/bash-completion/completions/quenlo"),
            ReadFile(kDocsDir + "/quenlo.bash"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quenlo
