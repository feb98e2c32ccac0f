// The `quenlo` command: argument parsing and the dispatch to the subcommands. Exit codes: 0
// success, 1 a runtime failure, 2 a usage error, 128 + N when a second signal N ended it at
// once.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "capture.h"
#include "cli.h"
#include "docs.h"
#include "extcap.h"
#include "monitor_command.h"
#include "output.h"
#include "persist_commands.h"
#include "watch_options.h"

namespace {

namespace cli = quenlo::cli;

// What `quenlo --help` and the man page say of every subcommand; each heading is a section of
// the page.
const char* const kTopics =
    "Where the adapter is:\n"
    "monitor, transfer, detect, get, set, dump, slave and trigger take one of -p/--port N,\n"
    "the ComPort number 1 to 96 (COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31,\n"
    "COM65-96 /dev/ttyACM0-31; quenlo ports lists those there are), -d/--device PATH, any tty\n"
    "device, a pseudo-terminal included (a bare name is in /dev: ttyUSB0), or --simulate, a\n"
    "simulated adapter of the command's own on a new pseudo-terminal. monitor, transfer,\n"
    "slave and trigger may take the port from a settings file instead (--settings FILE).\n\n"
    "The connection:\n"
    "Every subcommand that connects (monitor, transfer, detect, get, set, dump, slave,\n"
    "trigger) takes the same options for the connection: --baud, the serial speed (57600,\n"
    "115200, 230400, 460800 or 921600); --ack-detect, the adapter reports which bytes were\n"
    "acknowledged (always on for the transfers of transfer and detect, which need it);\n"
    "--pullups, the adapter's pull-up resistors on the bus lines. transfer, detect, get, set\n"
    "and dump, whose adapter is the bus master, take --bitrate too, the bit rate of its own\n"
    "transfers. Each takes -y and ignores it, as scripts written for i2c-tools carry it:\n"
    "nothing here asks for a confirmation.\n\n"
    "Addresses and numbers:\n"
    "Addresses on the command line are 7-bit, as i2c-tools write them: 0x50 is the EEPROM,\n"
    "whichever way it is used. The control's methods (Transmit, Request, Slave1Address, ...)\n"
    "take the 8-bit address byte instead: the 7-bit address shifted left, with the\n"
    "read/write bit as bit 0, so 0xA0 writes to 0x50 and 0xA1 reads from it. An address byte\n"
    "given where a 7-bit address belongs is refused with the address it stands for (0xA0 is\n"
    "the device at 0x50). The one exception is trigger --match, whose bytes are compared\n"
    "with the bytes on the bus, address bytes included. Numbers in messages and lists take\n"
    "any base strtoul takes (0x50, 80, 0120), and so do addresses, --address included: 0120\n"
    "is octal, the device at 0x50, and 08 no number. Numbers are checked before anything\n"
    "starts: --duration 0.001 to 31536000 seconds (a year), --count 1 to 1000000000000,\n"
    "--rate 0 (unpaced) or 0.01 to 1000000 messages a second, --port 1 to 96, --address\n"
    "0x00 to 0x7F, --seed any 64-bit value. The reserved addresses 0x00 to 0x07 and 0x78 to\n"
    "0x7F (general call, start byte, 10-bit addressing, ...) are refused by transfer, get,\n"
    "set and dump, and left out of detect's scan, unless -a is given, as in i2c-tools.\n\n"
    "The simulated adapter:\n"
    "With --simulate a command starts a simulated adapter of its own (device type 2) and\n"
    "uses it as a real one: transfer, detect and trigger find a 256-byte EEPROM at 0x50 (a\n"
    "fresh part reads 0xFF) and a temperature sensor at 0x48 on its bus; each run starts a\n"
    "fresh one, so show a write and its read-back within one run. --type, --firmware and\n"
    "--pace choose the simulated adapter on every command that takes --simulate (transfer\n"
    "--simulate --type 4 --hold ...; an adapter of the wrong type says what it cannot do).\n"
    "monitor --simulate also takes the traffic of quenlo sim (--rate, --seed, --no-traffic);\n"
    "the faults are quenlo sim's alone, and the other commands refuse them by name.\n"
    "--eeprom FILE preloads the EEPROM at 0x50 with the raw bytes of FILE (256 at most; the\n"
    "rest reads 0xFF) for quenlo sim and for transfer, detect and trigger --simulate; a file\n"
    "that cannot be read or is longer is one line naming it, exit 1.\n\n"
    "Settings files:\n"
    "monitor, transfer, slave and trigger load --settings FILE (from quenlo settings save)\n"
    "into the control before it connects; an option given on the command line\n"
    "wins over the file (monitor --baud 57600 connects at 57600 whatever the file says,\n"
    "transfer --bitrate overrides TransmitBaud), and the file's ComPort is used only when\n"
    "none of --port, --device or --simulate is given. A file that cannot be loaded is one\n"
    "line on stderr naming the file and the line, and exit 1 (a runtime failure, like a port\n"
    "that cannot be opened: the command line was well formed); nothing is connected. A key\n"
    "the control does not use is a warning on stderr, and the rest of the file is still\n"
    "loaded. A control loads stored values as they stand, but every command takes them as\n"
    "the property setters would: a BaudRate outside the five speeds is 115200, an\n"
    "I2CBaudRate of 0 is 50000 and one the adapter cannot make is the next rate up (31372\n"
    "to 8000000), an lTriggerType of 4 or 5 (an output on the match sequence, which a file\n"
    "cannot keep) is 0. Each such value is one warning line on stderr, from settings show\n"
    "and from every --settings run, with the file, the line, the key, the value and what is\n"
    "used instead (quenlo: warning: bench.settings:2: BaudRate=9600 is not one of the speeds\n"
    "57600, 115200, 230400, 460800 and 921600: 115200 is used instead). A ComPort outside 1\n"
    "to 96 is refused, as --port would be, when the port is taken from the file.\n\n"
    "Messages on stderr:\n"
    "Progress and problems go to stderr, one line each; a run that worked says little there.\n"
    "While a command connects, a terminal shows a line that says how the wake and handshake\n"
    "go (waiting for the adapter, 2.5 s: no answer yet); the next line takes its place.\n"
    "Besides:\n"
    "  lost ... so far        the adapter sent more than the command could take: lost 1234\n"
    "                         received bytes and 5 messages so far (...), at most one such\n"
    "                         line a second, with the totals; the closing line always\n"
    "                         carries the totals: closed /dev/ttyUSB0 after 5000 messages, 0\n"
    "                         lost\n"
    "  lost the adapter       the device went away (unplugged): lost the adapter on\n"
    "                         /dev/ttyUSB0, exit 1\n"
    "  no handshake           what was seen: no answer at all, something that answers but\n"
    "                         not as the adapter does, a wrong echo of the speed command\n"
    "                         (with the bytes), an over-long reply, or a speed the port\n"
    "                         refuses; and what to check\n"
    "  cannot open            why and what to do: cannot open /dev/ttyUSB0: No such file or\n"
    "                         directory (is the adapter plugged in? quenlo ports lists the\n"
    "                         serial ports there are); for Permission denied, the group\n"
    "                         that may open the device (sudo usermod -aG dialout $USER,\n"
    "                         then log in again); for Device or resource busy, that another\n"
    "                         program holds it\n"
    "  usage errors           name the problem: --port 97 (the port numbers that name a\n"
    "                         device are 1 to 96; --device takes any other), an option of\n"
    "                         the simulated adapter (--rate, --type, ...) without\n"
    "                         --simulate, an 8-bit address byte given to --address (0xA0\n"
    "                         is the device at 0x50), quenlo foo (an unknown subcommand,\n"
    "                         with the list)\n\n"
    "Signals:\n"
    "Ctrl-C, SIGTERM and SIGHUP close the connection cleanly (the adapter is told to stop),\n"
    "at once even while the adapter is slow to acknowledge: the command waited for is given\n"
    "up. A second Ctrl-C or SIGTERM ends the command at once, without finishing the close.\n"
    "With --output FILE, SIGHUP opens FILE anew instead (after logrotate renamed it) and the\n"
    "run goes on; monitor --help says more.\n\n"
    "Runs and logs:\n"
    "monitor, slave and trigger share how a run ends and where it writes: --count,\n"
    "--duration, --output FILE with --rotate-size, --rotate-seconds and --rotate-count, and\n"
    "--time-format; monitor, trigger and replay share the filters --address, --read,\n"
    "--write, --own and --not-own (slave takes them but --address, which is its slaves').\n\n";

// The exit codes of the command as a whole; each subcommand's help says what they mean there.
const char* const kExitCodes =
    "Exit codes:\n"
    "  0    done as asked (each subcommand's help says what that is for it)\n"
    "  1    a failure, said in one line on stderr: the port, the adapter, a file, the output\n"
    "  2    a usage error, said before anything is opened\n"
    "  130  a second Ctrl-C ended it at once, without the clean close (143: SIGTERM)";

// The exit codes at the end of a subcommand's help: what 0 and 1 mean for it (each a line of
// the list, continued lines indented), then the usage error and, for a subcommand that serves
// signals, the second one.
std::string ExitCodes(const char* done, const char* failed, bool signals = true,
                      const char* usage = "a usage error, said before anything is opened") {
  // The number and the spaces around it take seven columns, which is why continued lines in the
  // texts passed in begin with seven spaces. The text ends without a line break, so the line for
  // the signals brings its own.
  std::string text =
      std::string("Exit codes:\n  0    ") + done + "\n  1    " + failed + "\n  2    " + usage;
  // Left out for ports, settings and reg, which pass false. For ports the reason shows in Run: it
  // returns before the SignalWatch is made.
  if (signals) {
    text += "\n  130  a second Ctrl-C ended it at once, without the clean close (143: SIGTERM)";
  }
  return text;
}

// Each subcommand's exit codes.
cli::SubcommandFooters Footers() {
  // Run builds this once, before the command line is parsed, and hands the texts to the functions
  // that add the subcommands. A new subcommand needs its text here as well as its place in Run.
  cli::SubcommandFooters f;
  // A signal is a normal end for a monitor run, but only once it has connected. Without an answer
  // from the adapter the result is 1, whatever ended the run.
  f.monitor = ExitCodes(
      "done as asked once connected: the count, the time limit or a signal; or the\n"
      "       reader of the output ended (| head)",
      "a failure, said in one line on stderr: the port, no answer from the adapter\n"
      "       (whatever ended the run), the connection lost, the output");
  // Unlike monitor, a signal counts as a failure here when messages are still to be done, because
  // a script that reads the bytes must be able to tell a partial result from a whole one.
  f.transfer = ExitCodes(
      "every message was done (the bytes of the reads on stdout)",
      "a failure, said in one line on stderr: a device that refused, a report that\n"
      "       never came or never matched, no answer from the adapter, the port, a signal\n"
      "       before the last message was done");
  f.detect =
      ExitCodes("the scan was done: the grid on stdout",
                "a failure, said in one line on stderr: the port, no answer from the adapter, an\n"
                "       adapter that cannot be bus master, a report that did not match, a signal");
  f.get = ExitCodes("the value was read: on stdout as i2cget prints it (0x5a, 0x175a)",
                    "a failure, said in one line on stderr: a device or register that did not\n"
                    "       acknowledge, no answer from the adapter, the port, a signal");
  // A read-back that differs gives 1 even though its Warning line goes to stdout, so a script
  // should test the exit code and not whether something was printed.
  f.set = ExitCodes(
      "written (and with -r read back the same: Value 0x41 written, readback\n"
      "       matched)",
      "a failure, said in one line on stderr: a device or register that did not\n"
      "       acknowledge, a read-back that differed (its Warning line on stdout),\n"
      "       no answer from the adapter, the port, a signal");
  f.dump = ExitCodes("the registers were read: the grid on stdout",
                     "a failure, said in one line on stderr: a device that did not acknowledge,\n"
                     "       no answer from the adapter, the port, a signal");
  f.slave = ExitCodes(
      "done as asked once connected: --count, --duration or a signal (Ctrl-C,\n"
      "       SIGTERM, SIGHUP without --output FILE)",
      "a failure, said in one line on stderr: a --data-file or --master-script that\n"
      "       cannot be read, an adapter that cannot answer as a slave, the port, no\n"
      "       answer from the adapter, the connection lost, the output");
  f.trigger = ExitCodes(
      "done as asked once connected: --count, --duration or a signal (Ctrl-C,\n"
      "       SIGTERM, SIGHUP without --output FILE)",
      "a failure, said in one line on stderr: a --master-script that cannot be read, an\n"
      "       adapter that cannot do what is asked, the port, no answer from the adapter,\n"
      "       the connection lost, the output");
  // The only success listed is a signal, since the simulated adapter has no end of its own.
  f.sim = ExitCodes("ended by a signal (Ctrl-C, SIGTERM, SIGHUP)",
                    "a failure, said in one line on stderr: the pseudo-terminal, the output");
  // Skipped packets and a capture cut short count as failures, so 0 means that the whole capture
  // was printed.
  f.replay =
      ExitCodes("the capture was printed whole",
                "a failure, said in one line on stderr: a file that cannot be read or is no\n"
                "       capture, packets that were skipped, a capture cut short, the output");
  f.ports = ExitCodes("the ports were listed (when there are none, a line on stderr says so)",
                      "the list could not be written", false);
  // Wireshark ends a capture with SIGTERM, so that signal belongs to the successful end and the
  // line for a second signal stays in.
  f.extcap = ExitCodes(
      "answered, or captured until Wireshark stopped it (SIGTERM) and closed the\n"
      "       connection cleanly",
      "the capture failed: the one line on stderr says why (the port, no answer from the\n"
      "       adapter, the connection lost, the FIFO)");
  // The false has to be written out because the usage text comes after it in the parameter list.
  // That text is replaced because a value the control would refuse also gives 2 here, which is
  // more than a fault in the words of the command line.
  f.settings =
      ExitCodes("saved, or shown",
                "a file that cannot be read, loaded or written, said in one line on "
                "stderr",
                false, "a usage error, or a value the control would refuse (nothing is written)");
  // One text serves both registering and unregistering, so its lines are worded for either.
  f.reg = ExitCodes("registered, or unregistered",
                    "the module or the registry could not be read or written, said in one line\n"
                    "       on stderr",
                    false, "a usage error, or a registry folder that is no absolute path");
  return f;
}

// Begins with two line breaks because kExitCodes, which AddTopOptions puts before it, ends without
// one. kTopics ends with a blank line of its own, so the three parts join with one blank line
// between them.
const char* const kEnvironment =
    "\n\nEnvironment:\n"
    "  NO_COLOR       set and not empty: no colours with --color auto\n"
    "  TERM           dumb: no colours with --color auto\n"
    "  XDG_DATA_HOME  quenlo register keeps the registry in $XDG_DATA_HOME/quenlo/registry\n"
    "  HOME           without XDG_DATA_HOME, the registry is in ~/.local/share/quenlo/registry\n\n"
    "Files:\n"
    "  SETTINGS       a settings file, Key=value lines: quenlo settings save writes it,\n"
    "                 --settings and quenlo settings show read it\n"
    "  classes.reg    in the registry folder: the registrations quenlo register writes\n"
    "  libquenlo.so   the module quenlo register registers, found beside the command (../lib\n"
    "                 of an installed program, or the build tree)\n"
    "  quenlo-extcap  in Wireshark's extcap folder: a link to the command, which Wireshark runs\n"
    "                 as its capture interface (quenlo extcap)\n\n"
    "Examples:\n"
    "  $ quenlo monitor --simulate --count 10 --format jsonl\n"
    "  $ quenlo monitor --port 33 --baud 921600 --ack-detect      # COM33 = /dev/ttyUSB0\n"
    "  $ quenlo monitor --device ttyACM0 --duration 60 --format csv\n"
    "  $ quenlo monitor --device ttyUSB0 --address 0x50 --address 0x48 --summary\n"
    "  $ quenlo monitor --device ttyUSB0 --format pcap --output - | wireshark -k -i -\n"
    "  $ quenlo replay bus.pcap --format csv\n"
    "  $ quenlo replay bus.pcap --address 0x50 --read --summary\n"
    "  $ quenlo monitor --device ttyUSB0 --output bus.log --rotate-seconds 3600 --rotate-count 24\n"
    "  $ quenlo transfer --simulate w3@0x50 0x00 0x11 0x22 w1@0x50 0x00 r2\n"
    "  $ quenlo transfer --device ttyUSB0 --bitrate 400000 w1@0x48 0x07 r2\n"
    "  $ quenlo detect --device ttyUSB0\n"
    "  $ quenlo detect --simulate --pullups\n"
    "  $ quenlo detect -y -d ttyUSB0 0x40 0x4f\n"
    "  $ quenlo get -y -d ttyUSB0 0x48 0x07 w\n"
    "  $ quenlo set -y -r -d ttyUSB0 0x50 0x10 0x41\n"
    "  $ quenlo dump -y -d ttyUSB0 0x50\n"
    "  $ quenlo slave --device ttyUSB0 --slave 1 --address 0x50 --data 0xDE,0xAD\n"
    "  $ quenlo slave --device ttyUSB0 --slave 1 --address 0x51 --event --data-file reply.bin\n"
    "  $ quenlo trigger --device ttyUSB0 --match 0xA0,0x00 --level high\n"
    "  $ quenlo trigger --device ttyUSB0 --edge both --format jsonl\n"
    "  $ quenlo sim --type 6 --rate 200\n"
    "  $ quenlo sim --late-ack 300 --stop-acking 0x50 --hang-up-after 30s\n"
    "  $ quenlo transfer --simulate --eeprom image.bin w1@0x50 0x00 r16\n"
    "  $ quenlo ports\n"
    "  $ tshark -i quenlo_sim -a duration:2 -T fields -e i2c.addr   # through quenlo-extcap\n\n"
    "See also:\n"
    "i2cdetect(8), i2ctransfer(8), i2cget(8), i2cset(8) and i2cdump(8) of i2c-tools, whose\n"
    "words and output detect, transfer, get, set and dump take and print; wireshark(1),\n"
    "tshark(1) and pcap-linktype(7), for the captures of monitor --format pcap; extcap(4), for\n"
    "quenlo extcap.";

// The names of the subcommands, "monitor, sim or ports".
std::string SubcommandList(CLI::App& app, const char* last_join) {
  std::vector<std::string> names;
  // With a filter, CLI11 gives the subcommands that were defined, whether or not they were parsed.
  // An empty group is how CLI11 hides one from the help, so a hidden subcommand is not named in
  // messages either.
  for (const CLI::App* sub :
       app.get_subcommands([](CLI::App* a) { return !a->get_group().empty(); })) {
    names.push_back(sub->get_name());
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // last_join carries its own spaces and stands only before the final name. With three names, i
    // = 1 adds ", " and i = 2 adds last_join, giving "monitor, sim or ports"; two names get
    // last_join alone, and a single name gets nothing.
    if (i > 0) list += i + 1 == names.size() ? last_join : ", ";
    list += names[i];
  }
  return list;
}

// The first word that is not an option, when it names no subcommand: CLI11 would only say
// that a subcommand is required.
std::optional<std::string> UnknownSubcommand(CLI::App& app, int argc, char** argv) {
  // Starts at 1 because argv[0] is the program's name. argc must not count the null pointer that
  // main puts at the end of the array, as a std::string cannot be made from it.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // After "--" words are no longer options, so the search stops and leaves the rest to CLI11.
    if (word == "--") return std::nullopt;
    // Skipping only the option itself is enough while the options before a subcommand take no
    // value. If AddTopOptions gained one with a separate value, as in "--name value", that value
    // would be taken for an unknown subcommand here.
    if (word.starts_with("-")) continue;
    // This filter lets hidden subcommands through as well, unlike the one in SubcommandList: a
    // hidden one may be run, though the message does not list it.
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      if (sub->check_name(word)) return std::nullopt;
    }
    // Only the first such word is judged. Later ones are arguments of the subcommand, such as the
    // file given to replay, and need not match a name.
    return word;
  }
  return std::nullopt;
}

