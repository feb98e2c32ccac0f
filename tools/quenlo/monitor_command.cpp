// `quenlo monitor`'s command line: its options, the notes of its help, the checks of what was
// given that CLI11 cannot make, and the output it writes to.
#include "monitor_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

#include "connected_commands.h"
#include "docs.h"
#include "options.h"
#include "persist_commands.h"
#include "quenlo/enums.h"

namespace quenlo::cli {

namespace {

// One literal: adjacent strings are joined, so each line carries its own \n and the last ends with
// a blank line, which sets the footer that AddMonitorCommand appends apart as its own paragraph.
// The flag values in the capture part are meant to be added up: a read (0x00000001) with a
// repeated start (0x00010000), a stop (0x00020000) and a duration of 1 ms (1 << 23, 0x00800000)
// shows in Wireshark as 0x00830001.
const char* const kMonitorNotes =
    "Prints one line per event until Ctrl-C, --count or --duration. A text line of a message:\n"
    "the local time, the duration, S or Sr (a start, a repeated start), the 7-bit address\n"
    "with R or W, the data bytes in hex, P for a stop, own for the adapter's own transfers,\n"
    "OVERRUN when the adapter lost data during the message. The firmware version is written\n"
    "as the control's DeviceVersion reads it: the high nibble of the version byte is the\n"
    "major version and the low nibble tenths, which carry when above 9; then the byte\n"
    "follows, so 0x23 is 2.3 and 0x2A is 3.0 (0x2A).\n\n"
    "Acknowledges: only with --ack-detect does the adapter report them; then ! follows\n"
    "each byte that was not acknowledged (50 W! : nobody answered at 0x50). Without it\n"
    "nothing is marked, so a probe nobody answered looks like one that was answered; the\n"
    "status: connected line says which it is. A read ends with the master leaving its\n"
    "last byte unacknowledged: that is normal and shown without !, and a ! on a read's last\n"
    "byte means the master acknowledged it (asked for more). A read of the address alone is\n"
    "read the same way, so there a ! means the device answered.\n\n"
    "jsonl and csv say it twice. address_acked and data_acked are what the bus saw:\n"
    "address_acked true when a device acknowledged the address byte, data_acked one entry\n"
    "per byte of data, true when the byte's receiver pulled SDA low (the device on a write,\n"
    "the master on a read), so a read normally ends with false, the master's not-acknowledge\n"
    "(csv: ACK/NACK, data_acked space-separated). acks is the control's Acks property: one\n"
    "entry per byte, the address byte first, 1 acknowledged, 0 not (csv: true/false), except\n"
    "that on a read its last entry is inverted, 1 for the master's usual not-acknowledge.\n"
    "All three are null (empty in csv) while acknowledges are not monitored.\n\n"
    "Fields of jsonl and csv:\n"
    "  message  time, end_time (RFC 3339 with the UTC offset: 2026-12-23T07:59:59.102+01:00),\n"
    "           date, end_date (automation dates: days since 1899-12-30, local), address (the\n"
    "           address byte), data (the bytes after the address byte), acks,\n"
    "           repeated_start, stop, transmitted, overrun, addr7, rw (\"R\"/\"W\"), ts, end_ts\n"
    "           (Unix seconds with milliseconds), address_acked, data_acked\n"
    "  status   status (0 connection, 1 bus lines), line_status, connected (true once\n"
    "           connected; false when the adapter never answered or the connection closed),\n"
    "           time, ts, date\n"
    "  trigger  time, date, direction, ts\n"
    "  slave    slave, address, request, addr7, rw, time, ts, date\n\n"
    "Fields are only ever added to: a script that reads a field or a column keeps finding it.\n"
    "One change of meaning: data used to start with the address byte; it is the payload\n"
    "alone now, as in Python's Message.data, and the address byte is in address (and\n"
    "addr7, rw).\n"
    "csv has one column per field in the order event,time,end_time,date,end_date,address,\n"
    "data,acks,repeated_start,stop,transmitted,overrun,status,line_status,direction,slave,\n"
    "request,addr7,rw,ts,end_ts,connected,address_acked,data_acked; a field an event lacks\n"
    "is empty. Whole numbers are hex with 0x (address 0xA0, data 0x01 0x02, status 0x0),\n"
    "booleans and the entries of acks true/false, those of address_acked and data_acked\n"
    "ACK/NACK, times RFC 3339, and the fractional date and ts decimal. The end of an\n"
    "overrun message is unknown: end_time and end_ts are null (empty). Message times come\n"
    "from the adapter's stream clock in local time; the offset is the one the system's zone\n"
    "rules give for that moment.\n\n"
    "Output never holds up the monitor's signals: lines wait in a bounded buffer until the\n"
    "reader takes them, and while the reader is behind (a pager not scrolled) the monitor\n"
    "takes no new data from the adapter, so what the adapter sends meanwhile is lost and\n"
    "counted on stderr. After a signal the monitor waits at most a second more for its\n"
    "reader, however slowly it goes on reading, and says what it did not get (exit 1). A\n"
    "failed write (> /dev/full) ends the run, exit 1: cannot write the output to /dev/full:\n"
    "No space left on device ... A reader that ends (| head -3) also ends the run, but as a\n"
    "filter's reader does: the connection is closed cleanly, nothing more is said and the\n"
    "exit code is 0.\n\n"
    "Captures: --format pcap writes a pcap file of link type I2C (DLT_I2C_LINUX, 209) with\n"
    "libpcap, for Wireshark and tshark: one packet per message, stamped with its start time\n"
    "to the millisecond, holding the 5-byte header Wireshark's I2C dissector reads (byte 0:\n"
    "bus 0, bit 7 set for an event; bytes 1-4: flags, big-endian, 0x00000001 for a read),\n"
    "then the address byte and the data. Wireshark shows the 7-bit address (i2c.addr), the\n"
    "direction and the data. What the header has no place for goes in flag bits that\n"
    "Wireshark shows in i2c.flags but does not read: 0x00010000 repeated start, 0x00020000\n"
    "stop, 0x00040000 the adapter's own transfer, 0x00080000 overrun, 0x00100000\n"
    "acknowledges monitored, 0x00200000 the last byte not acknowledged (all others were),\n"
    "and the duration in ms in bits 23-31 (0-511). A message whose acknowledges have a gap\n"
    "before the last byte, or that lasted longer than 511 ms, has 0x00400000 set and is\n"
    "followed by an I2C event packet that carries them (Wireshark: <unknown state event>).\n"
    "Bits 1 to 15, the Linux I2C layer's own, stay 0. The monitor's other lines are I2C\n"
    "events too, so that a replay gives them back: the connection coming up and going down\n"
    "(Wireshark: \"operational\", \"non-operational\"), the other status reports, triggers\n"
    "and slave events, and a message without any byte (a data packet must have an address\n"
    "byte). Losses are not in the capture: they stay on stderr. quenlo replay prints the\n"
    "capture as the monitor printed it.\n\n"
    "--output FILE writes to FILE instead of stdout, for every format (-: stdout); a path\n"
    "that cannot be written is one line, exit 1: quenlo monitor: cannot write /x/bus.pcap: No\n"
    "such file or directory. A capture is never written to a terminal (refusing to write a\n"
    "binary capture to a terminal: give --output FILE, or --output - into a pipe, exit 2).\n"
    "A failed write (a full disk) ends the run with one line, exit 1, and a reader that\n"
    "ends ends it with exit 0, as for the text formats. The capture is written as fast as\n"
    "its reader takes it; a reader that stops reading holds the monitor back like a pager\n"
    "does.\n\n"
    "Logs: with --output FILE (a regular file), SIGHUP opens FILE anew instead of ending the\n"
    "run, as logrotate expects once it renamed the file away: the next event goes into a new\n"
    "FILE (a capture with its own pcap header, csv with its header row); while FILE is still\n"
    "the file being written, SIGHUP changes nothing. --rotate-size SIZE and --rotate-seconds N\n"
    "rotate the file themselves, in every format (tcpdump's -C and -G): before an event, once\n"
    "FILE holds SIZE bytes (k, M and G are 1024, 1024^2 and 1024^3) or is N seconds old, FILE\n"
    "becomes FILE.1, FILE.1 becomes FILE.2 and so on, and a new FILE begins; a file is only\n"
    "begun for an event, so an idle bus makes no empty files. --rotate-count N keeps N files\n"
    "(FILE to FILE.(N-1)) and removes the oldest (tcpdump's -W); without it every file is\n"
    "kept. A rotation falls between two events, with the old file written out first: no\n"
    "message is lost or split, and every file reads alone (tshark -r FILE.3, quenlo replay\n"
    "FILE.3). A rename that fails ends the run with one line, exit 1.\n\n"
    "Filters: --address, --read or --write and --own or --not-own choose the messages shown\n"
    "(all of those given must hold); a slave event is shown by its address and direction;\n"
    "status and trigger lines are always shown. A message without any byte has no address\n"
    "or direction: only --own or --not-own lets it through. --count counts the messages\n"
    "shown, and the closing line says how many were seen in all.\n\n"
    "Times: --time-format writes the text format's times as the time of day (time, the\n"
    "default: 17:45:01.123), with the date (date: 2026-12-22 17:45:01.123), as RFC 3339 with\n"
    "the UTC offset (iso: 2026-12-22T17:45:01.123+01:00), as Unix seconds (epoch:\n"
    "1797957901.123) or as the seconds since the first line's time (relative: 12.345). jsonl\n"
    "and csv carry time and ts on every line and refuse it.\n\n"
    "Examples:\n"
    "  $ quenlo monitor --simulate --count 4 --ack-detect\n"
    "  connecting to the simulated adapter (/dev/pts/1) at 115200 baud...\n"
    "  13:21:14.547  status: connected, acknowledges monitored (! marks a byte not acknowledged)\n"
    "  connected: device type 2 (Dev_Quay), firmware 2.3\n"
    "  13:21:14.548      1 ms  S  50 W  00\n"
    "  13:21:14.549      1 ms  Sr 50 R  05 59 E9 78 13 91 A2 16 P\n"
    "  13:21:14.568      1 ms  S  48 W  00\n"
    "  13:21:14.569      1 ms  Sr 48 R  6B 3F P\n"
    "  closed the simulated adapter (/dev/pts/1) after 4 messages, 0 lost\n"
    "  $ quenlo monitor --device ttyUSB0 --ack-detect --format pcap --output bus.pcap\n"
    "  $ tshark -r bus.pcap -T fields -e frame.time_epoch -e i2c.addr -e i2c.flags -e data\n"
    "  $ quenlo monitor --device ttyUSB0 --format pcap --output bus.pcap --rotate-size 10M \\\n"
    "      --rotate-count 5\n"
    "  $ quenlo monitor --device ttyUSB0 --address 0x50 --write --time-format date\n\n";

}  // namespace

// Binds the option to the caller's string by reference, so the string has to live until the parse
// is over. Its value at this call is what the help shows as the default, so it must be set before.
// The three words stand twice, for the check and for the completion, and have to change together.
void AddColorOption(CLI::App& cmd, std::string& color) {
  CompleteWith(cmd.add_option("--color", color,
                              "colours in the text format: bytes not acknowledged and overruns in "
                              "red, the connection's state; auto: when stdout is a terminal, "
                              "NO_COLOR is unset or empty and TERM is not dumb; jsonl and csv "
                              "are never coloured")
                   ->check(CLI::IsMember({"auto", "always", "never"}))
                   ->capture_default_str(),
               {"auto", "always", "never"});
}

// CLI11 keeps references to the fields of c named here and writes them during the parse, so c must
// stay at its address until then. Only what can be judged from one option, or from two that
// exclude each other, is checked at that stage; PrepareMonitorCommand does the rest once the
// values are in.
void AddMonitorCommand(CLI::App& app, MonitorCommand& c, const std::string& footer) {
  c.cmd = app.add_subcommand("monitor", "print every event of the bus adapter");
  c.cmd->footer(std::string(kMonitorNotes) + footer);
  // PortNumber refuses a bad number during the parse, so PrepareMonitorCommand only asks whether a
  // port was given. The help takes its upper bound from the same constant as the validator, which
  // keeps the two from disagreeing.
  auto* port = c.cmd
                   ->add_option("-p,--port", c.options.port,
                                "ComPort number (COMn), 1 to " + std::to_string(kMaxPortNumber) +
                                    " (quenlo ports lists them)")
                   ->check(PortNumber());
  // No check here: a path, a bare name and an rfc2217 address are all allowed, so the parse
  // accepts whatever text is given. The pointer is kept for the completion and the exclusions
  // below.
  auto* device = c.cmd->add_option(
      "-d,--device", c.options.device,
      "any tty device, a pseudo-terminal included, or a port another machine serves "
      "(rfc2217://HOST:PORT, as ser2net does); a bare name is in /dev (ttyUSB0)");
  CompleteDevices(device);
  auto* simulate = c.cmd->add_flag("--simulate", c.options.simulate, "start the simulated adapter");
  // An exclusion in CLI11 works in both directions, so these two calls cover all three pairs: port
  // with device, port with simulate, device with simulate. They refuse two places at once but not
  // the lack of one; PrepareMonitorCommand looks for that.
  port->excludes(device, simulate);
  device->excludes(simulate);
  AddLinkOptions(*c.cmd, c.options.link);
  // The format stays a string because pcap has no counterpart among the text formats. The match is
  // exact, case included, so PrepareMonitorCommand can compare with "pcap" and hand the other
  // three words to FormatNamed without meeting an unknown one.
  CompleteWith(
      c.cmd
          ->add_option("--format", c.format,
                       "output format; pcap: a capture for Wireshark and tshark, read back with "
                       "quenlo replay")
          ->check(CLI::IsMember({"text", "jsonl", "csv", "pcap"}))
          ->capture_default_str(),
      {"text", "jsonl", "csv", "pcap"});
  AddColorOption(*c.cmd, c.color);
  // These land in c.run, not in c.options; ApplyRunOptions brings them over at the end of
  // PrepareMonitorCommand.
  AddRunOptions(*c.cmd, c.run);
  c.cmd->add_flag("--summary", c.options.summary,
                  "at exit, on stderr, one row per address with the messages, reads, "
                  "writes, data bytes and bytes not acknowledged (- unless --ack-detect), "
                  "the totals and what was lost");
  // The pointers are kept so that PrepareMonitorCommand can ask which of these options were given.
  // The App owns the options, so the lists are good only as long as it exists.
  c.sim_options = AddSimDeviceOptions(*c.cmd, c.options.sim);
  // A list apart from sim_options, because the rule differs: SimOnlyRefusal is asked about these
  // whether or not --simulate was given, while those of sim_options are refused only without it.
  c.sim_only = AddSimOnlyOptions(*c.cmd, false);
  AddSettingsOption(*c.cmd, c.options.settings);
}

// Call it once after the parse and before RunMonitorCommand, which relies on c.capture being set
// here. Nothing returned means go on; a code means the reason is already on stderr. The cheap
// refusals come first and the output last, so a command line refused by a check here never gets as
// far as its output file.
std::optional<int> PrepareMonitorCommand(MonitorCommand& c) {
  MonitorOptions& o = c.options;
  // First, so that every check below sees the options as PrepareMonitorSettings left them. Its
  // failure gives kExitFailure, whereas the refusals of the command line itself give kExitUsage.
  if (const std::optional<std::string> bad = PrepareMonitorSettings(o)) {
    std::fprintf(stderr, "quenlo monitor: %s\n", bad->c_str());
    return kExitFailure;
  }
  // Printed without the "quenlo monitor:" prefix the other messages get here, since SimOnlyRefusal
  // is told the command's name and returns the whole line.
  if (const std::optional<std::string> refused = SimOnlyRefusal(c.sim_only, "monitor")) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return kExitUsage;
  }
  // Past this point at least one of port, device and simulate is set. The check of the simulator's
  // options below depends on it to name the option it clashes with.
  if (!o.port && !o.device && !o.simulate) {
    std::fprintf(stderr,
                 "quenlo monitor: say where the adapter is: --port N, --device PATH or "
                 "--simulate\n");
    return kExitUsage;
  }
  // Without --simulate the check above leaves a port or a device, so when there is no port the
  // message can name --device.
  if (!o.simulate) {
    for (const CLI::Option* option : c.sim_options) {
      // count() is how often the option was given, not its value, so one given with its default
      // value is refused as well. The first one found ends the command; any others are not listed.
      if (option->count() == 0) continue;
      const std::string name = option->get_name();
      std::fprintf(stderr,
                   "quenlo monitor: %s is an option of the simulated adapter: add --simulate, "
                   "or leave %s out with %s\n",
                   name.c_str(), name.c_str(), o.port ? "--port" : "--device");
      return kExitUsage;
    }
  }

