// RFC 2217 serial ports: the telnet codec and the port built on a TCP connection.
//
// A thread of the port's own reads the connection for as long as it is open: the server's
// answers (a speed change's read-back, a purge's end) arrive among the data at any time, also
// while nobody reads the port, and a speed change must wait for its answer. Data goes to a
// ring the port's Read drains; when it is full the thread stops reading, so the connection's
// own window holds the server back and nothing is dropped here.
#include "platform/rfc2217.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace quenlo {

namespace telnet {

size_t Decoder::Feed(const uint8_t* in, size_t n, uint8_t* out, Sink& sink) {
  size_t produced = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    switch (state_) {
      case State::Data:
        if (b == IAC) {
          state_ = State::Command;
        } else {
          out[produced++] = b;
        }
        break;
      case State::Command:
        if (b == IAC) {
          out[produced++] = IAC;
          state_ = State::Data;
        } else if (b == DO || b == DONT || b == WILL || b == WONT) {
          verb_ = b;
          state_ = State::Option;
        } else if (b == SB) {
          state_ = State::SubOption;
        } else {
          // NOP, go-ahead, a stray SE and the like mean nothing to a serial line.
          state_ = State::Data;
        }
        break;
      case State::Option:
        sink.OnNegotiation(verb_, b);
        state_ = State::Data;
        break;
      case State::SubOption:
        sub_option_ = b;
        sub_len_ = 0;
        sub_overflow_ = false;
        state_ = State::Sub;
        break;
      case State::Sub:
        if (b == IAC) {
          state_ = State::SubCommand;
        } else if (sub_len_ < sub_.size()) {
          sub_[sub_len_++] = b;
        } else {
          sub_overflow_ = true;
        }
        break;
      case State::SubCommand:
        if (b == IAC) {
          if (sub_len_ < sub_.size()) {
            sub_[sub_len_++] = IAC;
          } else {
            sub_overflow_ = true;
          }
          state_ = State::Sub;
        } else if (b == SE) {
          if (!sub_overflow_) sink.OnSubnegotiation(sub_option_, sub_.data(), sub_len_, produced);
          state_ = State::Data;
        } else {
          // A command inside a subnegotiation cuts it short: the subnegotiation is dropped and
          // the command counts as one outside it.
          state_ = State::Command;
          --i;
        }
        break;
    }
  }
  return produced;
}

namespace {

bool WeMay(uint8_t option) {
  return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}

bool TheyMay(uint8_t option) {
  return option == OPT_BINARY || option == OPT_SGA;
}

std::array<uint8_t, 3> Say(uint8_t verb, uint8_t option) {
  return {IAC, verb, option};
}

}  // namespace

std::array<uint8_t, Negotiation::OPENING_BYTES> Negotiation::Open() {
  // A server may ask first (ser2net sends DO BINARY, WILL BINARY and DO COM-PORT-OPTION as it
  // accepts); what is already agreed stays agreed, and the request it gets is a repeat it need
  // not answer.
  const auto ask = [](Side& s) {
    if (s == Side::Off) s = Side::Asked;
  };
  ask(ours_[OPT_BINARY]);
  ask(ours_[OPT_SGA]);
  ask(ours_[OPT_COM_PORT]);
  ask(theirs_[OPT_BINARY]);
  ask(theirs_[OPT_SGA]);
  return {IAC,     WILL, OPT_BINARY, IAC,     DO,  OPT_BINARY, IAC,         WILL,
          OPT_SGA, IAC,  DO,         OPT_SGA, IAC, WILL,       OPT_COM_PORT};
}

