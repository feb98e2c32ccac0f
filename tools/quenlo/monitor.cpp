// `quenlo monitor`: connect to an adapter and print every event of the control until a signal,
// a message count or a time limit ends it. The control's window runs on this thread in a poll
// loop over its fd and the signal fd, with the next timer as the time limit, so an idle
// monitor sleeps in poll.
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli.h"
#include "control/quenlo_ctrl.h"
#include "platform/date.h"
#include "platform/ports.h"
#include "sim/pty_link.h"

namespace quenlo::cli {

namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr uint32_t kErrnoMask = 0xFFFF;

// The highest port number that names no device, for a path given on the command line.
int FreePortNumber() {
  for (int n = 255; n > 0; --n) {
    if (!PortNamespace::Instance().PathFor(n)) return n;
  }
  return 0;
}

std::string PortLabel(int number) {
  std::string label = "COM" + std::to_string(number);
  if (const auto path = PortNamespace::Instance().PathFor(number)) label += " (" + *path + ")";
  return label;
}

std::vector<uint8_t> ArrayBytes(const Variant& v) {
  std::vector<uint8_t> out;
  if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray) return out;
  out.reserve(v.parray->Count());
  for (uint32_t i = 0; i < v.parray->Count(); ++i) {
    out.push_back(static_cast<uint8_t>(v.parray->VariantAt(i).iVal));
  }
  return out;
}

// Removes the alias a run registered, whichever way the run ends.
class AliasGuard {
 public:
  AliasGuard(int number, std::string path) : number_(number) {
    PortNamespace::Instance().RegisterAlias(number, std::move(path));
  }
  ~AliasGuard() { PortNamespace::Instance().RemoveAlias(number_); }
  AliasGuard(const AliasGuard&) = delete;
  AliasGuard& operator=(const AliasGuard&) = delete;

 private:
  int number_;
};

class Monitor final : public IQuenloEvents {
 public:
  Monitor(CQuenloCtrl& ctrl, const MonitorOptions& options)
      : ctrl_(ctrl), options_(options), formatter_(MakeFormatter(options.format)) {}

  bool Start() {
    if (const auto header = formatter_->Header()) return Print(*header);
    return true;
  }

  void OnI2CMessage(int16_t /*address*/) override {
    if (Done()) return;
    MessageView m;
    m.date = ctrl_.GetTimeStamp();
    m.end_date = ctrl_.GetEndTimeStamp();
    m.bytes = ArrayBytes(ctrl_.GetInput());
    if (ctrl_.GetAckDetect()) m.acks = ArrayBytes(ctrl_.GetAcks());
    m.repeated_start = ctrl_.GetRepeatedStart() != 0;
    m.stop = ctrl_.GetStopCondition() != 0;
    m.transmitted = ctrl_.GetTransmitted() != 0;
    m.overrun = ctrl_.GetOverRun() != 0;
    if (!Print(formatter_->Message(m))) return;
    ++messages_;
    if (options_.count != 0 && messages_ >= options_.count) count_reached_ = true;
  }

  void OnTrigger(DATE time, bool direction) override {
    if (!Done()) Print(formatter_->Trigger({time, direction}));
  }

  void OnSlave(int16_t slave, int16_t address, bool request) override {
    if (!Done()) Print(formatter_->Slave({slave, address, request}));
  }

  void OnStatus(int32_t status) override {
    const bool enabled = ctrl_.GetEnabled() != 0;
    if (!Done()) Print(formatter_->Status({status, ctrl_.GetLineStatus(), enabled, HostNow()}));
    if (status != Status_Enabled) return;
    if (enabled && !connected_) {
      connected_ = true;
      std::fprintf(stderr, "connected: device type %d (%s), firmware %.1f\n", ctrl_.GetDeviceType(),
                   DeviceTypeName(ctrl_.GetDeviceType()),
                   static_cast<double>(ctrl_.GetDeviceVersion()));
    } else if (!enabled) {
      lost_ = true;
    }
  }

  bool Done() const { return count_reached_ || output_gone_ || lost_; }
  bool connected() const { return connected_; }
  bool lost() const { return lost_; }
  uint64_t messages() const { return messages_; }

 private:
  bool Print(const std::string& line) {
    if (!WriteLine(line)) output_gone_ = true;
    return !output_gone_;
  }
  DATE HostNow() {
    const LocalTime t = ctrl_.GetClock().LocalNow();
    return LocalTimeToDate(t) + t.millisecond / kMsPerDay;
  }

  CQuenloCtrl& ctrl_;
  const MonitorOptions& options_;
  std::unique_ptr<Formatter> formatter_;
  uint64_t messages_ = 0;
  bool count_reached_ = false;
  bool output_gone_ = false;
  bool connected_ = false;
  bool lost_ = false;  // Status(0) with the connection closed: the watchdog gave up
};