// The options of the command itself, before any subcommand.
struct TopOptions {
  // The bash completion's table and the man page, made at build time; not for people.
  bool completion_table = false;
  // If both flags are given, Parse writes the completion table and not the page.
  bool man_page = false;
};

// The flags are bound to top by reference and filled in when the command line is parsed, so top
// has to outlive the parsing. Run keeps both as locals for that reason.
void AddTopOptions(CLI::App& app, TopOptions& top) {
  // Zero is allowed so that --man-page and --bash-completion-table get through the parser alone;
  // Parse itself then refuses a line with neither a flag nor a subcommand. The limit of one lets
  // Run dispatch to the first command it finds parsed.
  app.require_subcommand(0, 1);
  // The two strings are joined by the compiler, so QUENLO_VERSION has to be defined as a string
  // literal.
  app.set_version_flag("--version", "quenlo " QUENLO_VERSION);
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  // An empty group keeps the option out of the help while the parser still accepts it.
  app.add_flag("--bash-completion-table", top.completion_table)->group("");
  app.add_flag("--man-page", top.man_page)->group("");
  app.footer(std::string(kTopics) + kExitCodes + kEnvironment);
  // Takes the place of CLI11's own failure text, so that a usage error is one line with the same
  // "quenlo: " prefix as the other messages. app.exit in Parse is what calls it.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("quenlo: ") + e.what() + "\n";
  });
}

