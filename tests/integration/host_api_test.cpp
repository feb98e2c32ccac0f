// The public host API end to end, over a pseudo-terminal to the simulated adapter: the example
// program as a user builds it, and the API's own values.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "quenlo/quenlo.h"
#include "quenlo/simulator.h"
#include "sim/pty_link.h"
#include "support/master_script.h"
#include "support/wait_for.h"

namespace quenlo {

// What a failed comparison of values shows.
void PrintTo(const Value& value, std::ostream* os) {
  struct Visit {
    std::ostream& os;
    void operator()(std::monostate) const { os << "(empty)"; }
    void operator()(bool v) const { os << (v ? "true" : "false"); }
    void operator()(int64_t v) const { os << v; }
    void operator()(double v) const { os << v << " (double)"; }
    void operator()(const std::string& v) const { os << '"' << v << '"'; }
    void operator()(const Value::Bytes& v) const { os << "Bytes of " << v.size(); }
    void operator()(const Value::List& v) const {
      os << "[";
      for (const Value& e : v) PrintTo(e, &os), os << " ";
      os << "]";
    }
    void operator()(Date v) const { os << "Date " << v.days; }
  };
  std::visit(Visit{*os}, value.data);
}

namespace {

const std::string kExample = QUENLO_BINARY_DIR "/examples/example_monitor";

std::unique_ptr<sim::PtyLink> Adapter(uint8_t type = 2, bool traffic = true) {
  sim::AdapterConfig config;
  config.device_type = type;
  auto link = std::make_unique<sim::PtyLink>(config);
  sim::PumpOptions pump;
  pump.enabled = traffic;
  pump.messages_per_second = 500;
  link->SetPump(pump);
  if (!traffic) link->adapter().AddDefaultDevices();
  EXPECT_EQ(link->Start(), 0u);
  return link;
}

// What the example prints, its standard error after its standard output.
struct ExampleRun {
  int code = -1;
  std::string text;
};

ExampleRun RunExample(const std::string& args) {
  ExampleRun run;
  const std::string command = kExample + " " + args + " 2>&1";
  FILE* out = popen(command.c_str(), "r");
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return run;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), out)) run.text += buf.data();
  const int status = pclose(out);
  EXPECT_TRUE(WIFEXITED(status));
  run.code = WEXITSTATUS(status);
  return run;
}

TEST(HostApi, TheExampleProgramPrintsMessages) {
  auto link = Adapter();
  // Exactly the count asked, though a pass of the loop may deliver more.
  for (const int count : {1, 5, 40}) {
    const ExampleRun run = RunExample(link->path() + " " + std::to_string(count));
    EXPECT_EQ(run.code, 0) << run.text;
    int lines = 0;
    for (char c : run.text) lines += c == '\n';
    EXPECT_EQ(lines, count) << run.text;
    EXPECT_EQ(run.text.rfind("0x", 0), 0u) << run.text;
  }
}

// Runs through the control's whole watchdog: about seven seconds.
TEST(HostApi, TheExampleProgramSaysWhyWhenNoAdapterAnswers) {
  auto link = std::make_unique<sim::PtyLink>();
  link->adapter().faults().silent = true;
  ASSERT_EQ(link->Start(), 0u);
  const ExampleRun run = RunExample(link->path() + " 5");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.text,
            "no answer from the adapter on " + link->path() + ": check the cable and its power\n");
}

struct Collect : Events {
  std::vector<Message> messages;
  int connected = 0;
  void OnMessage(const Message& m) override { messages.push_back(m); }
  void OnConnection(bool up) override { connected += up ? 1 : 0; }
};

// What the bus saw at each byte, from the control's entries, which invert a read's last one.
TEST(HostApi, AMessagesPayloadAndWhatTheBusSawAtEachByte) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<bool> acks;  // the control's entries; none: not detected
    std::vector<std::optional<bool>> bus;
  };
  const Case cases[] = {
      {"write acked", {0xA0, 0x01}, {true, true}, {true, true}},
      {"write not acked at a byte", {0xA0, 0x01, 0x02}, {true, false, true}, {true, false, true}},
      {"read with the final not-acknowledge", {0xA1, 0x55}, {true, true}, {true, false}},
      {"read of the address alone, not acked", {0xA1}, {true}, {false}},
      {"detection off", {0xA1, 0x55}, {}, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.bytes = c.bytes;
    m.acks = c.acks;
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(m.bus_acked(i), c.bus[i]) << i;
    EXPECT_EQ(m.bus_acked(c.bytes.size()), std::nullopt);
    EXPECT_EQ(std::vector<uint8_t>(m.data().begin(), m.data().end()),
              std::vector<uint8_t>(c.bytes.begin() + 1, c.bytes.end()));
    EXPECT_EQ(m.bytes, c.bytes) << "bytes keeps the address byte";
  }
  EXPECT_TRUE(Message().data().empty());
}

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
    // The same moments as the automation dates, by the zone's rules.
    EXPECT_EQ(m.start, DateToTime(Date{m.start_date}));
    EXPECT_EQ(m.end, DateToTime(Date{m.end_date}));
    // Stamped by the stream clock, which follows the host's clock to within a second.
    EXPECT_LT(std::chrono::abs(now - m.start), std::chrono::seconds(60));
  }
  // The loop driven from outside: the fd tells when there is work.
  events.messages.clear();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t handled = 0;
  while (events.messages.size() < 5 && std::chrono::steady_clock::now() < guard) {
    pollfd p{adapter.Fd(), POLLIN, 0};
    const std::optional<int64_t> due = adapter.NextDueMs();
    poll(&p, 1, due ? static_cast<int>(*due) : 1000);
    handled += adapter.Dispatch();
  }
  EXPECT_GE(events.messages.size(), 5u);
  // Each message came from a piece of work that Dispatch counted.
  EXPECT_GE(handled, 1u);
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

