/*
 * Plays a serial port in memory by passing bytes between a host-side port object and a simulated
 * adapter. A write calls straight into the adapter. Its output comes back through a callback into
 * a buffer guarded by the link's mutex, which Read empties. Two eventfds let Read sleep in poll
 * with the mutex released, while a condition variable tells Settle when the buffer or the reader's
 * state has changed. The adapter is called with the link's mutex free, because its callback takes
 * that mutex.
 */
#include "sim/memory_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/clock.h"

namespace quenlo::sim {
namespace {

// Only a guard against a test that never reads: a receive thread comes back to Read in
// microseconds.
constexpr auto kSettleGuard = std::chrono::seconds(5);

void SignalFd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

// One read resets the counter to zero, however many signals came before. With none pending, the
// non-blocking read fails at once.
void DrainFd(int fd) {
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &value, sizeof value);
}

// The poll time-out until the adapter's next output is due; -1: none.
int TimeoutUntil(const std::optional<Adapter::TimePoint::duration>& wait) {
  if (!wait) return -1;
  // Rounds up so poll does not end before the output is due: 1.2 ms becomes 2, where truncation
  // would give 1 and a wake with nothing to send.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count());
}

}  // namespace

// The handle one successful Open gives out. It refers back to the link and locks its mutex even
// when destroyed, so it must not outlive the link.
class MemoryLink::Port : public SerialPort {
 public:
  Port(MemoryLink& link, uint32_t generation) : link_(link), generation_(generation) {}

  ~Port() override {
    std::lock_guard lock(link_.mutex_);
    if (!Current()) return;
    link_.open_ = false;
    link_.input_.clear();
    DrainFd(link_.data_fd_);
    link_.reader_ = Reader::None;
    link_.Record(LinkEvent::Kind::Close, link_.settings_);
    // Settle accepts a closed port, so a waiter is released here instead of sitting out the guard.
    link_.settled_.notify_all();
  }

  ErrorCode SetQueues(uint32_t, uint32_t) override { return Check(); }
  ErrorCode SetTimeouts() override { return Check(); }

  ErrorCode GetSettings(LineSettings& out) override {
    std::lock_guard lock(link_.mutex_);
    if (!Current()) return EBADF;
    out = link_.settings_;
    return 0;
  }

  ErrorCode SetSettings(const LineSettings& settings) override {
    std::lock_guard lock(link_.mutex_);
    if (!Current()) return EBADF;
    // Checked before anything changes, so a refused speed leaves the settings and the timeline as
    // they were. The lookup uses the requested speed, so refusal wins over substitution.
    if (link_.refused_.count(settings.baud) != 0) return EINVAL;
    link_.settings_ = settings;
    if (const auto it = link_.substituted_.find(settings.baud); it != link_.substituted_.end()) {
      link_.settings_.baud = it->second;
    }
    link_.Record(LinkEvent::Kind::Settings, settings);
    return 0;
  }

  ErrorCode PurgeInput() override {
    std::lock_guard lock(link_.mutex_);
    if (!Current()) return EBADF;
    link_.input_.clear();
    // The eventfd must not stay readable over an empty buffer: poll would return at once each time
    // and Read would spin.
    DrainFd(link_.data_fd_);
    link_.Record(LinkEvent::Kind::Purge, link_.settings_);
    link_.settled_.notify_all();
    return 0;
  }

  void ClearErrors() override {}

