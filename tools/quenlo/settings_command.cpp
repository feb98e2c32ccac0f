// `quenlo settings save|show`, and --settings of the subcommands that connect.
#include <quenlo/quenlo.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "cli.h"
#include "docs.h"
#include "options.h"
#include "persist_commands.h"
#include "quenlo/enums.h"
#include "quenlo/quenlo.h"
#include "quenlo/settings.h"

namespace quenlo::cli {

namespace {

// Two uses of settings files meet here: the settings command, which writes or prints one, and
// --settings, which feeds one to a command that connects. InspectSettingsFile gives a report with
// two sets of values: Show prints the stored ones, while the Prepare functions copy the settled
// ones into options the command line left open. They have to run after parsing, when it is known
// what was typed, and before the command uses its options. ReadForCommand does their common part,
// the refusals and warnings; ApplySettingsFile instead has an Adapter load the file itself.
const char* const kSettingsNotes =
    "A settings file holds what a control keeps between runs: ComPort, BaudRate,\n"
    "TransmitBaud, AckDetect, Pullups and TriggerType, one Key=value a line. settings save\n"
    "writes one from its options, as a control at design time would; settings show prints\n"
    "what a control would load from it, as a settings file with the file's keys (I2CBaudRate\n"
    "for TransmitBaud, lTriggerType for TriggerType, named in a comment beside them), the\n"
    "format's version, and the keys the file lacks, which take their defaults: its output\n"
    "saved to a file loads as the file does. monitor, transfer and slave load one with\n"
    "--settings FILE; options given on their command line win over the file (quenlo --help:\n"
    "Settings files). A value the property would not keep (BaudRate=9600) is used as the\n"
    "property takes it (115200), with a warning that show gives too.\n\n"
    "save checks what it writes as the properties would: --trigger takes 0 to 65535 but not 4\n"
    "or 5. It replaces a regular file, or makes a new one, atomically; anything else at the\n"
    "name, a symbolic link, a FIFO or a device included, is refused and left as it is (a link\n"
    "is not followed: save to the file it names). A save that was killed before it finished\n"
    "leaves a hidden .NAME.tmp-PID-... beside the file; the next save of that file removes\n"
    "those of processes that are gone.\n\n"
    "Examples:\n"
    "  $ quenlo settings save bench.settings --port 3 --baud 460800 --ack-detect\n"
    "  saved the settings to bench.settings\n"
    "  $ quenlo settings show bench.settings\n"
    "  _Version=65536  # 0x00010000, the version of the control that wrote it\n"
    "  ComPort=3\n"
    "  BaudRate=460800\n"
    "  I2CBaudRate=50000  # TransmitBaud\n"
    "  AckDetect=TRUE\n"
    "  Pullups=FALSE\n"
    "  lTriggerType=0  # TriggerType\n"
    "  Slave1Address=0\n"
    "  Slave2Address=0\n"
    "  Slave3Address=0\n"
    "  Slave4Address=0\n"
    "  # defaults: none\n"
    "  $ quenlo monitor --settings bench.settings --count 10\n\n";

// Strings, because the check compares the text as typed. The same list also serves the shell
// completion, so the values offered and the values accepted cannot drift apart.
const std::vector<std::string> kSpeeds = {"57600", "115200", "230400", "460800", "921600"};
const std::vector<std::string> kBitrates = {"50000", "100000", "200000", "400000"};

const char* OnOff(bool value) {
  return value ? "TRUE" : "FALSE";
}

// "FILE:LINE", or "FILE" when the line is not known.
std::string Located(const std::string& path, uint32_t line) {
  return line == 0 ? path : path + ":" + std::to_string(line);
}

// The file's ComPort when it names no port the commands can open, as "FILE:LINE: ComPort=N is
// not ...". The option --port takes the same numbers.
std::optional<std::string> PortProblem(const std::string& path, const SettingsFileReport& report) {
  // The settled port is tested because it is the one the Prepare functions hand to a command.
  const int port = report.settled.com_port;
  if (port >= 1 && port <= kMaxPortNumber) return std::nullopt;
  const auto line = report.lines.find("ComPort");
  // A file can lack a ComPort line and still have no usable port. There is then no line to look
  // up, and 0 makes Located give the path alone.
  return Located(path, line == report.lines.end() ? 0 : line->second) +
         ": ComPort=" + std::to_string(port) + " is not a port number from 1 to " +
         std::to_string(kMaxPortNumber);
}

// The file's settings for a command that connects: the line to print when the file is
// refused, or when its port is needed (take_port) and is none. Otherwise one warning line on
// stderr for each key the control does not use and each value that is not used as it stands,
// except the keys in given (an option given on the command line wins over them).
std::optional<std::string> ReadForCommand(const std::string& path, bool take_port,
                                          const std::vector<std::string>& given,
                                          SettingsFileReport& report) {
  // Both refusals return before a warning is printed, so a refused file gives the user one line to
  // act on. Callers may use the report's values only after nullopt.
  report = InspectSettingsFile(path);
  if (!report.ok()) return *report.error + " (fix the file, or leave --settings out)";
  // When the command line already says where the adapter is, the file's port is not used, so a bad
  // one must not stop the command.
  if (take_port) {
    if (const std::optional<std::string> bad = PortProblem(path, report)) {
      return *bad +
             ": fix the file, or say where the adapter is: --port N, --device PATH or "
             "--simulate";
    }
  }
  for (const std::string& key : report.unknown_keys) {
    std::fprintf(stderr, "quenlo: warning: %s: the key %s is not used, and is ignored\n",
                 path.c_str(), key.c_str());
  }
  for (const SettingsWarning& n : report.warnings) {
    // The names are compared exactly, so given must use the spelling of the file:
    // PrepareBusSettings passes I2CBaudRate, not TransmitBaud.
    if (std::find(given.begin(), given.end(), n.key) != given.end()) continue;
    std::fprintf(stderr, "quenlo: warning: %s: %s\n", Located(path, n.line).c_str(),
                 n.Text().c_str());
  }
  return std::nullopt;
}

// The keys whose warnings an option given on the command line makes moot.
std::vector<std::string> GivenKeys(const LinkOptions& link) {
  std::vector<std::string> keys;
  if (link.baud_given()) keys.push_back("BaudRate");
  return keys;
}

// What the command line did not give takes the file's value.
void SettleLink(LinkOptions& link, const StoredSettings& settled) {
  // Each option is settled on its own: with --baud 57600 typed and a file that says 460800 with
  // AckDetect=TRUE, the speed stays 57600 and acknowledges are still switched on by the file.
  if (!link.baud_given()) link.baud = static_cast<int32_t>(settled.baud_rate);
  if (!link.ack_detect_given()) link.ack_detect = settled.ack_detect;
  if (!link.pullups_given()) link.pullups = settled.pullups;
}

// --trigger of settings save: what the TriggerType property keeps and the file can hold.
CLI::Validator StorableTriggerType() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        // from_chars does not accept a 0x prefix, so it is stepped over here: "0x1F" is parsed
        // from "1F" in base 16 as 31. A bare "0x" is too short to count as hex, is read as
        // decimal, stops at the x and is refused below.
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const char* begin = s.data() + (hex ? 2 : 0);
        unsigned v = 0;
        const auto r = std::from_chars(begin, s.data() + s.size(), v, hex ? 16 : 10);
        // The whole text has to be one number in range: "12a" stops at the a, "-1" does not parse
        // as unsigned, and 65536 parses but is above 0xFFFF.
        if (begin == s.data() + s.size() || r.ec != std::errc() || r.ptr != s.data() + s.size() ||
            v > 0xFFFF) {
          return s +
                 " is not a trigger type: a whole number from 0 to 65535 (0 Off, 1-3 input "
                 "edges, 6-11 outputs)";
        }
        // These two are in range, yet a control would store 0 for them. Refusing them here tells
        // the user at once, instead of leaving a file whose trigger is off.
        if (v == enums::TriggerType::OutputHighOnMatch ||
            v == enums::TriggerType::OutputLowOnMatch) {
          return s +
                 " is an output on the match sequence, which a settings file does not keep "
                 "(the control would store 0): use quenlo trigger --match";
        }
        // To CLI11 an empty string means the value is accepted; other text is the error it shows.
        return std::string();
      },
      "TYPE");
}

}  // namespace