// ---- Bus master by 7-bit address, and the port numbers behind device paths.

// An adapter of type 2 with the EEPROM at 0x50 and no traffic but the host's own, connected.
struct Connected {
  std::unique_ptr<sim::PtyLink> link;
  Collect events;
  quenlo::Adapter adapter;
  explicit Connected(uint8_t type = 2) : link(Adapter(type, false)) {
    adapter.SetDevice(link->path());
    adapter.SetEvents(&events);
    adapter.Open();
    EXPECT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, 20000));
  }
  // The first message that matches, after those seen so far.
  std::optional<Message> Next(const std::function<bool(const Message&)>& match) {
    std::optional<Message> found;
    adapter.RunUntil(
        [&] {
          for (; seen < events.messages.size() && !found; ++seen) {
            if (match(events.messages[seen])) {
              found = events.messages[seen];
            }
          }
          return found.has_value();
        },
        20000);
    return found;
  }
  size_t seen = 0;
};

TEST(HostApi, WriteAndReadTheEepromBySevenBitAddress) {
  Connected c;
  ASSERT_TRUE(c.adapter.IsConnected());
  const std::array<uint8_t, 4> write = {0x30, 'a', 'b', 'c'};
  ASSERT_TRUE(c.adapter.Write(0x50, write));
  auto m = c.Next([](const Message& m) { return m.transmitted && m.bytes.size() == 5; });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bytes, (std::vector<uint8_t>{0xA0, 0x30, 'a', 'b', 'c'}));

  // The pointer back to 0x30, then a read on its own: the address byte with its read bit.
  const std::array<uint8_t, 1> pointer = {0x30};
  ASSERT_TRUE(c.adapter.Write(0x50, pointer));
  ASSERT_TRUE(c.Next([](const Message& m) { return m.bytes == std::vector<uint8_t>{0xA0, 0x30}; }));
  ASSERT_TRUE(c.adapter.Read(0x50, 3));
  m = c.Next([](const Message& m) { return m.transmitted && m.rw == 'R'; });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bytes, (std::vector<uint8_t>{0xA1, 'a', 'b', 'c'}));
  EXPECT_EQ(m->address, 0xA1);
  EXPECT_EQ(m->addr7, 0x50);

  // And the pointer with a read of the largest count a follow-on read takes (the read after
  // the repeated start is not marked as the adapter's own: it is not compared with a transfer).
  ASSERT_TRUE(c.adapter.Write(0x50, pointer, 255));
  m = c.Next([](const Message& m) { return m.rw == 'R'; });
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->repeated_start);
  ASSERT_EQ(m->bytes.size(), 256u);
  EXPECT_EQ(std::vector<uint8_t>(m->bytes.begin() + 1, m->bytes.begin() + 4),
            (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(HostApi, MasterCallsOutOfRangeAreRefused) {
  Connected c;
  ASSERT_TRUE(c.adapter.IsConnected());
  const std::array<uint8_t, 1> pointer = {0x00};
  struct Case {
    const char* what;
    std::function<bool(quenlo::Adapter&)> call;
  };
  const Case cases[] = {
      // A follow-on count is one byte on the wire: 256 must not become a plain write.
      {"read-back 256", [&](quenlo::Adapter& a) { return a.Write(0x50, pointer, 256); }},
      {"read-back 257", [&](quenlo::Adapter& a) { return a.Write(0x50, pointer, 257); }},
      {"read-back -1", [&](quenlo::Adapter& a) { return a.Write(0x50, pointer, -1); }},
      {"write to 0x80", [&](quenlo::Adapter& a) { return a.Write(0x80, pointer); }},
      {"write to -1", [&](quenlo::Adapter& a) { return a.Write(-1, pointer); }},
      {"read of 0", [](quenlo::Adapter& a) { return a.Read(0x50, 0); }},
      {"read of 32768", [](quenlo::Adapter& a) { return a.Read(0x50, 0x8000); }},
      {"read from 0x80", [](quenlo::Adapter& a) { return a.Read(0x80, 1); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_FALSE(k.call(c.adapter));
  }
  // Nothing of them reached the bus: the next transfer is the first one seen.
  const std::array<uint8_t, 2> mark = {0x00, 0x5A};
  ASSERT_TRUE(c.adapter.Write(0x50, mark));
  const auto m = c.Next([](const Message&) { return true; });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bytes, (std::vector<uint8_t>{0xA0, 0x00, 0x5A}));
}

TEST(HostApi, HeldTransfersQueueOneAtATimeAndEndWithTheRelease) {
  Connected c(6);
  ASSERT_TRUE(c.adapter.IsConnected());
  EXPECT_EQ(c.adapter.LineStatus(), 0);
  c.adapter.SetAckDetect(true);
  EXPECT_TRUE(c.adapter.AckDetect());
  c.adapter.SetTransmitBaud(400000);
  EXPECT_EQ(c.adapter.TransmitBaud(), 400000);
  EXPECT_TRUE(c.adapter.IsMasterIdle());
  EXPECT_EQ(c.adapter.MasterSends(), 0);

  // The pointer, then a read that follows it after a repeated start: the write keeps the bus.
  const std::array<uint8_t, 2> write = {0x40, 'x'};
  ASSERT_TRUE(c.adapter.Write(0x50, write));
  ASSERT_TRUE(c.Next([](const Message& m) { return m.transmitted && m.bytes.size() == 3; }));
  ASSERT_TRUE(c.adapter.RunUntil([&] { return c.adapter.IsMasterIdle(); }, 20000));
  const std::array<uint8_t, 1> pointer = {0x40};
  ASSERT_TRUE(c.adapter.WriteHeld(0x50, pointer));
  // Queued behind the write in progress, which went out once so far.
  ASSERT_TRUE(c.adapter.ReadHeld(0x50, 1));
  EXPECT_FALSE(c.adapter.IsMasterIdle());
  EXPECT_EQ(c.adapter.MasterSends(), 1);
  auto m = c.Next([](const Message& m) { return m.transmitted && m.rw == 'R'; });
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->repeated_start);
  EXPECT_EQ(m->bytes, (std::vector<uint8_t>{0xA1, 'x'}));
  c.adapter.ReleaseBusHold();
  ASSERT_TRUE(c.adapter.RunUntil([&] { return c.adapter.IsMasterIdle(); }, 20000));
  EXPECT_EQ(c.adapter.MasterSends(), 0);

  // A read past what the automation method's length can say, the bus free again.
  ASSERT_TRUE(c.adapter.Write(0x50, pointer));
  ASSERT_TRUE(c.adapter.ReadLong(0x50, 0x8001));
  m = c.Next([](const Message& m) { return m.transmitted && m.rw == 'R'; });
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->repeated_start);
  EXPECT_EQ(m->bytes.size(), 0x8002u);
  EXPECT_EQ(m->bytes[1], 'x');
}

TEST(HostApi, HeldAndLongTransfersRefuseWhatTheAdapterCannotDo) {
  const std::array<uint8_t, 1> pointer = {0x00};
  struct Case {
    const char* what;
    uint8_t type;
    std::function<bool(quenlo::Adapter&)> call;
  };
  const Case cases[] = {
      {"held write on type 2", 2, [&](quenlo::Adapter& a) { return a.WriteHeld(0x50, pointer); }},
      {"held read on type 2", 2, [](quenlo::Adapter& a) { return a.ReadHeld(0x50, 1); }},
      {"long held read on type 2", 2, [](quenlo::Adapter& a) { return a.ReadLong(0x50, 1, true); }},
      {"held write to 0x80", 6, [&](quenlo::Adapter& a) { return a.WriteHeld(0x80, pointer); }},
      {"held read of 0", 6, [](quenlo::Adapter& a) { return a.ReadHeld(0x50, 0); }},
      {"held read of 32768", 6, [](quenlo::Adapter& a) { return a.ReadHeld(0x50, 0x8000); }},
      {"long read of 0", 6, [](quenlo::Adapter& a) { return a.ReadLong(0x50, 0); }},
      {"long read of 65536", 6, [](quenlo::Adapter& a) { return a.ReadLong(0x50, 0x10000); }},
      {"long read from 0x80", 6, [](quenlo::Adapter& a) { return a.ReadLong(0x80, 1); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connected c(k.type);
    ASSERT_TRUE(c.adapter.IsConnected());
    EXPECT_FALSE(k.call(c.adapter));
    EXPECT_TRUE(c.adapter.IsMasterIdle());
  }
  // A rate the adapter cannot divide its clock to is kept as the one it will produce.
  Connected c(2);
  c.adapter.SetTransmitBaud(1);
  EXPECT_NE(c.adapter.TransmitBaud(), 1);
  EXPECT_GT(c.adapter.TransmitBaud(), 0);
}

TEST(HostApi, TheTriggerTakesAMatchOnceItsBytesAreLoaded) {
  Connected c(2);
  ASSERT_TRUE(c.adapter.IsConnected());
  // Without bytes to watch for, a match mode is not taken.
  c.adapter.SetTrigger(TriggerType::OutputHighOnMatch);
  EXPECT_EQ(c.adapter.Trigger(), TriggerType::Off);
  c.adapter.SetTrigger(TriggerType::InputRisingEdge);
  EXPECT_EQ(c.adapter.Trigger(), TriggerType::InputRisingEdge);

  const std::array<uint8_t, 2> match = {0xA0, 0x00};
  const std::vector<uint8_t> longest(32, 0xA0);
  const std::vector<uint8_t> too_long(33, 0xA0);
  EXPECT_FALSE(c.adapter.SetTriggerMatch({})) << "no bytes";
  EXPECT_FALSE(c.adapter.SetTriggerMatch(too_long)) << "more than the adapter holds";
  EXPECT_TRUE(c.adapter.SetTriggerMatch(longest, false));
  ASSERT_TRUE(c.adapter.SetTriggerMatch(match));
  c.adapter.SetTrigger(TriggerType::OutputLowOnMatch);
  EXPECT_EQ(c.adapter.Trigger(), TriggerType::OutputLowOnMatch);

  // An adapter that cannot watch the bus for bytes refuses them.
  Connected rook(4);
  ASSERT_TRUE(rook.adapter.IsConnected());
  EXPECT_FALSE(rook.adapter.SetTriggerMatch(match));
  // Nor can one that is not open.
  quenlo::Adapter closed;
  EXPECT_FALSE(closed.SetTriggerMatch(match));
}

// Answers each request of the slave in event mode with the bytes given, from inside the event.
struct AnswerRequests : Collect {
  quenlo::Adapter* adapter = nullptr;
  std::vector<uint8_t> answer;
  int requests = 0;
  bool answered = false;
  void OnSlave(int /*slave*/, int /*address*/, bool request) override {
    if (!request) return;
    ++requests;
    answered = adapter->SlaveData(answer);
  }
};

TEST(HostApi, SlavesAnswerFromTheirBufferOrFromTheEvent) {
  Connected c(2);
  ASSERT_TRUE(c.adapter.IsConnected());
  AnswerRequests answers;
  answers.adapter = &c.adapter;
  answers.answer = {0x77, 0x66};
  c.adapter.SetEvents(&answers);

  ASSERT_TRUE(c.adapter.SetSlaveAddress(1, 0x42));
  EXPECT_EQ(c.adapter.SlaveAddress(1), 0x42);
  const std::array<uint8_t, 3> buffer = {0x11, 0x22, 0x33};
  ASSERT_TRUE(c.adapter.SlaveBuffer(1, buffer));
  ASSERT_TRUE(c.adapter.SetSlaveAddress(2, 0x43));
  ASSERT_TRUE(c.adapter.SlaveEvent(2));
  // Outside a request there is nobody to give data to.
  EXPECT_FALSE(c.adapter.SlaveData(buffer));

  c.link->StartMasterScript(testing::Script("r3@0x42\nr2@0x43"));
  ASSERT_TRUE(
      c.adapter.RunUntil([&] { return c.link->adapter().master_script_finished(); }, 20000));
  const std::vector<sim::TransferResult> results = c.link->adapter().master_script_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].read, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_EQ(results[1].read, (std::vector<uint8_t>{0x77, 0x66}));
  EXPECT_EQ(answers.requests, 1);
  EXPECT_TRUE(answers.answered);

  ASSERT_TRUE(c.adapter.SlaveDisable(1));
  EXPECT_EQ(c.adapter.SlaveAddress(1), std::nullopt);

  struct Case {
    const char* what;
    std::function<bool(quenlo::Adapter&)> call;
  };
  const Case refused[] = {
      {"address of slave 0", [](quenlo::Adapter& a) { return a.SetSlaveAddress(0, 0x42); }},
      {"address of slave 5", [](quenlo::Adapter& a) { return a.SetSlaveAddress(5, 0x42); }},
      {"address 0x80", [](quenlo::Adapter& a) { return a.SetSlaveAddress(1, 0x80); }},
      {"address -1", [](quenlo::Adapter& a) { return a.SetSlaveAddress(1, -1); }},
      {"buffer of slave 5", [&](quenlo::Adapter& a) { return a.SlaveBuffer(5, buffer); }},
      {"buffer of a disabled slave", [&](quenlo::Adapter& a) { return a.SlaveBuffer(1, buffer); }},
      {"events of slave 0", [](quenlo::Adapter& a) { return a.SlaveEvent(0); }},
      {"disable slave 5", [](quenlo::Adapter& a) { return a.SlaveDisable(5); }},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.what);
    EXPECT_FALSE(k.call(c.adapter));
  }
  EXPECT_EQ(c.adapter.SlaveAddress(0), std::nullopt);
  EXPECT_EQ(c.adapter.SlaveAddress(5), std::nullopt);
}

TEST(HostApi, DevicePathsTakeTheHighestFreePortNumbers) {
  // Below them are the numbers of the system's own ports (COM1-96), which must stay theirs.
  auto first = Adapter(2, false);
  auto second = Adapter(2, false);
  quenlo::Adapter a;
  quenlo::Adapter b;
  a.SetDevice(first->path());
  b.SetDevice(second->path());
  a.Open();
  b.Open();
  EXPECT_EQ(a.Get("ComPort"), Value(255));
  EXPECT_EQ(b.Get("ComPort"), Value(254));
  const Value list = a.Get("ComPortList");
  ASSERT_TRUE(list.is<Value::List>());
  EXPECT_EQ(std::count(list.as<Value::List>().begin(), list.as<Value::List>().end(), Value(255)),
            1);
  // A closed path gives its number back.
  a.Close();
  a.Open();
  EXPECT_EQ(a.Get("ComPort"), Value(255));
}

TEST(HostApi, ComPortSetByNameIsThePortOpenUses) {
  auto first = Adapter(2, false);
  auto second = Adapter(2, false);
  quenlo::Adapter holder;
  holder.SetDevice(first->path());
  holder.Open();
  const Value held = holder.Get("ComPort");
  ASSERT_TRUE(held.is<int64_t>());

  // Set to the number of the port the holder has open, in place of a device path and of an
  // earlier number: the open goes to that port, and finds it taken.
  for (const bool device_first : {true, false}) {
    SCOPED_TRACE(device_first ? "after a device path" : "after a port number");
    quenlo::Adapter adapter;
    if (device_first) {
      adapter.SetDevice(second->path());
    } else {
      adapter.SetPort(250);
    }
    adapter.Set("ComPort", held);
    EXPECT_EQ(adapter.Get("ComPort"), held);
    try {
      adapter.Open();
      ADD_FAILURE() << "opened something other than port " << held.as<int64_t>();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), static_cast<uint32_t>(EBUSY)) << e.what();
    }
    EXPECT_FALSE(adapter.IsOpen());
  }
}

