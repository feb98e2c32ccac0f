// The public host API end to end, over a pseudo-terminal to the simulated adapter: the example
// program as a user builds it, and the API's own values.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "quenlo/quenlo.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

const std::string kExample = QUENLO_BINARY_DIR "/examples/example_monitor";

std::unique_ptr<sim::PtyLink> Adapter(uint8_t type = 2) {
  sim::AdapterConfig config;
  config.device_type = type;
  auto link = std::make_unique<sim::PtyLink>(config);
  sim::PumpOptions pump;
  pump.enabled = true;
  pump.messages_per_second = 500;
  link->SetPump(pump);
  EXPECT_EQ(link->Start(), 0u);
  return link;
}

TEST(HostApi, TheExampleProgramPrintsMessages) {
  auto link = Adapter();
  const std::string command = kExample + " " + link->path() + " 5";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), out)) text += buf.data();
  const int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_GE(lines, 5);
  EXPECT_EQ(text.rfind("0x", 0), 0u) << text;
}

struct Collect : Events {
  std::vector<Message> messages;
  int connected = 0;
  void OnMessage(const Message& m) override { messages.push_back(m); }
  void OnConnection(bool up) override { connected += up ? 1 : 0; }
};

TEST(HostApi, MessagesAsValuesAndTheLoopAsAFileDescriptor) {
  auto link = Adapter();
  Collect events;
  quenlo::Adapter adapter;
  adapter.SetDevice(link->path());
  adapter.SetEvents(&events);
  adapter.Open();
  ASSERT_TRUE(adapter.RunUntil([&] { return events.messages.size() >= 20; }, 20000));
  EXPECT_EQ(events.connected, 1);
  EXPECT_TRUE(adapter.IsConnected());
  EXPECT_EQ(adapter.DeviceType(), 2);
  EXPECT_DOUBLE_EQ(adapter.FirmwareVersion(), 2.3);
  const auto now = std::chrono::system_clock::now();
  for (const Message& m : events.messages) {
    if (m.bytes.empty()) continue;
    EXPECT_EQ(m.address, m.bytes[0]);
    EXPECT_EQ(m.addr7, m.bytes[0] >> 1);
    EXPECT_EQ(m.rw, (m.bytes[0] & 1) ? 'R' : 'W');
    EXPECT_TRUE(m.acks.empty()) << "acknowledges are not watched by default";
    EXPECT_LE(m.start, m.end);
    // Stamped by the stream clock, which follows the host's clock to within a second.
    EXPECT_LT(std::chrono::abs(now - m.start), std::chrono::seconds(60));
  }
  // The loop driven from outside: the fd tells when there is work.
  events.messages.clear();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (events.messages.size() < 5 && std::chrono::steady_clock::now() < guard) {
    pollfd p{adapter.Fd(), POLLIN, 0};
    const std::optional<int64_t> due = adapter.NextDueMs();
    poll(&p, 1, due ? static_cast<int>(*due) : 1000);
    adapter.Dispatch();
  }
  EXPECT_GE(events.messages.size(), 5u);
  adapter.Close();
  EXPECT_FALSE(adapter.IsOpen());
}

TEST(HostApi, OpenErrorsCarryTheSystemsCode) {
  quenlo::Adapter adapter;
  adapter.SetDevice("/dev/quenlo-no-such-device");
  try {
    adapter.Open();
    FAIL() << "opened a device that does not exist";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), static_cast<uint32_t>(ENOENT));
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(adapter.IsOpen());
}

}  // namespace
}  // namespace quenlo
