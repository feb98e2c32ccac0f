// `quenlo slave`: the adapter answers as up to four slaves, on the monitor's connection, which
// prints every event as `quenlo monitor` does. A slave in buffer mode has its data loaded once;
// one in event mode (--event) is asked for it at each read, and answers through the Slave
// event and SlaveData with the data as it is then: a --data-file is read again for each
// request, so what it holds at that moment is what the master reads.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <quenlo/quenlo.h>
#include <quenlo/simulator.h>

#include "bus_commands.h"
#include "cli.h"
#include "connected_commands.h"
#include "docs.h"
#include "input_file.h"
#include "output.h"
#include "persist_commands.h"

namespace quenlo::cli {

namespace {

// Rebuilds per-slave settings from a flat command line, then hands the run to the monitor with
// hooks that make the adapter answer. GroupSlaves walks the options in the order they were typed
// and returns complete, checked SlaveSetup records. RunSlave loads the files those records name,
// so each slave holds data before a connection is opened. SlaveHooks then programs the adapter in
// OnConnected and answers event-mode reads in OnSlaveRequest, falling back on the loaded data if a
// file cannot be read again. ReadScript, WatchingMonitor and AddWatchingOptions are outside the
// unnamed namespace and hold nothing specific to slaves.
constexpr int kSlaves = 4;
// The control keeps a slave's data with a 16-bit length.
constexpr size_t kMaxSlaveBytes = 65535;

// The limits 4 and 65535 are written out in this text, so a change to kSlaves or kMaxSlaveBytes
// has to be made here by hand as well.
const char* const kSlaveNotes =
    "Has the adapter (device types 2 and 6) answer as up to four slaves until Ctrl-C (or\n"
    "--count, --duration). Each --slave N (1 to 4) is followed by its own options: its\n"
    "--address, the 7-bit one as i2c-tools take it (0x50: the master's address bytes 0xA0\n"
    "and 0xA1), and its data: --data with bytes and commas between (0x01,0x02,3), or\n"
    "--data-file with a file whose bytes, as they are, are the data (an EEPROM image, up to\n"
    "65535 bytes). A read gets the\n"
    "slave's data from its first byte, over and over as long as the master reads. With\n"
    "--event the adapter asks for the data at each read (the Slave event with Request true)\n"
    "and the command answers with SlaveData, with the data as it is then: a --data-file is\n"
    "read again for every request.\n\n"
    "Every event is printed as quenlo monitor prints it (--format text|jsonl|csv): slave 1\n"
    "addressed, slave 1 must send data, and the messages. With --simulate the simulated bus\n"
    "has no devices but the slaves, and --master-script FILE has another master on it run\n"
    "the transfers in FILE, one a line: r4@0x50 reads four bytes, w2@0x50 0x10 0x20 writes\n"
    "two, w1@0x50 0x00 r4 writes and reads back after a repeated start, sleep 100 waits 100\n"
    "ms; # starts a comment. The files (--data-file, --master-script) may be FIFOs that are\n"
    "still being written: the command waits for them, and Ctrl-C ends the wait.\n\n"
    "The run and its output go as monitor's do (monitor --help): --count, --duration,\n"
    "--output FILE with SIGHUP and the --rotate options, --time-format, and the filters\n"
    "--read, --write, --own and --not-own (here --address is a slave's own).\n\n"
    "An adapter that cannot answer as a slave ends the command with one line on stderr and\n"
    "exit 1 (the adapter on /dev/ttyUSB0 is device type 4 (Dev_Rook), which cannot answer as\n"
    "a slave: slaves need device type 2 or 6); malformed options are usage errors, exit 2,\n"
    "before anything is opened.\n\n"
    "Examples:\n"
    "  $ printf 'r4@0x50\\nr3@0x51\\nw2@0x50 0x10 0x20\\n' > reads.txt; printf '0123' > "
    "answer.bin\n"
    "  $ quenlo slave --simulate --slave 1 --address 0x50 --data 0xDE,0xAD \\\n"
    "      --slave 2 --address 0x51 --event --data-file answer.bin --master-script reads.txt\n"
    "  connecting to the simulated adapter (/dev/pts/0) at 115200 baud...\n"
    "  10:23:13.001  status: connected, acknowledges not monitored (a byte nobody acknowledged\n"
    "  looks like any other; --ack-detect marks them with !)\n"
    "  connected: device type 2 (Dev_Quay), firmware 2.3\n"
    "  slave 1 addressed: 50 R\n"
    "  10:23:13.061      0 ms  S  50 R  DE AD DE AD P\n"
    "  slave 2 must send data: 51 R\n"
    "  slave 2 addressed: 51 R\n"
    "  10:23:13.061      8 ms  S  51 R  30 31 32 P\n"
    "  slave 1 addressed: 50 W\n"
    "  10:23:13.069      0 ms  S  50 W  10 20 P\n"
    "  ^Cclosed the simulated adapter (/dev/pts/0) after 3 messages, 0 lost (interrupted)\n\n";

// One --slave and the options after it. Once GroupSlaves succeeds, address is set and exactly one
// of data and data_file is. RunSlave then fills data from the file too but leaves data_file in
// place, as the sign that event mode should read it again.
struct SlaveSetup {
  int number = 0;
  std::optional<uint8_t> address;  // 7-bit
  std::optional<std::vector<uint8_t>> data;
  std::optional<std::string> data_file;
  bool event = false;
};

// The file's bytes, or why there are none ("cannot read FILE: ..."); a FIFO waits for its
// writer only until signal_fd is readable.
Parsed<std::vector<uint8_t>> ReadDataFile(const std::string& path, int signal_fd) {
  using Result = Parsed<std::vector<uint8_t>>;
  const InputContents read = ReadInputFile(path, signal_fd, kMaxSlaveBytes);
  if (!read.bytes) return Result::Fail(read.error);
  // 65535 bytes still pass, 65536 do not. As the limit is also given to the reader, this relies on
  // a longer file coming back with more than the limit.
  if (read.bytes->size() > kMaxSlaveBytes) {
    return Result::Fail(path + " is longer than a slave's data can be: " +
                        std::to_string(kMaxSlaveBytes) + " bytes at most");
  }
  if (read.bytes->empty()) {
    return Result::Fail(path + " is empty: a slave needs a byte to answer with");
  }
  return Result::Ok(std::vector<uint8_t>(read.bytes->begin(), read.bytes->end()));
}

// The slaves, grouped from the options in the order the command line gave them: each --slave
// starts a group, and the options after it belong to it.
Parsed<std::vector<SlaveSetup>> GroupSlaves(const CLI::App& command) {
  using Result = Parsed<std::vector<SlaveSetup>>;
  // get_option throws for an unknown name, so these five must match the names AddSlaveCommand
  // registers.
  const CLI::Option* slave = command.get_option("--slave");
  const CLI::Option* address = command.get_option("--address");
  const CLI::Option* data = command.get_option("--data");
  const CLI::Option* data_file = command.get_option("--data-file");
  const CLI::Option* event = command.get_option("--event");
  // Counts, for each option, how many of its values have been used so far. CLI11 keeps the values
  // per option and the order separately, and this count joins the two.
  std::map<const CLI::Option*, size_t> taken;
  std::vector<SlaveSetup> slaves;
  // parse_order holds an option once for each time it was given. With --slave 1 --address 0x50
  // --slave 2 --address 0x51 the second --address finds its count at 1 and so takes results()[1],
  // 0x51, after slave 2 has been opened.
  for (const CLI::Option* o : command.parse_order()) {
    if (o != slave && o != address && o != data && o != data_file && o != event) continue;
    const size_t index = taken[o]++;
    const std::string value = index < o->results().size() ? o->results()[index] : std::string();
    const std::string name = o->get_name();
    if (o == slave) {
      const std::optional<unsigned long> n = ParseNumber(value);
      if (!n || *n < 1 || *n > kSlaves) {
        return Result::Fail("--slave " + value + ": the slaves are numbered 1 to 4");
      }
      for (const SlaveSetup& s : slaves) {
        if (s.number == static_cast<int>(*n)) {
          return Result::Fail("--slave " + value + " is given twice: say each slave once");
        }
      }
      // From here on slaves.back() is this slave, and the options that follow fill it until the
      // next --slave.
      slaves.push_back(SlaveSetup{static_cast<int>(*n), {}, {}, {}, false});
      continue;
    }
    if (slaves.empty()) {
      return Result::Fail(name + " comes before any --slave: name the slave first, as --slave 1 " +
                          name + (o == event ? "" : " " + value));
    }
    SlaveSetup& s = slaves.back();
    const std::string which = "slave " + std::to_string(s.number);
    if (o == address) {
      if (s.address) return Result::Fail(which + " has two addresses: give it one --address");
      const Parsed<uint8_t> a = ParseAddress7(value);
      if (!a) return Result::Fail("--address " + a.error);
      s.address = *a.value;
    } else if (o == event) {
      s.event = true;
    } else {
      // Either source blocks the other, because RunSlave stores a file's bytes in data and would
      // replace a list given beside it.
      if (s.data || s.data_file) {
        return Result::Fail(which + " has its data twice: give it one --data or --data-file");
      }
      if (o == data_file) {
        s.data_file = value;
      } else {
        const Parsed<std::vector<uint8_t>> bytes = ParseByteList(value, kMaxSlaveBytes);
        if (!bytes) return Result::Fail("--data " + bytes.error);
        s.data = *bytes.value;
      }
    }
  }
  if (slaves.empty()) {
    return Result::Fail("no slave: give one, as --slave 1 --address 0x50 --data 0x01,0x02");
  }
  // Completeness can be judged only after the walk, since a slave's address and data may come in
  // either order after its --slave.
  for (const SlaveSetup& s : slaves) {
    const std::string which = "slave " + std::to_string(s.number);
    if (!s.address) return Result::Fail(which + " has no address: give it --address, as 0x50");
    if (!s.data && !s.data_file) {
      return Result::Fail(which + " has no data: give it --data 0x01,0x02 or --data-file FILE");
    }
  }
  // Two slaves at one address would both drive the bus at its reads.
  for (size_t i = 0; i < slaves.size(); ++i) {
    for (size_t j = i + 1; j < slaves.size(); ++j) {
      if (*slaves[i].address != *slaves[j].address) continue;
      return Result::Fail("slave " + std::to_string(slaves[i].number) + " and slave " +
                          std::to_string(slaves[j].number) + " both have address " +
                          ByteHex(*slaves[i].address) + ": give each slave its own --address");
    }
  }
  return Result::Ok(std::move(slaves));
}

// Sets the slaves up once the connection runs, answers the requests of those in event mode and
// starts the simulated master's script.
class SlaveHooks final : public MonitorHooks {
 public:
  // Expects slaves that have both an address and data, as the hooks dereference the two untested.
  // The outputs are held by reference and must outlive this object.
  SlaveHooks(std::vector<SlaveSetup> slaves, std::optional<std::string> script, Outputs& io,
             int signal_fd)
      : slaves_(std::move(slaves)), script_(std::move(script)), io_(io), signal_fd_(signal_fd) {}