// ---- The automation interface by name.

TEST(HostApiByName, PropertiesKeepTheControlsRulesForWhatTheyTake) {
  struct Case {
    const char* name;
    Value given;
    Value read;
  };
  const Case cases[] = {
      {"ComPort", 300, 44},  // the low 8 bits
      {"comport", 7, 7},     // names without regard to case, as the control matches them
      {"BaudRate", 9600, 115200},
      {"BaudRate", 921600, 921600},
      {"BaudRate", "460800", 460800},  // text converts as automation converts it
      {"TransmitBaud", 400000, 0},     // 0 until an adapter that can be bus master is connected
      {"AckDetect", true, true},
      {"Pullups", 1, true},
      {"Slave1Address", 0xA0, 0xA0},
      {"Slave2Address", 162.4, 162},  // rounded
  };
  quenlo::Adapter adapter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.Set(c.name, c.given);
    EXPECT_EQ(adapter.Get(c.name), c.read);
  }
  // Without a connection the message properties give their empty values.
  EXPECT_EQ(adapter.Get("Enabled"), Value(false));
  EXPECT_EQ(adapter.Get("Address"), Value(-1));
  EXPECT_EQ(adapter.Get("Input"), Value(Value::List{}));
  EXPECT_EQ(adapter.Get("TimeStamp"), Value(Date{0.0}));
  EXPECT_EQ(adapter.Get("DeviceVersion"), Value(0.0));
  EXPECT_TRUE(adapter.Call("ComPort") == Value(7)) << "a property called without arguments";
}

