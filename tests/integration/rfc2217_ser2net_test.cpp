// Adapters served over the network: the real ser2net on 127.0.0.1, started by the test on a
// free port with a configuration of its own, bridges a simulated adapter's pseudo-terminal to
// RFC 2217, and the built command (and the host API) reach it as rfc2217://127.0.0.1:PORT.
// Monitoring, transfers with read-back, slaves and the trigger work as on the pty; the speeds
// of the handshake reach the pty; 0xFF data crosses both ways; a server that goes away is the
// lost adapter; a port another client holds, a port nobody serves and a host that does not
// resolve say what to do. ser2net runs as user 65534 when the test is root, as a server would.
// Skipped without ser2net.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "integration/cli_command.h"
#include "integration/cli_events.h"
#include "platform/ports.h"
#include "protocol/commands.h"
#include "quenlo/quenlo.h"
#include "sim/external_master.h"
#include "sim/pty_link.h"
#include "support/delay_proxy.h"
#include "support/wait_for.h"

namespace quenlo {
namespace {

using namespace cli_test;
using nlohmann::json;

constexpr const char* kSer2net = "/usr/sbin/ser2net";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;

// A port of 127.0.0.1 that nothing listens on right now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:port, from the kernel's table: a probing connection
// would make ser2net open the device.
bool Listening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

// ser2net serving one device with RFC 2217 on a free port, in a folder of its own.
class Ser2net {
 public:
  ~Ser2net() {
    Kill(SIGTERM);
    if (!dir_.empty()) {
      std::remove((dir_ + "/ser2net.yaml").c_str());
      std::remove((dir_ + "/ser2net.log").c_str());
      rmdir(dir_.c_str());
    }
  }

  // False when it could not be started (the test fails with the log).
  bool Start(const std::string& device) {
    char dir[] = "/tmp/quenlo-ser2net-XXXXXX";
    if (!mkdtemp(dir)) return false;
    dir_ = dir;
    chmod(dir_.c_str(), 0755);
    port_ = FreePort();
    const std::string config = dir_ + "/ser2net.yaml";
    std::ofstream(config) << "%YAML 1.1\n---\n"
                          << "connection: &quenlo\n"
                          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                          << "  connector: serialdev," << device << ",115200n81,local\n";
    chmod(config.c_str(), 0644);
    std::vector<std::string> args;
    if (geteuid() == 0 && access(kSetpriv, X_OK) == 0) {
      // As a service user, which owns the device as the dialout group would let it.
      chown(device.c_str(), kNobody, kNobody);
      args = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // -u: no UUCP lock files, which a user without /var/lock cannot write.
    for (const char* a : {kSer2net, "-n", "-u", "-c"}) args.push_back(a);
    args.push_back(config);
    const std::string log = dir_ + "/ser2net.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0 && WaitFor([&] { return Listening(port_) || Exited(); }) && !Exited();
  }

  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/ser2net.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool Exited() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class Rfc2217Ser2net : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSer2net, X_OK) != 0) {
      GTEST_SKIP() << kSer2net << " is missing: install the Debian package ser2net "
                   << "(scripts/setup.sh does)";
    }
    Begin({});
  }

  void Begin(const sim::PumpOptions& pump) {
    link_.reset();
    server_.reset();
    sim::AdapterConfig config;
    config.device_type = Dev_Quay;
    config.master_transfers = true;
    link_ = std::make_unique<sim::PtyLink>(config);
    link_->adapter().AddDefaultDevices();
    link_->SetPump(pump);
    ASSERT_EQ(link_->Start(), 0u);
    server_ = std::make_unique<Ser2net>();
    ASSERT_TRUE(server_->Start(link_->path())) << server_->Log();
  }

  static sim::PumpOptions Traffic() {
    sim::PumpOptions pump;
    pump.enabled = true;
    pump.messages_per_second = 200;
    return pump;
  }

  void RunScript(const std::string& text) {
    sim::MasterScript script;
    std::string error;
    ASSERT_TRUE(sim::ParseMasterScript(text, script, error)) << error;
    link_->StartMasterScript(std::move(script));
  }