  // A returned text is the reason the adapter cannot be used; nullopt means all slaves are set.
  // The device type is tested first, so an unsuitable adapter gets no slave settings at all.
  std::optional<std::string> OnConnected(Adapter& adapter, const std::string& label,
                                         Simulator* simulator) override {
    const int type = adapter.DeviceType();
    if (!IsSlaveType(type)) {
      return AdapterOn(label) + " is device type " + std::to_string(type) + " (" +
             DeviceTypeName(type) +
             "), which cannot answer as a slave: slaves need device type 2 or 6";
    }
    for (const SlaveSetup& s : slaves_) {
      const int n = s.number;
      adapter.SetSlaveAddress(n, *s.address);
      // Event mode hands over no data here, as it is sent at each request. Buffer mode hands it
      // over once, and for a --data-file that is what RunSlave read before connecting.
      const bool set = s.event ? adapter.SlaveEvent(n) : adapter.SlaveBuffer(n, *s.data);
      if (!set) return AdapterOn(label) + " refused slave " + std::to_string(n);
    }
    // Comes last, so that the slaves already answer when the script's first transfer reaches the
    // bus.
    if (script_ && simulator) simulator->RunMasterScript(*script_);
    return std::nullopt;
  }

  // Looks the slave up by its number and not by position, since a command line may name only slave
  // 3. A slave in buffer mode or one that was not set up gets no answer from here.
  void OnSlaveRequest(Adapter& adapter, int slave) override {
    auto it = std::find_if(slaves_.begin(), slaves_.end(),
                           [slave](const SlaveSetup& s) { return s.number == slave; });
    if (it == slaves_.end() || !it->event) return;
    if (it->data_file) {
      Parsed<std::vector<uint8_t>> bytes = ReadDataFile(*it->data_file, signal_fd_);
      if (bytes) {
        // Replaced only after a good read. A file that is missing, empty or too long at this
        // moment leaves the earlier bytes in place, and the master gets those along with a line on
        // stderr.
        it->data = std::move(bytes.value);
      } else {
        io_.err().Add("slave " + std::to_string(slave) + ": " + bytes.error +
                      "; answered with what it held before");
      }
    }
    // data has a value here in each case: from --data, from the read before connecting, or from a
    // later good one.
    adapter.SlaveData(*it->data);
  }

