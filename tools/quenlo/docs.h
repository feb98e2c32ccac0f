// The man page and the bash completion of the `quenlo` command, made from the command line's own
// definition when the command is built: every subcommand and option added to the CLI11 app,
// with its description and its footer, is in both, so a new subcommand needs nothing here. An
// option that takes a value offers nothing after it in the completion unless it is given words,
// devices or files below. Subcommands and options in the group "" are left out of both, as
// they are out of the help.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace quenlo::cli {

// After the option, offer these words (the choices of --format, the speeds of --baud).
void CompleteWith(CLI::Option* option, std::vector<std::string> words);
// After the option, offer the serial devices (/dev/tty*, /dev/pts/*).
void CompleteDevices(CLI::Option* option);
// After the option, offer file names.
void CompleteFiles(CLI::Option* option);

// The table that tools/quenlo/completion.bash reads, as bash variable assignments: the
// subcommands of each command, their options, which take a value and what to offer after it.
std::string BashCompletionTable(CLI::App& app);

// The man page, in roff, from the same text as the help: the app's description and options; the
// sections of its footer (each heading is a section of the page: "Exit codes:" is EXIT STATUS,
// "Environment:", "Files:" and "Examples:" end the page); and every subcommand, those under a
// subcommand included, with its description, positionals, options and footer, up to the exit
// codes the page gives once. A footer's markup is what reads well in a terminal (docs.cpp):
// paragraphs, headings, lists of "  TERM  text" and examples that begin with "  $ ".
std::string ManPage(CLI::App& app, const std::string& version);

}  // namespace quenlo::cli
