// `quenlo extcap`: Wireshark's questions answered on stdout, one line each in extcap's grammar
// (`interface {value=...}{display=...}`), and the capture run as the monitor runs one.
#include "extcap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <quenlo/quenlo.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "bus_args.h"
#include "bus_commands.h"
#include "capture.h"
#include "connected_commands.h"
#include "docs.h"
#include "options.h"
#include "output.h"

namespace quenlo::cli {

namespace {

// Interface names are unique among all of Wireshark's extcap programs, and Wireshark makes its
// preference names from them (extcap.quenlo_sim.baud), hence no dashes.
const char* const kSimInterface = "quenlo_sim";
const char* const kTtyInterface = "quenlo_tty";
const char* const kPortInterfacePrefix = "quenlo_com";

const char* const kExtcapName = "quenlo-extcap";
// The trigger sequence's buffer on the adapter.
constexpr size_t kMaxMatchBytes = 32;

// Used by the dialog alone. The three lists below also serve the command line's checks and
// completion, so a value added there is taken in both places.
const std::vector<std::string> kSpeeds = {"57600", "115200", "230400", "460800", "921600"};
const std::vector<std::string> kBitrates = {"50000", "100000", "200000", "400000"};
// RunExtcapCommand turns these words into trigger types and takes whatever is not off, rising or
// falling as both edges, so a new word needs a case there.
const std::vector<std::string> kEdges = {"off", "rising", "falling", "both"};
const std::vector<std::string> kLevels = {"high", "low"};

const char* const kExtcapNotes =
    "Wireshark's capture interfaces, as extcap(4) describes them: Wireshark runs quenlo-extcap,\n"
    "the command's link in its extcap folder (cmake --install puts it there), with the\n"
    "options above, and quenlo-extcap ARGS is quenlo extcap ARGS. --extcap-interfaces lists\n"
    "quenlo_comN for each serial port quenlo ports lists, quenlo_tty for any other tty device\n"
    "(its Device option: a pseudo-terminal, /dev/serial/by-id/...) and quenlo_sim for the\n"
    "simulated adapter of --simulate. --extcap-dlts gives DLT 209 (I2C Linux) and\n"
    "--extcap-config the options of the capture dialog: the connection's (--baud,\n"
    "--ack-detect, --pullups, --bitrate) and the trigger line's (--edge off, rising, falling or\n"
    "both; or --match with --level, as quenlo trigger takes them, --no-start). A capture\n"
    "(--capture --fifo PATH) is quenlo monitor --format pcap into the FIFO: the same packets,\n"
    "replayed by quenlo replay, until Wireshark stops it with SIGTERM, which closes the\n"
    "connection the clean way. A capture filter is a list of 7-bit addresses (0x50 0x48),\n"
    "monitor's --address; anything else is refused, and Wireshark's display filters\n"
    "(i2c.addr == 0x50) do the rest. Wireshark shows what a capture writes on stderr as an\n"
    "error, so it writes there only the line that says why it failed.\n\n"
    "tshark takes the dialog's options as preferences named after the interface and the\n"
    "option without its dashes: -o extcap.quenlo_tty.device:/dev/pts/3 -o\n"
    "extcap.quenlo_tty.ackdetect:true. Wireshark looks for extcap programs in its own folder\n"
    "(tshark -G folders: Extcap path) and in a personal one: ~/.config/wireshark/extcap for\n"
    "Wireshark 4.0, ~/.local/lib/wireshark/extcap for later versions; a link named\n"
    "quenlo-extcap there serves as well (ln -s \"$(command -v quenlo)\" FOLDER/quenlo-extcap).\n\n"
    "Examples:\n"
    "  $ quenlo extcap --extcap-interfaces\n"
    "  extcap {version=0.1.0}{display=I2C bus adapter}\n"
    "  interface {value=quenlo_com33}{display=I2C bus adapter on COM33 (/dev/ttyUSB0)}\n"
    "  interface {value=quenlo_tty}{display=I2C bus adapter on a tty device (its Device "
    "option)}\n"
    "  interface {value=quenlo_sim}{display=I2C bus adapter (simulated)}\n"
    "  $ tshark -i quenlo_sim -a duration:2 -T fields -e i2c.addr\n"
    "  $ tshark -i quenlo_com33 -o extcap.quenlo_com33.baud:921600 -f 0x50 -w bus.pcapng\n\n";

std::string JoinOptions(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& item : items) s += (s.empty() ? "" : ", ") + item;
  return s;
}

// The port number of a quenlo_comN interface.
std::optional<int> PortOfInterface(const std::string& name) {
  const std::string_view prefix = kPortInterfacePrefix;
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
  int number = 0;
  for (const char ch : std::string_view(name).substr(prefix.size())) {
    // The size test comes before the next digit is added, so a long row of digits is refused early
    // instead of growing number without limit.
    if (ch < '0' || ch > '9' || number > kMaxPortNumber) return std::nullopt;
    number = number * 10 + (ch - '0');
  }
  // One spelling per port: quenlo_com33 gives 33, while quenlo_com033 is refused for its leading
  // zero and quenlo_com0 because ports count from 1.
  if (number < 1 || number > kMaxPortNumber || name[prefix.size()] == '0') return std::nullopt;
  return number;
}

// Goes by the form of the name alone: a quenlo_comN in range is known even when InterfacesText
// would not list that port, so a missing port is not noticed here.
bool KnownInterface(const std::string& name) {
  return name == kSimInterface || name == kTtyInterface || PortOfInterface(name).has_value();
}

std::string InterfacesText() {
  std::string text =
      std::string("extcap {version=") + QUENLO_VERSION + "}{display=I2C bus adapter}\n";
  for (const int number : PortNumbers()) {
    text += std::string("interface {value=") + kPortInterfacePrefix + std::to_string(number) +
            "}{display=I2C bus adapter on " + PortLabel(number) + "}\n";
  }
  text += std::string("interface {value=") + kTtyInterface +
          "}{display=I2C bus adapter on a tty device (its Device option)}\n";
  text +=
      std::string("interface {value=") + kSimInterface + "}{display=I2C bus adapter (simulated)}\n";
  return text;
}

// The link type is the same for every interface, and only the display text tells them apart. It
// has to match the packets a capture writes, since Wireshark picks the dissector by it.
std::string DltText(const std::string& interface) {
  return "dlt {number=" + std::to_string(kLinkTypeI2cLinux) + "}{name=I2C_LINUX}{display=I2C (" +
         interface + ")}\n";
}

// The lines of --extcap-config, numbered in the order the dialog shows them.
class ConfigText {
 public:
  // An option: its call, its name in the dialog, its type and the rest of its fields.
  int Arg(const std::string& call, const std::string& display, const std::string& type,
          const std::string& tooltip, const std::string& group, const std::string& more = "") {
    // Numbers count up from 0 within one ConfigText, so they depend on the options before: --baud
    // is 1 for quenlo_tty, where --device comes first, and 0 for the others.
    const int number = next_++;
    // The texts go in as they are, so a closing brace within one would end its field early. more
    // holds whole fields with their braces, such as {default=false}, or nothing.
    text_ += "arg {number=" + std::to_string(number) + "}{call=" + call + "}{display=" + display +
             "}{type=" + type + "}{tooltip=" + tooltip + "}" + more + "{group=" + group + "}\n";
    return number;
  }
  // A selector with its values, one of them the default.
  void Selector(const std::string& call, const std::string& display, const std::string& tooltip,
                const std::string& group, const std::vector<std::string>& values,
                const std::string& default_value) {
    // The value lines refer to their option by the number Arg has just given: with --baud at 0 the
    // first one begins value {arg=0}{value=57600}.
    const int arg = Arg(call, display, "selector", tooltip, group);
    for (const std::string& v : values) {
      // The default is found by its text, so default_value has to be spelled as it is in values;
      // otherwise no line says true.
      text_ += "value {arg=" + std::to_string(arg) + "}{value=" + v + "}{display=" + v +
               "}{default=" + (v == default_value ? "true" : "false") + "}\n";
    }
  }
  const std::string& text() const { return text_; }