TEST(HostApiByName, RefusalsSayWhatKindAndCarryTheStatus) {
  struct Case {
    const char* what;
    std::function<void(quenlo::Adapter&)> call;
    Error::Kind kind;
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"unknown name", [](quenlo::Adapter& a) { a.Get("Nope"); }, Error::Kind::UnknownName,
       0x80020006u, "no member named Nope"},
      {"read-only", [](quenlo::Adapter& a) { a.Set("Len", 3); }, Error::Kind::ReadOnly, 0x800A017Fu,
       "Len is read-only"},
      {"method as property", [](quenlo::Adapter& a) { a.Get("Transmit"); },
       Error::Kind::NotAProperty, 0x80020003u, "it is a method"},
      {"type mismatch", [](quenlo::Adapter& a) { a.Set("ComPort", "COM3"); },
       Error::Kind::TypeMismatch, 0x80020005u,
       "cannot set ComPort: a value of a type it does not take (it takes a number from -32768 to "
       "32767)"},
      {"type mismatch of Enabled", [](quenlo::Adapter& a) { a.Set("Enabled", Value::List{}); },
       Error::Kind::TypeMismatch, 0x80020005u, "(it takes a bool or a number)"},
      {"type mismatch of an argument",
       [](quenlo::Adapter& a) {
         a.Call("Transmit", {"0xA0", Value::Bytes{1}});
       },
       Error::Kind::TypeMismatch, 0x80020005u,
       "Transmit: a value of a type it does not take for "
       "Address (it takes a number from -32768 to 32767)"},
      {"overflow of an argument",
       [](quenlo::Adapter& a) {
         a.Call("Request", {0xA1, 40000});
       },
       Error::Kind::Overflow, 0x8002000Au, "out of its range for Length"},
      {"overflow", [](quenlo::Adapter& a) { a.Set("ComPort", 70000); }, Error::Kind::Overflow,
       0x8002000Au, "out of its range"},
      {"too few", [](quenlo::Adapter& a) { a.Call("Transmit", {0xA0}); },
       Error::Kind::ArgumentCount, 0x8002000Fu, "Transmit takes 2 to 4 arguments"},
      {"too many", [](quenlo::Adapter& a) { a.Call("ResetBus", {1}); }, Error::Kind::ArgumentCount,
       0x8002000Eu, "ResetBus takes 0 arguments"},
      {"open", [](quenlo::Adapter& a) { a.Set("Enabled", true); }, Error::Kind::System, 0x800A0002u,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quenlo::Adapter adapter;
    adapter.SetDevice("/dev/quenlo-no-such-device");
    try {
      c.call(adapter);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.status & 0xFFFF);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(adapter.IsOpen());
  }
}

