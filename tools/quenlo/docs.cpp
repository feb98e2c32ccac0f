// The bash completion table, from the subcommands and options of the CLI11 app.
#include "docs.h"

#include <CLI/CLI.hpp>
#include <map>

namespace quenlo::cli {

namespace {

// What to offer after each option that takes a value: words, or "@devices", "@files".
std::map<const CLI::Option*, std::string>& Values() {
  static std::map<const CLI::Option*, std::string> values;
  return values;
}

// A part of a bash variable name.
std::string NamePart(const std::string& text) {
  std::string name;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

// Single-quoted for bash.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void AddCommand(CLI::App& app, const std::string& path, std::string& table) {
  std::string commands;
  for (CLI::App* sub : app.get_subcommands([](CLI::App* a) { return !a->get_name().empty(); })) {
    // A subcommand kept out of the help is kept out of the completion too.
    if (sub->get_group().empty()) continue;
    commands += (commands.empty() ? "" : " ") + sub->get_name();
    AddCommand(*sub, path + "_" + NamePart(sub->get_name()), table);
  }
  std::string options;
  std::string with_value;
  std::string positional;
  int positionals = 0;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;
    if (!option->nonpositional()) {
      // A word that is no option: what the subcommand's argument (replay FILE) offers; words
      // are offered at their place alone (the MODE of get ADDRESS REGISTER MODE).
      ++positionals;
      const auto values = Values().find(option);
      if (values == Values().end()) continue;
      if (values->second.starts_with("@")) {
        positional = values->second;
      } else {
        table += "_quenlo_positional" + path + "_" + std::to_string(positionals) + "=" +
                 Quoted(values->second) + "\n";
      }
      continue;
    }
    std::vector<std::string> names;
    for (const std::string& l : option->get_lnames()) names.push_back("--" + l);
    for (const std::string& s : option->get_snames()) names.push_back("-" + s);
    const bool takes_value = option->get_expected_max() > 0;
    for (const std::string& name : names) {
      options += (options.empty() ? "" : " ") + name;
      if (!takes_value) continue;
      with_value += (with_value.empty() ? "" : " ") + name;
      const auto values = Values().find(option);
      if (values != Values().end()) {
        table +=
            "_quenlo_values" + path + "_" + NamePart(name) + "=" + Quoted(values->second) + "\n";
      }
    }
  }
  table += "_quenlo_commands" + path + "=" + Quoted(commands) + "\n";
  table += "_quenlo_options" + path + "=" + Quoted(options) + "\n";
  table += "_quenlo_with_value" + path + "=" + Quoted(with_value) + "\n";
  if (!positional.empty()) table += "_quenlo_positional" + path + "=" + Quoted(positional) + "\n";
}

}  // namespace

void CompleteWith(CLI::Option* option, std::vector<std::string> words) {
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  Values()[option] = joined;
}

void CompleteDevices(CLI::Option* option) {
  Values()[option] = "@devices";
}

void CompleteFiles(CLI::Option* option) {
  Values()[option] = "@files";
}

std::string BashCompletionTable(CLI::App& app) {
  std::string table =
      "# The subcommands and options of quenlo, made by `quenlo --bash-completion-table`.\n";
  AddCommand(app, "", table);
  return table;
}

}  // namespace quenlo::cli