 private:
  int next_ = 0;
  std::string text_;
};

// The answer to --extcap-config. Wireshark hands the calls back on the capture's command line, so
// each has to be an option AddExtcapCommand declares, and the defaults have to agree with
// ExtcapCommand's: bit rate 100000, edge off, level high, rate 100.
std::string ConfigFor(const std::string& interface) {
  ConfigText c;
  const std::string connection = "Connection";
  // Offered for this interface alone, since ResolveCapture refuses --device for the others;
  // required because the name quenlo_tty carries no port number to find the adapter by.
  if (interface == kTtyInterface) {
    c.Arg("--device", "Device", "string",
          "The adapter's tty device: a path, or a name in /dev (ttyUSB0); a pseudo-terminal of "
          "quenlo sim too",
          connection, "{required=true}");
  }
  c.Selector("--baud", "Serial speed", "The speed of the serial line to the adapter, in baud",
             connection, kSpeeds, "115200");
  c.Arg("--ack-detect", "Report acknowledges", "boolflag",
        "The adapter reports which bytes were acknowledged (in i2c.flags)", connection,
        "{default=false}");
  c.Arg("--pullups", "Pull-up resistors", "boolflag",
        "The adapter's pull-up resistors on the bus lines (device types that can be master)",
        connection, "{default=false}");
  c.Selector("--bitrate", "Bit rate",
             "The bit rate the adapter is set to for its own transfers, in Hz (device types that "
             "can be master)",
             connection, kBitrates, "100000");
  const std::string trigger = "Trigger";
  c.Selector("--edge", "Trigger input edges",
             "Report the trigger input's edges (device types 2, 5 and 6); off for none", trigger,
             kEdges, "off");
  c.Arg("--match", "Trigger match sequence", "string",
        "Drive the trigger line when these bytes pass on the bus, address byte included, with "
        "commas between (0xA0,0x00; device types 2 and 6); empty for none",
        trigger);
  c.Selector("--level", "Trigger line on a match", "The level the trigger line goes to on a match",
             trigger, kLevels, "high");
  // Inverted on its way to the trigger: RunExtcapCommand passes !no_start, so leaving the box
  // unticked means the sequence has to come right after a start.
  c.Arg("--no-start", "Match anywhere", "boolflag",
        "The match sequence may begin at any byte, not only right after a start", trigger,
        "{default=false}");
  // ResolveCapture refuses --rate for any other interface. The option comes last, as number 8,
  // after the eight that a serial port has too.
  if (interface == kSimInterface) {
    c.Arg("--rate", "Messages per second", "double",
          "The simulated adapter's traffic, in messages a second (0: as fast as the line takes "
          "them)",
          "Simulated adapter", "{range=0,1000000}{default=100}");
  }
  return c.text();
}

// A capture filter as monitor's --address: 7-bit addresses with spaces or commas between; the
// reason when it is something else.
Parsed<std::vector<int>> ParseCaptureFilter(const std::string& filter) {
  using Result = Parsed<std::vector<int>>;
  // An empty filter, or one of separators alone, gives an empty list, which the monitor's filter
  // takes as every address.
  std::vector<int> addresses;
  size_t i = 0;
  while (i < filter.size()) {
    const size_t start = filter.find_first_not_of(" \t,", i);
    if (start == std::string::npos) break;
    // find_first_of gives npos for the last word, and min turns that into the end of the text: in
    // "0x50 0x48" the words end at 4 and 9.
    const size_t end = std::min(filter.find_first_of(" \t,", start), filter.size());
    const std::string word = filter.substr(start, end - start);
    const Parsed<uint8_t> a = ParseAddress7(word);
    if (!a) {
      return Result::Fail("quenlo captures filter by 7-bit address only (0x50 0x48): " + a.error +
                          "; a display filter (i2c.addr == 0x50) selects the rest");
    }
    addresses.push_back(*a.value);
    i = end;
  }
  return Result::Ok(std::move(addresses));
}

int Usage(const std::string& line) {
  std::fprintf(stderr, "quenlo extcap: %s\n", line.c_str());
  return kExitUsage;
}

int Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // The flush brings a write error to light: fputs may leave the text in stdio's buffer, and
  // without the flush a full disk would pass for success.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kExitOk;
  if (ReaderEnded(errno)) return kExitOk;
  std::fprintf(stderr, "quenlo extcap: cannot write the standard output: %s\n",
               std::strerror(errno));
  return kExitFailure;
}

