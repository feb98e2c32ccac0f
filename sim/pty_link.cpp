#include "sim/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "sim/encoder.h"
#include "sim/traffic.h"

namespace quenlo::sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;
constexpr size_t kWriteChunk = 4096;
constexpr uint32_t kBitsPerByte = 10;  // start bit, eight data bits, stop bit
constexpr uint32_t kPaceSliceMs = 2;   // paced output goes out in slices of this length
// The most a paced line that stayed busy catches up after its sender was held up. A real
// line runs on while the process that plays the adapter waits for a processor on a busy
// machine, so what it held back is sent, and counted as sent on time, up to half a second;
// less, and such waits would pile up in the transmit buffer until it overflowed with the host
// reading all along.
constexpr uint32_t kBusyCreditMs = 500;
// An unpaced flood has no line rate of its own: the pump waits while this much is unsent.
constexpr size_t kPumpBacklog = 2048;
constexpr auto kTickPeriod = std::chrono::seconds(1);
// How long another master waits before it tries again for a bus the adapter's own transfer has.
constexpr auto kBusBusyRetry = std::chrono::milliseconds(10);
// The adapter's timed output (noise) waits while this much of its output is unsent, so a host
// that does not read leaves the link idle instead of piling up noise.
constexpr size_t kTimedBacklog = 4096;
// The most a stall's setup waits for the line; it only guards against a host that writes
// meanwhile or a line that will not fill.
constexpr int kStallSetupGuardMs = 2000;
// Measurements of the line's room before a stall gives up.
constexpr int kStallAttempts = 8;
// The line discipline's own input buffer on the master side holds this many bytes; a line is
// full once that buffer is full too.
constexpr int kLineDisciplineBytes = 4095;
// Written from the link's side to find the end of what the host wrote before a stall.
constexpr uint8_t kMarker[] = {0xF7, 0x11, 0x5A, 0xC3, 0x00, 0xE2, 0x9D, 0x42,
                               0xB8, 0x0D, 0x76, 0xF4, 0x21, 0x8E, 0xA5, 0x3C};
constexpr uint8_t kFiller = 0x00;

uint32_t SpeedValue(speed_t s) {
  switch (s) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    case B460800:
      return 460800;
    case B921600:
      return 921600;
    default:
      return 0;
  }
}

void DrainFd(int fd) {
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &value, sizeof value);
}

void SignalFd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

int PollTimeout(SteadyClock::time_point due) {
  const auto now = SteadyClock::now();
  if (due <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
}

uint32_t HostSpeed(int master_fd) {
  termios tio{};
  return tcgetattr(master_fd, &tio) == 0 ? SpeedValue(cfgetispeed(&tio)) : 0;
}

}  // namespace

PtyLink::PtyLink(AdapterConfig cfg)
    : owned_(std::make_unique<Adapter>(std::move(cfg))), adapter_(owned_.get()) {}

PtyLink::PtyLink(Adapter& adapter) : adapter_(&adapter) {}

PtyLink::~PtyLink() {
  Stop();
}