TEST(HostApiByName, MembersAreTheWholeInterface) {
  const std::vector<Member>& members = quenlo::Adapter::Members();
  std::set<std::string> names;
  int properties = 0;
  for (const Member& m : members) {
    names.insert(m.name);
    properties += m.method ? 0 : 1;
  }
  EXPECT_EQ(names.size(), members.size());
  EXPECT_EQ(properties, 25);
  EXPECT_EQ(members.size(), 25u + 12u);
  for (const Member& m : members) {
    if (m.name == "Transmit") {
      EXPECT_TRUE(m.method);
      EXPECT_EQ(m.params, (std::vector<std::string>{"Address", "Data", "Length", "RequestLength"}));
      EXPECT_EQ(m.required, 2u);
    }
    if (m.name == "Input" || m.name == "ComPort") {
      EXPECT_EQ(m.writable, m.name == "ComPort");
    }
    // Every property reads by name on a fresh adapter.
    if (!m.method) {
      quenlo::Adapter adapter;
      EXPECT_NO_THROW(adapter.Get(m.name)) << m.name;
    }
  }
}

TEST(HostApiByName, DatesAndTimesBothWays) {
  EXPECT_EQ(DateToTime(Date{0.0}), std::chrono::system_clock::time_point{});
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const Date date = TimeToDate(now);
  EXPECT_GT(date.days, 40000.0);
  EXPECT_EQ(DateToTime(date), now);
}