// A capture's options checked and turned into the monitor's; the usage line when they do not
// fit.
std::optional<std::string> ResolveCapture(ExtcapCommand& c) {
  if (!c.interface) return "--capture needs --extcap-interface";
  if (!c.fifo) return "--capture needs --fifo PATH, where Wireshark reads the capture";
  MonitorOptions& o = c.monitor;
  // PrepareExtcapCommand has refused unknown names before this is called, so the name is
  // quenlo_tty, quenlo_sim or a quenlo_comN in range.
  const std::string& name = *c.interface;
  if (name == kTtyInterface) {
    if (!c.device || c.device->empty()) {
      return std::string(kTtyInterface) + " needs --device PATH (its Device option)";
    }
    o.device = ResolveDevice(*c.device);
  } else if (c.device) {
    return "--device is the option of " + std::string(kTtyInterface) + ", not of " + name;
  }
  if (name == kSimInterface) {
    o.simulate = true;
    o.sim.rate = c.rate;
  } else if (c.cmd->get_option("--rate")->count() != 0) {
    // Judged by the option's count, since rate holds its default of 100 when --rate was not given.
    return "--rate is the option of " + std::string(kSimInterface) + ", not of " + name;
  }
  // Empty for quenlo_tty and quenlo_sim, whose names lack the port prefix, so they leave o.port
  // alone: each capture sets just one of device, simulate and port.
  if (const std::optional<int> port = PortOfInterface(name)) o.port = *port;
  o.link.baud = c.link.baud;
  o.link.ack_detect = c.link.ack_detect;
  o.link.pullups = c.link.pullups;
  if (c.capture_filter) {
    Parsed<std::vector<int>> addresses = ParseCaptureFilter(*c.capture_filter);
    if (!addresses) return addresses.error;
    o.filter.addresses.insert(addresses.value->begin(), addresses.value->end());
  }
  // An empty --match is how the dialog says no sequence, so it neither clashes with --edge nor
  // reaches ParseByteList.
  const bool match = c.match && !c.match->empty();
  if (match && c.edge != "off") {
    return "--match drives the trigger line as an output and --edge " + c.edge +
           " watches it as an input: give one of them (--edge off)";
  }
  if (match) {
    const Parsed<std::vector<uint8_t>> bytes = ParseByteList(*c.match, kMaxMatchBytes);
    if (!bytes) return "--match " + bytes.error;
    // Set only here, and RunExtcapCommand takes its presence as the sign that the trigger line is
    // to be driven.
    c.match_bytes = *bytes.value;
  }
  return std::nullopt;
}

