// `quenlo sim`: the simulated adapter on a new pseudo-terminal, for another program to open.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "docs.h"
#include "input_file.h"
#include "options.h"
#include "output.h"
#include "quenlo/enums.h"
#include "quenlo/simulator.h"

namespace quenlo::cli {

namespace {

// Turns command-line text into Simulator::Options, runs the simulator on a pseudo-terminal and
// reports what it did. The option builders attach validators that call the same parsers RunSim and
// SetSimFaults use later, which is why those dereference the parsed results without testing them.
// RunSim builds and starts the simulator, then sits in one poll loop over signals, pending output
// and line events until a signal or an output error ends it. Line events arrive on the simulator's
// thread and cross to that loop through LineEventQueue, so the loop writes the messages.
// AddSimOnlyOptions and SimOnlyRefusal serve commands that must turn these options down.
const char* const kSimNotes =
    "Runs the simulated adapter on a new pseudo-terminal and prints its path, until Ctrl-C,\n"
    "SIGTERM or SIGHUP; any program that opens a serial device (yours, quenlo monitor\n"
    "--device, a Python Control) talks to it as to a real adapter. Types 2, 4 and 6 have an\n"
    "EEPROM at 0x50 and a temperature sensor at 0x48 on their bus, and the traffic (--rate,\n"
    "--seed, --no-traffic) goes to them.\n\n"
    "Like a real adapter it has a transmit buffer of its own (4096 bytes): at a steady --rate,\n"
    "or at the line's rate with --pace --rate 0, the bus does not wait for a host that does\n"
    "not read; what does not fit is dropped and the host is told with an overrun report. On\n"
    "exit it says on stderr how many messages and bytes it sent and how many it dropped.\n\n"
    "Faults: a misbehaving adapter, for testing your own host software against what a real\n"
    "one does wrong, without hardware that fails on cue. --late-ack MS answers register and\n"
    "buffer writes late. --hang-up-after goes away as an unplugged adapter does: the host's\n"
    "reads end, its writes fail, the path is gone. --silent-after stops every answer and\n"
    "report while the line stays. --stop-acking ADDRESS makes a device on the simulated bus\n"
    "acknowledge nothing, at once or after --stop-acking-after messages to it (a start the\n"
    "host sends again is a message too); it needs a device at the address. --stall SECONDS\n"
    "stops reading the host's bytes for that long (from --stall-after on): they wait in the\n"
    "line, then come all at once. --noise RATE puts random bytes among the reports while the\n"
    "adapter monitors; the noise is deterministic for its --noise-seed, but where it falls\n"
    "among the reports depends on timing. --burst N sends the bus traffic in bursts of N\n"
    "messages, back to back, one every --burst-every seconds; --rate 0 floods.\n\n"
    "A count of bytes (N: 500) counts what the adapter has sent since it started, the\n"
    "handshake included; seconds (Ts: 10s) run from its first handshake, so a host that\n"
    "connects late meets the fault as early in its connection. The faults combine, each sets\n"
    "in once and stays until quenlo sim ends (a stall ends after its seconds), and the sim\n"
    "says on stderr when one does (simulated adapter: hung up after sending 500 bytes\n"
    "(--hang-up-after 500); /dev/pts/3 is gone). The Python module's quenlo.Simulator takes\n"
    "the same faults.\n\n"
    "Examples:\n"
    "  $ quenlo sim --type 6 --rate 200        # prints the path: /dev/pts/3\n"
    "  $ quenlo sim --late-ack 300             # register and buffer writes acknowledged 300 ms "
    "late\n"
    "  $ quenlo sim --hang-up-after 500        # unplugged after sending 500 bytes\n"
    "  $ quenlo sim --silent-after 10s         # answers and reports nothing 10 s after the "
    "handshake\n"
    "  $ quenlo sim --stop-acking 0x50 --stop-acking-after 3   # the EEPROM hangs after 3 "
    "messages\n"
    "  $ quenlo sim --stall 5 --stall-after 2s # reads nothing from the host for 5 s, 2 s in\n"
    "  $ quenlo sim --noise 2000 --noise-seed 7   # 2000 random bytes a second among the reports\n"
    "  $ quenlo sim --burst 1000 --burst-every 5  # 1000 messages back to back every 5 s\n\n";

// The version byte keeps the major number in its high four bits and the tenths in its low four, so
// 2.3 is 0x23.
constexpr int kNibbleShift = 4;
// A major number above 15 would not fit in the four bits it gets.
constexpr unsigned kMaxMajor = 15;
constexpr unsigned kMaxTenths = 9;
constexpr double kMsPerSecond = 1000;
constexpr uint64_t kMaxLateAckMs = 60000;
constexpr uint64_t kMaxMessages = 1000000000;
constexpr double kMaxNoise = 100000;  // bytes per second: about what 921600 baud carries
}  // namespace

// Takes two forms, told apart by the dot. Without one the text is the whole byte in C notation, so
// 0x23 and 35 are equal and a leading zero means octal (010 is 8). With one it is a major number
// and a single decimal digit. Anything else, the empty text included, gives nullopt.
std::optional<uint8_t> ParseFirmware(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const size_t dot = text.find('.');
  char* end = nullptr;
  if (dot == std::string::npos) {
    // "0x23" or decimal "35": the version byte itself.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // strtoul accepts a minus sign and wraps the value round, so the sign is refused by itself. A
    // number too large for unsigned long comes back as the largest one and fails the 0xFF test.
    if (*end != '\0' || v > 0xFF || text[0] == '-') return std::nullopt;
    return static_cast<uint8_t>(v);
  }
  const std::string major = text.substr(0, dot);
  const std::string tenths = text.substr(dot + 1);
  // An empty major has to be caught here, because strtoul reads an empty string as 0 with nothing
  // left over, and ".3" would pass as 0.3. One digit is the rule after the dot: "2." and "2.30"
  // are refused.
  if (major.empty() || tenths.size() != 1) return std::nullopt;
  const unsigned long hi = std::strtoul(major.c_str(), &end, 10);
  if (*end != '\0' || major[0] == '-' || hi > kMaxMajor) return std::nullopt;
  const unsigned long lo = std::strtoul(tenths.c_str(), &end, 10);
  if (*end != '\0' || tenths[0] == '-' || lo > kMaxTenths) return std::nullopt;
  // For 2.3 this is (2 << 4) | 3 = 0x23, and the largest result is 15.9 as 0xF9, so the cast loses
  // nothing.
  return static_cast<uint8_t>((hi << kNibbleShift) | lo);
}

// The options write into the caller's struct when the command line is parsed, so it must live
// until then. The pointers come back in the order the options were added; with traffic false the
// list ends at --eeprom.
std::vector<CLI::Option*> AddSimDeviceOptions(CLI::App& app, SimDeviceOptions& options,
                                              bool traffic) {
  std::vector<CLI::Option*> made;
  made.push_back(app.add_option("--type", options.type,
                                "device type of the simulated adapter: 1, 2, 4, 5 or 6")
                     ->check(CLI::Validator(
                         [](std::string& s) -> std::string {
                           // The comparison is on the text before it becomes an int, so "06" is
                           // refused although it would convert to 6. An empty string returned from
                           // a CLI11 validator means the value is accepted.
                           for (const char* type : {"1", "2", "4", "5", "6"}) {
                             if (s == type) return std::string();
                           }
                           return s + " is not a device type: 1, 2, 4, 5 or 6";
                         },
                         ""))
                     ->capture_default_str());
  // The same five types stand in the validator, the help text and here; a new one has to go into
  // each.
  CompleteWith(made.back(), {"1", "2", "4", "5", "6"});
  made.push_back(app.add_option("--firmware", options.firmware,
                                "firmware version byte, 0x23 or 2.3 (major, tenths)")
                     ->check(CLI::Validator(
                         [](std::string& s) {
                           return ParseFirmware(s) ? std::string() : "not a firmware version: " + s;
                         },
                         "VERSION"))
                     ->capture_default_str());
  made.push_back(app.add_flag("--pace", options.pace,
                              "send at the agreed line speed, as a real adapter does"));
  // Parsing stores just the path. The file is read when the command runs, where a wait for it can
  // be ended through the signal descriptor.
  made.push_back(app.add_option("--eeprom", options.eeprom,
                                "preload the 256-byte EEPROM at 0x50 with the raw bytes of FILE "
                                "(256 at most; the rest reads 0xFF, as a fresh part)")
                     ->type_name("FILE"));
  CompleteFiles(made.back());
  if (!traffic) return made;
  made.push_back(
      app.add_option("--rate", options.rate,
                     "bus messages per second, " + PlainNumber(kMinRate) + " to " +
                         PlainNumber(kMaxRate) + " (0: as fast as possible)")
          ->check(NumberBetween(kMinRate, kMaxRate, "messages per second", "as fast as possible"))
          ->capture_default_str());
  made.push_back(
      app.add_option("--seed", options.seed, "seed of the generated traffic, 0 to 2^64 - 1")
          ->check(WholeNumberBetween(0, std::numeric_limits<uint64_t>::max(), ""))
          ->capture_default_str());
  made.push_back(app.add_flag("--no-traffic", options.no_traffic, "send no bus traffic"));
  return made;
}

namespace {

// "30" (bytes) or "2.5s" (seconds).
std::optional<Simulator::FaultPoint> ParseFaultPoint(const std::string& text) {
  // One of the two fields is set, by the form of the text, and the other keeps its default; that
  // is how the simulator's options carry the difference between bytes and seconds.
  Simulator::FaultPoint point;
  // The size test keeps a lone "s" out of this branch; it then fails the digits test below.
  if (text.size() > 1 && text.back() == 's') {
    const std::optional<double> seconds = FiniteNumber(text.substr(0, text.size() - 1));
    if (!seconds || *seconds < 0 || *seconds > kMaxDurationS) return std::nullopt;
    // "2.5s" becomes 2500 ms. Rounding is to the nearest millisecond, so "0.0004s" becomes 0 ms.
    // The range test above comes first so that llround gets a bounded value.
    point.after_time = std::chrono::milliseconds(std::llround(*seconds * kMsPerSecond));
    return point;
  }
  // from_chars stops at the first character it cannot use and still reports success, and the place
  // where it stopped is not looked at, so "30x" has to be refused before it.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  uint64_t bytes = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // More digits than 64 bits can hold show up as an error code here, smaller numbers above the
  // limit through kMaxCount.
  if (r.ec != std::errc() || bytes > kMaxCount) return std::nullopt;
  point.after_bytes = bytes;
  return point;
}

}  // namespace

// Call this after AddSimDeviceOptions on the same command: --burst looks for an existing --rate to
// exclude, and one added later would not be tied to it.
void AddSimFaultOptions(CLI::App& app, SimFaultOptions& options) {
  // The three options that name a moment share this validator. It runs ParseFaultPoint and throws
  // the result away; SetSimFaults parses the kept text again.
  const CLI::Validator point(
      [](std::string& s) {
        return ParseFaultPoint(s) ? std::string()
                                  : s + " is neither a number of bytes (30) nor of seconds (2.5s)";
      },
      "N|Ts");
  const auto group = [](CLI::Option* option) { option->group("Faults"); };
  group(app.add_option("--late-ack", options.late_ack_ms,
                       "acknowledge register and buffer writes this many ms late, 0 to " +
                           std::to_string(kMaxLateAckMs))
            ->check(WholeNumberBetween(0, kMaxLateAckMs, " of milliseconds"))
            ->type_name("MS"));
  group(app.add_option("--hang-up-after", options.hang_up_after,
                       "go away after sending N bytes, or T seconds after the first handshake: "
                       "the device is gone")
            ->check(point));
  group(app.add_option("--silent-after", options.silent_after,
                       "fall silent after sending N bytes, or T seconds after the first "
                       "handshake: no answer, no report, the line stays")
            ->check(point));
  // The pointer is kept for needs() below, which makes --stop-acking-after without --stop-acking a
  // parse error.
  CLI::Option* stop_acking =
      app.add_option("--stop-acking", options.stop_acking,
                     "the device at this 7-bit address (0x50) stops acknowledging: its address "
                     "and every byte")
          ->check(SevenBitAddress());
  group(stop_acking);
  group(app.add_option("--stop-acking-after", options.stop_acking_after,
                       "after answering this many messages (0: at once)")
            ->check(WholeNumberBetween(0, kMaxMessages, " of messages"))
            ->type_name("N")
            ->needs(stop_acking)
            ->capture_default_str());
  CLI::Option* stall =
      app.add_option("--stall", options.stall_s,
                     "stop reading the host's bytes for this many seconds, " +
                         PlainNumber(kMinDurationS) + " to " + PlainNumber(kMaxDurationS))
          ->check(NumberBetween(kMinDurationS, kMaxDurationS, "seconds"))
          ->type_name("SECONDS");
  group(stall);
  // CLI11 does not run validators on a default value, and SetSimFaults parses this text even when
  // the option was not given. The default in SimFaultOptions must therefore be a valid fault point
  // itself.
  group(app.add_option("--stall-after", options.stall_after,
                       "when the stall begins: after sending N bytes, or T seconds after the "
                       "first handshake")
            ->check(point)
            ->needs(stall)
            ->capture_default_str());
  CLI::Option* noise = app.add_option("--noise", options.noise,
                                      "random bytes in the report stream, this many a second, " +
                                          PlainNumber(kMinRate) + " to " + PlainNumber(kMaxNoise))
                           ->check(NumberBetween(kMinRate, kMaxNoise, "bytes per second"))
                           ->type_name("RATE");
  group(noise);
  group(app.add_option("--noise-seed", options.noise_seed,
                       "seed of the noise, 0 to 2^64 - 1: the same seed, the same bytes")
            ->check(WholeNumberBetween(0, std::numeric_limits<uint64_t>::max(), ""))
            ->needs(noise)
            ->capture_default_str());
  CLI::Option* burst =
      app.add_option("--burst", options.burst,
                     "bus traffic in bursts of this many messages, back to back, in place of "
                     "--rate, 1 to " +
                         std::to_string(kMaxMessages))
          ->check(WholeNumberBetween(1, kMaxMessages, " of messages"))
          ->type_name("N");
  group(burst);
  // get_option_no_throw gives a null pointer where the command has no --rate, while get_option
  // would throw. A command without traffic options can thus still have --burst.
  if (CLI::Option* rate = app.get_option_no_throw("--rate")) burst->excludes(rate);
  group(app.add_option("--burst-every", options.burst_every_s,
                       "seconds from one burst to the next, " + PlainNumber(kMinDurationS) +
                           " to " + PlainNumber(kMaxDurationS))
            ->check(NumberBetween(kMinDurationS, kMaxDurationS, "seconds"))
            ->type_name("SECONDS")
            ->needs(burst)
            ->capture_default_str());
}

// Registers the names as hidden options bound to no variable, so that the parser accepts them and
// SimOnlyRefusal can explain where they belong instead of a bare unknown-option error. Pass
// traffic true only on a command that lacks the real --rate, --seed and --no-traffic, since CLI11
// throws when a name is added twice.
std::vector<const CLI::Option*> AddSimOnlyOptions(CLI::App& app, bool traffic) {
  std::vector<const CLI::Option*> made;
  std::vector<const char*> names = {
      "--late-ack",          "--hang-up-after", "--silent-after", "--stop-acking",
      "--stop-acking-after", "--stall",         "--stall-after",  "--noise",
      "--noise-seed",        "--burst",         "--burst-every"};
  if (traffic) names.insert(names.end(), {"--rate", "--seed"});
  for (const char* name : names) {
    // Each takes exactly one value, as the real option does, so that the value is not left over as
    // a stray argument. The empty group keeps the option out of the help.
    made.push_back(app.add_option(name)->expected(1)->allow_extra_args(false)->group(""));
  }
  if (traffic) made.push_back(app.add_flag("--no-traffic")->group(""));
  return made;
}

// Reports the first option in the order of the list, not of the command line, and only that one;
// nullopt means none was given. It has to run after parsing, as it goes by each option's count.
std::optional<std::string> SimOnlyRefusal(const std::vector<const CLI::Option*>& options,
                                          const std::string& command) {
  for (const CLI::Option* option : options) {
    if (option->count() == 0) continue;
    // A hidden option has no name of its own to show.
    const std::string name = "--" + option->get_lnames().front();
    return "quenlo " + command + ": " + name +
           " is an option of quenlo sim, not of this command's simulated adapter: start "
           "quenlo sim " +
           name + " ... and give the path it prints to --device";
  }
  return std::nullopt;
}

namespace {

// The faults as the simulator takes them, before it starts.
void SetSimFaults(const SimFaultOptions& options, Simulator::Options& sim) {
  // The texts must have passed the options' validators by now, since the parse results here and
  // below are dereferenced untested. The count of messages is copied only along with an address,
  // as it means nothing alone.
  if (options.stop_acking) {
    sim.stop_acking = static_cast<int>(*ParseAddress(*options.stop_acking));
    sim.stop_acking_after = options.stop_acking_after;
  }
  sim.late_ack_ms = options.late_ack_ms;
  sim.noise = options.noise;
  sim.noise_seed = options.noise_seed;
  if (options.hang_up_after) sim.hang_up = *ParseFaultPoint(*options.hang_up_after);
  if (options.silent_after) sim.silence = *ParseFaultPoint(*options.silent_after);
  // A length above zero is the sign that a stall was asked for. stall_after has text in it either
  // way, so it cannot serve as that sign.
  if (options.stall_s > 0) {
    sim.stall_at = *ParseFaultPoint(options.stall_after);
    sim.stall_length = std::chrono::milliseconds(std::llround(options.stall_s * kMsPerSecond));
  }
}

// Line events from the simulator's thread, for a loop that polls fd().
class LineEventQueue {
 public:
  // Non-blocking, so that Take() on an empty queue returns at once instead of hanging the loop. If
  // the kernel gives no descriptor, fd() is negative, and RunSim tests for that before it starts
  // the simulator.
  LineEventQueue() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~LineEventQueue() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would hold the same descriptor, and both destructors would close it.
  LineEventQueue(const LineEventQueue&) = delete;
  LineEventQueue& operator=(const LineEventQueue&) = delete;
  int fd() const { return fd_; }
  // Called on the simulator's thread. The event is in the list before the descriptor becomes
  // readable, so a loop woken by the write finds it there, and the write is outside the lock so
  // that the woken loop need not wait for it.
  void Push(Simulator::LineEvent e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    }
    const uint64_t one = 1;
    // The result can be ignored: a write that fails because the counter is full leaves the
    // descriptor readable, which is all the loop needs.
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
  }
  // Clears the counter first and takes the list second. An event pushed in between is either taken
  // now, at the cost of one later wake-up with an empty list, or makes the descriptor readable
  // again. The other way round, its wake-up could be wiped out while it stayed in the list.
  std::vector<Simulator::LineEvent> Take() {
    uint64_t count = 0;
    // One read resets the counter whatever its value, so three pushes need one Take(). The list,
    // not the count, says how many events there are.
    [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    std::vector<Simulator::LineEvent> taken;
    taken.swap(events_);
    return taken;
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<Simulator::LineEvent> events_;
};

// Builds the stderr line for one event, quoting the fault's text as the user typed it (500 or
// 10s). The byte count is read when the line is built, on the loop's thread. With no default case
// a compiler can warn about an enumerator added without a text.
std::string LineEventText(Simulator::LineEvent e, const SimFaultOptions& faults,
                          const Simulator& simulator) {
  const std::string after = "after sending " + std::to_string(simulator.BytesSent()) + " bytes";
  switch (e) {
    case Simulator::LineEvent::HungUp:
      return "simulated adapter: hung up " + after + " (--hang-up-after " +
             faults.hang_up_after.value_or("") + "); " + simulator.Path() + " is gone";
    case Simulator::LineEvent::Silent:
      return "simulated adapter: silent " + after + " (--silent-after " +
             faults.silent_after.value_or("") + ")";
    case Simulator::LineEvent::StallBegins:
      return "simulated adapter: stalled " + after + ": it reads nothing from the host for " +
             PlainNumber(faults.stall_s) + " s (--stall)";
    case Simulator::LineEvent::StallEnds:
      return "simulated adapter: reading again after the stall";
  }
  return "";
}

}  // namespace

// Returns the error text, or nullopt once bytes is filled; on an error bytes is left as it was. A
// file shorter than 256 bytes is handed on at its own length, with no padding here.
std::optional<std::string> ReadEepromFile(const std::string& path, int signal_fd,
                                          std::vector<uint8_t>& bytes) {
  constexpr size_t kEepromSize = 256;
  // The length test below works only if the reader hands back more than the limit for a longer
  // file, so it must not cut the contents at exactly 256.
  const InputContents read = ReadInputFile(path, signal_fd, kEepromSize);
  if (!read.bytes) {
    return "--eeprom: " + read.error + " (give a file of raw bytes, 256 at most, that is there)";
  }
  if (read.bytes->size() > kEepromSize) {
    return "--eeprom: " + path +
           " is longer than the simulated EEPROM's 256 bytes: give its "
           "first 256 (head -c 256 " +
           path + " > eeprom.bin)";
  }
  bytes.assign(read.bytes->begin(), read.bytes->end());
  return std::nullopt;
}

std::optional<std::string> EepromFor(const std::string& path, int type, int signal_fd,
                                     Simulator::Options& sim) {
  // Tested before the file is touched, so a wrong type is reported even if the file is missing
  // too. RunSim sets default_devices from the same function, and the two have to agree.
  if (!enums::CanBeMaster(type)) {
    return "--eeprom: the simulated adapter of device type " + std::to_string(type) +
           " has no EEPROM on its bus (types 2, 4 and 6 have it at 0x50): give --type 2, 4 or 6";
  }
  return ReadEepromFile(path, signal_fd, sim.eeprom);
}

// Nothing runs until Start(): problems with the options or the EEPROM file end the command first,
// each with its line drained to stderr and its exit code.
int RunSim(const SimDeviceOptions& options, SignalWatch& signals, Outputs& io) {
  Simulator::Options sim;
  sim.device_type = options.type;
  sim.firmware = ParseFirmware(options.firmware).value_or(0x23);
  sim.pace = options.pace;
  sim.traffic = !options.no_traffic;
  sim.messages_per_second = options.rate;
  sim.seed = options.seed;
  sim.burst = options.faults.burst;
  sim.burst_every =
      std::chrono::milliseconds(std::llround(options.faults.burst_every_s * kMsPerSecond));
  // An adapter that can be bus master has the EEPROM and the sensor on its bus, so that
  // `quenlo transfer --device` and `quenlo detect --device` find them.
  sim.default_devices = enums::CanBeMaster(options.type);
  if (options.eeprom) {
    if (const std::optional<std::string> bad =
            EepromFor(*options.eeprom, options.type, signals.fd(), sim)) {
      io.err().Add("quenlo sim: " + *bad);
      bool signalled_now = false;
      DrainOutputs(
          io, signals.fd(), [&signals] { return signals.Take(); }, signalled_now);
      // EepromFor returns only a text, so the device type tells the two causes apart: a type
      // without an EEPROM is a usage error, a file that could not be used is a failure.
      return sim.default_devices ? kExitFailure : kExitUsage;
    }
  }
  SetSimFaults(options.faults, sim);
  // The line faults are told on the simulator's thread; the loop below says them on stderr.
  // Made before the simulator, so that it outlives the simulator's threads.
  LineEventQueue events;
  const auto take = [&signals] { return signals.Take(); };
  bool signalled = false;
  std::unique_ptr<Simulator> simulator;
  // An Error from the constructor is reported as a --stop-acking address with no device. If the
  // constructor gains another reason to throw, this message needs a second case.
  try {
    simulator = std::make_unique<Simulator>(sim);
  } catch (const Error&) {
    io.err().Add("quenlo sim: --stop-acking " + options.faults.stop_acking.value_or("") +
                 ": no device is there on the simulated bus (types 2, 4 and 6 have the EEPROM "
                 "at 0x50 and the sensor at 0x48; 1 and 5 none)");
    DrainOutputs(io, signals.fd(), take, signalled);
    return kExitUsage;
  }
  if (events.fd() < 0) {
    io.err().Add("cannot create an event descriptor: " + std::generic_category().message(errno));
    DrainOutputs(io, signals.fd(), take, signalled);
    return kExitFailure;
  }
  // Set before Start(), so that a fault that sets in at once already has a handler to tell.
  simulator->SetLineEventHandler([&events](Simulator::LineEvent e) { events.Push(e); });
  try {
    simulator->Start();
  } catch (const Error& e) {
    io.err().Add("cannot create a pseudo-terminal: " +
                 std::generic_category().message(static_cast<int>(e.code())));
    DrainOutputs(io, signals.fd(), take, signalled);
    return kExitFailure;
  }
  // The readable line goes to stderr and the bare path to stdout, so a script can take stdout as
  // the path without parsing it.
  io.err().Add("simulated adapter, device type " + std::to_string(options.type) + " (" +
               DeviceTypeName(options.type) + "), firmware " + FirmwareText(sim.firmware) +
               "; connect with: quenlo monitor --device " + simulator->Path());
  io.out().Add(simulator->Path());
  // The path goes out as soon as the reader takes it; the adapter serves the pty meanwhile.
  while (!signalled) {
    if (!io.Flush()) break;
    // poll skips entries with a negative descriptor. The two outputs get theirs only while they
    // have something to write; otherwise an idle, writable output would make poll return at once,
    // over and over.
    pollfd fds[4] = {
        {signals.fd(), POLLIN, 0}, {-1, POLLOUT, 0}, {-1, POLLOUT, 0}, {events.fd(), POLLIN, 0}};
    if (io.out().pending()) fds[1].fd = io.out().fd();
    if (!io.shared() && io.err().pending()) fds[2].fd = io.err().fd();
    // After EINTR the revents are still the zeros they were set to, so the tests below do nothing
    // and the loop goes round again.
    if (poll(fds, 4, -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) && signals.Take() != 0) signalled = true;
    if (fds[3].revents & POLLIN) {
      // Add only queues the text; the Flush at the top of the next round writes it.
      for (const Simulator::LineEvent e : events.Take()) {
        io.err().Add(LineEventText(e, options.faults, *simulator));
      }
    }
  }
  // Stopped before the counts are read, so that the totals are those of the finished run.
  simulator->Stop();
  const Simulator::TransmitCounts counts = simulator->Transmitted();
  const auto plural = [](uint64_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
  };
  io.err().Add("simulated adapter: sent " + plural(counts.messages_sent, "message") + " (" +
               plural(counts.bytes_sent, "byte") + "), dropped " +
               plural(counts.messages_dropped, "message") + " (" +
               plural(counts.bytes_dropped, "byte") + ") the host did not read in time");
  // When the error is one that ReaderEnded accepts, the run counts as a success, since whoever
  // took the path is done with it. Any other output error is reported and ends in kExitFailure.
  if (ReaderEnded(io.out().error())) {
    DrainOutputs(io, signals.fd(), take, signalled);
    return kExitOk;
  }
  if (io.out().error() != 0) {
    io.err().Add(WriteFailure(io.out()));
    DrainOutputs(io, signals.fd(), take, signalled);
    return kExitFailure;
  }
  const DrainResult drained = DrainOutputs(io, signals.fd(), take, signalled);
  // The last drain can itself meet the end of the reader, so the error is looked at again here and
  // not only above.
  return drained == DrainResult::Written || ReaderEnded(io.out().error()) ? kExitOk : kExitFailure;
}

// Device options go in before the faults, so that --burst finds --rate to exclude.
CLI::App* AddSimCommand(CLI::App& app, SimDeviceOptions& options, const std::string& footer) {
  CLI::App* sim_cmd = app.add_subcommand(
      "sim", "run the simulated adapter on a new pseudo-terminal and print its path");
  sim_cmd->footer(std::string(kSimNotes) + footer);
  AddSimDeviceOptions(*sim_cmd, options);
  AddSimFaultOptions(*sim_cmd, options.faults);
  return sim_cmd;
}

}  // namespace quenlo::cli