namespace quenlo::cli {

namespace {

// Text for roff: backslashes escaped, and no line that roff would take for a request.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// A footer's text, which --help prints as it is, in roff. Its markup is what reads well in a
// terminal: paragraphs between blank lines; the first line of a paragraph that ends in ':' and
// is a few words long is its heading; indented lines are a list ("  TERM  text", longer text
// on further lines indented more), or an example shown as it is when the first of them begins
// with "$ ".
struct Section {
  std::string heading;  // without its ':'; empty before the first heading
  std::string roff;
};

bool IsHeading(const std::string& line) {
  constexpr int kMaxHeadingWords = 6;
  if (line.empty() || line.back() != ':' || line[0] == ' ') return false;
  if (line[0] < 'A' || line[0] > 'Z') return false;
  int words = 1;
  for (char c : line) words += c == ' ' ? 1 : 0;
  return words <= kMaxHeadingWords;
}

// Indented lines: an example, or a list of terms and their text.
std::string Indented(const std::vector<std::string>& lines) {
  if (Trim(lines.front()).starts_with("$ ")) {
    std::string out = ".PP\n.RS 4\n.nf\n";
    for (const std::string& line : lines) out += Roff(line.substr(2)) + "\n";
    return out + ".fi\n.RE\n";
  }
  std::string out;
  for (const std::string& line : lines) {
    if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      const std::string item = line.substr(2);
      const size_t gap = item.find("  ");
      out += ".TP\n.B " + Roff(item.substr(0, gap)) + "\n";
      if (gap != std::string::npos) out += Roff(Trim(item.substr(gap))) + "\n";
    } else {
      out += Roff(Trim(line)) + "\n";
    }
  }
  return out;
}

// The footer, by heading.
std::vector<Section> Sections(const std::string& footer) {
  std::vector<Section> sections(1);
  std::vector<std::string> paragraph;
  const auto flush = [&] {
    size_t i = 0;
    if (paragraph.size() > 1 && IsHeading(paragraph[0])) {
      sections.push_back({paragraph[0].substr(0, paragraph[0].size() - 1), ""});
      i = 1;
    }
    std::string text;
    std::vector<std::string> indented;
    for (; i < paragraph.size(); ++i) {
      if (paragraph[i].starts_with("  ")) {
        indented.push_back(paragraph[i]);
      } else {
        text += (text.empty() ? "" : "\n") + Trim(paragraph[i]);
      }
    }
    if (!text.empty()) sections.back().roff += ".PP\n" + Roff(text) + "\n";
    if (!indented.empty()) sections.back().roff += Indented(indented);
    paragraph.clear();
  };
  for (const std::string& line : SplitLines(footer)) {
    if (Trim(line).empty()) {
      flush();
    } else {
      paragraph.push_back(line);
    }
  }
  flush();
  return sections;
}

// A subcommand's notes, its own exit codes included: its headings in bold.
std::string Notes(const std::string& footer) {
  std::string out;
  for (const Section& section : Sections(footer)) {
    if (!section.heading.empty()) out += ".PP\n.B \"" + Roff(section.heading) + "\"\n";
    out += section.roff;
  }
  return out;
}

// The name of the page's section for a heading of the command's footer.
std::string SectionName(const std::string& heading) {
  if (heading == "Exit codes") return "EXIT STATUS";
  std::string name;
  for (char c : heading) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

// with_help: the help options too, which every subcommand has and the page says once.
std::string Options(const CLI::App& app, bool with_help) {
  std::string out;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;
    if (!option->nonpositional()) {
      out += ".TP\n.I " + Roff(option->get_name()) + "\n" + Roff(option->get_description()) + "\n";
      continue;
    }
    if (!with_help && (option->check_lname("help") || option->check_lname("help-all"))) continue;
    std::string names;
    for (const std::string& s : option->get_snames())
      names += (names.empty() ? "" : ", ") + ("-" + s);
    for (const std::string& l : option->get_lnames())
      names += (names.empty() ? "" : ", ") + ("--" + l);
    out += ".TP\n.B " + Roff(names);
    if (option->get_expected_max() > 0) {
      std::string type = option->get_type_name();
      // "TEXT:{text,jsonl,csv}" says more as its choices alone.
      if (const size_t colon = type.find(':'); colon != std::string::npos) {
        type = type.substr(colon + 1);
      }
      out += " \\fI" + Roff(type) + "\\fR";
    }
    out += "\n" + Roff(option->get_description());
    if (!option->get_default_str().empty()) {
      out += " (default: " + Roff(option->get_default_str()) + ")";
    }
    out += "\n";
  }
  return out;
}

// A subcommand and those under it (settings save), each with its options and notes; notes the
// same as the parent's are given once.
std::string Subcommand(CLI::App& sub, const std::string& path, const std::string& parent_notes) {
  const std::string notes = Notes(sub.get_footer());
  std::string out = ".SS \"" + Roff(path) + " [options]\"\n" + Roff(sub.get_description()) + "\n" +
                    Options(sub, false) + (notes == parent_notes ? "" : notes);
  for (CLI::App* child : sub.get_subcommands([](CLI::App* a) { return !a->get_name().empty(); })) {
    if (child->get_group().empty()) continue;
    out += Subcommand(*child, path + " " + child->get_name(), notes);
  }
  return out;
}

bool AtTheEnd(const std::string& section) {
  return section == "EXIT STATUS" || section == "ENVIRONMENT" || section == "FILES" ||
         section == "EXAMPLES" || section == "SEE ALSO";
}

}  // namespace

std::string ManPage(CLI::App& app, const std::string& version) {
  std::string page = ".\\\" Made by `quenlo --man-page` from the command's own options.\n";
  page += ".TH QUENLO 1 \"\" \"quenlo " + Roff(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\nquenlo \\- " + Roff(app.get_description()) + "\n";
  page +=
      ".SH SYNOPSIS\n.B quenlo\n.I subcommand\n.RI [ options ]\n.br\n"
      ".B quenlo\n.BR \\-\\-help \" | \" \\-\\-help\\-all \" | \" \\-\\-version\n";
  // The command's footer: what comes before its first heading describes it, each heading is a
  // section of the page (Exit codes: EXIT STATUS); the usual ones end the page.
  const std::vector<Section> sections = Sections(app.get_footer());
  page += ".SH DESCRIPTION\n" + Roff(app.get_description()) +
          " Each subcommand has its options; \\fBquenlo\\fR \\fIsubcommand\\fR \\fB\\-\\-help\\fR "
          "shows them.\n" +
          sections.front().roff;
  page += ".SH OPTIONS\n" + Options(app, true);
  std::string end;
  for (size_t i = 1; i < sections.size(); ++i) {
    const std::string name = SectionName(sections[i].heading);
    (AtTheEnd(name) ? end : page) += ".SH " + Roff(name) + "\n" + sections[i].roff;
  }
  page += ".SH SUBCOMMANDS\n";
  for (CLI::App* sub : app.get_subcommands([](CLI::App* a) { return !a->get_name().empty(); })) {
    if (sub->get_group().empty()) continue;
    page += Subcommand(*sub, "quenlo " + sub->get_name(), "");
  }
  return page + end;
}

}  // namespace quenlo::cli