// Standard error while the capture runs: kept, and shown only when it failed, so that a capture
// that went well says nothing Wireshark would show as an error.
void QuietStderr(ExtcapCommand& c) {
  // A file in memory needs no reader, so writing to it does not wait as a full pipe would, and it
  // can be read from the start afterwards.
  c.quiet_stderr = memfd_create("quenlo-extcap-stderr", MFD_CLOEXEC);
  if (c.quiet_stderr < 0) return;
  // The copy gets a number of 3 or more, so it cannot land on a standard stream that happened to
  // be closed.
  c.saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (c.saved_stderr < 0 || dup2(c.quiet_stderr, STDERR_FILENO) < 0) {
    close(c.quiet_stderr);
    // Tells RunExtcapCommand that stderr was not redirected, so that it leaves it alone.
    c.quiet_stderr = -1;
  }
}

// The last line the capture wrote on stderr, which says why it failed; empty for none.
std::string LastLine(int fd) {
  std::string text;
  char buf[4096];
  // dup2 made this descriptor and stderr share one file offset, which stands after the last write;
  // without going back, read would find nothing.
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Line ends at the very end are gone by now, so the last break left stands before the last line.
  // A text of one line has none and is given whole.
  const size_t nl = text.find_last_of("\r\n");
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Sets the bit rate once connected, on an adapter that can be bus master, then does what the
// trigger asks.
class ExtcapHooks final : public MonitorHooks {
 public:
  // Takes over the trigger's hooks. A null trigger is allowed and means that only the bit rate is
  // set.
  ExtcapHooks(int32_t bitrate, std::unique_ptr<MonitorHooks> trigger)
      : bitrate_(bitrate), trigger_(std::move(trigger)) {}

  void OnSimulator(Simulator::Options& options) override {
    if (trigger_) trigger_->OnSimulator(options);
  }
  std::optional<std::string> OnConnected(Adapter& adapter, const std::string& label,
                                         Simulator* simulator) override {
    // Comes before the trigger's own set-up. It is done without --bitrate too, with the default of
    // 100000, and left out for types that cannot be master.
    if (IsMasterType(adapter.DeviceType())) adapter.SetTransmitBaud(bitrate_);
    return trigger_ ? trigger_->OnConnected(adapter, label, simulator) : std::nullopt;
  }

 private:
  int32_t bitrate_;
  std::unique_ptr<MonitorHooks> trigger_;
};

}  // namespace