  // Resolves the strings. "csv" gives capture false and whatever FormatNamed makes of it; "pcap"
  // gives capture true and Format::Text, and FormatNamed is not asked, as a capture is no text
  // format. RunMonitorCommand chooses by capture, not by o.format.
  c.capture = c.format == "pcap";
  o.format = c.capture ? Format::Text : FormatNamed(c.format);
  o.color = ColorModeNamed(c.color);

  // "-" means the same as no --output. The terminal is asked about only when a capture would
  // really go there: --format pcap alone at a prompt is refused, the same piped into tshark passes
  // because a pipe is no terminal, and --output bus.pcap passes even at a prompt. It has to come
  // before PrepareRunOptions, which may put the file in the place of descriptor 1, the one isatty
  // looks at.
  const bool to_stdout = !c.run.output || *c.run.output == "-";
  if (c.capture && to_stdout && isatty(STDOUT_FILENO) == 1) {
    std::fprintf(stderr,
                 "quenlo monitor: refusing to write a binary capture to a terminal: give "
                 "--output FILE, or --output - into a pipe\n");
    return kExitUsage;
  }
  // The file takes the place of the standard output, as a shell's redirection would.
  if (const std::optional<int> code = PrepareRunOptions(c.run, c.format, "monitor")) return code;
  // Reached only when PrepareRunOptions succeeded; with this the options are complete. Build
  // Outputs after this function, not before: its sink examines descriptor 1 when constructed and
  // may open a description of its own from it, so a sink made earlier could still write to the old
  // standard output.
  ApplyRunOptions(c.run, o);
  return std::nullopt;
}

// Takes c as PrepareMonitorCommand left it. capture starts out false, so without that call even
// --format pcap would go to RunMonitor. Either way the result is the run's exit code.
int RunMonitorCommand(const MonitorCommand& c, SignalWatch& signals, Outputs& io) {
  return c.capture ? RunMonitorCapture(c.options, signals, io) : RunMonitor(c.options, signals, io);
}

}  // namespace quenlo::cli