  // The host has written the trigger's configuration (a write of configuration bytes 1 and 2
  // alone; the handshake writes three registers).
  bool TriggerConfigured() const {
    std::vector<uint8_t> sent;
    for (const sim::Adapter::HostByte& b : link_->adapter().host_log()) sent.push_back(b.value);
    const uint8_t command[] = {CMD_REGISTER_WRITE + 1, REG_CONFIG1};
    return std::search(sent.begin(), sent.end(), std::begin(command), std::end(command)) !=
           sent.end();
  }

  std::unique_ptr<sim::PtyLink> link_;
  std::unique_ptr<Ser2net> server_;
};

TEST_F(Rfc2217Ser2net, MonitorsTheBusAtEverySpeed) {
  Begin(Traffic());
  for (const char* baud : {"115200", "921600", "57600"}) {
    Command monitor({"monitor", "--device", server_->Url(), "--baud", baud, "--count", "20",
                     "--format", "jsonl"});
    ASSERT_EQ(monitor.Finish(), 0) << baud << ": " << monitor.err() << server_->Log();
    const std::vector<json> messages = JsonEvents(monitor.out(), "message");
    EXPECT_EQ(messages.size(), 20u) << baud;
    for (const json& m : messages) EXPECT_TRUE(m["addr7"].is_number()) << m;
    EXPECT_TRUE(Contains(monitor.err(), "closed " + server_->Url() + " after 20 messages, 0 lost"))
        << monitor.err();
    // The speeds of the handshake reached the pty: the wake at 4800, the start at 115200, the
    // monitoring at the speed asked for.
    const std::vector<sim::Adapter::HostByte> log = link_->adapter().host_log();
    const auto at = [&](uint8_t value, uint32_t speed) {
      return std::any_of(log.begin(), log.end(), [&](const sim::Adapter::HostByte& b) {
        return b.value == value && b.baud == speed;
      });
    };
    EXPECT_TRUE(at(CMD_WAKE, 4800)) << baud;
    EXPECT_TRUE(at(CMD_START, 115200)) << baud;
    EXPECT_TRUE(at(CMD_MONITOR, static_cast<uint32_t>(std::stoul(baud)))) << baud;
  }
}

