// `quenlo transfer`: master transfers in the form of i2ctransfer, and the master session that
// `quenlo detect` shares with it.
//
// The session queues one message at a time and starts the next only once the adapter has
// reported the last, so that a refusal stops the run where it happened and nothing after it
// reaches the bus. A write is done when its report, marked as the adapter's own, holds what
// was written; a read when its own report came; a write with a read after it when the read's
// report came as well. Acknowledge detection is on for the whole run: without it the adapter
// marks nothing, and an address nobody answered would look answered.
#include <errno.h>
#include <poll.h>
#include <quenlo/quenlo.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "cli.h"
#include "connected_commands.h"
#include "connection.h"
#include "docs.h"
#include "message_view.h"
#include "options.h"
#include "output.h"
#include "persist_commands.h"

namespace quenlo::cli {

namespace {

// The control sends a write at most this many times when its reports do not match it.
constexpr int kMaxSends = 10;
constexpr int64_t kBitsPerByte = 9;  // eight and the acknowledge
constexpr int64_t kMsPerSecond = 1000;
// How often the line that says how the connection goes is written anew on a terminal.
constexpr int64_t kProgressIntervalMs = 250;
// A message holds 65535 bytes at most, its address byte included.
constexpr size_t kMaxMessageBytes = 65535;

const char* const kTransferNotes =
    "Runs master transfers written as i2ctransfer takes them: a message is r or w, its length\n"
    "and, after @, the 7-bit address of the device: w3@0x50 0x00 0x11 0x22 writes three bytes\n"
    "to 0x50, r4@0x50 reads four, a message without @ goes to the device of the one before\n"
    "it. Each message is a transfer of its own, from a start to a stop, except that a read\n"
    "right after a write to the same device follows it after a repeated start (the adapter's\n"
    "follow-on count, 1 to 255 bytes): w1@0x50 0x00 r4 sets the EEPROM's pointer and reads\n"
    "four bytes from there. A write's last byte may fill the rest of it, as in i2ctransfer:\n"
    "0x10= repeats it, 0x10+ counts up from it, 0x10- down, 0x10p gives i2ctransfer's\n"
    "pseudo-random bytes from it (w8@0x50 0x00 0x41+ writes A to G from 0x00). The reserved\n"
    "addresses 0x00 to 0x07 and 0x78 to 0x7F are refused without -a. With --hold (device types 4 "
    "and 6) every message but the last\n"
    "keeps the bus, so each next one starts with a repeated start; a held write is 32 bytes\n"
    "at most. Writes are 0 to 65535 bytes, reads 1 to 65534.\n\n"
    "Each read prints its bytes on one line, as i2ctransfer does (0x11 0x22 0x33 0x44);\n"
    "writes print nothing, and a run that worked says nothing on stderr. --format jsonl\n"
    "prints every message the adapter reported during the run instead, with the fields of\n"
    "monitor --format jsonl and the acknowledges. The messages run one at a time: the next\n"
    "goes out only once the adapter has reported the last (a write when its report, marked\n"
    "as the adapter's own, holds what was written; a read when its report came).\n"
    "Acknowledge detection is on for the run.\n\n"
    "These end the run with one line on stderr and exit 1, and nothing after them reaches\n"
    "the bus: a device that does not acknowledge its address or a byte written to it, an\n"
    "adapter type that cannot be bus master (types 1 and 5; --hold on type 2), a write whose\n"
    "reports never matched it in the control's ten sends, an overrun during a read, and a\n"
    "message not reported within 5 seconds plus twice its time on the bus at the bit rate.\n"
    "Ctrl-C ends the run at once with the adapter closed cleanly, and exits 1 too, since not\n"
    "every message was done. A malformed message is a usage error (exit 2) before anything\n"
    "is opened: w3@0x50 writes 3 bytes, but only 1 follow; 0x100 is not a byte; r4 has no\n"
    "address.\n\n"
    "Examples:\n"
    "  $ quenlo transfer --simulate w3@0x50 0x00 0x11 0x22 w1@0x50 0x00 r2 r2@0x50\n"
    "  0x11 0x22\n"
    "  0xff 0xff\n"
    "  $ quenlo transfer --simulate w1@0x48 0x07 r2        # the sensor's identity register\n"
    "  0x5a 0x17\n"
    "  $ quenlo transfer --simulate w1@0x51 0x00; echo $?\n"
    "  no device acknowledged address 0x51 for w1@0x51 on the simulated adapter (/dev/pts/0):\n"
    "  check the address (quenlo detect lists the devices that answer) and the device's wiring\n"
    "  1\n"
    "  $ quenlo transfer --simulate --format jsonl w1@0x48 0x00 r2\n\n";

const std::vector<std::string> kBitrates = {"50000", "100000", "200000", "400000"};

// "0x11 0x22": a read's bytes as i2ctransfer prints them.
std::string ReadLine(const std::vector<uint8_t>& bytes) {
  std::string line;
  char buf[8];
  for (uint8_t b : bytes) {
    if (!line.empty()) line += ' ';
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    line += buf;
  }
  return line;
}

// The Status event's codes and the bus lines' states, as quenlo::Events names them.
constexpr int kStatusConnection = 0;
constexpr int kStatusLines = 1;
constexpr int kLinesFine = 0;
constexpr int kClockStuck = 1;
constexpr int kDataStuck = 2;
constexpr int kBothStuck = 3;

const char* LineStatusProblem(int status) {
  switch (status) {
    case kClockStuck:
      return "the clock line is stuck";
    case kDataStuck:
      return "the data line is stuck";
    case kBothStuck:
      return "the clock and data lines are stuck";
    default:
      return nullptr;
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string AdapterOn(const std::string& label) {
  return label.starts_with("the ") ? label : "the adapter on " + label;
}

void AddWhereOptions(CLI::App& command, Where& where, bool of_transfers) {
  auto* port = command
                   .add_option("-p,--port", where.port,
                               "ComPort number (COMn), 1 to " + std::to_string(kMaxPortNumber) +
                                   " (quenlo ports lists them)")
                   ->check(PortNumber());
  auto* device = command.add_option(
      "-d,--device", where.device,
      "any tty device, a pseudo-terminal included, or a port another machine serves "
      "(rfc2217://HOST:PORT, as ser2net does); a bare name is in /dev (ttyUSB0)");
  CompleteDevices(device);
  auto* simulate = command.add_flag("--simulate", where.simulate, "start the simulated adapter");
  port->excludes(device, simulate);
  device->excludes(simulate);
  for (CLI::Option* option : AddSimDeviceOptions(command, where.sim, false)) {
    where.sim_options.push_back(option);
  }
  where.sim_only = AddSimOnlyOptions(command, true);
  AddLinkOptions(command, where.link, of_transfers);
}

void AddBitrateOption(CLI::App& command, int32_t& bitrate) {
  CompleteWith(command
                   .add_option("--bitrate", bitrate,
                               "bit rate of the adapter's own transfers in Hz: 50000, 100000, "
                               "200000 or 400000")
                   ->check(CLI::IsMember(kBitrates))
                   ->capture_default_str(),
               kBitrates);
}

std::optional<std::string> CheckWhere(const Where& where, const char* command) {
  if (std::optional<std::string> refused = SimOnlyRefusal(where.sim_only, command)) {
    return refused;
  }
  if (!where.simulate) {
    for (const CLI::Option* option : where.sim_options) {
      if (option->count() == 0) continue;
      const std::string name = option->get_name();
      return std::string("quenlo ") + command + ": " + name +
             " is an option of the simulated adapter: add --simulate, or leave " + name + " out";
    }
  }
  if (where.port || where.device || where.simulate || where.settings) return std::nullopt;
  return std::string("quenlo ") + command +
         ": say where the adapter is: --port N, --device PATH or --simulate";
}

class MasterSession::Impl final : public Events {
 public:
  Impl(const Where& where, int32_t bitrate, SignalWatch& signals, Outputs& io)
      : where_(where), bitrate_(bitrate), signals_(signals), io_(io) {}

  int Run(const std::vector<MasterMessage>& messages, const OnResult& on_result);

  void OnMessage(const Message& message) override;
  void OnStatus(int status) override;
  void OnDeviceLost() override { device_lost_ = true; }

  std::unique_ptr<Formatter> formatter_;
  std::string label_;

 private:
  enum class Phase { Idle, Write, ReadAfterWrite, Read };

  // Opens the connection; a failure line when it cannot.
  std::optional<std::string> Open();
  // Queues the next message; a failure line when the control refuses it.
  std::optional<std::string> Start(const MasterMessage& m);
  void Finish(MasterResult::Outcome outcome);
  bool Acknowledged(size_t i) const {
    return message_.acks && i < message_.acks->size() && (*message_.acks)[i] != 0;
  }
  int64_t LimitMs(const MasterMessage& m) const {
    const int64_t bytes = static_cast<int64_t>(m.data.size()) + m.read_length + m.read_after + 2;
    return kReportLimitMs + 2 * bytes * kBitsPerByte * kMsPerSecond / bitrate_;
  }

  const Where& where_;
  int32_t bitrate_;
  SignalWatch& signals_;
  Outputs& io_;
  Connection connection_;
  std::unique_ptr<Adapter> adapter_;
  // After the adapter: it stops interrupting the adapter before the adapter goes.
  std::unique_ptr<InterruptOnSignal> interrupt_;

  bool connected_ = false;
  bool closed_ = false;
  bool device_lost_ = false;
  int line_status_ = kLinesFine;

  const MasterMessage* current_ = nullptr;
  Phase phase_ = Phase::Idle;
  int mismatches_ = 0;
  std::optional<MasterResult> result_;  // set when the current message is done
  // The message being looked at, inside OnMessage; refilled in place for every message.
  MessageView message_;
};

std::optional<std::string> MasterSession::Impl::Open() {
  const Place place{where_.port, where_.device, where_.simulate ? &where_.sim : nullptr};
  // The bus a newcomer can try: the EEPROM at 0x50 and the sensor at 0x48, no other traffic.
  if (std::optional<std::string> failure = connection_.Prepare(place, AddMasterDevices)) {
    return failure;
  }
  label_ = connection_.label();
  adapter_ = std::make_unique<Adapter>();
  interrupt_ = std::make_unique<InterruptOnSignal>(
      signals_, [adapter = adapter_.get()] { adapter->Interrupt(); });
  if (where_.settings) {
    if (std::optional<std::string> bad = ApplySettingsFile(*adapter_, *where_.settings)) {
      return bad;
    }
  }
  adapter_->SetEvents(this);
  adapter_->SetBaudRate(where_.link.baud);
  adapter_->SetPullups(where_.link.pullups);
  return connection_.Open(*adapter_);
}

std::optional<std::string> MasterSession::Impl::Start(const MasterMessage& m) {
  current_ = &m;
  mismatches_ = 0;
  result_.reset();
  bool queued = false;
  if (m.read) {
    phase_ = Phase::Read;
    // A read past 32767 bytes is queued as the adapter counts it, in 16 bits unsigned. The
    // device type was checked when the connection came up.
    queued = m.read_length > 0x7FFF ? adapter_->ReadLong(m.address, m.read_length, m.hold)
             : m.hold               ? adapter_->ReadHeld(m.address, m.read_length)
                                    : adapter_->Read(m.address, m.read_length);
  } else {
    phase_ = Phase::Write;
    queued = m.hold ? adapter_->WriteHeld(m.address, m.data)
                    : adapter_->Write(m.address, m.data, m.read_after);
  }
  if (queued) return std::nullopt;
  phase_ = Phase::Idle;
  return "the control refused " + m.text + " on " + label_ + " (device type " +
         std::to_string(adapter_->DeviceType()) + ")";
}

void MasterSession::Impl::Finish(MasterResult::Outcome outcome) {
  if (!result_) result_.emplace();
  result_->outcome = outcome;
  phase_ = Phase::Idle;
}

void MasterSession::Impl::OnMessage(const Message& message) {
  MessageView& m = message_;
  FillMessageView(message, adapter_->AckDetect(), m);
  if (formatter_) io_.out().Add(formatter_->Message(m));
  if (phase_ == Phase::Idle || m.bytes.empty()) return;

  const uint8_t write_byte = static_cast<uint8_t>(current_->address << 1);
  const uint8_t read_byte = static_cast<uint8_t>(write_byte | 1);
  switch (phase_) {
    case Phase::Write: {
      if (!m.transmitted || m.bytes[0] != write_byte) break;
      if (!Acknowledged(0)) {
        Finish(MasterResult::Outcome::AddressRefused);
        break;
      }
      for (size_t i = 1; i < m.bytes.size(); ++i) {
        if (Acknowledged(i)) continue;
        result_.emplace();
        result_->refused = i - 1;
        Finish(MasterResult::Outcome::DataRefused);
        break;
      }
      if (phase_ == Phase::Idle) break;
      // A write of 65535 bytes is reported with one byte more than a message holds, so the
      // message ends a byte short; the control compared that byte too, and is idle once it
      // took the report for the write.
      const std::vector<uint8_t>& data = current_->data;
      const bool cut = m.bytes.size() == kMaxMessageBytes && data.size() >= kMaxMessageBytes;
      const bool same =
          cut ? std::equal(m.bytes.begin() + 1, m.bytes.end(), data.begin()) &&
                    adapter_->IsMasterIdle()
              : std::equal(m.bytes.begin() + 1, m.bytes.end(), data.begin(), data.end());
      if (!same) {
        // The control sends it again; after its last send it gives up without a word.
        if (++mismatches_ >= kMaxSends) Finish(MasterResult::Outcome::NeverMatched);
        break;
      }
      if (current_->read_after > 0) {
        phase_ = Phase::ReadAfterWrite;
      } else {
        Finish(MasterResult::Outcome::Done);
      }
      break;
    }
    case Phase::ReadAfterWrite:
    case Phase::Read: {
      // The read after a write is the device's traffic, not the adapter's own.
      if (m.bytes[0] != read_byte || (phase_ == Phase::Read && !m.transmitted)) break;
      result_.emplace();
      result_->in_read = phase_ == Phase::ReadAfterWrite;
      result_->read.assign(m.bytes.begin() + 1, m.bytes.end());
      // A read's last entry is the master's acknowledge, inverted; when the address byte is all
      // there is (the device refused it, and nothing was read), that entry is the address's.
      const bool address_acknowledged = m.bytes.size() == 1 ? !Acknowledged(0) : Acknowledged(0);
      Finish(!address_acknowledged ? MasterResult::Outcome::AddressRefused
             : m.overrun           ? MasterResult::Outcome::Overrun
                                   : MasterResult::Outcome::Done);
      break;
    }
    case Phase::Idle:
      break;
  }
}

void MasterSession::Impl::OnStatus(int status) {
  if (status == kStatusLines) {
    line_status_ = adapter_->LineStatus();
    return;
  }
  if (status != kStatusConnection) return;
  if (adapter_->IsOpen()) {
    connected_ = true;
  } else {
    closed_ = true;
  }
}

int MasterSession::Impl::Run(const std::vector<MasterMessage>& messages,
                             const OnResult& on_result) {
  if (std::optional<std::string> failure = Open()) {
    return Conclude(io_, signals_, false, kExitFailure, {*failure});
  }
  Adapter& adapter = *adapter_;
  const bool need_hold =
      std::any_of(messages.begin(), messages.end(), [](const MasterMessage& m) { return m.hold; });
  size_t next = 0;
  bool configured = false;
  bool held = false;  // a message that holds the bus has been started
  // The report is awaited from the moment the start byte went out, again after each send of
  // the message: the setup commands before it may take seconds each with an adapter that
  // acknowledges late, and that time is not the bus's.
  std::optional<int64_t> deadline;
  int sends_seen = 0;
  const auto note_sends = [&] {
    if (phase_ == Phase::Idle || next >= messages.size()) return;
    const int sends = adapter.MasterSends();
    if (sends == 0 || sends == sends_seen) return;
    sends_seen = sends;
    deadline = NowMs() + LimitMs(messages[next]);
  };
  int signal_number = 0;
  std::optional<std::string> failure;
  // On a terminal, the monitor's line that says how the connection goes while the wake and the
  // handshake take their seconds; it is erased once connected, so a run that worked leaves
  // nothing on stderr.
  const bool progress = isatty(STDERR_FILENO) == 1;
  const int64_t connect_began = NowMs();
  int64_t next_progress = connect_began;
  for (;;) {
    if (connected_ && !configured) {
      configured = true;
      io_.err().ClearTransient();
      const int type = adapter.DeviceType();
      const bool master = IsMasterType(type);
      if (!master || (need_hold && !HoldsTheBus(type))) {
        failure = AdapterOn(label_) + " is device type " + std::to_string(type) + " (" +
                  DeviceTypeName(type) + "), which " +
                  (master ? "cannot hold the bus: --hold needs device type 4 or 6; leave it out"
                          : "cannot be bus master: transfers need device type 2, 4 or 6");
        break;
      }
      adapter.SetAckDetect(true);
      adapter.SetTransmitBaud(bitrate_);
    }
    if (configured && phase_ == Phase::Idle && !result_) {
      if (next == messages.size()) break;
      held = held || messages[next].hold;
      deadline.reset();
      sends_seen = 0;
      if ((failure = Start(messages[next]))) break;
      note_sends();
    }

    const bool backlogged = io_.backlogged();
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {signals_.fd(), POLLIN, 0};
    if (!backlogged) fds[n++] = {adapter.Fd(), POLLIN, 0};
    if (io_.out().pending()) fds[n++] = {io_.out().fd(), POLLOUT, 0};
    if (!io_.shared() && io_.err().pending()) fds[n++] = {io_.err().fd(), POLLOUT, 0};
    const int64_t now = NowMs();
    std::optional<int64_t> timer;
    if (!backlogged) {
      const std::optional<int64_t> due = device_lost_ ? 0 : adapter.NextDueMs();
      if (due) timer = now + *due;
    }
    const bool connecting = progress && !connected_;
    if (connecting && now >= next_progress) {
      io_.err().Transient(ProgressText(now - connect_began, adapter.GetDiagnostics()));
      next_progress = now + kProgressIntervalMs;
      if (!io_.Flush()) break;
    }
    const std::optional<int64_t> progress_due =
        connecting ? std::optional<int64_t>(next_progress) : std::nullopt;
    if (poll(fds, n, PollTimeout(now, {timer, deadline, progress_due})) < 0 && errno != EINTR) {
      failure = std::string("cannot wait for the adapter and the output: ") + std::strerror(errno);
      break;
    }
    if ((fds[0].revents & POLLIN) && (signal_number = signals_.Take()) != 0) {
      failure = "interrupted after " + std::to_string(next) + " of " +
                Counted(messages.size(), "message", "messages") + "; " + AdapterOn(label_) +
                " was closed cleanly";
      break;
    }
    if (!io_.Flush()) break;
    size_t dispatched = 0;
    if (!backlogged) dispatched = adapter.Dispatch();
    note_sends();
    if (!io_.Flush()) break;

    if (result_) {
      const MasterMessage& m = messages[next++];
      deadline.reset();
      if ((failure = on_result(m, *result_))) break;
      result_.reset();
      continue;
    }
    if (closed_) {
      failure = connected_ ? "the connection to " + label_ + " closed"
                           : HandshakeFailure(adapter.GetDiagnostics(), label_, adapter.BaudRate());
      break;
    }
    if (device_lost_ && dispatched == 0) {
      failure = "lost the adapter on " + label_;
      break;
    }
    if (deadline && NowMs() >= *deadline) {
      if (device_lost_) {
        failure = "lost the adapter on " + label_;
        break;
      }
      const MasterMessage& m = messages[next];
      const char* lines = LineStatusProblem(line_status_);
      failure = AdapterOn(label_) + " did not report " + m.text + " within " +
                std::to_string(LimitMs(m) / kMsPerSecond) + " s" +
                (lines ? std::string(": ") + lines + "; free the bus and try again"
                       : ": check that nothing holds the bus, then try again");
      break;
    }
  }

  // A run that ends between held messages gives the bus its stop.
  if (held && failure && adapter.IsOpen()) adapter.ReleaseBusHold();
  adapter.Close();
  const bool signalled = signal_number != 0;
  if (io_.out().error() != 0) {
    return Conclude(io_, signals_, signalled, OutputFailureCode(io_.out().error()), {});
  }
  if (failure) return Conclude(io_, signals_, signalled, kExitFailure, {*failure});
  return Conclude(io_, signals_, signalled, kExitOk, {});
}

MasterSession::MasterSession(const Where& where, int32_t bitrate, SignalWatch& signals, Outputs& io)
    : impl_(std::make_unique<Impl>(where, bitrate, signals, io)) {}

MasterSession::~MasterSession() = default;

void MasterSession::PrintMessages(std::unique_ptr<Formatter> formatter) {
  impl_->formatter_ = std::move(formatter);
}

const std::string& MasterSession::label() const {
  return impl_->label_;
}

int MasterSession::Run(const std::vector<MasterMessage>& messages, const OnResult& on_result) {
  return impl_->Run(messages, on_result);
}

CLI::App* AddTransferCommand(CLI::App& app, TransferOptions& options, const std::string& footer) {
  CLI::App* command =
      app.add_subcommand("transfer", "write to and read from devices on the bus, as its master");
  command->footer(kTransferNotes + footer);
  AddWhereOptions(*command, options.where, true);
  AddBitrateOption(*command, options.bitrate);
  AddSettingsOption(*command, options.where.settings);
  AddAddressFlags(*command, options.all, options.force);
  command->add_flag("--hold", options.hold,
                    "hold the bus between the messages (device types 4 and 6)");
  CompleteWith(command->add_option("--format", options.format, "output format")
                   ->check(CLI::IsMember({"text", "jsonl"}))
                   ->capture_default_str(),
               {"text", "jsonl"});
  // Required, but checked by RunTransfer, which says what one looks like.
  command->add_option("MSG", options.messages,
                      "messages, one or more: w3@0x50 0x00 0x11 0x22, r4@0x50, ...");
  return command;
}

int RunTransfer(const TransferOptions& options, SignalWatch& signals, Outputs& io) {
  const auto usage = [&](const std::string& line) {
    return Conclude(io, signals, false, kExitUsage, {line});
  };
  if (options.messages.empty()) {
    return usage(
        "quenlo transfer: give the messages to run, as i2ctransfer takes them: w1@0x50 0x00 r2 "
        "writes 0x00 to the device at 0x50 and reads 2 bytes back, r4@0x48 reads 4");
  }
  if (std::optional<std::string> line = CheckWhere(options.where, "transfer")) return usage(*line);
  const Parsed<std::vector<MasterMessage>> parsed =
      ParseMasterMessages(options.messages, options.hold);
  if (!parsed) return usage("quenlo transfer: " + parsed.error);
  if (!options.all) {
    for (const MasterMessage& m : *parsed.value) {
      if (IsReservedAddress(m.address)) {
        return usage(ReservedAddressRefusal("transfer", m.address, m.text));
      }
    }
  }

  MasterSession session(options.where, options.bitrate, signals, io);
  if (options.format == "jsonl") session.PrintMessages(MakeFormatter(Format::Jsonl));
  const bool text = options.format != "jsonl";
  return session.Run(
      *parsed.value,
      [&](const MasterMessage& m, const MasterResult& r) -> std::optional<std::string> {
        if (r.outcome == MasterResult::Outcome::Done) {
          if (text && (m.read || m.read_after > 0)) io.out().Add(ReadLine(r.read));
          return std::nullopt;
        }
        return FailureLine(m, r, session.label());
      });
}

std::string FailureLine(const MasterMessage& m, const MasterResult& r, const std::string& label) {
  using Outcome = MasterResult::Outcome;
  const std::string device = ByteHex(m.address);
  switch (r.outcome) {
    case Outcome::Done:
      break;
    case Outcome::AddressRefused:
      return "no device acknowledged address " + device +
             (r.in_read ? " for the read of " : " for ") + m.text + " on " + label +
             ": check the address (quenlo detect lists the devices that answer) and the "
             "device's wiring";
    case Outcome::DataRefused:
      return "the device at " + device + " did not acknowledge byte " +
             std::to_string(r.refused + 1) + " of " + m.text + " (" + Hex(m.data[r.refused]) +
             ") on " + label + ": the device refused it; check what it accepts";
    case Outcome::NeverMatched:
      return AdapterOn(label) + " reported " + m.text + " differently from what was sent, " +
             std::to_string(kMaxSends) + " times: check the adapter's cable and try again";
    case Outcome::Overrun:
      return AdapterOn(label) + " lost data while it read " + m.text + " (an overrun): try again";
  }
  return m.text + " was done";
}

void AddAddressFlags(CLI::App& command, bool& all, bool& force) {
  command.add_flag("-a,--all-addresses", all,
                   "allow the reserved addresses 0x00 to 0x07 and 0x78 to 0x7F, refused "
                   "otherwise");
  command.add_flag("-f,--force", force,
                   "taken and ignored, as scripts written for i2c-tools carry it: no driver of "
                   "this machine holds the devices of this bus");
}

std::optional<int> RunBusCommand(const BusCommands& c, SignalWatch& signals, Outputs& io) {
  if (c.transfer_cmd && c.transfer_cmd->parsed()) return RunTransfer(c.transfer, signals, io);
  if (c.detect_cmd && c.detect_cmd->parsed()) return RunDetect(c.detect, signals, io);
  if (c.get_cmd && c.get_cmd->parsed()) return RunGet(c.get, signals, io);
  if (c.set_cmd && c.set_cmd->parsed()) return RunSet(c.set, signals, io);
  if (c.dump_cmd && c.dump_cmd->parsed()) return RunDump(c.dump, signals, io);
  if (c.slave_cmd && c.slave_cmd->parsed()) return RunSlave(c.slave, *c.slave_cmd, signals, io);
  if (c.trigger_cmd && c.trigger_cmd->parsed()) return RunTrigger(c.trigger, signals, io);
  return std::nullopt;
}

}  // namespace quenlo::cli