void AddSettingsCommand(CLI::App& app, PersistCommands& c, const std::string& footer) {
  c.settings_cmd = app.add_subcommand("settings", "save or show a file of the control's settings");
  c.settings_cmd->footer(std::string(kSettingsNotes) + footer);
  // At most one; none is said by RunSettings, in a line that names the two.
  c.settings_cmd->require_subcommand(0, 1);
  // CLI11 keeps references to these fields and fills them in while parsing, so c must not move
  // before that. save and show can share o.file because at most one of them is parsed.
  SettingsOptions& o = c.settings;

  c.save_cmd = c.settings_cmd->add_subcommand("save", "write a settings file from the options");
  c.save_cmd->footer(std::string(kSettingsNotes) + footer);
  CompleteFiles(c.save_cmd->add_option("FILE", o.file, "the settings file to write")->required());
  c.save_cmd->add_option("--port", o.port, "ComPort number (COMn)")->check(PortNumber());
  c.save_cmd->add_option("--baud", o.baud, "BaudRate: the serial speed")
      ->check(CLI::IsMember(kSpeeds));
  CompleteWith(c.save_cmd->get_option("--baud"), kSpeeds);
  c.save_cmd->add_option("--bitrate", o.bitrate, "TransmitBaud: the adapter's own bus rate in Hz")
      ->check(CLI::IsMember(kBitrates));
  CompleteWith(c.save_cmd->get_option("--bitrate"), kBitrates);
  c.save_cmd->add_flag("--ack-detect", o.ack_detect, "AckDetect: report acknowledges");
  c.save_cmd->add_flag("--pullups", o.pullups, "Pullups: the adapter's pull-up resistors on");
  c.save_cmd->add_option("--trigger", o.trigger, "TriggerType: the trigger's type, a number")
      ->check(StorableTriggerType());

  c.show_cmd =
      c.settings_cmd->add_subcommand("show", "print what a control would load from a file");
  c.show_cmd->footer(std::string(kSettingsNotes) + footer);
  CompleteFiles(c.show_cmd->add_option("FILE", o.file, "the settings file to read")->required());
}

