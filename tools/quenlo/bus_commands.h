// The subcommands that drive the bus: `transfer` and `detect` as its master, `slave` and
// `trigger` on the monitor's connection. main.cpp adds them with AddBusCommands and runs the
// one given with RunBusCommand.
//
// Addresses on their command lines are 7-bit, as i2c-tools take them (bus_args.h); what the
// control's methods take, and what --match compares, are the 8-bit address bytes on the bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_args.h"
#include "cli.h"
#include "formats.h"
#include "watch_options.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace quenlo {
enum class TriggerType : int32_t;
}

namespace quenlo::cli {

class MonitorHooks;
class Outputs;
class SignalWatch;
struct MonitorOptions;

// Where the adapter is: a port number, a device, or a simulated adapter of our own.
struct Where {
  std::optional<int> port;
  std::optional<std::string> device;
  bool simulate = false;
  std::optional<std::string> settings;  // --settings: also where, by its ComPort
  SimDeviceOptions sim;                 // with --simulate: its type, firmware and pace
  LinkOptions link;                     // --baud, --ack-detect, --pullups
  std::vector<const CLI::Option*> sim_options;
  std::vector<const CLI::Option*> sim_only;  // options of `quenlo sim` alone, refused
};

struct TransferOptions {
  Where where;
  int32_t bitrate = 100000;
  bool hold = false;
  bool all = false;    // -a: the reserved addresses too
  bool force = false;  // -f: taken and ignored
  std::string format = "text";
  std::vector<std::string> messages;
};

struct DetectOptions {
  Where where;
  int32_t bitrate = 100000;
  bool quick = false;                // -q
  bool read = false;                 // -r
  bool all = false;                  // -a: the reserved addresses too
  std::optional<std::string> first;  // FIRST and LAST: the range
  std::optional<std::string> last;
};

// What `get`, `set` and `dump` share: where the adapter is, the bit rate, i2c-tools' -a and -f,
// and the device's address as given.
struct RegisterToolOptions {
  Where where;
  int32_t bitrate = 100000;
  bool all = false;
  bool force = false;
  std::optional<std::string> address;
};

// quenlo get ADDRESS [REGISTER [MODE [LENGTH]]], as i2cget.
struct GetOptions : RegisterToolOptions {
  std::optional<std::string> reg;
  std::optional<std::string> mode;
  std::optional<std::string> length;
};

// quenlo set ADDRESS REGISTER [VALUE...] [MODE], as i2cset.
struct SetOptions : RegisterToolOptions {
  std::optional<std::string> reg;
  std::vector<std::string> values;  // and the mode, when the last word is one
  bool readback = false;            // -r
  std::optional<std::string> mask;  // -m
};

// quenlo dump ADDRESS [MODE], as i2cdump.
struct DumpOptions : RegisterToolOptions {
  std::optional<std::string> mode;
  std::optional<std::string> range;  // -r FIRST-LAST
};

struct SlaveOptions {
  Where where;
  // The slaves' own options are grouped from the command line by RunSlave; --event counts here.
  int64_t events = 0;
  std::string format = "text";
  std::optional<std::string> master_script;
  RunArgs run;  // as monitor's; the filters without --address, which is the slaves'
};

struct TriggerOptions {
  Where where;
  std::string format = "text";
  std::optional<std::string> match;
  bool no_start = false;
  std::optional<std::string> level;
  std::optional<std::string> edge;
  std::optional<std::string> master_script;
  RunArgs run;  // as monitor's
};

struct BusCommands {
  TransferOptions transfer;
  DetectOptions detect;
  SlaveOptions slave;
  TriggerOptions trigger;
  GetOptions get;
  SetOptions set;
  DumpOptions dump;
  CLI::App* get_cmd = nullptr;
  CLI::App* set_cmd = nullptr;
  CLI::App* dump_cmd = nullptr;
  CLI::App* transfer_cmd = nullptr;
  CLI::App* detect_cmd = nullptr;
  CLI::App* slave_cmd = nullptr;
  CLI::App* trigger_cmd = nullptr;
};

// "the adapter on /dev/ttyUSB0", or the simulated adapter's label as it is.
std::string AdapterOn(const std::string& label);

// The script of the simulated bus's other master (--master-script), its text checked as
// quenlo::Simulator::MasterScriptError checks it, or why it cannot be used; a FIFO waits for its
// writer only until signal_fd is readable.
Parsed<std::string> ReadScript(const std::string& path, int signal_fd);

// The monitor's options for a command that watches the bus while it works: where the adapter is
// and the format ("text", "jsonl" or "csv").
MonitorOptions WatchingMonitor(const Where& where, const std::string& format);

// --format and --master-script, of the commands that watch the bus while they work.
void AddWatchingOptions(CLI::App& command, std::string& format,
                        std::optional<std::string>& master_script);

// --port, --device and --simulate, which exclude each other, the simulated adapter's type,
// firmware and pace, and the connection's options (AddLinkOptions; of_transfers for the
// commands whose adapter is master).
void AddWhereOptions(CLI::App& command, Where& where, bool of_transfers = false);
// -a (the reserved addresses, refused without it) and -f (taken and ignored), as i2c-tools
// have them.
void AddAddressFlags(CLI::App& command, bool& all, bool& force);
// --bitrate: the rate of the adapter's own transfers.
void AddBitrateOption(CLI::App& command, int32_t& bitrate);
// A usage line when none of them was given, or an option of the simulated adapter without
// --simulate.
std::optional<std::string> CheckWhere(const Where& where, const char* command);

CLI::App* AddTransferCommand(CLI::App& app, TransferOptions& options, const std::string& footer);
CLI::App* AddDetectCommand(CLI::App& app, DetectOptions& options, const std::string& footer);
CLI::App* AddSlaveCommand(CLI::App& app, SlaveOptions& options, const std::string& footer);
CLI::App* AddGetCommand(CLI::App& app, GetOptions& options, const std::string& footer);
CLI::App* AddSetCommand(CLI::App& app, SetOptions& options, const std::string& footer);
CLI::App* AddDumpCommand(CLI::App& app, DumpOptions& options, const std::string& footer);
CLI::App* AddTriggerCommand(CLI::App& app, TriggerOptions& options, const std::string& footer);

int RunTransfer(const TransferOptions& options, SignalWatch& signals, Outputs& io);
int RunDetect(const DetectOptions& options, SignalWatch& signals, Outputs& io);
int RunSlave(const SlaveOptions& options, const CLI::App& command, SignalWatch& signals,
             Outputs& io);
int RunTrigger(const TriggerOptions& options, SignalWatch& signals, Outputs& io);
int RunGet(const GetOptions& options, SignalWatch& signals, Outputs& io);
int RunSet(const SetOptions& options, SignalWatch& signals, Outputs& io);
int RunDump(const DumpOptions& options, SignalWatch& signals, Outputs& io);
// What `quenlo trigger` does once connected: checks that the adapter can, loads match (for the
// output modes) and sets type; on the simulated adapter, runs script with its other master.
std::unique_ptr<MonitorHooks> MakeTriggerHooks(std::optional<std::vector<uint8_t>> match,
                                               bool after_start, TriggerType type,
                                               std::optional<std::string> script);

// footers: what each subcommand's help ends with (its exit codes).
inline void AddBusCommands(CLI::App& app, BusCommands& c, const SubcommandFooters& footers) {
  c.transfer_cmd = AddTransferCommand(app, c.transfer, footers.transfer);
  c.detect_cmd = AddDetectCommand(app, c.detect, footers.detect);
  c.get_cmd = AddGetCommand(app, c.get, footers.get);
  c.set_cmd = AddSetCommand(app, c.set, footers.set);
  c.dump_cmd = AddDumpCommand(app, c.dump, footers.dump);
  c.slave_cmd = AddSlaveCommand(app, c.slave, footers.slave);
  c.trigger_cmd = AddTriggerCommand(app, c.trigger, footers.trigger);
}

// The exit code of the bus subcommand given; nothing when it was another.
std::optional<int> RunBusCommand(const BusCommands& c, SignalWatch& signals, Outputs& io);

// What a master message came to.
struct MasterResult {
  enum class Outcome {
    Done,
    AddressRefused,  // nobody acknowledged the address byte
    DataRefused,     // the device did not acknowledge a byte written to it
    NeverMatched,    // every report of the write differed from it, and the control gave up
    Overrun,         // the adapter lost data while it read
  };
  Outcome outcome = Outcome::Done;
  bool in_read = false;  // AddressRefused: in the read after the write
  size_t refused = 0;    // DataRefused: the index of the byte among those written
  std::vector<uint8_t> read;
};

// A connection on which the adapter is bus master: connect, run messages one after another,
// each waited for until the adapter has reported it, close. Quiet on stderr but for the one
// line that says what failed.
class MasterSession {
 public:
  // Called as each message has been reported; a line returned ends the run with it, exit 1.
  using OnResult =
      std::function<std::optional<std::string>(const MasterMessage&, const MasterResult&)>;

  MasterSession(const Where& where, int32_t bitrate, SignalWatch& signals, Outputs& io);
  ~MasterSession();
  MasterSession(const MasterSession&) = delete;
  MasterSession& operator=(const MasterSession&) = delete;

  // Every message event of the run goes to standard output in this form.
  void PrintMessages(std::unique_ptr<Formatter> formatter);
  // How the adapter is named in messages ("the simulated adapter (/dev/pts/3)"); set by Run.
  const std::string& label() const;
  // The exit code.
  int Run(const std::vector<MasterMessage>& messages, const OnResult& on_result);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The one line that says why a message was not done, and what to do: the message as its text
// names it, on the adapter label names.
std::string FailureLine(const MasterMessage& m, const MasterResult& r, const std::string& label);

// No report of a message within this time, plus twice the time its bytes take on the bus,
// fails the run.
constexpr int64_t kReportLimitMs = 5000;

}  // namespace quenlo::cli