ErrorCode PtyLink::Start() {
  if (wake_fd_ >= 0) return EBUSY;
  auto fail = [this](int code) {
    for (int* fd : {&master_fd_, &slave_fd_, &wake_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return static_cast<ErrorCode>(code);
  };
  master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0) return fail(errno);
  if (grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0) return fail(errno);
  char name[128];
  if (ptsname_r(master_fd_, name, sizeof name) != 0) return fail(errno);
  path_ = name;
  // Our own slave fd keeps the pair alive while the host closes and reopens, and makes the
  // line raw before the host ever opens it: an echoing pty would hand the host's bytes back.
  slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd_ < 0) return fail(errno);
  termios tio{};
  if (tcgetattr(slave_fd_, &tio) != 0) return fail(errno);
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  if (tcsetattr(slave_fd_, TCSANOW, &tio) != 0) return fail(errno);
  for (int fd : {master_fd_, slave_fd_}) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return fail(errno);

  stopping_ = false;
  hung_up_ = false;
  hang_up_after_ = -1;
  stalled_ = false;
  filler_left_ = 0;
  silent_ = false;
  stalling_ = false;
  sent_ = 0;
  first_sync_.reset();
  stall_started_ = false;
  stall_ends_.reset();
  {
    std::lock_guard lock(request_mutex_);
    stall_request_.reset();
    stall_result_.reset();
    resume_request_ = false;
  }
  offered_ = 0;
  bytes_dropped_ = 0;
  messages_sent_ = 0;
  messages_dropped_ = 0;
  {
    std::lock_guard lock(out_mutex_);
    out_.clear();
    overran_ = false;
  }
  adapter_->SetOutput([this](const uint8_t* data, size_t n) { FromAdapter(data, n); });
  adapter_->SetTrafficHandler([this](bool on) { OnMonitoring(on); });
  relay_ = std::thread([this] { Relay(); });
  return 0;
}

