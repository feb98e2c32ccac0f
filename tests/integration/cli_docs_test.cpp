// The man page and the bash completion made from the command when it is built: every subcommand
// the help lists is in both, the man page says all that the help says, the completion offers
// what a person would type next, and both are installed where man and bash-completion look. The
// README names only options the command takes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

// A command's --help as CLI11 prints it: its description, the entries of its lists (options,
// positionals, subcommands) and the footer after them.
struct Help {
  std::string description;
  struct Entry {
    std::vector<std::string> names;  // "-h", "--help"; "MSG"; "save"
    std::string text;
  };
  std::vector<Entry> options;
  std::vector<std::string> subcommands;
  std::string footer;
};

std::string Trimmed(const std::string& text) {
  const size_t a = text.find_first_not_of(' ');
  return a == std::string::npos ? "" : text.substr(a, text.find_last_not_of(' ') - a + 1);
}

// Runs of white space as one space: the page and the help break their lines differently.
std::string Flat(const std::string& text) {
  std::string flat;
  for (char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (space && (flat.empty() || flat.back() == ' ')) continue;
    flat += space ? ' ' : c;
  }
  if (!flat.empty() && flat.back() == ' ') flat.pop_back();
  return flat;
}

Help ReadHelp(const std::vector<std::string>& path) {
  std::vector<std::string> args = path;
  args.push_back("--help");
  Command command(args);
  EXPECT_EQ(command.Finish(), 0) << command.err();
  const std::vector<std::string> lines = Lines(command.out());
  Help help;
  if (!lines.empty()) help.description = lines[0];
  // CLI11 puts an entry's text at this column, or on the next line when its names are longer.
  constexpr size_t kTextColumn = 30;
  const std::set<std::string> lists = {"Positionals:", "Options:", "Subcommands:", "Faults:"};
  std::string list;
  size_t footer_from = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (lists.count(line) != 0) {
      list = line;
      continue;
    }
    if (line.empty()) {
      if (!list.empty()) footer_from = i + 1;
      list.clear();
      continue;
    }
    if (list.empty() || !line.starts_with("  ") || line[2] == ' ') continue;
    std::string names = line;
    std::string text;
    if (line.size() > kTextColumn && line.substr(kTextColumn - 2, 2) == "  ") {
      names = line.substr(0, kTextColumn);
      text = Trimmed(line.substr(kTextColumn));
    } else if (i + 1 < lines.size() && lines[i + 1].starts_with(std::string(kTextColumn, ' '))) {
      text = Trimmed(lines[++i]);
    }
    std::string first = Trimmed(names);
    first = first.substr(0, first.find(' '));
    if (list == "Subcommands:") {
      help.subcommands.push_back(first);
      continue;
    }
    Help::Entry entry{{}, text};
    for (size_t start = 0; start <= first.size();) {
      const size_t comma = first.find(',', start);
      entry.names.push_back(first.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    help.options.push_back(entry);
  }
  for (size_t i = footer_from; i < lines.size(); ++i) help.footer += lines[i] + "\n";
  return help;
}

// Every command path with its help: {} (quenlo itself), {"monitor"}, ..., {"settings", "save"}.
std::map<std::vector<std::string>, Help> AllHelp() {
  std::map<std::vector<std::string>, Help> all;
  std::vector<std::vector<std::string>> todo = {{}};
  while (!todo.empty()) {
    const std::vector<std::string> path = todo.back();
    todo.pop_back();
    const Help help = ReadHelp(path);
    for (const std::string& sub : help.subcommands) {
      std::vector<std::string> child = path;
      child.push_back(sub);
      todo.push_back(child);
    }
    all[path] = help;
  }
  return all;
}

// The page's text as a reader sees it, without its requests and font changes.
std::string Unroff(const std::string& page) {
  std::string text;
  for (const std::string& line : Lines(page)) {
    std::string words = line;
    if (line.starts_with(".\\\"")) continue;
    if (line.starts_with(".")) {
      const size_t space = line.find(' ');
      words = space == std::string::npos ? "" : line.substr(space + 1);
      if (words.size() > 1 && words.front() == '"' && words.back() == '"') {
        words = words.substr(1, words.size() - 2);
      }
    }
    for (const auto& [roff, plain] : std::vector<std::pair<std::string, std::string>>{
             {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}}) {
      for (size_t at = words.find(roff); at != std::string::npos; at = words.find(roff, at)) {
        words.replace(at, roff.size(), plain);
        at += plain.size();
      }
    }
    text += words + "\n";
  }
  return Flat(text);
}

// The page's part for one subcommand: from its heading to the next.
std::string PagePart(const std::string& page, const std::string& heading) {
  const size_t start = page.find(heading);
  if (start == std::string::npos) return "";
  const size_t ss = page.find("\n.SS ", start + 1);
  const size_t sh = page.find("\n.SH ", start + 1);
  return page.substr(start, std::min(ss, sh) - start);
}

// The footer's paragraphs, each without the heading it starts with ("Examples:").
std::vector<std::string> Paragraphs(const std::string& footer) {
  std::vector<std::string> paragraphs;
  std::vector<std::string> lines;
  const auto flush = [&] {
    size_t first = 0;
    if (lines.size() > 1 && !lines[0].starts_with(" ") && lines[0].ends_with(":")) first = 1;
    std::string text;
    for (size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
    if (!Flat(text).empty()) paragraphs.push_back(Flat(text));
    lines.clear();
  };
  for (const std::string& line : Lines(footer)) {
    if (Trimmed(line).empty()) {
      flush();
    } else {
      lines.push_back(line);
    }
  }
  flush();
  return paragraphs;
}

// The help and the page are one text: the page has every subcommand's description and every
// option with its text in that subcommand's part, and every paragraph of every footer.
TEST(CliDocs, ManPageSaysAllThatTheHelpSays) {
  const std::string page = ReadFile(kDocsDir + "/quenlo.1");
  const std::string text = Unroff(page);
  const std::map<std::vector<std::string>, Help> all = AllHelp();
  ASSERT_GT(all.size(), 10u);
  for (const auto& [path, help] : all) {
    std::string name = "quenlo";
    for (const std::string& word : path) name += " " + word;
    const std::string part =
        path.empty() ? text : Unroff(PagePart(page, ".SS \"" + name + " [options]\""));
    ASSERT_FALSE(part.empty()) << name << " has no part in the man page";
    EXPECT_FALSE(help.description.empty()) << name;
    EXPECT_TRUE(Contains(part, Flat(help.description))) << name << ": " << help.description;
    EXPECT_FALSE(help.options.empty()) << name;
    for (const Help::Entry& option : help.options) {
      const bool help_option = option.names.back() == "--help" || option.names[0] == "--help-all";
      if (!path.empty() && help_option) continue;
      for (const std::string& n : option.names) {
        EXPECT_TRUE(Contains(part, n)) << name << " " << n;
      }
      EXPECT_TRUE(Contains(part, Flat(option.text)))
          << name << " " << option.names.back() << ": " << option.text;
    }
    for (const std::string& paragraph : Paragraphs(help.footer)) {
      EXPECT_TRUE(Contains(text, paragraph)) << name << ", a paragraph of its help:\n" << paragraph;
    }
  }
  // What a reader looks for first, in the sections where man pages keep it.
  for (const char* section : {"EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_TRUE(Contains(page, std::string("\n.SH ") + section + "\n")) << section;
  }
  EXPECT_TRUE(Contains(PagePart(page, ".SH ENVIRONMENT"), "NO_COLOR"));
  // SEE ALSO ends the page, as man pages have it.
  EXPECT_GT(page.find("\n.SH SEE ALSO\n"), page.find("\n.SH EXAMPLES\n"));
  EXPECT_TRUE(Contains(PagePart(page, ".SH SEE ALSO"), "i2ctransfer(8)"));
  // The page's examples show every subcommand that drives the bus.
  const std::string examples = Unroff(PagePart(page, ".SH EXAMPLES"));
  for (const char* command : {"monitor", "transfer", "detect", "slave", "trigger", "sim"}) {
    EXPECT_TRUE(Contains(examples, std::string("$ quenlo ") + command + " ")) << command;
  }
  // Each subcommand says what its exit codes mean for it, in its help and in its part (where
  // settings save and show say them once, with settings).
  for (const auto& [path, help] : all) {
    if (path.empty()) continue;
    const std::string name = "quenlo " + path[0];
    EXPECT_TRUE(Contains(help.footer, "Exit codes:")) << name;
    EXPECT_TRUE(Contains(Unroff(PagePart(page, ".SS \"" + name + " [options]\"")), "Exit codes"))
        << name;
  }
  EXPECT_FALSE(Contains(all.at({"transfer"}).footer, "a count, a time limit or a signal"))
      << "transfer's exit codes are its own";
}

// The options each command path takes, as its help lists them.
std::map<std::vector<std::string>, std::set<std::string>> OptionsTaken(
    const std::map<std::vector<std::string>, Help>& all) {
  std::map<std::vector<std::string>, std::set<std::string>> taken;
  for (const auto& [path, help] : all) {
    for (const Help::Entry& option : help.options) {
      for (const std::string& n : option.names) {
        if (n.starts_with("--")) taken[path].insert(n);
      }
    }
  }
  return taken;
}

struct ReadmeOption {
  int line;
  std::string command;  // "quenlo monitor"; empty: prose, any subcommand's
  std::string option;
};

// The --options of the quenlo commands in a piece of the README (a line of a code block, or
// an inline code span): after `quenlo` (or ./scripts/monitor.sh, which runs quenlo monitor)
// and its subcommands, up to the end of that command (|, ;, &&, a comment).
void CommandOptions(const std::string& piece, int line,
                    const std::map<std::vector<std::string>, Help>& all,
                    std::vector<std::pair<std::vector<std::string>, ReadmeOption>>& found) {
  std::vector<std::string> words;
  std::stringstream in(piece);
  for (std::string w; in >> w;) words.push_back(w);
  for (size_t i = 0; i < words.size(); ++i) {
    std::vector<std::string> path;
    const std::string& w = words[i];
    if (w.ends_with("scripts/monitor.sh")) {
      path = {"monitor"};
    } else if (w != "quenlo" && !w.ends_with("/quenlo")) {
      continue;
    }
    size_t j = i + 1;
    for (; j < words.size(); ++j) {
      std::vector<std::string> deeper = path;
      deeper.push_back(words[j]);
      if (all.count(deeper) == 0) break;
      path = deeper;
    }
    std::string command = "quenlo";
    for (const std::string& p : path) command += " " + p;
    for (; j < words.size(); ++j) {
      const std::string& word = words[j];
      if (word == "|" || word == "||" || word == "&&" || word == ";" || word.starts_with("#")) {
        break;
      }
      if (word.starts_with("--") && word.size() > 2) {
        std::string option = word.substr(0, word.find('='));
        while (!option.empty() && !std::isalnum(static_cast<unsigned char>(option.back()))) {
          option.pop_back();
        }
        found.push_back({path, {line, command, option}});
      }
      if (word.ends_with(";")) break;
    }
    i = j;
  }
}

TEST(CliDocs, ReadmeNamesOnlyOptionsTheCommandTakes) {
  const std::map<std::vector<std::string>, Help> all = AllHelp();
  const std::map<std::vector<std::string>, std::set<std::string>> taken = OptionsTaken(all);
  std::set<std::string> any;
  for (const auto& [path, options] : taken) any.insert(options.begin(), options.end());

  const std::vector<std::string> readme = Lines(ReadFile(QUENLO_SOURCE_DIR "/README.md"));
  ASSERT_FALSE(readme.empty());
  std::vector<std::pair<std::vector<std::string>, ReadmeOption>> found;
  std::vector<ReadmeOption> prose;
  bool in_code = false;
  std::string joined;
  for (size_t n = 0; n < readme.size(); ++n) {
    const std::string& line = readme[n];
    const int number = static_cast<int>(n + 1);
    if (line.starts_with("```")) {
      in_code = !in_code;
      continue;
    }
    if (in_code) {
      // A command continued on the next line.
      if (line.ends_with("\\")) {
        joined += line.substr(0, line.size() - 1) + " ";
        continue;
      }
      CommandOptions(joined + line, number, all, found);
      joined.clear();
      continue;
    }
    for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
      const size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string span = line.substr(open + 1, close - open - 1);
      const size_t before = found.size();
      CommandOptions(span, number, all, found);
      if (found.size() == before && span.size() > 2 && span.starts_with("--") &&
          std::isalpha(static_cast<unsigned char>(span[2])) != 0) {
        prose.push_back({number, "", span.substr(0, span.find_first_of(" =|"))});
      }
      open = close + 1;
    }
  }
  ASSERT_GT(found.size(), 5u) << "the README's examples were not found";
  for (const auto& [path, option] : found) {
    const auto options = taken.find(path);
    EXPECT_TRUE(options != taken.end() && options->second.count(option.option) != 0)
        << "README.md:" << option.line << ": " << option.command << " takes no " << option.option;
  }
  for (const ReadmeOption& option : prose) {
    EXPECT_TRUE(any.count(option.option) != 0)
        << "README.md:" << option.line << ": no subcommand takes " << option.option;
  }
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
  // A file to complete, by a prefix of its path that names it alone.
  const std::string readme = QUENLO_SOURCE_DIR "/README.md";
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  const Case cases[] = {
      {{"quenlo", ""},
       "monitor transfer detect get set dump slave trigger sim replay ports settings register "
       "extcap"},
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
      // The i2c-tools subcommands' flags, long and short; -r of dump takes a value, which is
      // not taken for an option.
      {{"quenlo", "detect", "--q"}, "--quick"},
      {{"quenlo", "get", "--all"}, "--all-addresses"},
      {{"quenlo", "set", "--read"}, "--readback"},
      {{"quenlo", "dump", "-r", "0x00-0x0f", "--ye"}, "--yes"},
      {{"quenlo", "monitor", "-d", "/dev/null", "--su"}, "--summary"},
      // A MODE at its place among the words of get and dump, and nowhere else.
      {{"quenlo", "get", "--simulate", "0x48", "0x07", ""}, "b w c i"},
      {{"quenlo", "get", "-d", "ttyS0", "0x48", "0x07", "w"}, "w"},
      {{"quenlo", "get", "0x48", ""}, ""},
      {{"quenlo", "dump", "-r", "0x00-0x0f", "0x50", ""}, "b w c i"},
      {{"quenlo", "dump", ""}, ""},
      // Files, where a subcommand's argument or an option's value is one.
      {{"quenlo", "replay", readme}, readme},
      {{"quenlo", "replay", "--format", "csv", readme}, readme},
      {{"quenlo", "settings", "show", readme}, readme},
      {{"quenlo", "settings", "save", readme}, readme},
      {{"quenlo", "monitor", "--settings", readme}, readme},
      {{"quenlo", "transfer", "--settings", readme}, readme},
      {{"quenlo", "slave", "--data-file", readme}, readme},
      // Where the argument is no file, nothing but the subcommands.
      {{"quenlo", "settings", ""}, "save show"},
      {{"quenlo", "extcap", "--extcap-i"}, "--extcap-interfaces --extcap-interface"},
      {{"quenlo", "extcap", "--edge", ""}, "off rising falling both"},
      {{"quenlo", "extcap", "--fifo", readme}, readme},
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