std::optional<std::array<uint8_t, 3>> Negotiation::OnReceived(uint8_t verb, uint8_t option) {
  Side& ours = ours_[option];
  Side& theirs = theirs_[option];
  switch (verb) {
    case DO:
      if (!WeMay(option)) return Say(WONT, option);
      if (ours == Side::On) return std::nullopt;
      if (ours == Side::Asked) {
        ours = Side::On;
        return std::nullopt;
      }
      ours = Side::On;
      return Say(WILL, option);
    case DONT:
      if (ours == Side::On) {
        ours = Side::Refused;
        return Say(WONT, option);
      }
      if (ours == Side::Asked) ours = Side::Refused;
      return std::nullopt;
    case WILL:
      if (!TheyMay(option)) return Say(DONT, option);
      if (theirs == Side::On) return std::nullopt;
      if (theirs == Side::Asked) {
        theirs = Side::On;
        return std::nullopt;
      }
      theirs = Side::On;
      return Say(DO, option);
    case WONT:
      if (theirs == Side::On) {
        theirs = Side::Refused;
        return Say(DONT, option);
      }
      if (theirs == Side::Asked) theirs = Side::Refused;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool Negotiation::Settled() const {
  const auto decided = [](Side s) { return s == Side::On || s == Side::Refused; };
  return decided(ours_[OPT_COM_PORT]) && decided(ours_[OPT_BINARY]) && decided(theirs_[OPT_BINARY]);
}

bool Negotiation::Accepted() const {
  return ours_[OPT_COM_PORT] == Side::On && ours_[OPT_BINARY] == Side::On &&
         theirs_[OPT_BINARY] == Side::On;
}

size_t Escape(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t& out_n) {
  out_n = 0;
  size_t i = 0;
  for (; i < n; ++i) {
    const size_t need = in[i] == IAC ? 2 : 1;
    if (out_n + need > cap) break;
    out[out_n++] = in[i];
    if (need == 2) out[out_n++] = IAC;
  }
  return i;
}

Frame ComPortCommand(uint8_t command, const uint8_t* value, size_t n) {
  Frame f;
  const auto put = [&f](uint8_t b) { f.bytes[f.size++] = b; };
  put(IAC);
  put(SB);
  put(OPT_COM_PORT);
  put(command);
  for (size_t i = 0; i < n && f.size + 4 <= f.bytes.size(); ++i) {
    put(value[i]);
    if (value[i] == IAC) put(IAC);
  }
  put(IAC);
  put(SE);
  return f;
}

Frame ComPortCommand(uint8_t command, uint8_t value) {
  return ComPortCommand(command, &value, 1);
}

Frame SetBaudCommand(uint32_t baud) {
  const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                            static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  return ComPortCommand(CPO_SET_BAUDRATE, value, sizeof value);
}

}  // namespace telnet

namespace {

using namespace telnet;

constexpr std::string_view URL_SCHEME = "rfc2217://";
constexpr uint32_t CONNECT_LIMIT_MS = 5000;
// How long the server may take to agree the options, or to answer a speed change or a purge.
// Far above any round trip the handshake's own waits could live with.
constexpr auto ANSWER_LIMIT = std::chrono::milliseconds(3000);
constexpr uint32_t CONTROL_WRITE_LIMIT_MS = 2000;
constexpr size_t RING_BYTES = 1 << 16;
constexpr size_t READ_CHUNK = 4096;
// Writes are escaped through a buffer of this size: a command of the control fits in one go.
constexpr size_t ESCAPE_BUFFER = 1024;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class RemoteSerialPort final : public SerialPort, Sink {
 public:
  explicit RemoteSerialPort(std::unique_ptr<StreamSocket> socket)
      : socket_(std::move(socket)), ring_(std::make_unique<uint8_t[]>(RING_BYTES)) {}

  ~RemoteSerialPort() override {
    pump_stop_.Set();
    if (pump_.joinable()) pump_.join();
  }
  RemoteSerialPort(const RemoteSerialPort&) = delete;
  RemoteSerialPort& operator=(const RemoteSerialPort&) = delete;

  // Starts the reading thread and agrees the options with the server.
  ErrorCode Start() {
    // The requests go out before anything the server sent is read, so that its own requests
    // count as answers.
    const std::array<uint8_t, Negotiation::OPENING_BYTES> opening = negotiation_.Open();
    if (const ErrorCode e = SendControl(opening.data(), opening.size())) return e;
    try {
      pump_ = std::thread(&RemoteSerialPort::Pump, this);
    } catch (const std::system_error& e) {
      return e.code().value() ? static_cast<ErrorCode>(e.code().value()) : NetError(NetFault::Busy);
    }
    std::unique_lock lock(mutex_);
    const bool settled =
        changed_.wait_for(lock, ANSWER_LIMIT, [this] { return lost_ || negotiation_.Settled(); });
    // A server that takes the connection and closes it at once serves the port to another
    // client (ser2net does so) or not at all.
    if (lost_) return NetError(NetFault::Busy);
    if (!settled) return NetError(NetFault::TimedOut);
    return negotiation_.Accepted() ? 0 : NetError(NetFault::Unsupported);
  }

  // The server keeps its own buffers; there is nothing to size here.
  ErrorCode SetQueues(uint32_t, uint32_t) override { return 0; }
  ErrorCode SetTimeouts() override { return 0; }

  ErrorCode GetSettings(LineSettings& out) override {
    out.baud = baud_.load(std::memory_order_acquire);
    out.dtr = dtr_;
    out.rts = rts_;
    return 0;
  }

  ErrorCode SetSettings(const LineSettings& settings) override {
    // One write with every command, then one wait for the speed's answer: a setting costs a
    // single round trip.
    std::array<uint8_t, 128> out{};
    size_t n = 0;
    const auto add = [&](const Frame& f) {
      std::memcpy(out.data() + n, f.bytes.data(), f.size);
      n += f.size;
    };
    const bool first = !framed_;
    if (first) {
      add(ComPortCommand(CPO_SET_DATASIZE, 8));
      add(ComPortCommand(CPO_SET_PARITY, PARITY_NONE));
      add(ComPortCommand(CPO_SET_STOPSIZE, STOPSIZE_1));
      add(ComPortCommand(CPO_SET_CONTROL, CONTROL_NO_FLOW));
      add(ComPortCommand(CPO_SET_LINESTATE_MASK, LINESTATE_ERRORS));
      add(ComPortCommand(CPO_SET_MODEMSTATE_MASK, MODEMSTATE_LEVELS));
    }
    const bool speed = first || settings.baud != baud_.load(std::memory_order_acquire);
    if (speed) add(SetBaudCommand(settings.baud));
    if (first || settings.dtr != dtr_) {
      add(ComPortCommand(CPO_SET_CONTROL, settings.dtr ? CONTROL_DTR_ON : CONTROL_DTR_OFF));
    }
    if (first || settings.rts != rts_) {
      add(ComPortCommand(CPO_SET_CONTROL, settings.rts ? CONTROL_RTS_ON : CONTROL_RTS_OFF));
    }
    if (n == 0) return 0;
    uint64_t answers = 0;
    {
      std::lock_guard lock(mutex_);
      answers = baud_answers_;
    }
    if (const ErrorCode e = SendControl(out.data(), n)) return e;
    framed_ = true;
    dtr_ = settings.dtr;
    rts_ = settings.rts;
    if (!speed) return 0;
    std::unique_lock lock(mutex_);
    const bool answered =
        changed_.wait_for(lock, ANSWER_LIMIT, [&] { return lost_ || baud_answers_ != answers; });
    if (answered && baud_answers_ != answers) return 0;
    return Failure();
  }

  ErrorCode PurgeInput() override {
    uint64_t purges = 0;
    {
      std::lock_guard lock(mutex_);
      purges = purge_answers_;
    }
    const Frame f = ComPortCommand(CPO_PURGE_DATA, PURGE_RECEIVE);
    if (const ErrorCode e = SendControl(f.bytes.data(), f.size)) return e;
    // Data the server sent before it purged is still on its way; its answer comes after it, and
    // the reading thread discards everything up to there.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, ANSWER_LIMIT, [&] { return lost_ || purge_answers_ != purges; });
    if (purge_answers_ != purges) return 0;
    return Failure();
  }

  // Line errors are the server's to clear; it only reports them.
  void ClearErrors() override {}

  ReadResult Read(uint8_t* buf, size_t cap, size_t& got, Event& stop) override {
    got = 0;
    for (;;) {
      uint64_t tail = tail_.load(std::memory_order_relaxed);
      const uint64_t purged = purged_to_.load(std::memory_order_acquire);
      if (tail < purged) tail = purged;
      const uint64_t head = head_.load(std::memory_order_acquire);
      if (head > tail) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(head - tail, cap));
        const size_t at = static_cast<size_t>(tail % RING_BYTES);
        const size_t first = std::min(n, RING_BYTES - at);
        std::memcpy(buf, ring_.get() + at, first);
        std::memcpy(buf + first, ring_.get(), n - first);
        // Sequentially consistent with the thread's flag and its second look at the room.
        tail_.store(tail + n);
        if (pump_waits_.load()) room_.Set();
        got = n;
        return ReadResult::Data;
      }
      tail_.store(tail, std::memory_order_release);
      if (lost_flag_.load(std::memory_order_acquire)) return ReadResult::HungUp;
      data_.Clear();
      // A byte or the end that came between the test and the clear is seen here.
      if (head_.load(std::memory_order_acquire) > tail ||
          lost_flag_.load(std::memory_order_acquire)) {
        continue;
      }
      if (RealClock().WaitTwo(stop, data_, INFINITE) == WAIT_OBJECT_0) return ReadResult::Stopped;
    }
  }

  WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event& stop,
                    uint32_t limit_ms) override {
    written = 0;
    std::lock_guard lock(write_mutex_);
    if (half_escape_) {
      size_t w = 0;
      const uint8_t iac = IAC;
      const WriteResult r = socket_->Write(&iac, 1, w, stop, limit_ms);
      if (r != WriteResult::Done) return r;
      half_escape_ = false;
    }
    while (written < count) {
      size_t encoded = 0;
      const size_t taken =
          Escape(data + written, count - written, escape_.data(), escape_.size(), encoded);
      size_t sent = 0;
      const WriteResult r = socket_->Write(escape_.data(), encoded, sent, stop, limit_ms);
      if (r != WriteResult::Done) {
        // Count the source bytes whose encoding went out whole; a doubled 0xFF cut in two
        // counts as sent, and its second half goes first next time.
        size_t j = 0;
        for (size_t k = 0; k < taken && j < sent; ++k) {
          const size_t need = data[written + k] == IAC ? 2 : 1;
          if (j + need > sent) {
            half_escape_ = true;
            ++written;
            break;
          }
          j += need;
          ++written;
        }
        return r;
      }
      written += taken;
    }
    return WriteResult::Done;
  }

 private:
  // Why an answer did not come (under mutex_). ser2net agrees the options before it finds the
  // port taken, then says so in text and closes: a connection that ends before the server has
  // answered any command was turned away.
  ErrorCode Failure() const {
    if (!lost_) return NetError(NetFault::TimedOut);
    return NetError(served_ ? NetFault::Lost : NetFault::Busy);
  }

  // Control bytes from either thread; the connection's end is the port's loss, told by Read.
  ErrorCode SendControl(const uint8_t* bytes, size_t n) {
    WriteResult r = WriteResult::Done;
    {
      std::lock_guard lock(write_mutex_);
      size_t w = 0;
      const uint8_t iac = IAC;
      if (half_escape_ &&
          socket_->Write(&iac, 1, w, pump_stop_, CONTROL_WRITE_LIMIT_MS) == WriteResult::Done) {
        half_escape_ = false;
      }
      r = socket_->Write(bytes, n, w, pump_stop_, CONTROL_WRITE_LIMIT_MS);
    }
    switch (r) {
      case WriteResult::Done:
        return 0;
      case WriteResult::TimedOut:
        return NetError(NetFault::TimedOut);
      case WriteResult::Stopped:
        return NetError(NetFault::Interrupted);
      case WriteResult::HungUp:
      case WriteResult::Failed:
        break;
    }
    // The write may learn of the end before the reading thread does.
    MarkLost();
    std::lock_guard lock(mutex_);
    return Failure();
  }

  void MarkLost() {
    {
      std::lock_guard lock(mutex_);
      lost_ = true;
    }
    lost_flag_.store(true, std::memory_order_release);
    changed_.notify_all();
    data_.Set();
  }

  void Pump() {
    std::array<uint8_t, READ_CHUNK> buf;
    for (;;) {
      // Room for a whole chunk first: the thread stops reading while the ring is full.
      while (RING_BYTES -
                 (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire)) <
             buf.size()) {
        pump_waits_.store(true);
        if (RING_BYTES - (head_.load(std::memory_order_relaxed) - tail_.load()) >= buf.size()) {
          break;
        }
        if (RealClock().WaitTwo(pump_stop_, room_, INFINITE) == WAIT_OBJECT_0) return;
      }
      pump_waits_.store(false, std::memory_order_relaxed);
      size_t got = 0;
      const ReadResult r = socket_->Read(buf.data(), buf.size(), got, pump_stop_);
      if (r == ReadResult::Stopped) return;
      if (r != ReadResult::Data) {
        MarkLost();
        return;
      }
      purge_at_.reset();
      const size_t n = decoder_.Feed(buf.data(), got, buf.data(), *this);
      const uint64_t head = head_.load(std::memory_order_relaxed);
      const size_t at = static_cast<size_t>(head % RING_BYTES);
      const size_t first = std::min(n, RING_BYTES - at);
      std::memcpy(ring_.get() + at, buf.data(), first);
      std::memcpy(ring_.get(), buf.data() + first, n - first);
      head_.store(head + n, std::memory_order_release);
      if (purge_at_) {
        purged_to_.store(head + *purge_at_, std::memory_order_release);
        {
          std::lock_guard lock(mutex_);
          ++purge_answers_;
        }
        changed_.notify_all();
      }
      if (n > 0) data_.Set();
    }
  }

  void OnNegotiation(uint8_t verb, uint8_t option) override {
    std::optional<std::array<uint8_t, 3>> answer;
    {
      std::lock_guard lock(mutex_);
      answer = negotiation_.OnReceived(verb, option);
    }
    if (answer) SendControl(answer->data(), answer->size());
    changed_.notify_all();
  }

  void OnSubnegotiation(uint8_t option, const uint8_t* data, size_t n, size_t produced) override {
    if (option != OPT_COM_PORT || n == 0) return;
    if (data[0] >= CPO_SERVER) {
      std::lock_guard lock(mutex_);
      served_ = true;
    }
    switch (data[0]) {
      case CPO_SERVER + CPO_SET_BAUDRATE:
        if (n >= 5) {
          const uint32_t baud = static_cast<uint32_t>(data[1]) << 24 |
                                static_cast<uint32_t>(data[2]) << 16 |
                                static_cast<uint32_t>(data[3]) << 8 | data[4];
          baud_.store(baud, std::memory_order_release);
          {
            std::lock_guard lock(mutex_);
            ++baud_answers_;
          }
          changed_.notify_all();
        }
        break;
      case CPO_SERVER + CPO_PURGE_DATA:
        purge_at_ = produced;
        break;
      case CPO_SERVER + CPO_NOTIFY_LINESTATE:
        if (n >= 2) line_state_.store(data[1], std::memory_order_relaxed);
        break;
      case CPO_SERVER + CPO_NOTIFY_MODEMSTATE:
        if (n >= 2) modem_state_.store(data[1], std::memory_order_relaxed);
        break;
      default:
        // The answers to the framing, the lines and the masks repeat what was asked.
        break;
    }
  }

  std::unique_ptr<StreamSocket> socket_;
  std::thread pump_;
  Event pump_stop_{Event::Reset::Manual};
  Event data_{Event::Reset::Manual};
  Event room_{Event::Reset::Auto};

  // The ring: the reading thread writes head_, Read writes tail_; both count bytes since the
  // start, so a purge is a position too.
  std::unique_ptr<uint8_t[]> ring_;
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> purged_to_{0};
  std::atomic<bool> pump_waits_{false};
  std::atomic<bool> lost_flag_{false};

  // The reading thread's own.
  Decoder decoder_;
  std::optional<size_t> purge_at_;

  // Under mutex_; changed_ tells each change.
  std::mutex mutex_;
  std::condition_variable changed_;
  Negotiation negotiation_;
  bool lost_ = false;
  bool served_ = false;  // the server has answered a command
  uint64_t baud_answers_ = 0;
  uint64_t purge_answers_ = 0;

  // The speed the server last said it runs at; 0 until it has said one.
  std::atomic<uint32_t> baud_{0};
  std::atomic<uint8_t> line_state_{0};
  std::atomic<uint8_t> modem_state_{0};
  // The window thread's own.
  bool framed_ = false;
  bool dtr_ = false;
  bool rts_ = false;

  std::mutex write_mutex_;
  std::array<uint8_t, ESCAPE_BUFFER> escape_{};
  bool half_escape_ = false;  // under write_mutex_
};

}  // namespace

