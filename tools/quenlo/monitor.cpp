// `quenlo monitor`: connect to an adapter and print every event of the control until a signal,
// a message count or a time limit ends it. The control's window runs on this thread in a poll
// loop over its fd, the signal fd and the output, with the next timer as the time limit, so an
// idle monitor sleeps in poll and neither a slow reader nor a flood keeps it from a signal.
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <quenlo/quenlo.h>
#include <quenlo/simulator.h>

#include "capture.h"
#include "cli.h"
#include "connected_commands.h"
#include "connection.h"
#include "message_view.h"
#include "options.h"
#include "output.h"
#include "persist_commands.h"

namespace quenlo::cli {

namespace {

// The Status event's codes, as quenlo::Events names them.
constexpr int kStatusConnection = 0;
// Loss notices can come with every drain of a flood; one line a second tells as much.
constexpr int64_t kLossLineIntervalMs = 1000;
// How often the line that says how the connection goes is written anew on a terminal.
constexpr int64_t kProgressIntervalMs = 250;

}  // namespace

namespace {

// For the run's time limits: a clock that never goes back.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The highest port number that names no device, for a path given on the command line.
int FreePortNumber() {
  for (int n = 255; n > 0; --n) {
    if (!PortPath(n)) return n;
  }
  return 0;
}

std::string PortLabel(int number) {
  std::string label = "COM" + std::to_string(number);
  if (const auto path = PortPath(number)) label += " (" + *path + ")";
  return label;
}

std::string Counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "1234 received bytes and 5 messages"; empty when nothing was lost.
std::string LossText(const Losses& c) {
  std::vector<std::string> parts;
  if (c.received_bytes) {
    parts.push_back(Counted(c.received_bytes, "received byte", "received bytes"));
  }
  if (c.messages) parts.push_back(Counted(c.messages, "message", "messages"));
  if (c.triggers) parts.push_back(Counted(c.triggers, "trigger", "triggers"));
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

bool SameLosses(const Losses& a, const Losses& b) {
  return a.received_bytes == b.received_bytes && a.messages == b.messages &&
         a.triggers == b.triggers;
}

std::string Hex(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

// Why a connection never reached the running state, from what the handshake saw, and what to
// do about it.
std::string HandshakeFailure(const Diagnostics& d, const std::string& label, int32_t baud) {
  switch (d.last_fault) {
    case Diagnostics::Fault::SpeedRefused:
      return label + " cannot run at " + std::to_string(baud) +
             " baud: the port refused that speed; use a lower --baud";
    case Diagnostics::Fault::WrongEcho:
      return "the device on " + label + " echoed the speed command wrongly (" + Hex(d.echo_got) +
             " where " + Hex(d.echo_expected) +
             " was sent): it may not be this adapter, or its line is not clean; check the "
             "device (--device, --port), its cable and its speed (--baud)";
    case Diagnostics::Fault::LongReply:
      return "the device on " + label +
             " answered the speed command with more than 15 bytes: it is probably not this "
             "adapter; check the device (--device, --port)";
    case Diagnostics::Fault::None:
      break;
  }
  if (d.identified) {
    return "the adapter on " + label + " (device type " + std::to_string(d.device_type) + " " +
           DeviceTypeName(d.device_type) + ", firmware " + FirmwareText(d.firmware) +
           ") never finished the handshake: switch it off and on, then try again";
  }
  if (d.bytes == 0) {
    return "no answer from the adapter on " + label +
           ": check the cable, the adapter's power and the speed (--baud)";
  }
  if (d.syncs == 0) {
    return "something answers on " + label + " (" + Counted(d.bytes, "byte", "bytes") +
           "), but not as this adapter does: check that the adapter is on this port, that "
           "nothing else uses it, and the speed (--baud)";
  }
  return "something on " + label + " sent " + Counted(d.syncs, "sync byte", "sync bytes") +
         " but never its identity: check the device (--device, --port) and its cable";
}

// How the connection goes, for the line a terminal shows while the monitor waits for it.
std::string ProgressText(int64_t elapsed_ms, const Diagnostics& d) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", static_cast<double>(elapsed_ms) / 1000.0);
  std::string text = std::string("waiting for the adapter, ") + elapsed + ": ";
  if (d.identified) {
    text +=
        "it answered as device type " + std::to_string(d.device_type) + ", finishing the handshake";
  } else if (d.bytes == 0) {
    text += "no answer yet";
  } else if (d.syncs == 0) {
    text += Counted(d.bytes, "byte", "bytes") + " came, none of them the adapter's sync";
  } else {
    text += "it woke, waiting for its identity";
  }
  return text + " (Ctrl-C stops)";
}

// The group whose members may open path, when this process is not in it; nothing when that
// cannot help (the group is root's, or this process is in it already).
std::optional<std::string> GroupToJoin(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_gid == 0 || !(st.st_mode & S_IRGRP)) {
    return std::nullopt;
  }
  if (getegid() == st.st_gid) return std::nullopt;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  if (getgroups(static_cast<int>(groups.size()), groups.data()) >= 0) {
    for (gid_t g : groups) {
      if (g == st.st_gid) return std::nullopt;
    }
  }
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(st.st_gid, &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::to_string(st.st_gid);
  }
  return std::string(found->gr_name);
}

// What to do about a port that would not open.
std::string OpenHint(uint32_t code, const std::optional<std::string>& path) {
  switch (code) {
    case EBUSY:
      return " (another program holds it open)";
    case ENOTTY:
      return " (not a serial device)";
    case ENOENT:
      return " (is the adapter plugged in? quenlo ports lists the serial ports there are)";
    case EACCES:
    case EPERM:
      if (path) {
        if (const std::optional<std::string> g = GroupToJoin(*path)) {
          return " (the device is for group " + *g + ": sudo usermod -aG " + *g +
                 " $USER, then log in again)";
        }
        return " (check the permissions of the device: ls -l " + *path + ")";
      }
      return " (check the permissions of the device)";
    default:
      return "";
  }
}

namespace {

class Monitor final : public Events {
 public:
  Monitor(Adapter& adapter, const MonitorOptions& options, Outputs& io, const FormatOptions& format)
      : adapter_(adapter),
        options_(options),
        io_(io),
        formatter_(MakeFormatter(options.format, format)) {}