 private:
  std::vector<SlaveSetup> slaves_;
  std::optional<std::string> script_;
  Outputs& io_;
  int signal_fd_;
};

}  // namespace

// Fails with a text for an interrupted wait, an unreadable file or a script with an error in it.
// The script is checked here, so that a mistake in it shows before a connection is opened and not
// in the middle of a run.
Parsed<std::string> ReadScript(const std::string& path, int signal_fd) {
  using Result = Parsed<std::string>;
  const InputContents text = ReadInputFile(path, signal_fd, kNoInputLimit);
  // The interrupted case goes first and uses the reader's own text, because the message below is
  // made from error_number.
  if (!text.bytes && text.interrupted) return Result::Fail(text.error);
  if (!text.bytes) {
    return Result::Fail("cannot read " + path + ": " + std::strerror(text.error_number));
  }
  std::string script = *text.bytes;
  if (const std::optional<std::string> error = Simulator::MasterScriptError(script)) {
    return Result::Fail("the master script " + path + ", " + *error);
  }
  return Result::Ok(std::move(script));
}

// Copies where to connect and the output format; the other fields keep their defaults until the
// caller sets them, as RunSlave does with ApplyRunOptions.
MonitorOptions WatchingMonitor(const Where& where, const std::string& format) {
  MonitorOptions monitor;
  monitor.port = where.port;
  monitor.device = where.device;
  monitor.simulate = where.simulate;
  monitor.sim = where.sim;
  monitor.settings = where.settings;
  monitor.link = where.link;
  // Any text but jsonl and csv gives Text, so a format added to --format has to be added here too
  // or it would print as text.
  monitor.format = format == "jsonl" ? Format::Jsonl : format == "csv" ? Format::Csv : Format::Text;
  return monitor;
}

void AddWatchingOptions(CLI::App& command, std::string& format,
                        std::optional<std::string>& master_script) {
  CompleteWith(command.add_option("--format", format, "output format")
                   ->check(CLI::IsMember({"text", "jsonl", "csv"}))
                   ->capture_default_str(),
               {"text", "jsonl", "csv"});
  CompleteFiles(
      command
          .add_option("--master-script", master_script,
                      "with --simulate: another master on the bus runs the transfers in FILE")
          ->type_name("FILE"));
}

// The options for a slave's number, address and data are bound to no variable; GroupSlaves reads
// them from the parsed command, which RunSlave therefore needs as an argument.
CLI::App* AddSlaveCommand(CLI::App& app, SlaveOptions& options, const std::string& footer) {
  CLI::App* command = app.add_subcommand("slave", "answer on the bus as up to four slaves");
  command->footer(kSlaveNotes + footer);
  AddWhereOptions(*command, options.where);
  AddSettingsOption(*command, options.where.settings);
  // Taken in order from the command line (GroupSlaves), one value each.
  command->add_option("--slave", "the slave the options after it are for, 1 to 4")
      ->type_name("N")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // allow_extra_args(false) holds each occurrence to one value, which keeps the values in step
  // with parse_order. TakeAll lets the option be repeated, once for each slave, and keeps every
  // value.
  command->add_option("--address", "its 7-bit address (0x50 or 80)")
      ->type_name("ADDR")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command->add_option("--data", "its data: bytes with commas between (0x01,0x02,3)")
      ->type_name("BYTES")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CompleteFiles(command->add_option("--data-file", "its data: the bytes of a file, as they are")
                    ->type_name("FILE")
                    ->allow_extra_args(false)
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll));
  // Which slave a given --event belongs to comes from its place in the parse order, not from
  // options.events.
  command
      ->add_flag("--event", options.events,
                 "answer each read with the data as it is then (event mode)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddWatchingOptions(*command, options.format, options.master_script);
  AddRunOptions(*command, options.run, false);
  return command;
}

// Checks go from cheap to costly: option errors first with kExitUsage, then the files and the
// monitor's settings with kExitFailure, and the connection last.
int RunSlave(const SlaveOptions& options, const CLI::App& command, SignalWatch& signals,
             Outputs& io) {
  const auto usage = [&](const std::string& line) {
    return Conclude(io, signals, false, kExitUsage, {"quenlo slave: " + line});
  };
  // CheckWhere is told the command's name and its line is printed as it comes, so it does not go
  // through usage(), which would put "quenlo slave: " before it.
  if (std::optional<std::string> line = CheckWhere(options.where, "slave")) {
    return Conclude(io, signals, false, kExitUsage, {*line});
  }
  Parsed<std::vector<SlaveSetup>> slaves = GroupSlaves(command);
  if (!slaves) return usage(slaves.error);
  if (options.master_script && !options.where.simulate) {
    return usage("--master-script runs on the simulated bus: add --simulate");
  }
  // Files are read before anything is opened, so that a missing one fails at once.
  for (SlaveSetup& s : *slaves.value) {
    if (!s.data_file) continue;
    Parsed<std::vector<uint8_t>> bytes = ReadDataFile(*s.data_file, signals.fd());
    if (!bytes) {
      return Conclude(io, signals, false, kExitFailure,
                      {"quenlo slave: --data-file: " + bytes.error});
    }
    // Buffer mode sends these bytes on connecting; event mode keeps them to answer with if a later
    // read of the file fails.
    s.data = std::move(bytes.value);
  }
  std::optional<std::string> script;
  if (options.master_script) {
    Parsed<std::string> read = ReadScript(*options.master_script, signals.fd());
    if (!read) {
      return Conclude(io, signals, false, kExitFailure,
                      {"quenlo slave: --master-script: " + read.error});
    }
    script = std::move(read.value);
  }

  MonitorOptions monitor = WatchingMonitor(options.where, options.format);
  ApplyRunOptions(options.run, monitor);
  if (std::optional<std::string> bad = PrepareMonitorSettings(monitor)) {
    return Conclude(io, signals, false, kExitFailure, {"quenlo slave: " + *bad});
  }
  // The simulated bus carries only what the script does, so that every event is its answer.
  monitor.sim.no_traffic = true;
  // The slaves and the script are moved out, so neither may be used after this line. The hooks
  // live in this function's frame, and RunMonitor gets only a pointer to them for the length of
  // the run.
  SlaveHooks hooks(std::move(*slaves.value), std::move(script), io, signals.fd());
  return RunMonitor(monitor, signals, io, &hooks);
}

}  // namespace quenlo::cli