bool IsExtcapName(const char* argv0) {
  if (argv0 == nullptr) return false;
  const std::string_view path = argv0;
  const size_t slash = path.find_last_of('/');
  // Without a slash the whole text is the name. The match is exact: extcap/quenlo-extcap fits,
  // quenlo does not.
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kExtcapName;
}

// The options are bound to c's fields by reference, so c has to stay in place until the command
// line is parsed. Its defaults have to be set before this call, since capture_default_str copies
// them into the help.
void AddExtcapCommand(CLI::App& app, ExtcapCommand& c, const std::string& footer) {
  c.cmd = app.add_subcommand("extcap", "serve as Wireshark's capture interface (quenlo-extcap)");
  c.cmd->footer(std::string(kExtcapNotes) + footer);
  c.cmd->add_flag("--extcap-interfaces", c.interfaces, "list the capture interfaces");
  c.cmd
      ->add_option("--extcap-version", c.version,
                   "the version of the interfaces (with Wireshark's own, which it gives)")
      ->expected(0, 1)
      ->type_name("[VERSION]");
  c.cmd
      ->add_option("--extcap-interface", c.interface,
                   "the interface the other questions are about: quenlo_comN, quenlo_tty or "
                   "quenlo_sim")
      ->type_name("NAME");
  c.cmd->add_flag("--extcap-dlts", c.dlts, "the interface's link type");
  c.cmd->add_flag("--extcap-config", c.config, "the interface's options");
  c.cmd
      ->add_option("--extcap-capture-filter", c.capture_filter,
                   "with --capture, the filter; without it, nothing when the filter is one the "
                   "capture takes, else why not")
      ->type_name("FILTER");
  c.cmd->add_flag("--capture", c.capture, "capture into --fifo until SIGTERM");
  CompleteFiles(c.cmd->add_option("--fifo", c.fifo, "the FIFO Wireshark reads the capture from")
                    ->type_name("PATH"));
  c.cmd->add_flag("--debug", c.debug, "Wireshark's; changes nothing");
  CompleteFiles(c.cmd->add_option("--debug-file", c.debug_file, "Wireshark's; changes nothing")
                    ->type_name("FILE"));

  CompleteDevices(c.cmd->add_option("--device", c.device, "quenlo_tty: the adapter's tty device")
                      ->type_name("PATH"));
  AddLinkOptions(*c.cmd, c.link);
  // IsMember compares the text as typed, before it becomes a number, so bitrate ends up as one of
  // the four listed values or its default.
  CompleteWith(
      c.cmd
          ->add_option("--bitrate", c.bitrate,
                       "bit rate of the adapter's own transfers in Hz: " + JoinOptions(kBitrates))
          ->check(CLI::IsMember(kBitrates))
          ->capture_default_str(),
      kBitrates);
  CompleteWith(c.cmd->add_option("--edge", c.edge, "report the trigger input's edges")
                   ->check(CLI::IsMember(kEdges))
                   ->capture_default_str(),
               kEdges);
  c.cmd->add_option("--match", c.match,
                    "the bytes to drive the trigger line on, with commas between (0xA0,0x00)");
  CompleteWith(c.cmd->add_option("--level", c.level, "the level of the trigger line on a match")
                   ->check(CLI::IsMember(kLevels))
                   ->capture_default_str(),
               kLevels);
  c.cmd->add_flag("--no-start", c.no_start,
                  "the sequence may begin at any byte, not only after a start");
  c.cmd
      ->add_option("--rate", c.rate,
                   "quenlo_sim: messages per second, 0 (as fast as the line takes them) or " +
                       PlainNumber(kMinRate) + " to " + PlainNumber(kMaxRate))
      ->check(NumberBetween(kMinRate, kMaxRate, "messages a second", "as fast as possible"))
      ->capture_default_str();
}

