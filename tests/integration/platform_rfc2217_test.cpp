// The RFC 2217 port against a server of the test's own on 127.0.0.1, for what ser2net does not
// show at will: a server that runs a speed other than the one asked (the read-back tells it), one
// without the COM-PORT-OPTION, one that turns the client away, the purge's edge in the data, and
// 0xFF on the wire both ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/rfc2217.h"
#include "platform/serial.h"
#include "support/serial_read.h"
#include "support/wait_for.h"

namespace quenlo {
namespace {

using namespace telnet;
using test::WaitFor;
using Bytes = std::vector<uint8_t>;

struct ServerOptions {
  bool com_port = true;        // agrees to the COM-PORT-OPTION
  bool close_at_once = false;  // closes every connection it accepts
  // The speed it says it runs at when asked for one.
  std::function<uint32_t(uint32_t)> speed = [](uint32_t asked) { return asked; };
  // Sent before the purge's answer, as data still on its way.
  Bytes before_purge_answer = {};
};

// One client at a time; it decodes what the client sends with the same codec.
class FakeServer : Sink {
 public:
  explicit FakeServer(ServerOptions options) : options_(std::move(options)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(listen(listen_, 1), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() override {
    shutdown(listen_, SHUT_RDWR);
    CloseClient();
    thread_.join();
    close(listen_);
  }

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  void Send(const Bytes& raw) { ::send(client_, raw.data(), raw.size(), MSG_NOSIGNAL); }
  void CloseClient() {
    std::lock_guard lock(mutex_);
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
  }
  Bytes Data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  Bytes Raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  bool Connected() const { return client_ >= 0; }

 private:
  void Serve() {
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    if (options_.close_at_once) {
      close(fd);
      return;
    }
    // Each answer at once, as a server must for the speed's read-back to be quick.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
    uint8_t buf[512];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        raw_.insert(raw_.end(), buf, buf + n);
      }
      const size_t d = decoder_.Feed(buf, static_cast<size_t>(n), buf, *this);
      std::lock_guard lock(mutex_);
      data_.insert(data_.end(), buf, buf + d);
    }
  }

  void OnNegotiation(uint8_t verb, uint8_t option) override {
    if (verb == WILL) {
      Send({IAC, option == OPT_COM_PORT && !options_.com_port ? DONT : DO, option});
    } else if (verb == DO) {
      Send({IAC, WILL, option});
    }
  }

  void OnSubnegotiation(uint8_t option, const uint8_t* data, size_t n, size_t) override {
    if (option != OPT_COM_PORT || n == 0) return;
    if (data[0] == CPO_SET_BAUDRATE && n == 5) {
      const uint32_t asked = static_cast<uint32_t>(data[1]) << 24 |
                             static_cast<uint32_t>(data[2]) << 16 |
                             static_cast<uint32_t>(data[3]) << 8 | data[4];
      const Frame f = SetBaudCommand(options_.speed(asked));
      Bytes answer(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.size));
      answer[3] = CPO_SERVER + CPO_SET_BAUDRATE;
      Send(answer);
      return;
    }
    if (data[0] == CPO_PURGE_DATA) Send(options_.before_purge_answer);
    Bytes answer = {IAC, SB, OPT_COM_PORT, static_cast<uint8_t>(CPO_SERVER + data[0])};
    answer.insert(answer.end(), data + 1, data + n);
    answer.insert(answer.end(), {IAC, SE});
    Send(answer);
  }

