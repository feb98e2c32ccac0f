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
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty() || !option->nonpositional()) continue;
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

// A footer's notes as paragraphs, up to its exit codes, which the page gives once.
std::string Notes(const std::string& footer) {
  std::string out;
  std::string paragraph;
  for (const std::string& line : SplitLines(footer)) {
    if (line.starts_with("Exit codes:")) break;
    if (Trim(line).empty()) {
      if (!paragraph.empty()) out += ".PP\n" + Roff(paragraph) + "\n";
      paragraph.clear();
      continue;
    }
    paragraph += (paragraph.empty() ? "" : "\n") + Trim(line);
  }
  if (!paragraph.empty()) out += ".PP\n" + Roff(paragraph) + "\n";
  return out;
}

// with_help: the help options too, which every subcommand has and the page says once.
std::string Options(const CLI::App& app, bool with_help) {
  std::string out;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty() || !option->nonpositional()) continue;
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

}  // namespace

std::string ManPage(CLI::App& app, const std::string& version) {
  std::string page = ".\\\" Made by `quenlo --man-page` from the command's own options.\n";
  page += ".TH QUENLO 1 \"\" \"quenlo " + Roff(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\nquenlo \\- " + Roff(app.get_description()) + "\n";
  page +=
      ".SH SYNOPSIS\n.B quenlo\n.I subcommand\n.RI [ options ]\n.br\n"
      ".B quenlo\n.BR \\-\\-help \" | \" \\-\\-help\\-all \" | \" \\-\\-version\n";
  page += ".SH DESCRIPTION\n" + Roff(app.get_description()) +
          " Each subcommand has its options; \\fBquenlo\\fR \\fIsubcommand\\fR \\fB\\-\\-help\\fR "
          "shows them.\n";
  page += ".SH OPTIONS\n" + Options(app, true);
  page += ".SH SUBCOMMANDS\n";
  for (CLI::App* sub : app.get_subcommands([](CLI::App* a) { return !a->get_name().empty(); })) {
    if (sub->get_group().empty()) continue;
    page += ".SS \"quenlo " + Roff(sub->get_name()) + " [options]\"\n" +
            Roff(sub->get_description()) + "\n" + Options(*sub, false) + Notes(sub->get_footer());
  }
  page += ".SH EXIT STATUS\n";
  bool codes = false;
  for (const std::string& line : SplitLines(app.get_footer())) {
    if (line.starts_with("Exit codes:")) {
      codes = true;
      continue;
    }
    const std::string item = Trim(line);
    if (!codes || item.empty()) continue;
    const size_t space = item.find(' ');
    page += ".TP\n.B " + Roff(item.substr(0, space)) + "\n" + Roff(Trim(item.substr(space))) + "\n";
  }
  page +=
      ".SH ENVIRONMENT\n.TP\n.B NO_COLOR\nSet and not empty: no colours with \\fB\\-\\-color "
      "auto\\fR.\n.TP\n.B TERM\n\\fBdumb\\fR: no colours with \\fB\\-\\-color auto\\fR.\n";
  page +=
      ".SH EXAMPLES\n.nf\n"
      "quenlo monitor \\-\\-simulate \\-\\-count 10 \\-\\-format jsonl\n"
      "quenlo monitor \\-\\-device ttyUSB0 \\-\\-baud 921600 \\-\\-ack\\-detect\n"
      "quenlo monitor \\-\\-port 33 \\-\\-address 0x50 \\-\\-summary\n"
      "quenlo monitor \\-\\-simulate \\-\\-format pcap \\-\\-output bus.pcap \\-\\-duration 10\n"
      "quenlo monitor \\-\\-device ttyUSB0 \\-\\-format pcap \\-\\-output \\- | wireshark \\-k "
      "\\-i \\-\n"
      "quenlo replay bus.pcap \\-\\-format csv\n"
      "quenlo sim \\-\\-type 6 \\-\\-rate 200\n"
      "quenlo sim \\-\\-late\\-ack 300 \\-\\-stop\\-acking 0x50 \\-\\-hang\\-up\\-after 30s\n"
      "quenlo ports\n.fi\n";
  return page;
}

}  // namespace quenlo::cli