int PollTimeout(int64_t now, std::optional<int64_t> due, int64_t deadline) {
  int64_t limit = -1;
  if (due) limit = std::max<int64_t>(0, *due - now);
  if (deadline >= 0) {
    const int64_t left = std::max<int64_t>(0, deadline - now);
    limit = limit < 0 ? left : std::min(limit, left);
  }
  return static_cast<int>(std::min<int64_t>(limit, INT_MAX));
}

}  // namespace

int RunMonitor(const MonitorOptions& options, SignalWatch& signals) {
  std::unique_ptr<sim::PtyLink> link;
  std::unique_ptr<AliasGuard> alias;
  int number = options.port.value_or(0);
  if (options.simulate || options.device) {
    std::string path;
    if (options.simulate) {
      const std::optional<uint8_t> firmware = ParseFirmware(options.sim.firmware);
      sim::AdapterConfig config;
      config.device_type = static_cast<uint8_t>(options.sim.type);
      config.firmware_version = firmware.value_or(0x23);
      link = std::make_unique<sim::PtyLink>(config);
      link->SetPacing(options.sim.pace);
      sim::PumpOptions pump;
      pump.enabled = !options.sim.no_traffic;
      pump.messages_per_second = options.sim.rate;
      pump.seed = options.sim.seed;
      link->SetPump(pump);
      if (const ErrorCode err = link->Start(); err != 0) {
        std::fprintf(stderr, "cannot start the simulated adapter: %s\n", ErrorText(err).c_str());
        return kExitFailure;
      }
      path = link->path();
    } else {
      path = *options.device;
    }
    number = FreePortNumber();
    if (number == 0) {
      std::fprintf(stderr, "no free port number for %s\n", path.c_str());
      return kExitFailure;
    }
    alias = std::make_unique<AliasGuard>(number, path);
  }
  // A device or the simulated adapter is named by its path; the port number is ours, not the
  // user's.
  const std::string label = options.simulate ? "the simulated adapter (" +
                                                   *PortNamespace::Instance().PathFor(number) + ")"
                            : options.device ? *options.device
                                             : PortLabel(number);
  if (!PortNamespace::Instance().PathFor(number)) {
    std::fprintf(stderr, "cannot open %s: no device is mapped to this port number\n",
                 label.c_str());
    return kExitFailure;
  }

  CQuenloCtrl ctrl;
  Monitor monitor(ctrl, options);
  TypedEventSite site(&monitor);
  ctrl.SetClientSite(&site);
  ctrl.SetComPort(static_cast<int16_t>(number));
  ctrl.SetBaudRate(options.baud);
  if (!monitor.Start()) return kExitOk;

  std::fprintf(stderr, "connecting to %s at %d baud...\n", label.c_str(), ctrl.GetBaudRate());
  try {
    ctrl.SetEnabled(TRUE);
  } catch (const DispatchException& e) {
    const uint32_t code = static_cast<uint32_t>(e.scode()) & kErrnoMask;
    const char* hint = code == EBUSY    ? " (another program holds it open)"
                       : code == ENOTTY ? " (not a serial device)"
                       : code == EACCES ? " (check the permissions of the device)"
                                        : "";
    std::fprintf(stderr, "cannot open %s: %s%s\n", label.c_str(), e.description().c_str(), hint);
    return kExitFailure;
  }

  Window& window = ctrl.GetWindow();
  Clock& clock = ctrl.GetClock();
  const int64_t deadline =
      options.duration > 0 ? clock.NowMs() + static_cast<int64_t>(options.duration * 1000) : -1;
  bool ack_detect_applied = false;
  int signal_number = 0;
  while (!monitor.Done()) {
    if (options.ack_detect && monitor.connected() && !ack_detect_applied) {
      ctrl.SetAckDetect(TRUE);
      ack_detect_applied = true;
    }
    pollfd fds[2] = {{window.Fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    const int timeout = PollTimeout(clock.NowMs(), window.NextTimerDue(), deadline);
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "poll failed: %s\n", std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      signal_number = signals.Take();
      if (signal_number != 0) break;
    }
    window.PumpPending();
    if (deadline >= 0 && clock.NowMs() >= deadline) break;
  }

  if (monitor.lost() && monitor.connected()) {
    std::fprintf(stderr, "the connection to %s closed\n", label.c_str());
    return kExitFailure;
  }
  if (monitor.lost()) {
    std::fprintf(stderr,
                 "no answer from the adapter on %s: check the cable, the adapter's power and the "
                 "speed (--baud)\n",
                 label.c_str());
    return kExitFailure;
  }
  if (ctrl.GetEnabled()) ctrl.SetEnabled(FALSE);
  std::fprintf(stderr, "closed %s after %llu messages%s\n", label.c_str(),
               static_cast<unsigned long long>(monitor.messages()),
               signal_number != 0 ? " (interrupted)" : "");
  return kExitOk;
}

}  // namespace quenlo::cli