  std::optional<std::string> Header() const { return formatter_->Header(); }
  void SetHooks(MonitorHooks* hooks) { hooks_ = hooks; }
  // The events go into this capture instead of lines.
  void SetCapture(CaptureWriter* capture) { capture_ = capture; }
  // Called before each event is written, and after; a rotation of the output falls there.
  void SetWriteHooks(std::function<void()> before, std::function<void()> after) {
    before_write_ = std::move(before);
    after_write_ = std::move(after);
  }
  // The output failed to rotate: nothing more is written.
  void Stop() { stopped_ = true; }

  void OnMessage(const Message& message) override {
    if (Done()) return;
    // One view for every message, refilled in place: its vectors keep their storage.
    MessageView& m = message_;
    FillMessageView(message, adapter_.AckDetect(), m);
    ++seen_;
    if (!options_.filter.Passes(m)) return;
    Write([&](CaptureWriter& c) { c.Message(m); },
          [&](std::string& out) { formatter_->AppendMessage(out, m); });
    summary_.Count(m);
    ++messages_;
    if (options_.count != 0 && messages_ >= options_.count) count_reached_ = true;
  }

  void OnTrigger(std::chrono::system_clock::time_point /*time*/, bool direction) override {
    if (Done()) return;
    const TriggerView t{adapter_.TriggerDate(), direction};
    Write([&](CaptureWriter& c) { c.Trigger(t); },
          [&](std::string& out) { formatter_->AppendTrigger(out, t); });
  }

  void OnSlave(int slave, int address, bool request) override {
    // Answered whatever is shown: the adapter holds the bus until it is.
    if (request && hooks_) hooks_->OnSlaveRequest(adapter_, slave);
    if (Done()) return;
    const SlaveView view{slave, address, request, HostNow()};
    if (!options_.filter.Passes(view)) return;
    Write([&](CaptureWriter& c) { c.Slave(view); },
          [&](std::string& out) { formatter_->AppendSlave(out, view); });
  }