TEST_F(Rfc2217Ser2net, TransfersReadBackWhatTheyWrote) {
  struct Case {
    std::vector<std::string> messages;
    std::string out;
  };
  const Case cases[] = {
      {{"w2@0x50", "0x00", "0xAB", "w1@0x50", "0x00", "r1"}, "0xab\n"},
      // 0xFF both ways: doubled in the buffer writes to the server, and in the report stream
      // and the read-back from it.
      {{"w9@0x50", "0x10", "0xff", "0xff", "0xff", "0xff", "0xff", "0xff", "0xff", "0xff",
        "w1@0x50", "0x10", "r8"},
       "0xff 0xff 0xff 0xff 0xff 0xff 0xff 0xff\n"},
      {{"w5@0x50", "0x20", "0xff", "0x00", "0xff", "0xf4", "w1@0x50", "0x20", "r4"},
       "0xff 0x00 0xff 0xf4\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"transfer", "--device", server_->Url(), "--baud", "921600"};
    args.insert(args.end(), c.messages.begin(), c.messages.end());
    Command transfer(args);
    EXPECT_EQ(transfer.Finish(), 0) << transfer.err() << server_->Log();
    EXPECT_EQ(transfer.out(), c.out);
  }
}

TEST_F(Rfc2217Ser2net, SlavesAnswerTheOtherMaster) {
  Command slave({"slave", "--device", server_->Url(), "--format", "jsonl", "--slave", "1",
                 "--address", "0x51", "--data", "0xff,0x02,0xff"});
  ASSERT_TRUE(WaitFor([&] { return link_->adapter().registers()[REG_SLAVE_ENABLE] & 0x02; }))
      << slave.err();
  RunScript("r3@0x51\nr3@0x51\n");
  ASSERT_TRUE(slave.Until([&] { return JsonEvents(slave.out(), "slave").size() >= 2; }))
      << slave.out() << slave.err();
  for (const json& s : JsonEvents(slave.out(), "slave")) {
    EXPECT_EQ(s["slave"], 1);
    EXPECT_EQ(s["address"], 0xA3);
  }
  slave.Signal(SIGINT);
  EXPECT_EQ(slave.Finish(), 0) << slave.err();
}

TEST_F(Rfc2217Ser2net, TriggerEdgesAndMatches) {
  Command edges({"trigger", "--device", server_->Url(), "--format", "jsonl", "--edge", "both"});
  ASSERT_TRUE(WaitFor([&] { return TriggerConfigured(); })) << edges.err();
  RunScript("trigger high\ntrigger low\ntrigger high\n");
  ASSERT_TRUE(edges.Until([&] { return JsonEvents(edges.out(), "trigger").size() >= 3; }))
      << edges.out() << edges.err();
  std::vector<bool> directions;
  for (const json& t : JsonEvents(edges.out(), "trigger")) directions.push_back(t["direction"]);
  EXPECT_EQ(directions, (std::vector<bool>{true, false, true}));
  edges.Signal(SIGINT);
  EXPECT_EQ(edges.Finish(), 0) << edges.err();

  Begin({});
  Command match({"trigger", "--device", server_->Url(), "--format", "jsonl", "--match", "0xA0,0xFF",
                 "--level", "high"});
  ASSERT_TRUE(WaitFor([&] { return TriggerConfigured(); })) << match.err();
  RunScript("w2@0x50 0xff 0x11\nw2@0x50 0x00 0x11\n");
  ASSERT_TRUE(match.Until([&] { return !JsonEvents(match.out(), "trigger").empty(); }))
      << match.out() << match.err();
  match.Signal(SIGINT);
  EXPECT_EQ(match.Finish(), 0) << match.err();
  EXPECT_EQ(JsonEvents(match.out(), "trigger").size(), 1u);
}

TEST_F(Rfc2217Ser2net, SettingsFilesAndTheHostApi) {
  // A settings file's speed with the device from the command line.
  char name[] = "/tmp/quenlo-rfc2217-settings-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(name) << "_Version=65536\nBaudRate=460800\n";
  Command monitor({"monitor", "--settings", name, "--device", server_->Url(), "--count", "1"});
  RunScript("r1@0x48\n");
  EXPECT_EQ(monitor.Finish(), 0) << monitor.err();
  std::remove(name);
  EXPECT_TRUE(Contains(monitor.err(), "at 460800 baud")) << monitor.err();

  // The host API, by the URL and by a port number aliased to it.
  for (const bool by_alias : {false, true}) {
    Adapter adapter;
    constexpr int kAlias = 201;
    if (by_alias) {
      PortNamespace::Instance().RegisterAlias(kAlias, server_->Url());
      adapter.SetPort(kAlias);
    } else {
      adapter.SetDevice(server_->Url());
    }
    adapter.SetBaudRate(230400);
    adapter.Open();
    EXPECT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, 5000)) << by_alias;
    EXPECT_EQ(adapter.DeviceType(), 2);
    EXPECT_EQ(adapter.BaudRate(), 230400);
    adapter.Close();
    PortNamespace::Instance().RemoveAlias(kAlias);
  }
}

TEST_F(Rfc2217Ser2net, BusyWhileAnotherClientHoldsIt) {
  Command holder({"monitor", "--device", server_->Url()});
  ASSERT_TRUE(holder.WaitForErr("connected: ")) << holder.err();
  Command second({"monitor", "--device", server_->Url()});
  EXPECT_EQ(second.Finish(), 1);
  const std::vector<std::string> err = Lines(second.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "cannot open " + server_->Url() +
                            ": Device or resource busy (the server turned the connection away: "
                            "another client holds the port)");
  holder.Signal(SIGINT);
  EXPECT_EQ(holder.Finish(), 0) << holder.err();
}

TEST_F(Rfc2217Ser2net, AServerKilledMidStreamIsTheLostAdapter) {
  Begin(Traffic());
  Command monitor({"monitor", "--device", server_->Url()});
  ASSERT_TRUE(monitor.WaitForLines(5)) << monitor.err();
  server_->Kill(SIGKILL);
  EXPECT_EQ(monitor.Finish(), 1);
  const std::vector<std::string> err = Lines(monitor.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "lost the adapter on " + server_->Url()) << monitor.err();
}