// The order decides when several questions are given: the interface list first, as it needs no
// --extcap-interface, then the DLT, the options, the filter check and last the capture.
std::optional<int> PrepareExtcapCommand(ExtcapCommand& c) {
  if (c.interfaces) return Print(InterfacesText());
  // With --capture the filter belongs to the capture's options, and ResolveCapture parses it;
  // alone it is a question of its own.
  const bool about_interface = c.dlts || c.config || (c.capture_filter && !c.capture);
  if (about_interface || c.capture) {
    if (!c.interface) {
      return Usage("say which interface: --extcap-interface NAME (--extcap-interfaces lists them)");
    }
    if (!KnownInterface(*c.interface)) {
      return Usage("no interface " + *c.interface + ": --extcap-interfaces lists them");
    }
  }
  if (c.dlts) return Print(DltText(*c.interface));
  if (c.config) return Print(ConfigFor(*c.interface));
  if (c.capture_filter && !c.capture) {
    // Wireshark's check of a filter: nothing when it is valid, else the reason on one line.
    const Parsed<std::vector<int>> addresses = ParseCaptureFilter(*c.capture_filter);
    // A refused filter gives the exit code of success too: the reason on stdout is the answer, not
    // a failure of the command.
    return Print(addresses ? "" : addresses.error + "\n");
  }
  if (!c.capture) {
    // Answered only when nothing else was asked; given along with another question,
    // --extcap-version changes nothing in that answer.
    if (c.version) {
      return Print(std::string("extcap {version=") + QUENLO_VERSION +
                   "}{display=I2C bus adapter}\n");
    }
    return Usage(
        "say what Wireshark asks: --extcap-interfaces, --extcap-dlts, --extcap-config or "
        "--capture (quenlo extcap --help)");
  }
  // The options are checked before the FIFO is opened, so a usage error comes out at once instead
  // of after the wait for a reader.
  if (const std::optional<std::string> bad = ResolveCapture(c)) return Usage(*bad);
  // Wireshark opens its end once the program runs; until then the open waits, and a signal
  // ends the command as usual.
  const int fd = open(c.fifo->c_str(), O_WRONLY | O_CLOEXEC);
  // From here stdout is the FIFO, and what the run writes there goes to Wireshark as capture data.
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "quenlo extcap: cannot write %s: %s\n", c.fifo->c_str(),
                 std::strerror(errno));
    return kExitFailure;
  }
  close(fd);
  // Comes last, so that the usage lines and the error of the open above still reach the real
  // stderr.
  QuietStderr(c);
  return std::nullopt;
}

int RunExtcapCommand(ExtcapCommand& c, SignalWatch& signals, Outputs& io) {
  // Stays null when neither a sequence nor edges were asked for; ExtcapHooks then sets the bit
  // rate alone.
  std::unique_ptr<MonitorHooks> trigger;
  // ResolveCapture lets a sequence through only with --edge off, so at most one of the two
  // branches can apply.
  if (c.match_bytes) {
    trigger = MakeTriggerHooks(
        c.match_bytes, !c.no_start,
        c.level == "high" ? TriggerType::OutputHighOnMatch : TriggerType::OutputLowOnMatch,
        std::nullopt);
  } else if (c.edge != "off") {
    trigger = MakeTriggerHooks(std::nullopt, true,
                               c.edge == "rising"    ? TriggerType::InputRisingEdge
                               : c.edge == "falling" ? TriggerType::InputFallingEdge
                                                     : TriggerType::InputEdge,
                               std::nullopt);
  }
  ExtcapHooks hooks(c.bitrate, std::move(trigger));
  const int code = RunMonitorCapture(c.monitor, signals, io, &hooks);
  if (c.quiet_stderr >= 0) {
    // On success the kept text is dropped unread, whatever the capture wrote.
    const std::string why = code == kExitOk ? std::string() : LastLine(c.quiet_stderr);
    // Has to come before the reason is printed, which would otherwise end up in the kept file
    // instead of reaching Wireshark.
    dup2(c.saved_stderr, STDERR_FILENO);
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  }
  return code;
}

}  // namespace quenlo::cli