  ServerOptions options_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> client_{-1};
  std::thread thread_;
  Decoder decoder_;
  mutable std::mutex mutex_;
  Bytes data_;
  Bytes raw_;
};

// Reads until n bytes came, or the port ends.
Bytes ReadBytes(SerialPort& port, size_t n) {
  Event stop(Event::Reset::Manual);
  return test::ReadAtLeast(port, n, stop);
}

TEST(Rfc2217Port, TheSpeedReadsBackAsTheServerAnswers) {
  // This server cannot run faster than 115200: it says so in its answer.
  FakeServer server({.speed = [](uint32_t asked) { return std::min<uint32_t>(asked, 115200); }});
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(server.Url(), port), 0u);
  for (const auto& [asked, runs] : {std::pair<uint32_t, uint32_t>{4800, 4800},
                                    {115200, 115200},
                                    {921600, 115200},
                                    {57600, 57600}}) {
    LineSettings s;
    s.baud = asked;
    s.dtr = s.rts = true;
    EXPECT_EQ(port->SetSettings(s), 0u) << asked;
    LineSettings now;
    ASSERT_EQ(port->GetSettings(now), 0u);
    EXPECT_EQ(now.baud, runs) << asked;
    EXPECT_TRUE(now.dtr && now.rts);
  }
}

TEST(Rfc2217Port, ServersThatCannotServeThePort) {
  struct Case {
    const char* name;
    ServerOptions options;
    ErrorCode error;
  };
  const Case cases[] = {
      {"no COM-PORT-OPTION", {.com_port = false}, static_cast<ErrorCode>(EPROTONOSUPPORT)},
      {"turned away", {.close_at_once = true}, static_cast<ErrorCode>(EBUSY)},
  };
  for (const Case& c : cases) {
    FakeServer server(c.options);
    std::unique_ptr<SerialPort> port;
    EXPECT_EQ(OpenSerialDevice(server.Url(), port), c.error) << c.name;
    EXPECT_FALSE(port) << c.name;
  }
}

TEST(Rfc2217Port, FFCrossesBothWaysDoubledOnTheWire) {
  FakeServer server({});
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(server.Url(), port), 0u);
  Event stop(Event::Reset::Manual);
  const Bytes out = {0x41, 0xFF, 0x42, 0xFF, 0xFF, 0x0D};
  size_t written = 0;
  ASSERT_EQ(port->Write(out.data(), out.size(), written, stop, 2000), WriteResult::Done);
  EXPECT_EQ(written, out.size());
  ASSERT_TRUE(WaitFor([&] { return server.Data().size() >= out.size(); }));
  EXPECT_EQ(server.Data(), out);
  const Bytes raw = server.Raw();
  const Bytes doubled = {0x41, 0xFF, 0xFF, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D};
  EXPECT_NE(std::search(raw.begin(), raw.end(), doubled.begin(), doubled.end()), raw.end());

  // A doubled 0xFF split between two sends is one byte.
  server.Send({0x10, 0xFF});
  server.Send({0xFF, 0x20, 0xFF, 0xFF});
  EXPECT_EQ(ReadBytes(*port, 4), (Bytes{0x10, 0xFF, 0x20, 0xFF}));
}

TEST(Rfc2217Port, APurgeDiscardsWhatCameBeforeTheServersAnswer) {
  FakeServer server({.before_purge_answer = {0x33, 0x34}});
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(server.Url(), port), 0u);
  server.Send({0x31, 0x32});
  ASSERT_EQ(port->PurgeInput(), 0u);
  server.Send({0x35});
  EXPECT_EQ(ReadBytes(*port, 1), (Bytes{0x35}));
}

TEST(Rfc2217Port, AConnectionThatEndsIsAHangUp) {
  FakeServer server({});
  std::unique_ptr<SerialPort> port;
  ASSERT_EQ(OpenSerialDevice(server.Url(), port), 0u);
  server.Send({0x01, 0x02});
  server.CloseClient();
  Event stop(Event::Reset::Manual);
  uint8_t buf[16];
  size_t got = 0;
  // What came before the end is read first.
  Bytes before;
  ReadResult r;
  while ((r = port->Read(buf, sizeof buf, got, stop)) == ReadResult::Data) {
    before.insert(before.end(), buf, buf + got);
  }
  EXPECT_EQ(before, (Bytes{0x01, 0x02}));
  EXPECT_EQ(r, ReadResult::HungUp);
  LineSettings s;
  s.baud = 230400;
  EXPECT_NE(port->SetSettings(s), 0u) << "no answer will come";
}

}  // namespace
}  // namespace quenlo