struct ByName : Events {
  quenlo::Adapter* adapter = nullptr;
  std::vector<Message> messages;
  std::vector<Value> inputs;
  std::vector<Value> stamps;
  std::vector<int> statuses;
  void OnMessage(const Message& m) override {
    messages.push_back(m);
    inputs.push_back(adapter->Get("Input"));
    stamps.push_back(adapter->Get("TimeStamp"));
  }
  void OnStatus(int status) override { statuses.push_back(status); }
  bool Has(const std::function<bool(const Message&)>& match) const {
    for (const Message& m : messages) {
      if (match(m)) return true;
    }
    return false;
  }
};

TEST(HostApiByName, EnabledAndTheMasterMethodsOverAPseudoTerminal) {
  auto link = Adapter(2, false);
  ByName events;
  quenlo::Adapter adapter;
  events.adapter = &adapter;
  adapter.SetDevice(link->path());
  adapter.SetEvents(&events);
  adapter.Set("AckDetect", true);
  adapter.Set("Enabled", true);
  ASSERT_TRUE(adapter.RunUntil([&] { return !events.statuses.empty(); }, 20000));
  EXPECT_EQ(events.statuses, std::vector<int>{0});
  EXPECT_TRUE(adapter.IsConnected());
  EXPECT_EQ(adapter.Get("DeviceType"), Value(2));
  EXPECT_EQ(adapter.Get("DeviceVersion"), Value(2.3));

  // A write as bytes, then the pointer as a list and a follow-on read of two, with Length
  // left out.
  EXPECT_EQ(adapter.Call("Transmit", {0xA0, Value::Bytes{0x20, 0x11, 0x22}}), Value(true));
  EXPECT_EQ(adapter.Call("Transmit", {0xA0, Value::List{0x20}, Value(), 2}), Value(true));
  ASSERT_TRUE(adapter.RunUntil(
      [&] { return events.Has([](const Message& m) { return m.rw == 'R'; }); }, 20000));
  bool read_back = false;
  for (size_t i = 0; i < events.messages.size(); ++i) {
    const Message& m = events.messages[i];
    Value::List bytes;
    for (uint8_t b : m.bytes) bytes.emplace_back(b);
    EXPECT_EQ(events.inputs[i], Value(bytes)) << "Input inside the handler is its message";
    ASSERT_TRUE(events.stamps[i].is<Date>());
    EXPECT_EQ(DateToTime(events.stamps[i].as<Date>()), m.start);
    if (m.rw == 'R') read_back = m.bytes == std::vector<uint8_t>{0xA1, 0x11, 0x22};
  }
  EXPECT_TRUE(read_back);
  // The control's one argument error: a Length beyond the data.
  try {
    adapter.Call("Transmit", {0xA0, Value::Bytes{1, 2}, 5});
    ADD_FAILURE() << "a Length beyond its data was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::InvalidArgument);
  }
  EXPECT_EQ(adapter.Call("Transmit", {0xA1, Value::Bytes{1}}), Value(false)) << "a read address";
  adapter.Set("Enabled", false);
  EXPECT_FALSE(adapter.IsOpen());
  EXPECT_EQ(adapter.Get("Enabled"), Value(false));
}