namespace {

int Save(const SettingsOptions& o) {
  SettingsToSave values;
  values.com_port = o.port;
  values.baud_rate = o.baud;
  values.transmit_baud = o.bitrate;
  values.ack_detect = o.ack_detect;
  values.pullups = o.pullups;
  values.trigger_type = o.trigger;
  try {
    // SaveSettings reports failure by throwing. An invalid argument is a mistake in the options
    // and gives the usage exit code, with the assurance that no file was touched; the other kinds
    // of Error give the failure code.
    SaveSettings(o.file, values);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::InvalidArgument) {
      std::fprintf(stderr, "quenlo settings save: %s (nothing was written)\n", e.what());
      return kExitUsage;
    }
    std::fprintf(stderr, "quenlo settings save: %s\n", e.what());
    return kExitFailure;
  }
  std::printf("saved the settings to %s\n", o.file.c_str());
  // printf may only fill a buffer. Flushing here brings out a write error, such as a full disk
  // behind a redirection, while the exit code can still report it.
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int Show(const SettingsOptions& o) {
  const SettingsFileReport report = InspectSettingsFile(o.file);
  if (!report.ok()) {
    std::fprintf(stderr, "quenlo settings show: %s\n", report.error->c_str());
    return kExitFailure;
  }
  // The warnings go to stderr so that stdout holds nothing but settings text, which can be
  // redirected into a file and loaded.
  for (const std::string& key : report.unknown_keys) {
    std::fprintf(stderr, "quenlo settings show: warning: %s: the key %s is not used\n",
                 o.file.c_str(), key.c_str());
  }
  // What is shown is what a control loads; what the commands use instead, where it differs.
  if (const std::optional<std::string> bad = PortProblem(o.file, report)) {
    std::fprintf(stderr,
                 "quenlo settings show: warning: %s: no port is taken from the file (the "
                 "commands that connect need --port, --device or --simulate)\n",
                 bad->c_str());
  }
  for (const SettingsWarning& n : report.warnings) {
    std::fprintf(stderr, "quenlo settings show: warning: %s: %s\n", Located(o.file, n.line).c_str(),
                 n.Text().c_str());
  }
  // The file's own keys, so that what is printed is a settings file that loads as this one
  // does; the property a key differs from is named in a comment beside it.
  const StoredSettings& s = report.stored;
  std::printf("_Version=%u  # 0x%08X, the version of the control that wrote it\n",
              static_cast<unsigned>(report.version), static_cast<unsigned>(report.version));
  std::printf("ComPort=%d\n", s.com_port);
  std::printf("BaudRate=%u\n", static_cast<unsigned>(s.baud_rate));
  std::printf("I2CBaudRate=%u  # TransmitBaud\n", static_cast<unsigned>(s.transmit_baud));
  std::printf("AckDetect=%s\n", OnOff(s.ack_detect));
  std::printf("Pullups=%s\n", OnOff(s.pullups));
  std::printf("lTriggerType=%u  # TriggerType\n", static_cast<unsigned>(s.trigger_type));
  // The keys count from 1 and the array from 0, so slave_address[0] is printed as Slave1Address.
  for (size_t n = 0; n < s.slave_address.size(); ++n) {
    std::printf("Slave%zuAddress=%u\n", n + 1, static_cast<unsigned>(s.slave_address[n]));
  }
  std::string defaulted;
  for (const std::string& key : report.defaulted) {
    // The space goes before each key but the first, so ComPort and Pullups give "ComPort Pullups"
    // with none left over at the end.
    defaulted += (defaulted.empty() ? "" : " ") + key;
  }
  std::printf("# defaults: %s\n", defaulted.empty() ? "none" : defaulted.c_str());
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace

int RunSettings(const PersistCommands& c) {
  // Runs the subcommand that was parsed. With neither, the user gets the hint below and the usage
  // exit code, because AddSettingsCommand lets a bare settings through the parser.
  if (c.save_cmd->parsed()) return Save(c.settings);
  if (c.show_cmd->parsed()) return Show(c.settings);
  std::fprintf(stderr,
               "quenlo settings: say what to do: save FILE [options] or show FILE (quenlo "
               "settings --help)\n");
  return kExitUsage;
}

// An exit code means one of these commands ran; nullopt means neither was asked for and the caller
// goes on. The pointers are tested first because a command that was not added leaves nothing to
// ask.
std::optional<int> RunPersistCommand(const PersistCommands& c) {
  if (c.settings_cmd != nullptr && c.settings_cmd->parsed()) return RunSettings(c);
  if (c.register_cmd != nullptr && c.register_cmd->parsed()) return RunRegister(c.reg);
  return std::nullopt;
}

// Only the path is stored while parsing; the file is read later. Without the option path stays
// empty, which the Prepare functions take as nothing to do.
void AddSettingsOption(CLI::App& command, std::optional<std::string>& path) {
  CompleteFiles(command
                    .add_option("--settings", path,
                                "load ComPort, BaudRate, TransmitBaud, AckDetect, Pullups and "
                                "TriggerType from this file (quenlo settings save); options "
                                "given here win")
                    ->type_name("FILE"));
}

// Fills in bus.transfer from the file. A string is the line to print when the file is refused;
// nullopt means go on, also when there was no transfer or no --settings.
std::optional<std::string> PrepareBusSettings(BusCommands& bus) {
  if (bus.transfer_cmd == nullptr || !bus.transfer_cmd->parsed()) return std::nullopt;
  Where& where = bus.transfer.where;
  if (!where.settings) return std::nullopt;
  const bool take_port = !where.port && !where.device && !where.simulate;
  // count() says how often the option was typed; the bitrate's value alone could not tell a typed
  // rate from a default.
  const bool bitrate_given = bus.transfer_cmd->get_option("--bitrate")->count() != 0;
  std::vector<std::string> given = GivenKeys(where.link);
  if (bitrate_given) given.push_back("I2CBaudRate");
  SettingsFileReport report;
  if (std::optional<std::string> bad = ReadForCommand(*where.settings, take_port, given, report)) {
    return bad;
  }
  // ReadForCommand was given take_port, so the port has already been found to lie from 1 to
  // kMaxPortNumber.
  if (take_port) where.port = report.settled.com_port;
  SettleLink(where.link, report.settled);
  // As the TransmitBaud setter takes it: never 0, never below the adapter's slowest rate.
  if (!bitrate_given) bus.transfer.bitrate = static_cast<int32_t>(report.settled.transmit_baud);
  return std::nullopt;
}

// The same steps as PrepareBusSettings for the monitor's options, but it copies only the port and
// the link options; the file's bus rate and trigger type are not taken over here.
std::optional<std::string> PrepareMonitorSettings(MonitorOptions& options) {
  if (!options.settings) return std::nullopt;
  const bool take_port = !options.port && !options.device && !options.simulate;
  SettingsFileReport report;
  if (std::optional<std::string> bad =
          ReadForCommand(*options.settings, take_port, GivenKeys(options.link), report)) {
    return bad;
  }
  if (take_port) options.port = report.settled.com_port;
  SettleLink(options.link, report.settled);
  return std::nullopt;
}

// Turns the library's exception into a line to print, with the same advice as ReadForCommand
// gives; nullopt means the adapter loaded the file. Exceptions other than Error pass through to
// the caller.
std::optional<std::string> ApplySettingsFile(Adapter& adapter, const std::string& path) {
  try {
    adapter.LoadSettings(path);
  } catch (const Error& e) {
    return std::string(e.what()) + " (fix the file, or leave --settings out)";
  }
  return std::nullopt;
}

}  // namespace quenlo::cli