  // Loops over the link's state, sleeping only when there is nothing to return. A hang-up or a
  // stop is tested before the buffer, so either wins over bytes still waiting.
  ReadResult Read(uint8_t* buf, size_t cap, size_t& got, Event& stop) override {
    got = 0;
    std::unique_lock lock(link_.mutex_);
    for (;;) {
      if (!Current()) return ReadResult::Failed;
      if (link_.hung_up_) {
        link_.reader_ = Reader::None;
        link_.settled_.notify_all();
        return ReadResult::HungUp;
      }
      if (stop.IsSet()) {
        link_.reader_ = Reader::None;
        link_.settled_.notify_all();
        return ReadResult::Stopped;
      }
      if (!link_.input_.empty() && cap > 0) {
        got = std::min(cap, link_.input_.size());
        std::copy_n(link_.input_.begin(), got, buf);
        link_.input_.erase(link_.input_.begin(),
                           link_.input_.begin() + static_cast<std::ptrdiff_t>(got));
        // With 10 bytes waiting and a cap of 4, calls return 4, 4 and 2 bytes; only the last
        // drains the eventfd, so poll stays ready until then.
        if (link_.input_.empty()) DrainFd(link_.data_fd_);
        // The caller may still be working on these bytes. Busy holds Settle back until the reader
        // returns to Read and finds nothing left.
        link_.reader_ = Reader::Busy;
        link_.settled_.notify_all();
        return ReadResult::Data;
      }
      link_.reader_ = Reader::Blocked;
      link_.settled_.notify_all();
      const int data_fd = link_.data_fd_;
      const int due_fd = link_.due_fd_;
      // On a test's clock only its settles send the adapter's timed output: waiting for it in
      // real time would wake for nothing.
      const bool own_clock = link_.clock_ == nullptr;
      // Bytes that arrive between this unlock and the poll are not missed: they leave the eventfd
      // readable, so poll returns at once.
      lock.unlock();
      const int timeout = own_clock ? TimeoutUntil(link_.adapter_->TimeToNextDue()) : -1;
      pollfd fds[3] = {{stop.Fd(), POLLIN, 0}, {data_fd, POLLIN, 0}, {due_fd, POLLIN, 0}};
      const int r = poll(fds, 3, timeout);
      // The time-out means the adapter's output is due. Flush delivers it through FromAdapter into
      // the buffer, where the next pass finds it.
      if (r == 0) link_.adapter_->Flush();
      // This signal carries no data; it only sends the loop round to work out a new time-out.
      if (r > 0 && (fds[2].revents & POLLIN)) DrainFd(due_fd);
      lock.lock();
      if (r < 0 && errno != EINTR) {
        link_.reader_ = Reader::None;
        link_.settled_.notify_all();
        return ReadResult::Failed;
      }
    }
  }

  // With a budget of 10, a write of 16 hands over 10 bytes and returns TimedOut at once; the next
  // takes none. The time-out argument is not used.
  WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event&, uint32_t) override {
    written = 0;
    uint32_t baud;
    bool own_clock;
    size_t take = count;
    {
      std::lock_guard lock(link_.mutex_);
      if (!Current()) return WriteResult::Failed;
      if (link_.hung_up_) return WriteResult::HungUp;
      baud = link_.settings_.baud;
      own_clock = link_.clock_ == nullptr;
      if (link_.write_budget_) {
        take = std::min(count, *link_.write_budget_);
        *link_.write_budget_ -= take;
      }
      // Recorded before the adapter sees the bytes, so its answers get later sequence numbers.
      link_.RecordBytes(WireByte::From::Host, data, take);
    }
    // Without the link's lock: the adapter answers through FromAdapter, which takes it.
    if (take > 0) link_.adapter_->OnHostBytes(data, take, baud);
    // A reader blocked since before these bytes waits for the output due then, if any.
    if (own_clock && link_.adapter_->NextDue()) SignalFd(link_.due_fd_);
    written = take;
    // A stalled line takes nothing more, however long the writer waits.
    return take == count ? WriteResult::Done : WriteResult::TimedOut;
  }

 private:
  // Needs the link's mutex held. The generation ties a port to the Open that made it.
  bool Current() const { return link_.open_ && link_.generation_ == generation_; }
  ErrorCode Check() {
    std::lock_guard lock(link_.mutex_);
    return Current() ? 0 : EBADF;
  }

  MemoryLink& link_;
  uint32_t generation_;
};

MemoryLink::MemoryLink(AdapterConfig cfg)
    : owned_(std::make_unique<Adapter>(std::move(cfg))), adapter_(owned_.get()) {
  Attach();
}

MemoryLink::MemoryLink(Adapter& adapter) : adapter_(&adapter) {
  Attach();
}

void MemoryLink::Attach() {
  data_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  due_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (data_fd_ < 0 || due_fd_ < 0) throw std::runtime_error("eventfd failed");
  adapter_->SetOutput([this](const uint8_t* data, size_t n) { FromAdapter(data, n); });
}

// The output callback holds this link's address and signals its eventfd, so it is removed before
// the descriptors close. The clock callback is replaced too, since a caller's adapter lives on.
MemoryLink::~MemoryLink() {
  adapter_->SetOutput(nullptr);
  if (adapter_clock_) adapter_->SetClock([] { return std::chrono::steady_clock::now(); });
  close(data_fd_);
  close(due_fd_);
}