  void OnStatus(int status) override {
    const bool enabled = adapter_.IsOpen();
    if (!Done()) {
      const StatusView view{status, adapter_.LineStatus(), enabled, HostNow()};
      Write([&](CaptureWriter& c) { c.Status(view, options_.link.ack_detect); },
            [&](std::string& out) { formatter_->AppendStatus(out, view); });
    }
    if (status != kStatusConnection) return;
    if (enabled && !connected_) {
      connected_ = true;
      io_.err().Add("connected: device type " + std::to_string(adapter_.DeviceType()) + " (" +
                    DeviceTypeName(adapter_.DeviceType()) + "), firmware " +
                    FirmwareText(adapter_.GetDiagnostics().firmware));
    } else if (!enabled) {
      closed_ = true;
    }
  }

  void OnDataLost(const Losses& totals) override {
    loss_ = totals;
    loss_unsaid_ = true;
  }

  void OnDeviceLost() override { device_lost_ = true; }

  // Says what was lost, at most once a second; the totals so far, so a line that was held back
  // loses nothing. Whether it said it.
  bool SayLoss(int64_t now_ms, bool output_held_back) {
    if (!loss_unsaid_ || now_ms < next_loss_line_ms_) return false;
    SayLossLine(loss_, output_held_back);
    next_loss_line_ms_ = now_ms + kLossLineIntervalMs;
    return true;
  }
  // When the next held-back loss line is due, if one is.
  std::optional<int64_t> NextLossLine() const {
    if (!loss_unsaid_) return std::nullopt;
    return next_loss_line_ms_;
  }
  // The final totals: a loss line for what no line said yet, so the last loss line and the
  // closing line agree.
  void SayFinalLoss(const Losses& totals, bool output_held_back) {
    if (SameLosses(totals, said_loss_)) return;
    SayLossLine(totals, output_held_back);
  }

  bool Done() const { return count_reached_ || closed_ || stopped_; }
  bool connected() const { return connected_; }
  // Status(0) with the connection closed: the watchdog gave up.
  bool closed() const { return closed_; }
  bool device_lost() const { return device_lost_; }
  uint64_t messages() const { return messages_; }
  // Every message the adapter reported, shown or not.
  uint64_t seen() const { return seen_; }
  const Summary& summary() const { return summary_; }

 private:
  void SayLossLine(const Losses& totals, bool output_held_back) {
    io_.err().Add("lost " + LossText(totals) + " so far (" +
                  (output_held_back ? "the output was not read fast enough"
                                    : "the monitor fell behind the adapter") +
                  ")");
    said_loss_ = totals;
    loss_unsaid_ = false;
  }
  // One event into the capture or as a line, with the output's rotation around it.
  template <typename ToCapture, typename ToLine>
  void Write(ToCapture&& to_capture, ToLine&& to_line) {
    if (before_write_) before_write_();
    if (stopped_) return;
    if (capture_) {
      to_capture(*capture_);
    } else {
      io_.out().AddWith(to_line);
    }
    if (after_write_) after_write_();
  }
  // The host's time of an event that carries none of its own.
  static double HostNow() { return TimeToDate(std::chrono::system_clock::now()).days; }