// The round trips to try: QUENLO_RTT_MS="100,200" lists others (to find where it stops).
std::vector<int> RoundTrips() {
  std::vector<int> ms = {1, 10, 50};
  if (const char* list = std::getenv("QUENLO_RTT_MS")) {
    ms.clear();
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) ms.push_back(std::stoi(item));
  }
  return ms;
}

// Counts the adapter's own transfers as they come back.
struct TransferCount : Events {
  int transmitted = 0;
  void OnMessage(const Message& m) override { transmitted += m.transmitted; }
};

// Through a relay that holds each direction for half the round trip, the handshake and the
// transfers still work. The times are printed (for the README's figures), not checked.
TEST_F(Rfc2217Ser2net, WorksAcrossRoundTripsOf1To50Ms) {
  using std::chrono::steady_clock;
  for (const int rtt : RoundTrips()) {
    test::DelayProxy proxy(server_->port(), std::chrono::milliseconds(rtt));
    Adapter adapter;
    TransferCount count;
    adapter.SetEvents(&count);
    adapter.SetDevice("rfc2217://127.0.0.1:" + std::to_string(proxy.port()));
    adapter.SetBaudRate(921600);
    const auto start = steady_clock::now();
    adapter.Open();
    ASSERT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, 20000))
        << rtt << " ms: " << adapter.GetDiagnostics().restarts << " restarts";
    const auto connected = steady_clock::now();
    EXPECT_EQ(adapter.BaudRate(), 921600) << rtt << " ms";
    constexpr int kTransfers = 10;
    for (int i = 0; i < kTransfers; ++i) {
      const uint8_t bytes[] = {0x30, static_cast<uint8_t>(i)};
      ASSERT_TRUE(adapter.Write(0x50, bytes)) << rtt << " ms";
    }
    ASSERT_TRUE(adapter.RunUntil([&] { return count.transmitted >= kTransfers; }, 30000))
        << rtt << " ms: " << count.transmitted << " of " << kTransfers;
    const auto done = steady_clock::now();
    // A start byte sent again (100 ms after the last acknowledge, when the report is late) makes
    // the adapter write twice; such repeats are reported after the last write, within a round
    // trip. Counted for the figures only.
    adapter.RunFor(static_cast<uint32_t>(2 * rtt + 200));
    const auto ms = [](auto d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const Diagnostics d = adapter.GetDiagnostics();
    std::printf(
        "round trip %d ms: handshake %lld ms (%llu syncs, %llu restarts), %d two-byte writes "
        "%lld ms (%lld ms each), %d reported\n",
        rtt, static_cast<long long>(ms(connected - start)),
        static_cast<unsigned long long>(d.syncs), static_cast<unsigned long long>(d.restarts),
        kTransfers, static_cast<long long>(ms(done - connected)),
        static_cast<long long>(ms(done - connected) / kTransfers), count.transmitted);
    adapter.Close();
  }
}

TEST(Rfc2217Open, APortNobodyServesOrAHostThatDoesNotResolve) {
  const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string url;
    std::string line;
  };
  const Case cases[] = {
      {refused, "cannot open " + refused + ": Connection refused (nothing listens on port " +
                    refused.substr(refused.rfind(':') + 1) +
                    " of 127.0.0.1: is ser2net running there, with a telnet(rfc2217) accepter "
                    "on that port?)"},
      {"rfc2217://nosuch.invalid:3001",
       "cannot open rfc2217://nosuch.invalid:3001: No such host is known (the host name "
       "nosuch.invalid does not resolve: check its spelling, or give its address, as "
       "rfc2217://192.0.2.10:3001)"},
      {"rfc2217://127.0.0.1",
       "cannot open rfc2217://127.0.0.1: Invalid argument (write it rfc2217://HOST:PORT, as "
       "rfc2217://192.0.2.10:3001)"},
  };
  for (const Case& c : cases) {
    Command monitor({"monitor", "--device", c.url});
    EXPECT_EQ(monitor.Finish(), 1) << c.url;
    const std::vector<std::string> err = Lines(monitor.err());
    ASSERT_FALSE(err.empty()) << c.url;
    EXPECT_EQ(err.back(), c.line);
  }
}

}  // namespace
}  // namespace quenlo