void PtyLink::Stop() {
  if (wake_fd_ < 0) return;
  {
    std::lock_guard lock(request_mutex_);
    stopping_ = true;
  }
  request_cv_.notify_all();
  SignalFd(wake_fd_);
  if (relay_.joinable()) relay_.join();
  StopPump();
  adapter_->SetTrafficHandler(nullptr);
  adapter_->SetOutput(nullptr);
  // A hang-up closed the line already.
  for (int* fd : {&master_fd_, &slave_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool PtyLink::WaitPumped(uint64_t n, std::chrono::milliseconds guard) {
  std::unique_lock lock(pumped_mutex_);
  return pumped_cv_.wait_for(lock, guard, [&] { return pumped_.load() >= n; });
}

void PtyLink::HangUp(uint64_t after_bytes) {
  hang_up_after_ = static_cast<int64_t>(after_bytes);
  Wake();
}

bool PtyLink::Stall(size_t room) {
  std::unique_lock lock(request_mutex_);
  stall_request_ = room;
  stall_result_.reset();
  Wake();
  request_cv_.wait(lock, [&] { return stall_result_.has_value() || stopping_; });
  return stall_result_.value_or(false);
}

void PtyLink::Resume() {
  {
    std::lock_guard lock(request_mutex_);
    resume_request_ = true;
  }
  Wake();
}

void PtyLink::SetPacing(bool on) {
  pacing_ = on;
  Wake();
}

void PtyLink::SetPump(const PumpOptions& options) {
  std::lock_guard lock(pump_mutex_);
  pump_options_ = options;
}

void PtyLink::SetLineFaults(const LineFaults& faults) {
  line_faults_ = faults;
}

void PtyLink::SetLineEventHandler(std::function<void(LineEvent)> handler) {
  line_event_ = std::move(handler);
}

void PtyLink::StartMasterScript(MasterScript script) {
  adapter_->StartMasterScript(std::move(script));
  // The relay's wait was set by the adapter's due time before the script came.
  Wake();
}

void PtyLink::SetTriggerInput(bool high) {
  adapter_->SetTriggerInput(high);
  Wake();
}

void PtyLink::Wake() {
  if (wake_fd_ >= 0) SignalFd(wake_fd_);
}

// Set on the relay thread while it has the adapter send its overrun report: those bytes are
// the first the buffer takes again.
thread_local bool t_reporting_overrun = false;

void PtyLink::FromAdapter(const uint8_t* data, size_t n) {
  // The device is gone, or says nothing more: what it would still say goes nowhere.
  if (hung_up_ || silent_) return;
  {
    std::lock_guard lock(out_mutex_);
    offered_ += n;
    // Like the adapter's own transmit buffer: what does not fit is lost, and so is everything
    // after it until the overrun has been reported, so the host never joins the two sides of
    // the hole. A piece longer than the whole buffer (a test's own long report) goes whole
    // into an empty one.
    const SteadyClock::time_point now = SteadyClock::now();
    const bool fits = out_.empty() || Held(now) + n <= kTransmitBufferBytes;
    if (!t_reporting_overrun && (overran_ || !fits)) {
      overran_ = true;
      bytes_dropped_ += n;
      return;
    }
    if (out_.empty()) waiting_since_ = now;
    out_.insert(out_.end(), data, data + n);
  }
  SignalFd(wake_fd_);
}

size_t PtyLink::backlog() const {
  std::lock_guard lock(out_mutex_);
  return out_.size();
}

size_t PtyLink::Held(SteadyClock::time_point now) const {
  size_t held = out_.size();
  // A paced line runs at its rate whether the relay is woken in time or not: a relay that is
  // late on a busy machine, while the line had room, has already sent that much on the line
  // a real adapter drives (as much as the relay makes up afterwards). A line the host has let
  // fill sends nothing.
  // The line starts on what waits when it is free and the bytes are there, not before.
  const SteadyClock::time_point from = std::max(line_free_at_, waiting_since_);
  if (!pacing_ || line_full_ || held == 0 || now <= from) return held;
  const auto late =
      std::min<SteadyClock::duration>(now - from, std::chrono::milliseconds(kBusyCreditMs));
  const auto late_us = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
  const auto carried = static_cast<size_t>(late_us * line_bytes_per_s_.load() / 1000000);
  return held - std::min(held, carried);
}

void PtyLink::ReportOverrunIfDue() {
  {
    std::lock_guard lock(out_mutex_);
    if (!overran_ || out_.size() > kTransmitBufferBytes / 2) return;
  }
  t_reporting_overrun = true;
  adapter_->ReportOverrun();
  t_reporting_overrun = false;
  std::lock_guard lock(out_mutex_);
  // Not monitoring, there was no stream to mark: the next one starts with a handshake.
  overran_ = false;
}

void PtyLink::Relay() {
  std::vector<uint8_t> chunk;
  chunk.reserve(kWriteChunk);
  SteadyClock::time_point next_send = SteadyClock::now();
  bool line_busy = false;  // paced output was left waiting after the last write
  while (!stopping_) {
    {
      std::unique_lock lock(request_mutex_);
      if (stall_request_) {
        const size_t room = *stall_request_;
        stall_request_.reset();
        lock.unlock();
        const bool ok = !hung_up_ && StallLine(room);
        lock.lock();
        stall_result_ = ok;
        request_cv_.notify_all();
      }
      if (resume_request_) {
        resume_request_ = false;
        stalled_ = false;
      }
    }
    if (!hung_up_ && hang_up_after_.load() == 0) CloseLine();
    const std::optional<SteadyClock::time_point> fault_due = ApplyLineFaults();
    if (hung_up_) {
      // Nothing left to relay; only a stop or a request wakes the thread.
      pollfd wake{wake_fd_, POLLIN, 0};
      if (poll(&wake, 1, -1) > 0) DrainFd(wake_fd_);
      continue;
    }

    // Dropped bytes wake nobody: the report goes once the writes below have made room.
    ReportOverrunIfDue();
    size_t backlog;
    {
      std::lock_guard lock(out_mutex_);
      backlog = out_.size();
    }
    int timeout = -1;
    if (backlog < kTimedBacklog) {
      adapter_->Flush();
      if (const auto due = adapter_->NextDue()) timeout = PollTimeout(*due);
    }
    bool have_output;
    {
      std::lock_guard lock(out_mutex_);
      have_output = !out_.empty();
    }
    if (fault_due) {
      const int until_fault = PollTimeout(*fault_due);
      timeout = timeout < 0 ? until_fault : std::min(timeout, until_fault);
    }
    bool may_send = have_output;
    if (have_output && pacing_) {
      if (SteadyClock::now() < next_send) {
        may_send = false;
        const int pace = PollTimeout(next_send);
        timeout = timeout < 0 ? pace : std::min(timeout, pace);
      }
    }
    // A stalled adapter leaves the host's bytes in the line, whose buffer fills.
    const bool reading = !stalled_ && !stall_ends_;
    const short events = static_cast<short>((reading ? POLLIN : 0) | (may_send ? POLLOUT : 0));
    pollfd fds[2] = {{master_fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    const int r = poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (may_send && !(fds[0].revents & POLLOUT)) {
      // Output waits and the line has no room: the host has not read what it holds.
      std::lock_guard lock(out_mutex_);
      line_full_ = true;
    }
    if (fds[1].revents & POLLIN) DrainFd(wake_fd_);
    if (reading && (fds[0].revents & POLLIN)) ReadHost();
    if (may_send && (fds[0].revents & POLLOUT)) {
      size_t limit = kWriteChunk;
      if (pacing_) {
        const uint32_t bytes_per_s = std::max<uint32_t>(1, adapter_->baud() / kBitsPerByte);
        limit = std::max<size_t>(1, bytes_per_s * kPaceSliceMs / 1000);
      }
      const int64_t left = hang_up_after_.load();
      if (left > 0) limit = std::min<size_t>(limit, static_cast<size_t>(left));
      limit = static_cast<size_t>(std::min<uint64_t>(limit, BytesBeforeFault()));
      chunk.clear();
      {
        // Out of the buffer before the host can read them: a host that has read them and
        // sends the adapter more must find the buffer as empty as the line shows it.
        std::lock_guard lock(out_mutex_);
        const auto end = out_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, out_.size()));
        chunk.assign(out_.begin(), end);
        out_.erase(out_.begin(), end);
      }
      const ssize_t n = write(master_fd_, chunk.data(), chunk.size());
      const size_t written = n > 0 ? static_cast<size_t>(n) : 0;
      bool more;
      {
        std::lock_guard lock(out_mutex_);
        // What the line did not take goes back in front of anything that came meanwhile.
        out_.insert(out_.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(written),
                    chunk.end());
        more = !out_.empty();
        line_full_ = written < chunk.size();
      }
      if (n > 0) {
        out_cv_.notify_all();
        sent_ += static_cast<uint64_t>(n);
        if (left > 0) hang_up_after_ = std::max<int64_t>(0, left - n);
        if (pacing_) {
          const uint32_t bytes_per_s = std::max<uint32_t>(1, adapter_->baud() / kBitsPerByte);
          const auto now = SteadyClock::now();
          // No credit for time the line stood idle: a burst after a pause is paced too, and
          // what trickles in meanwhile waits for its slice. While output kept waiting, the line
          // was busy all along: a wake that came late (the poll's whole milliseconds, a busy
          // machine) is made up, so a stream that never pauses goes out at the line's rate.
          const auto credit = std::chrono::milliseconds(line_busy ? kBusyCreditMs : 0);
          if (next_send + credit < now) next_send = now;
          next_send += std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / bytes_per_s);
          line_busy = more;
          line_bytes_per_s_ = bytes_per_s;
          std::lock_guard lock(out_mutex_);
          line_free_at_ = next_send;
        }
      }
    }
  }
}

bool PtyLink::Due(const FaultPoint& point, SteadyClock::time_point now) const {
  if (point.after_bytes && sent_.load() >= *point.after_bytes) return true;
  return point.after_time && first_sync_ && now >= *first_sync_ + *point.after_time;
}

uint64_t PtyLink::BytesBeforeFault() const {
  uint64_t room = std::numeric_limits<uint64_t>::max();
  const uint64_t sent = sent_.load();
  const auto limit = [&](const FaultPoint& point, bool pending) {
    if (pending && point.after_bytes && *point.after_bytes > sent) {
      room = std::min(room, *point.after_bytes - sent);
    }
  };
  limit(line_faults_.hang_up, !hung_up_);
  limit(line_faults_.silence, !silent_);
  limit(line_faults_.stall, !stall_started_);
  return room;
}

std::optional<SteadyClock::time_point> PtyLink::ApplyLineFaults() {
  const LineFaults& f = line_faults_;
  if (!f.hang_up.set() && !f.silence.set() && !f.stall.set()) return std::nullopt;
  if (!first_sync_ && (f.hang_up.after_time || f.silence.after_time || f.stall.after_time)) {
    // The relay runs the adapter's side: the identification it has just answered is the first.
    const Adapter::TimePoint sync = adapter_->sync_time();
    if (sync != Adapter::TimePoint{}) first_sync_ = sync;
  }
  const auto now = SteadyClock::now();
  const auto tell = [this](LineEvent e) {
    if (line_event_) line_event_(e);
  };
  if (!stall_started_ && Due(f.stall, now)) {
    stall_started_ = true;
    if (f.stall_length.count() > 0) {
      stall_ends_ = now + f.stall_length;
      stalling_ = true;
      tell(LineEvent::StallBegins);
    }
  }
  if (stall_ends_ && now >= *stall_ends_) {
    stall_ends_.reset();
    stalling_ = false;
    tell(LineEvent::StallEnds);
  }
  if (!silent_ && Due(f.silence, now)) {
    GoSilent();
    tell(LineEvent::Silent);
  }
  if (!hung_up_ && Due(f.hang_up, now)) {
    CloseLine();
    tell(LineEvent::HungUp);
  }

  std::optional<SteadyClock::time_point> next = stall_ends_;
  const auto at = [&](const FaultPoint& point, bool pending) {
    if (!pending || !point.after_time || !first_sync_) return;
    const auto due = *first_sync_ + *point.after_time;
    if (!next || due < *next) next = due;
  };
  at(f.hang_up, !hung_up_);
  at(f.silence, !silent_);
  at(f.stall, !stall_started_);
  return next;
}

void PtyLink::GoSilent() {
  // Told before anything else: the adapter's output goes nowhere from here on.
  silent_ = true;
  adapter_->ChangeFaults([](Faults& f) {
    f.silent = true;
    f.handshake_noise.bytes_per_second = 0;
    f.stream_noise.bytes_per_second = 0;
  });
  {
    std::lock_guard lock(out_mutex_);
    out_.clear();
    pump_stop_ = true;
  }
  out_cv_.notify_all();
}

void PtyLink::ReadHost() {
  uint8_t in[kReadChunk];
  const ssize_t n = read(master_fd_, in, sizeof in);
  if (n <= 0) return;
  size_t skip = std::min(filler_left_, static_cast<size_t>(n));
  filler_left_ -= skip;
  if (skip < static_cast<size_t>(n)) {
    // The master reports the speed the host set on its side.
    adapter_->OnHostBytes(in + skip, static_cast<size_t>(n) - skip, HostSpeed(master_fd_));
  }
}

void PtyLink::CloseLine() {
  // Told before the host can see it.
  hung_up_ = true;
  stalled_ = false;
  close(master_fd_);
  close(slave_fd_);
  master_fd_ = slave_fd_ = -1;
  {
    std::lock_guard lock(out_mutex_);
    out_.clear();
    pump_stop_ = true;
  }
  out_cv_.notify_all();
}

bool PtyLink::StallLine(size_t room) {
  // First everything the host wrote so far goes to the adapter: a marker written from this
  // side arrives after it.
  if (!WaitMarker(std::vector<uint8_t>(std::begin(kMarker), std::end(kMarker)))) return false;
  // The line's buffer is kept in chunks; a fill that starts at a chunk's edge always holds the
  // same number of bytes. Filling once and reading it back leaves the line at such an edge,
  // the second fill tells the size, the third leaves the room.
  for (int attempt = 0; attempt < kStallAttempts; ++attempt) {
    size_t capacity = 0;
    for (int pass = 0; pass < 2; ++pass) {
      capacity = FillLine(SIZE_MAX);
      if (!ReadBack(capacity)) return false;
    }
    if (room >= capacity) return false;
    filler_left_ = FillLine(capacity - room);
    if (filler_left_ == capacity - room) {
      stalled_ = true;
      return true;
    }
    // The line took less than measured: on a busy machine the kernel was still moving bytes
    // between its buffers. Take the filling back and measure again.
    if (!ReadBack(filler_left_)) return false;
    filler_left_ = 0;
  }
  return false;
}

bool PtyLink::WaitMarker(const std::vector<uint8_t>& marker) {
  std::vector<uint8_t> seen;
  size_t written = 0;
  for (;;) {
    if (written < marker.size()) {
      const ssize_t n = write(slave_fd_, marker.data() + written, marker.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
    }
    pollfd fds[2] = {{master_fd_, POLLIN, 0},
                     {slave_fd_, static_cast<short>(written < marker.size() ? POLLOUT : 0), 0}};
    if (poll(fds, 2, kStallSetupGuardMs) <= 0) return false;
    if (fds[0].revents & POLLIN) {
      uint8_t in[kReadChunk];
      const ssize_t n = read(master_fd_, in, sizeof in);
      if (n > 0) seen.insert(seen.end(), in, in + n);
    }
    if (written == marker.size() && seen.size() >= marker.size() &&
        std::equal(marker.begin(), marker.end(),
                   seen.end() - static_cast<std::ptrdiff_t>(marker.size()))) {
      const size_t host = seen.size() - marker.size();
      size_t skip = std::min(filler_left_, host);
      filler_left_ -= skip;
      if (skip < host)
        adapter_->OnHostBytes(seen.data() + skip, host - skip, HostSpeed(master_fd_));
      return true;
    }
  }
}

size_t PtyLink::FillLine(size_t limit) {
  size_t filled = 0;
  const uint8_t filler = kFiller;
  while (filled < limit) {
    // One byte at a time: a longer write may leave part of a chunk unused.
    if (write(slave_fd_, &filler, 1) == 1) {
      ++filled;
      continue;
    }
    if (errno != EAGAIN || limit != SIZE_MAX) break;
    // Full, unless the line discipline has not yet taken its share from the chunks.
    int queued = 0;
    if (ioctl(master_fd_, FIONREAD, &queued) != 0 || queued >= kLineDisciplineBytes) break;
    pollfd out{slave_fd_, POLLOUT, 0};
    if (poll(&out, 1, kStallSetupGuardMs) <= 0) break;
  }
  return filled;
}

bool PtyLink::ReadBack(size_t n) {
  uint8_t in[kReadChunk];
  while (n > 0) {
    pollfd p{master_fd_, POLLIN, 0};
    if (poll(&p, 1, kStallSetupGuardMs) <= 0) return false;
    const ssize_t k = read(master_fd_, in, std::min(sizeof in, n));
    if (k > 0) n -= static_cast<size_t>(k);
  }
  return true;
}

void PtyLink::OnMonitoring(bool on) {
  StopPump();
  // A silent adapter reports nothing, whatever it was told.
  if (!on || silent_) return;
  PumpOptions options;
  {
    std::lock_guard lock(pump_mutex_);
    options = pump_options_;
  }
  if (!options.enabled) return;
  {
    std::lock_guard lock(out_mutex_);
    pump_stop_ = false;
  }
  pumped_ = 0;
  std::lock_guard lock(pump_mutex_);
  pump_ = std::thread([this, options] { Pump(options); });
}

void PtyLink::StopPump() {
  {
    std::lock_guard lock(out_mutex_);
    pump_stop_ = true;
  }
  out_cv_.notify_all();
  std::thread pump;
  {
    std::lock_guard lock(pump_mutex_);
    pump.swap(pump_);
  }
  if (pump.joinable()) pump.join();
}

void PtyLink::Pump(PumpOptions options) {
  TrafficGenerator generator(options.seed, options.traffic);
  const auto started = SteadyClock::now();
  // The stream's time is the adapter's: it stamps each transaction as it reports it, and the
  // ticks of the waits below keep the host's clock moving while the bus is quiet.
  adapter_->ReportTime();

  // A transaction (a write and the read that follows it with a repeated start) is reported
  // whole; only whole transactions are paced.
  std::vector<BusMessage> transaction;
  uint64_t sent = 0;
  SteadyClock::time_point line_due = started;
  while (options.count == 0 || sent < options.count) {
    {
      std::unique_lock lock(out_mutex_);
      std::optional<SteadyClock::time_point> due;
      if (transaction.empty() && options.burst > 0) {
        // The burst the next transaction begins in.
        due = started + options.burst_every * static_cast<int64_t>(sent / options.burst);
      } else if (transaction.empty() && options.messages_per_second > 0) {
        due = started +
              std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
                  static_cast<double>(sent) / options.messages_per_second));
      }
      if (due) {
        while (!pump_stop_ && SteadyClock::now() < *due) {
          out_cv_.wait_until(lock, std::min(*due, SteadyClock::now() + kTickPeriod));
          lock.unlock();
          adapter_->ReportTime();
          lock.lock();
        }
      }
      const bool flood = options.burst == 0 && options.messages_per_second <= 0;
      if (flood && pacing_) {
        // A flood at the line's own rate: the bus keeps going whether the host reads or not.
        // It keeps a little ahead of the line, so the paced sender always has its next slice,
        // and once twice that far ahead it sleeps until only that far: a wake per few
        // milliseconds, not one per transaction.
        const auto lead = std::chrono::milliseconds(2 * kPaceSliceMs);
        if (SteadyClock::now() + 2 * lead < line_due) {
          while (!pump_stop_ && SteadyClock::now() + lead < line_due) {
            out_cv_.wait_until(lock, line_due - lead);
          }
        }
      } else if (flood || options.burst > 0) {
        // As fast as the pty takes them: the host's reading sets the pace.
        out_cv_.wait(lock, [&] { return pump_stop_ || out_.size() < kPumpBacklog; });
      }
      // A steady rate is the bus's: a host that does not keep up loses bytes at the adapter.
      if (pump_stop_) return;
    }
    if (transaction.empty() || !(transaction.back().stop || transaction.back().overrun)) {
      BusMessage m = generator.Next();
      // The adapter's clock gives the time; the generator's gaps would put it ahead.
      m.gap_ms = 0;
      transaction.push_back(std::move(m));
      BusMessage& last = transaction.back();
      if (!last.stop && !last.overrun) {
        if (options.count == 0 || sent + transaction.size() < options.count) continue;
        // The count ends inside a transaction: its master lets the bus go here.
        last.stop = true;
      }
    }
    const uint64_t dropped_before = bytes_dropped_.load();
    const uint64_t offered_before = bytes_offered();
    if (!adapter_->ReportTraffic(transaction)) {
      // The adapter's own transfer has the bus (or the stream has just stopped): the other
      // master tries the same transaction again a little later.
      std::unique_lock lock(out_mutex_);
      out_cv_.wait_for(lock, kBusBusyRetry, [&] { return pump_stop_; });
      continue;
    }
    sent += transaction.size();
    if (bytes_dropped_.load() != dropped_before) {
      messages_dropped_ += transaction.size();
    } else {
      messages_sent_ += transaction.size();
    }
    if (pacing_) {
      const uint32_t bytes_per_s = std::max<uint32_t>(1, adapter_->baud() / kBitsPerByte);
      const uint64_t bytes = bytes_offered() - offered_before;
      const auto now = SteadyClock::now();
      // No credit for a pause of the pump's own (a busy bus): the line does not catch up.
      if (line_due + std::chrono::milliseconds(kPaceSliceMs) < now) line_due = now;
      line_due += std::chrono::microseconds(static_cast<int64_t>(bytes) * 1000000 / bytes_per_s);
    }
    transaction.clear();
    {
      std::lock_guard lock(pumped_mutex_);
      pumped_ = sent;
    }
    pumped_cv_.notify_all();
  }
}

}  // namespace quenlo::sim