// A program that must stop interrupts the adapter from another thread while a call waits for
// an adapter that stopped answering: the call returns without waiting out its polls, and calls
// wait again as before once the interrupt is cleared.
TEST(HostApi, InterruptEndsAWaitForTheAdapter) {
  auto link = Adapter(2, false);
  quenlo::Adapter adapter;
  adapter.SetDevice(link->path());
  adapter.Open();
  ASSERT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, 20000));
  link->adapter().ChangeFaults([](sim::Faults& f) { f.silent = true; });
  const auto polls = [&] {
    const std::vector<uint8_t> singles = link->adapter().single_commands();
    return std::count(singles.begin(), singles.end(), 0xC5);
  };
  std::thread watch([&] {
    // The call is waiting: it polls the adapter.
    while (polls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    adapter.Interrupt();
  });
  adapter.Set("AckDetect", true);
  watch.join();
  EXPECT_TRUE(adapter.IsInterrupted());
  // A send that waited for its answer polls 16 times.
  EXPECT_LT(polls(), 16);
  adapter.ClearInterrupt();
  EXPECT_FALSE(adapter.IsInterrupted());
  const auto before = polls();
  adapter.Set("AckDetect", false);
  // The last of them may still be on its way through the pseudo-terminal.
  EXPECT_TRUE(quenlo::test::WaitFor([&] { return polls() - before == 16; })) << polls() - before;
  adapter.Close();
}

// ---- What the command needs of the API: the handshake's record, settings files, the ports.

TEST(HostApi, DiagnosticsTellWhatTheHandshakeSaw) {
  quenlo::Adapter idle;
  EXPECT_FALSE(idle.GetDiagnostics().identified);
  EXPECT_EQ(idle.GetDiagnostics().bytes, 0u);

  Connected c;
  ASSERT_TRUE(c.adapter.IsConnected());
  const Diagnostics d = c.adapter.GetDiagnostics();
  EXPECT_TRUE(d.identified);
  EXPECT_EQ(d.device_type, 2);
  EXPECT_EQ(d.firmware, 0x23);
  EXPECT_GT(d.syncs, 0u);
  EXPECT_GE(d.bytes, d.syncs);
  EXPECT_EQ(d.last_fault, Diagnostics::Fault::None);
}

TEST(HostApi, SettingsFilesLoadAsTheSettersKeepThemOrNotAtAll) {
  const std::string path =
      ::testing::TempDir() + "quenlo-host-api-" + std::to_string(getpid()) + ".settings";
  const auto write = [&](const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  quenlo::Adapter adapter;
  write("_Version=65536\nComPort=7\nBaudRate=460800\nAckDetect=TRUE\n");
  adapter.LoadSettings(path);
  EXPECT_EQ(adapter.BaudRate(), 460800);
  EXPECT_EQ(adapter.Get("ComPort"), Value(7));
  EXPECT_EQ(adapter.Get("AckDetect"), Value(true));
  // A speed the setter does not take is the one it would use instead.
  write("_Version=65536\nBaudRate=9600\n");
  adapter.LoadSettings(path);
  EXPECT_EQ(adapter.BaudRate(), 115200);
  // A file with a fault changes nothing, and the error names the file.
  write("_Version=65536\nBaudRate=230400\nComPort=seven\n");
  try {
    adapter.LoadSettings(path);
    ADD_FAILURE() << "loaded a file with a fault";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Other);
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(adapter.BaudRate(), 115200);
  std::remove(path.c_str());
  EXPECT_THROW(adapter.LoadSettings(path), Error);
}

TEST(HostApi, PortNumbersAndTheirDevices) {
  auto link = Adapter(2, false);
  quenlo::Adapter adapter;
  adapter.SetDevice(link->path());
  adapter.Open();
  const std::vector<int> numbers = PortNumbers();
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 255), 1);
  EXPECT_EQ(PortPath(255), link->path());
  adapter.Close();
  EXPECT_EQ(PortPath(255), std::nullopt);
  EXPECT_EQ(PortPath(0), std::nullopt);
}