bool IsRemoteSerialUrl(const std::string& path) {
  return path.size() >= URL_SCHEME.size() &&
         EqualNoCase(std::string_view(path).substr(0, URL_SCHEME.size()), URL_SCHEME);
}

std::optional<RemoteSerialAddress> ParseRemoteSerialUrl(const std::string& url) {
  if (!IsRemoteSerialUrl(url)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(URL_SCHEME.size());
  RemoteSerialAddress a;
  size_t colon = 0;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    a.host = std::string(rest.substr(1, close - 1));
    colon = close + 1;
    if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
  } else {
    colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    a.host = std::string(rest.substr(0, colon));
    for (const char c : a.host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
      if (!ok) return std::nullopt;
    }
  }
  const std::string_view digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  a.port = static_cast<uint16_t>(port);
  return a;
}

ErrorCode OpenRemoteSerial(const std::string& url, std::unique_ptr<SerialPort>& out) {
  out.reset();
  const std::optional<RemoteSerialAddress> address = ParseRemoteSerialUrl(url);
  if (!address) return NetError(NetFault::BadAddress);
  std::unique_ptr<StreamSocket> socket;
  if (const ErrorCode e = ConnectTcp(address->host, address->port, CONNECT_LIMIT_MS, socket)) {
    return e;
  }
  auto port = std::make_unique<RemoteSerialPort>(std::move(socket));
  if (const ErrorCode e = port->Start()) return e;
  out = std::move(port);
  return 0;
}

}  // namespace quenlo