  Adapter& adapter_;
  const MonitorOptions& options_;
  Outputs& io_;
  std::unique_ptr<Formatter> formatter_;
  MessageView message_;
  Summary summary_;
  uint64_t seen_ = 0;
  uint64_t messages_ = 0;
  bool count_reached_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool device_lost_ = false;
  bool stopped_ = false;
  std::function<void()> before_write_;
  std::function<void()> after_write_;
  Losses loss_;
  Losses said_loss_;
  bool loss_unsaid_ = false;
  int64_t next_loss_line_ms_ = 0;
  MonitorHooks* hooks_ = nullptr;
  CaptureWriter* capture_ = nullptr;
};

}  // namespace

int PollTimeout(int64_t now, std::initializer_list<std::optional<int64_t>> dues) {
  int64_t limit = -1;
  for (const std::optional<int64_t>& due : dues) {
    if (!due) continue;
    const int64_t left = std::max<int64_t>(0, *due - now);
    limit = limit < 0 ? left : std::min(limit, left);
  }
  return static_cast<int>(std::min<int64_t>(limit, INT_MAX));
}

namespace {

// The start of the line that says what a reader lost when its second after the signal was over.
std::string GaveUpText(const std::string& name) {
  return "cannot write " + name + ": its reader did not take the rest within " +
         std::to_string(kGraceMs / 1000) + " s of the signal; ";
}

}  // namespace

// Writes out what is queued, then the last lines, and gives the exit code: code, unless the
// output failed or was given up.
int Conclude(Outputs& io, SignalWatch& signals, bool signalled, int code,
             const std::vector<std::string>& last_lines) {
  const auto take = [&signals] { return signals.Take(); };
  const DrainResult drained = DrainOutputs(io, signals.fd(), take, signalled);
  if (drained == DrainResult::Failed && ReaderEnded(io.out().error())) {
    // The reader took what it wanted and ended: a run that went well ends without a word (its
    // closing line was for a reader too); one that failed for another reason still says why.
    io.out().Discard();
    if (code != kExitOk) {
      for (const std::string& line : last_lines) io.err().Add(line);
    }
  } else if (drained == DrainResult::Failed) {
    io.err().Add(WriteFailure(io.out()));
    code = kExitFailure;
  } else if (drained == DrainResult::GaveUp) {
    const size_t lines = io.out().unwritten_lines();
    const std::string name = io.out().name();
    io.out().Discard();
    // Standard error of its own still gets the last lines (the totals), before what was lost.
    if (io.shared()) {
      io.err().Discard();
    } else {
      for (const std::string& line : last_lines) io.err().Add(line);
    }
    io.err().Add(GaveUpText(name) + Counted(lines, "line was", "lines were") + " not written");
    // The reader had its second: this line goes now, or not at all.
    io.Flush();
    return kExitFailure;
  } else {
    for (const std::string& line : last_lines) io.err().Add(line);
  }
  DrainOutputs(io, signals.fd(), take, signalled);
  return code;
}

namespace {

std::string CaptureFailure(Outputs& io, const CaptureWriter& capture) {
  return "cannot write " + io.out().name() + ": " + WriteErrorText(capture.error());
}

// Writes out the rest of the capture, serving the signals and standard error meanwhile, with
// the reader's pace and, once a signal came, within the grace the text output shares.
DrainResult DrainCapture(CaptureWriter& capture, Outputs& io, SignalWatch& signals,
                         bool& signalled) {
  for (;;) {
    io.Flush();
    if (!capture.Flush()) return DrainResult::Failed;
    if (!capture.pending()) return DrainResult::Written;
    if (signalled) io.StartGrace();
    const int timeout = io.GraceLeftMs();
    if (timeout == 0) return DrainResult::GaveUp;
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {signals.fd(), POLLIN, 0};
    fds[n++] = {capture.fd(), POLLOUT, 0};
    if (!io.shared() && io.err().pending()) fds[n++] = {io.err().fd(), POLLOUT, 0};
    if (poll(fds, n, timeout) < 0 && errno != EINTR) return DrainResult::Failed;
    if ((fds[0].revents & POLLIN) && signals.Take() != 0) signalled = true;
  }
}

// One run of the monitor, in its three parts: the opening (the place, the control, the output
// and the port), the loop over the adapter, the signals and the output, and the report that
// closes the connection and says how the run ended.
class MonitorRun {
 public:
  MonitorRun(const MonitorOptions& options, SignalWatch& signals, Outputs& io, MonitorHooks* hooks,
             bool as_capture)
      : options_(options), signals_(signals), io_(io), hooks_(hooks), as_capture_(as_capture) {}

  int Run() {
    if (const std::optional<int> failed = Open()) return *failed;
    Loop();
    return Report();
  }

 private:
  // Opens the connection; the exit code when the run ends before it could.
  std::optional<int> Open();
  // Runs until a signal, the count, the duration, a failure or the end of the connection.
  void Loop();
  // Closes the connection and says how the run went; the exit code.
  int Report();

  // The capture, then the lines; a capture that could not be written out ends the run with
  // the reason.
  int Finish(bool signalled, int code, const std::vector<std::string>& last);
  // The capture could not be written: the reason, exit 1, or nothing and 0 when its reader
  // ended.
  int CaptureFailed(bool signalled) {
    if (ReaderEnded(capture_->error())) return Conclude(io_, signals_, signalled, kExitOk, {});
    return Conclude(io_, signals_, signalled, kExitFailure, {CaptureFailure(io_, *capture_)});
  }
  bool Flush() {
    const bool lines = io_.Flush();
    return (!capture_ || capture_->Flush()) && lines;
  }
  // What the current output file was given so far.
  uint64_t FileBytes() const {
    return (capture_ ? capture_->bytes() : io_.out().queued()) - file_base_;
  }
  // Before an event is written: a new file, when the current one is due for it.
  void BeforeWrite() {
    if (log_ && !failure_ && log_->Due(FileBytes(), NowMs())) RotateOutput(false);
  }
  // A new output file: SIGHUP's (hangup), or our own rotation.
  void RotateOutput(bool hangup);

