#include "sim/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "sim/encoder.h"

namespace quenlo::sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;
constexpr size_t kWriteChunk = 4096;
constexpr uint32_t kBitsPerByte = 10;   // start bit, eight data bits, stop bit
constexpr uint32_t kPaceSliceMs = 2;    // paced output goes out in slices of this length
constexpr size_t kPumpBacklog = 16384;  // the pump waits while more than this is queued
constexpr auto kTickPeriod = std::chrono::seconds(1);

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

}  // namespace

PtyLink::PtyLink(AdapterConfig cfg)
    : owned_(std::make_unique<Adapter>(std::move(cfg))), adapter_(owned_.get()) {}

PtyLink::PtyLink(Adapter& adapter) : adapter_(&adapter) {}

PtyLink::~PtyLink() {
  Stop();
}

ErrorCode PtyLink::Start() {
  if (master_fd_ >= 0) return EBUSY;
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
  const int flags = fcntl(master_fd_, F_GETFL);
  if (flags < 0 || fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return fail(errno);

  stopping_ = false;
  adapter_->SetOutput([this](const uint8_t* data, size_t n) { FromAdapter(data, n); });
  adapter_->SetTrafficHandler([this](bool on) { OnMonitoring(on); });
  relay_ = std::thread([this] { Relay(); });
  return 0;
}

void PtyLink::Stop() {
  if (master_fd_ < 0) return;
  stopping_ = true;
  SignalFd(wake_fd_);
  if (relay_.joinable()) relay_.join();
  StopPump();
  adapter_->SetTrafficHandler(nullptr);
  adapter_->SetOutput(nullptr);
  close(master_fd_);
  close(slave_fd_);
  close(wake_fd_);
  master_fd_ = slave_fd_ = wake_fd_ = -1;
}

void PtyLink::SetPacing(bool on) {
  pacing_ = on;
  Wake();
}

void PtyLink::SetPump(const PumpOptions& options) {
  std::lock_guard lock(pump_mutex_);
  pump_options_ = options;
}

void PtyLink::Wake() {
  if (wake_fd_ >= 0) SignalFd(wake_fd_);
}

void PtyLink::FromAdapter(const uint8_t* data, size_t n) {
  {
    std::lock_guard lock(out_mutex_);
    out_.insert(out_.end(), data, data + n);
  }
  SignalFd(wake_fd_);
}

void PtyLink::Relay() {
  std::vector<uint8_t> in(kReadChunk);
  std::vector<uint8_t> chunk;
  chunk.reserve(kWriteChunk);
  SteadyClock::time_point next_send = SteadyClock::now();
  while (!stopping_) {
    bool have_output;
    {
      std::lock_guard lock(out_mutex_);
      have_output = !out_.empty();
    }
    int timeout = -1;
    bool may_send = have_output;
    if (have_output && pacing_) {
      const auto now = SteadyClock::now();
      if (now < next_send) {
        may_send = false;
        timeout =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_send - now).count());
      }
    }
    pollfd fds[2] = {{master_fd_, static_cast<short>(POLLIN | (may_send ? POLLOUT : 0)), 0},
                     {wake_fd_, POLLIN, 0}};
    const int r = poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) DrainFd(wake_fd_);
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(master_fd_, in.data(), in.size());
      if (n > 0) {
        // The master reports the speed the host set on its side.
        termios tio{};
        uint32_t baud = 0;
        if (tcgetattr(master_fd_, &tio) == 0) baud = SpeedValue(cfgetispeed(&tio));
        adapter_->OnHostBytes(in.data(), static_cast<size_t>(n), baud);
      }
    }
    if (may_send && (fds[0].revents & POLLOUT)) {
      size_t limit = kWriteChunk;
      if (pacing_) {
        const uint32_t bytes_per_s = std::max<uint32_t>(1, adapter_->baud() / kBitsPerByte);
        limit = std::max<size_t>(1, bytes_per_s * kPaceSliceMs / 1000);
      }
      chunk.clear();
      {
        std::lock_guard lock(out_mutex_);
        const size_t k = std::min(limit, out_.size());
        chunk.assign(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(k));
      }
      const ssize_t n = write(master_fd_, chunk.data(), chunk.size());
      if (n > 0) {
        {
          std::lock_guard lock(out_mutex_);
          out_.erase(out_.begin(), out_.begin() + n);
        }
        out_cv_.notify_all();
        if (pacing_) {
          const uint32_t bytes_per_s = std::max<uint32_t>(1, adapter_->baud() / kBitsPerByte);
          const auto now = SteadyClock::now();
          // No credit for time the line stood idle: a burst after a pause is paced too.
          if (next_send < now) next_send = now;
          next_send += std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / bytes_per_s);
        }
      }
    }
  }
}

void PtyLink::OnMonitoring(bool on) {
  StopPump();
  if (!on) return;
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
  Encoder encoder;
  // The host's stream clock started at the sync byte; the encoder's zero is there too.
  SteadyClock::time_point zero = adapter_->sync_time();
  const auto started = SteadyClock::now();
  if (zero == SteadyClock::time_point{} || zero > started) zero = started;
  auto elapsed_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - zero).count());
  };
  // Tells the encoder the time that passed; it sends the ticks that are due.
  auto catch_up = [&] {
    const uint64_t now = elapsed_ms();
    if (now > encoder.NowMs()) encoder.Idle(static_cast<uint32_t>(now - encoder.NowMs()));
  };
  catch_up();
  adapter_->Send(encoder.Take());

  // The read part of a transaction follows its write at once, with a repeated start; only
  // whole transactions are paced.
  bool open = false;
  for (uint64_t sent = 0; options.count == 0 || sent < options.count; ++sent) {
    {
      std::unique_lock lock(out_mutex_);
      if (options.messages_per_second > 0 && !open) {
        const auto due = started + std::chrono::duration_cast<SteadyClock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(sent) /
                                                                     options.messages_per_second));
        while (!pump_stop_ && SteadyClock::now() < due) {
          out_cv_.wait_until(lock, std::min(due, SteadyClock::now() + kTickPeriod));
          lock.unlock();
          catch_up();
          adapter_->Send(encoder.Take());
          lock.lock();
        }
      }
      out_cv_.wait(lock, [&] { return pump_stop_ || out_.size() < kPumpBacklog; });
      if (pump_stop_) return;
    }
    BusMessage m = generator.Next();
    const uint64_t now = elapsed_ms();
    m.gap_ms = !open && now > encoder.NowMs() ? static_cast<uint32_t>(now - encoder.NowMs()) : 0;
    open = !m.stop && !m.overrun;
    encoder.Message(m);
    adapter_->Send(encoder.Take());
    ++pumped_;
  }
}

}  // namespace quenlo::sim