// A port that was hung up still counts as open until it is destroyed, so reopening needs that
// first. Settings, refused speeds and the write budget carry over from the previous open.
ErrorCode MemoryLink::Open(const std::string& device_name, std::unique_ptr<SerialPort>& out) {
  std::lock_guard lock(mutex_);
  if (open_error_ != 0) return open_error_;
  if (open_) return EBUSY;
  open_ = true;
  ++generation_;
  ++open_count_;
  hung_up_ = false;
  name_ = device_name;
  input_.clear();
  DrainFd(data_fd_);
  reader_ = Reader::None;
  Record(LinkEvent::Kind::Open, settings_);
  out = std::make_unique<Port>(*this, generation_);
  return 0;
}

void MemoryLink::FromAdapter(const uint8_t* data, size_t n) {
  std::lock_guard lock(mutex_);
  // Nobody listens on a closed port: the bytes are lost, as on a real line.
  if (!open_ || n == 0) return;
  RecordBytes(WireByte::From::Adapter, data, n);
  const bool was_empty = input_.empty();
  input_.insert(input_.end(), data, data + n);
  // Only the change from empty to non-empty needs a signal, because the eventfd stays readable
  // until Read or a purge empties the buffer.
  if (was_empty) SignalFd(data_fd_);
  settled_.notify_all();
}

void MemoryLink::Record(LinkEvent::Kind kind, const LineSettings& settings) {
  timeline_.push_back({kind, settings, clock_ ? clock_->NowMs() : 0, seq_++});
}

void MemoryLink::RecordBytes(WireByte::From from, const uint8_t* data, size_t n) {
  const int64_t ms = clock_ ? clock_->NowMs() : 0;
  // Bytes of one call share a time but get consecutive numbers: three bytes starting at 7 take 7,
  // 8 and 9.
  for (size_t i = 0; i < n; ++i) wire_.push_back({from, data[i], settings_.baud, ms, seq_++});
}

void MemoryLink::SetClock(Clock* clock) {
  {
    std::lock_guard lock(mutex_);
    clock_ = clock;
  }
  // Outside the link's lock: the adapter's lock comes first wherever both are taken.
  if (clock) {
    // The clock's milliseconds count from the time point's epoch, so 1500 becomes the epoch plus
    // 1.5 s.
    adapter_->SetClock(
        [clock] { return Adapter::TimePoint{} + std::chrono::milliseconds(clock->NowMs()); });
    adapter_clock_ = true;
  } else if (adapter_clock_) {
    // Reached only if this link had set the adapter's clock; otherwise passing null leaves the
    // adapter's clock alone.
    adapter_->SetClock([] { return std::chrono::steady_clock::now(); });
    adapter_clock_ = false;
  }
}

void MemoryLink::SetOpenError(ErrorCode code) {
  std::lock_guard lock(mutex_);
  open_error_ = code;
}

void MemoryLink::RefuseBaud(uint32_t baud) {
  std::lock_guard lock(mutex_);
  refused_.insert(baud);
}

// Takes effect at the next SetSettings; the line's present speed does not change.
void MemoryLink::SubstituteBaud(uint32_t requested, uint32_t actual) {
  std::lock_guard lock(mutex_);
  substituted_[requested] = actual;
}

void MemoryLink::SetWriteBudget(std::optional<size_t> bytes) {
  std::lock_guard lock(mutex_);
  write_budget_ = bytes;
}

// Discards unread input, so the reader gets HungUp and not the last bytes.
void MemoryLink::HangUp() {
  {
    std::lock_guard lock(mutex_);
    hung_up_ = true;
    input_.clear();
  }
  // Wakes a reader blocked in poll; it finds the line gone.
  SignalFd(data_fd_);
  settled_.notify_all();
}

// Flushes first so output already due is in the buffer before the wait looks at it. A port nobody
// is reading passes if its buffer is empty. When the guard runs out it returns just the same,
// without telling the caller.
void MemoryLink::Settle() {
  // Without the link's lock: the adapter sends through FromAdapter, which takes it.
  adapter_->Flush();
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, kSettleGuard,
                    [&] { return !open_ || (input_.empty() && reader_ != Reader::Busy); });
}

bool MemoryLink::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::string MemoryLink::opened_name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

// Counts successful opens only; attempts that end in an error are left out.
uint32_t MemoryLink::open_count() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

LineSettings MemoryLink::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// Returns a copy taken under the lock, so later events do not alter what the caller holds.
std::vector<LinkEvent> MemoryLink::timeline() const {
  std::lock_guard lock(mutex_);
  return timeline_;
}

std::vector<WireByte> MemoryLink::wire() const {
  std::lock_guard lock(mutex_);
  return wire_;
}

size_t MemoryLink::pending_input() const {
  std::lock_guard lock(mutex_);
  return input_.size();
}

}  // namespace quenlo::sim