  const MonitorOptions& options_;
  SignalWatch& signals_;
  Outputs& io_;
  MonitorHooks* hooks_;
  bool as_capture_;
  // Before the adapter: the simulated adapter outlives the connection to it.
  Connection connection_;
  Adapter adapter_;
  // After the adapter: it stops interrupting the adapter before the adapter goes.
  std::unique_ptr<InterruptOnSignal> interrupt_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<CaptureWriter> capture_;
  // --output to a regular file: SIGHUP and the --rotate options.
  std::unique_ptr<LogRotation> log_;
  uint64_t file_base_ = 0;  // FileBytes' start in the counts of the current writer

  // How the loop ended.
  int signal_number_ = 0;
  std::optional<std::string> failure_;
  // Whether the adapter's data was lost while the output held the monitor back, since the
  // last loss line; the counts when the hold began.
  bool held_back_ = false;
  bool holding_ = false;
  Losses hold_began_;
};

std::optional<int> MonitorRun::Open() {
  const auto setup = [this](Simulator::Options& simulator) {
    simulator.traffic = !options_.sim.no_traffic;
    simulator.messages_per_second = options_.sim.rate;
    simulator.seed = options_.sim.seed;
    if (hooks_) hooks_->OnSimulator(simulator);
  };
  const Place place{options_.port, options_.device, options_.simulate ? &options_.sim : nullptr};
  if (const std::optional<std::string> failure = connection_.Prepare(place, setup)) {
    return Conclude(io_, signals_, false, kExitFailure, {*failure});
  }

  interrupt_ = std::make_unique<InterruptOnSignal>(signals_, [this] { adapter_.Interrupt(); });
  if (options_.settings) {
    if (const std::optional<std::string> bad = ApplySettingsFile(adapter_, *options_.settings)) {
      return Conclude(io_, signals_, false, kExitFailure, {*bad});
    }
  }
  FormatOptions format;
  format.color = UseColor(options_.color, isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"),
                          std::getenv("TERM"));
  format.ack_detect = options_.link.ack_detect;
  format.time = options_.time_format;
  monitor_ = std::make_unique<Monitor>(adapter_, options_, io_, format);
  monitor_->SetHooks(hooks_);
  adapter_.SetEvents(monitor_.get());
  adapter_.SetBaudRate(options_.link.baud);
  adapter_.SetPullups(options_.link.pullups);
  // An output that fails at once (closed, or the header to `> /dev/full`) fails before the
  // device is opened.
  if (const auto header = monitor_->Header()) io_.out().Add(*header);
  if (!io_.out().Flush()) return Conclude(io_, signals_, false, kExitFailure, {});
  if (as_capture_) {
    // On the descriptor the text output would use: non-blocking where it is a pipe.
    capture_ = std::make_unique<CaptureWriter>(io_.out().fd());
    if (!capture_->Flush()) {
      return CaptureFailed(false);
    }
    monitor_->SetCapture(capture_.get());
  }
  if (options_.log) {
    log_ = std::make_unique<LogRotation>(*options_.log, NowMs());
    monitor_->SetWriteHooks([this] { BeforeWrite(); }, [this] { log_->Wrote(); });
    signals_.ReopenOnHangup();
  }

  io_.err().Add("connecting to " + connection_.label() + " at " +
                std::to_string(adapter_.BaudRate()) + " baud...");
  io_.Flush();
  if (const std::optional<std::string> failure = connection_.Open(adapter_)) {
    return Finish(false, kExitFailure, {*failure});
  }
  return std::nullopt;
}

void MonitorRun::Loop() {
  Monitor& monitor = *monitor_;
  // On a terminal, a line that says how the connection goes while the wake and the handshake
  // take their seconds; the next line written takes its place.
  const bool progress = isatty(STDERR_FILENO) == 1;
  const int64_t connect_began = NowMs();
  int64_t next_progress = connect_began;
  const std::optional<int64_t> deadline =
      options_.duration > 0
          ? std::optional<int64_t>(NowMs() + std::llround(options_.duration * 1000))
          : std::nullopt;
  bool ack_detect_applied = false;
  bool hooks_told = false;
  while (!monitor.Done()) {
    if (options_.link.ack_detect && monitor.connected() && !ack_detect_applied) {
      adapter_.SetAckDetect(true);
      ack_detect_applied = true;
    }
    if (hooks_ && monitor.connected() && !hooks_told) {
      hooks_told = true;
      failure_ = hooks_->OnConnected(adapter_, connection_.label(), connection_.simulator());
      if (failure_) break;
    }
    // A reader that is behind gets the output first; the control's work waits meanwhile, and
    // what the adapter sends in that time is counted as lost, not kept without bound.
    const bool backlogged = io_.backlogged() || (capture_ && capture_->backlogged());
    if (backlogged && !holding_) hold_began_ = adapter_.GetLosses();
    if (!backlogged && holding_) {
      held_back_ = held_back_ || !SameLosses(adapter_.GetLosses(), hold_began_);
    }
    holding_ = backlogged;
    pollfd fds[6];
    nfds_t n = 0;
    fds[n++] = {signals_.fd(), POLLIN, 0};
    const nfds_t hangup = n;
    if (log_) fds[n++] = {signals_.hangup_fd(), POLLIN, 0};
    if (!backlogged) fds[n++] = {adapter_.Fd(), POLLIN, 0};
    if (io_.out().pending()) fds[n++] = {io_.out().fd(), POLLOUT, 0};
    if (!io_.shared() && io_.err().pending()) fds[n++] = {io_.err().fd(), POLLOUT, 0};
    if (capture_ && capture_->pending()) fds[n++] = {capture_->fd(), POLLOUT, 0};
    const int64_t now = NowMs();
    // A lost device: what it sent before it went is pumped out without waiting.
    std::optional<int64_t> timer;
    if (!backlogged) {
      const std::optional<int64_t> due = monitor.device_lost() ? 0 : adapter_.NextDueMs();
      if (due) timer = now + *due;
    }
    const bool connecting = progress && !monitor.connected();
    if (connecting && now >= next_progress) {
      io_.err().Transient(ProgressText(now - connect_began, adapter_.GetDiagnostics()));
      next_progress = now + kProgressIntervalMs;
      if (!Flush()) break;
    }
    const std::optional<int64_t> progress_due =
        connecting ? std::optional<int64_t>(next_progress) : std::nullopt;
    const std::optional<int64_t> rotation_due = log_ ? log_->NextDueMs() : std::nullopt;
    const int timeout =
        PollTimeout(now, {timer, deadline, monitor.NextLossLine(), progress_due, rotation_due});
    if (poll(fds, n, timeout) < 0 && errno != EINTR) {
      failure_ = std::string("cannot wait for the adapter and the output: ") + std::strerror(errno);
      break;
    }
    if (fds[0].revents & POLLIN) {
      signal_number_ = signals_.Take();
      if (signal_number_ != 0) break;
    }
    if (log_ && (fds[hangup].revents & POLLIN) && signals_.TakeHangup()) RotateOutput(true);
    if (log_ && log_->Due(FileBytes(), NowMs())) RotateOutput(false);
    if (failure_) break;
    if (!Flush()) break;
    size_t dispatched = 0;
    if (!backlogged) dispatched = adapter_.Dispatch();
    const int64_t after = NowMs();
    if (monitor.SayLoss(after, held_back_)) held_back_ = false;
    if (failure_ || !Flush()) break;
    if (monitor.device_lost() && !backlogged && dispatched == 0) break;
    if (deadline && after >= *deadline) break;
  }
}

int MonitorRun::Report() {
  const Monitor& monitor = *monitor_;
  const std::string& label = connection_.label();
  // The close byte goes out and the receive thread ends before the totals are taken, so they
  // are final.
  adapter_.Close();
  const Losses totals = adapter_.GetLosses();
  const bool signalled = signal_number_ != 0;
  if (io_.out().error() != 0) {
    return Conclude(io_, signals_, signalled, OutputFailureCode(io_.out().error()), {});
  }
  if (capture_ && capture_->error() != 0) return CaptureFailed(signalled);
  if (failure_) return Finish(signalled, kExitFailure, {*failure_});
  std::vector<std::string> last;
  if (options_.summary && monitor.connected()) {
    last = monitor.summary().Table(options_.link.ack_detect);
    const std::string lost = LossText(totals);
    last.push_back(lost.empty() ? "lost: nothing" : "lost: " + lost);
  }
  if (monitor.closed() && monitor.connected()) {
    last.push_back("the connection to " + label + " closed");
    return Finish(signalled, kExitFailure, last);
  }
  if (monitor.closed()) {
    last.push_back(HandshakeFailure(adapter_.GetDiagnostics(), label, options_.link.baud));
    return Finish(signalled, kExitFailure, last);
  }
  monitor_->SayFinalLoss(totals, held_back_ || (holding_ && !SameLosses(totals, hold_began_)));
  if (monitor.device_lost()) {
    last.push_back("lost the adapter on " + label);
    return Finish(signalled, kExitFailure, last);
  }
  // A run that ended (a signal, --duration) before the adapter ever answered did not monitor
  // anything: it failed as the watchdog's giving up does, and says what the handshake saw.
  if (!monitor.connected()) {
    last.push_back(HandshakeFailure(adapter_.GetDiagnostics(), label, options_.link.baud));
    return Finish(signalled, kExitFailure, last);
  }
  const std::string lost = LossText(totals);
  const std::string seen =
      !options_.filter.Selects() ? "" : " (" + std::to_string(monitor.seen()) + " seen)";
  last.push_back("closed " + label + " after " +
                 Counted(monitor.messages(), "message", "messages") + seen + ", " +
                 (lost.empty() ? "0 lost" : "lost " + lost) + (signalled ? " (interrupted)" : ""));
  return Finish(signalled, kExitOk, last);
}

void MonitorRun::RotateOutput(bool hangup) {
  // The old file gets all of its bytes first; a regular file takes them at once, so what is
  // still pending failed, and the loop says so.
  if (!Flush() || io_.out().pending() || (capture_ && capture_->pending())) return;
  bool opened = true;
  bool empty_new = true;
  const std::optional<std::string> failed =
      hangup ? log_->Reopen(NowMs(), capture_ != nullptr, opened, empty_new)
             : log_->Rotate(NowMs());
  if (failed) {
    failure_ = *failed;
    monitor_->Stop();
    return;
  }
  if (!opened) return;
  if (capture_) {
    capture_ = std::make_unique<CaptureWriter>(io_.out().fd());
    monitor_->SetCapture(capture_.get());
    file_base_ = 0;
    return;
  }
  file_base_ = io_.out().queued();
  if (empty_new) {
    if (const auto header = monitor_->Header()) io_.out().Add(*header);
  }
}

int MonitorRun::Finish(bool signalled, int code, const std::vector<std::string>& last) {
  if (capture_) {
    const DrainResult drained = DrainCapture(*capture_, io_, signals_, signalled);
    if (drained == DrainResult::Failed) return CaptureFailed(signalled);
    if (drained == DrainResult::GaveUp) {
      std::vector<std::string> lines = last;
      lines.push_back(GaveUpText(io_.out().name()) +
                      Counted(capture_->unwritten_bytes(), "byte", "bytes") +
                      " of the capture were not written");
      return Conclude(io_, signals_, signalled, kExitFailure, lines);
    }
  }
  return Conclude(io_, signals_, signalled, code, last);
}

int RunMonitorWith(const MonitorOptions& options, SignalWatch& signals, Outputs& io,
                   MonitorHooks* hooks, bool as_capture) {
  return MonitorRun(options, signals, io, hooks, as_capture).Run();
}

}  // namespace

int RunMonitor(const MonitorOptions& options, SignalWatch& signals, Outputs& io,
               MonitorHooks* hooks) {
  return RunMonitorWith(options, signals, io, hooks, false);
}

int RunMonitorCapture(const MonitorOptions& options, SignalWatch& signals, Outputs& io,
                      MonitorHooks* hooks) {
  return RunMonitorWith(options, signals, io, hooks, true);
}

}  // namespace quenlo::cli