TEST(HostApi, TheSimulatorIsAnAdapterOpenedByItsPath) {
  Simulator::Options options;
  options.device_type = 6;
  options.firmware = 0x31;
  options.default_devices = true;
  Simulator simulator(options);
  EXPECT_EQ(simulator.Path(), "");
  simulator.Start();
  ASSERT_FALSE(simulator.Path().empty());
  Collect events;
  quenlo::Adapter adapter;
  adapter.SetDevice(simulator.Path());
  adapter.SetEvents(&events);
  adapter.Open();
  ASSERT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, 20000));
  EXPECT_EQ(adapter.DeviceType(), 6);
  EXPECT_DOUBLE_EQ(adapter.FirmwareVersion(), 3.1);
  // Its bus has the EEPROM at 0x50.
  ASSERT_TRUE(adapter.Read(0x50, 2));
  ASSERT_TRUE(adapter.RunUntil(
      [&] {
        return std::any_of(events.messages.begin(), events.messages.end(),
                           [](const Message& m) { return m.transmitted && m.rw == 'R'; });
      },
      20000));
  const auto read = std::find_if(events.messages.begin(), events.messages.end(),
                                 [](const Message& m) { return m.transmitted && m.rw == 'R'; });
  EXPECT_EQ(read->bytes.size(), 3u);
  EXPECT_EQ(read->addr7, 0x50);
  adapter.Close();
  simulator.Stop();
  EXPECT_EQ(simulator.Path(), "");
}

// Records each trigger edge with the date the adapter gives for it inside the event.
struct CollectTriggers : Collect {
  quenlo::Adapter* adapter = nullptr;
  struct Edge {
    std::chrono::system_clock::time_point time;
    bool rising;
    double date;
  };
  std::vector<Edge> edges;
  void OnTrigger(std::chrono::system_clock::time_point time, bool rising) override {
    edges.push_back({time, rising, adapter->TriggerDate()});
  }
};

TEST(HostApi, TheSimulatorsOtherMasterRunsAScriptOnItsBus) {
  struct Case {
    const char* script;
    const char* fault;  // how MasterScriptError begins; null: none
  };
  const Case cases[] = {
      {"r2@0x42\nw1@0x50 0x00 r4\nsleep 10\n# a comment\ntrigger high\ntrigger low\n", nullptr},
      {"", nullptr},
      {"r2@0x80\n", "line 1: "},
      {"r2@0x42\nbogus\n", "line 2: "},
      {"trigger sideways\n", "line 1: "},
      {"# two bytes, one given\nw2@0x50 0x10\n", "line 2: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    const std::optional<std::string> error = Simulator::MasterScriptError(k.script);
    ASSERT_EQ(error.has_value(), k.fault != nullptr);
    if (error) {
      EXPECT_EQ(error->rfind(k.fault, 0), 0u) << *error;
    }
  }

  Simulator::Options options;
  options.default_devices = true;
  Simulator simulator(options);
  simulator.Start();
  EXPECT_THROW(simulator.RunMasterScript("bogus\n"), Error);

  CollectTriggers events;
  quenlo::Adapter adapter;
  events.adapter = &adapter;
  adapter.SetDevice(simulator.Path());
  adapter.SetEvents(&events);
  adapter.Open();
  ASSERT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, 20000));
  EXPECT_EQ(adapter.TriggerDate(), 0.0) << "before any trigger";
  ASSERT_TRUE(adapter.SetSlaveAddress(1, 0x42));
  const std::array<uint8_t, 2> data = {0x11, 0x22};
  ASSERT_TRUE(adapter.SlaveBuffer(1, data));
  adapter.SetTrigger(TriggerType::InputEdge);
  ASSERT_EQ(adapter.Trigger(), TriggerType::InputEdge);

  simulator.RunMasterScript(cases[0].script);
  const auto seen = [&](int address) {
    return std::find_if(events.messages.begin(), events.messages.end(),
                        [address](const Message& m) { return m.address == address; });
  };
  // The slave answers the other master's read, and the EEPROM its write and read back.
  ASSERT_TRUE(adapter.RunUntil(
      [&] {
        return events.edges.size() >= 2 && seen(0x85) != events.messages.end() &&
               seen(0xA1) != events.messages.end();
      },
      20000));
  EXPECT_EQ(seen(0x85)->bytes, (std::vector<uint8_t>{0x85, 0x11, 0x22}));
  EXPECT_FALSE(seen(0x85)->transmitted);
  EXPECT_TRUE(seen(0xA1)->repeated_start);
  EXPECT_EQ(seen(0xA1)->bytes.size(), 5u);
  EXPECT_TRUE(events.edges[0].rising);
  EXPECT_FALSE(events.edges[1].rising);
  for (const CollectTriggers::Edge& e : events.edges) {
    EXPECT_NE(e.date, 0.0);
    // The same moment as the time the event gave, to the millisecond.
    EXPECT_EQ(DateToTime(Date{e.date}), e.time);
  }
  EXPECT_EQ(adapter.TriggerDate(), events.edges.back().date) << "the last one delivered";
  adapter.Close();
}

}  // namespace
}  // namespace quenlo