// Parses the command line and serves what needs no subcommand run: the help, the version, the
// documents made at build time, and what is wrong with the words given. The exit code then;
// nothing when a subcommand was given.
std::optional<int> Parse(CLI::App& app, const TopOptions& top, int argc, char** argv) {
  // Comes before the parsing, so an unknown word wins over the options around it: "quenlo
  // --version foo" reports foo and gives 2 instead of printing the version.
  if (const std::optional<std::string> unknown = UnknownSubcommand(app, argc, argv)) {
    std::fprintf(stderr, "quenlo: unknown subcommand %s: the subcommands are %s (quenlo --help)\n",
                 unknown->c_str(), SubcommandList(app, " and ").c_str());
    return cli::kExitUsage;
  }
  try {
    // CLI11 reports a request for help or the version by throwing too, as an error whose code is
    // 0. The handler below therefore serves both successful requests and faulty command lines.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints as well as giving the code: help and version go to std::cout, the failure message to
    // std::cerr. Only the first kind needs the check of the output that follows.
    const int code = app.exit(e);
    // Help that could not be written is a failure too (`quenlo --help > /dev/full`), unless
    // its reader took what it wanted and ended (`quenlo --help | head`).
    errno = 0;
    // By default std::cout hands its text on to stdio, where it may still wait in the buffer of
    // stdout. So std::cout is flushed first and stdout after it, and an error of the device may
    // show only at the second flush.
    std::cout.flush();
    if (code == 0 && (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout))) {
      // main ignores SIGPIPE, so a reader that has gone away appears here as a failed write with
      // its reason in errno. That is why errno was cleared just before the flush: an old value
      // must not decide this.
      if (cli::ReaderEnded(errno)) return cli::kExitOk;
      std::fprintf(stderr, "quenlo: cannot write the help\n");
      return cli::kExitFailure;
    }
    // CLI11 gives different kinds of errors different codes. They are all turned into the one
    // usage code that the help documents.
    return code == 0 ? cli::kExitOk : cli::kExitUsage;
  }

  if (top.completion_table || top.man_page) {
    // Both documents are made from app itself, so the subcommands must have been added by now.
    // This is why Run adds them all before it calls Parse.
    const std::string text =
        top.completion_table ? cli::BashCompletionTable(app) : cli::ManPage(app, QUENLO_VERSION);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? cli::kExitOk : cli::kExitFailure;
  }
  // Without a filter, get_subcommands gives only those found on the command line. It is empty for
  // a bare "quenlo", for example, which the parser accepts because its minimum is zero.
  if (app.get_subcommands().empty()) {
    std::fprintf(stderr, "quenlo: a subcommand is required: %s (quenlo --help)\n",
                 SubcommandList(app, " or ").c_str());
    return cli::kExitUsage;
  }
  return std::nullopt;
}

int Run(int argc, char** argv) {
  // The name is fixed here and not taken from argv[0], so the help and the usage line say quenlo
  // even when the command runs through a link of another name.
  CLI::App app{"Connects to an I2C bus adapter on a serial port.", "quenlo"};
  TopOptions top;
  AddTopOptions(app, top);
  // In the order of the help.
  const cli::SubcommandFooters footers = Footers();
  // The structures from here on receive the parsed options, so they stay alive until Run returns.
  // The cmd pointers of monitor, replay and extcap are used below without a test, so the calls
  // that add these commands must have set them.
  cli::MonitorCommand monitor;
  cli::AddMonitorCommand(app, monitor, footers.monitor);
  cli::BusCommands bus;
  cli::AddBusCommands(app, bus, footers);
  cli::SimDeviceOptions sim;
  // SimDeviceOptions goes in for the options alone, so the returned pointer is kept to ask later
  // whether sim was the subcommand given. ports is handled in the same way.
  const CLI::App* sim_cmd = cli::AddSimCommand(app, sim, footers.sim);
  cli::ReplayCommand replay;
  cli::AddReplayCommand(app, replay, footers.replay);
  const CLI::App* ports_cmd = cli::AddPortsCommand(app, footers.ports);
  cli::PersistCommands persist;
  cli::AddPersistCommands(app, persist, footers);
  cli::ExtcapCommand extcap;
  cli::AddExtcapCommand(app, extcap, footers.extcap);

  // Whether there is a code decides, not its value: 0 after --help ends the run just as 2 does
  // after a usage error.
  if (const std::optional<int> code = Parse(app, top, argc, argv)) return *code;

  // This gives a reason and not an exit code, so the message is printed here. It ends with 1 and
  // not 2, in line with the help: a settings file that cannot be loaded is a runtime failure, as
  // the command line itself was well formed.
  if (const std::optional<std::string> bad = cli::PrepareBusSettings(bus)) {
    std::fprintf(stderr, "quenlo transfer: %s\n", bad->c_str());
    return cli::kExitFailure;
  }
  // Runs its subcommands to the end, before the signals are blocked and the outputs are made. No
  // code means that another subcommand was given, and the dispatch goes on.
  if (const std::optional<int> code = cli::RunPersistCommand(persist)) return *code;
  // Needs outputs but no SignalWatch, so it makes its own Outputs and returns early. Ctrl-C then
  // keeps its ordinary effect, and the footer for ports has no line about a second signal.
  if (ports_cmd->parsed()) {
    cli::Outputs io;
    return cli::RunPorts(io);
  }
  // The preparation is kept apart from the run further down so that a code from it ends the
  // command before the SignalWatch and the outputs exist. Without a code, the same command is run
  // below.
  if (monitor.cmd->parsed()) {
    if (const std::optional<int> code = cli::PrepareMonitorCommand(monitor)) return *code;
  }
  if (extcap.cmd->parsed()) {
    if (const std::optional<int> code = cli::PrepareExtcapCommand(extcap)) return *code;
  }
  // Called whichever subcommand was given, and like the two steps above it has to come before the
  // signals are set up.
  if (const std::optional<int> code = cli::PrepareWatchingCommands(bus)) return *code;
  // Before any thread starts, so that every thread inherits the blocked signals.
  cli::SignalWatch signals;
  // Made after signals and so destroyed before it: the blocked signals stay under watch until the
  // outputs are gone.
  cli::Outputs io;
  // At most one subcommand can be parsed, so the order of these tests does not matter. What each
  // run function returns becomes the exit code of the process.
  if (monitor.cmd->parsed()) return cli::RunMonitorCommand(monitor, signals, io);
  if (replay.cmd->parsed()) return cli::RunReplayCommand(replay, signals, io);
  if (sim_cmd->parsed()) return cli::RunSim(sim, signals, io);
  if (extcap.cmd->parsed()) return cli::RunExtcapCommand(extcap, signals, io);
  // One call covers the several subcommands in bus, and it gives a code only if one of them was
  // the one asked for.
  if (const std::optional<int> code = cli::RunBusCommand(bus, signals, io)) return *code;
  // Parse has already refused a line without a subcommand, so this is reached only if none of the
  // calls above took the one given, for instance one that was added to the parser but not to this
  // dispatch.
  return cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor that could take the place of a closed one.
  cli::ReserveStandardDescriptors();
  // A reader that went away (`quenlo ports | head -1`) shows up as a failed write instead.
  signal(SIGPIPE, SIG_IGN);
  // Wireshark runs the command's link in its extcap folder with the extcap arguments alone.
  std::vector<char*> args(argv, argv + argc);
  // An array and not a string literal, because args holds pointers to char that may be written
  // through. It belongs to main, so it outlives the call of Run that reads it.
  char extcap_word[] = "extcap";
  // The test of argc protects both argv[0] and the insertion after the first element. A link
  // called with --extcap-interfaces becomes the link's name, extcap and --extcap-interfaces, as if
  // the subcommand had been typed.
  if (argc > 0 && cli::IsExtcapName(argv[0])) args.insert(args.begin() + 1, extcap_word);
  // Keeps the convention that argv[argc] is null. The size less one leaves it out of the count:
  // the three words of such a call make four elements and an argc of 3.
  args.push_back(nullptr);
  try {
    return Run(static_cast<int>(args.size() - 1), args.data());
  } catch (const std::exception& e) {
    // Parse handles the errors of the command line itself, so what arrives here is a failure from
    // elsewhere, such as memory running out. Catching it gives one line and exit code 1, where an
    // uncaught exception would abort the process. The locals of Run have been destroyed by then.
    std::fprintf(stderr, "quenlo: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quenlo: unexpected failure\n");
  }
  // Reached only after one of the two handlers, since a normal run returns from inside the try
  // block.
  return cli::kExitFailure;
}
