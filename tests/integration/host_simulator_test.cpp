// The simulated adapter through the public API (quenlo/simulator.h): its options and faults as a
// host meets them over the pseudo-terminal, the line events it tells, and its devices, trigger
// input and other master.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenlo/quenlo.h"
#include "quenlo/simulator.h"
#include "support/wait_for.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using Event = Simulator::LineEvent;

// A limit for waits that would otherwise hang; a wait whose condition comes true ends before it.
constexpr uint32_t kGuardMs = 20000;

// Filled while the adapter's loop runs and read from that loop's conditions or after it, so unlike
// LineEvents it takes no lock. Tests declare it before the adapter, which holds a pointer to it
// and so goes first.
struct Collect : Events {
  std::vector<Message> messages;
  bool lost = false;
  void OnMessage(const Message& m) override { messages.push_back(m); }
  void OnDeviceLost() override { lost = true; }
};

// The line events, as the simulator's thread tells them.
class LineEvents {
 public:
  // The handler keeps a pointer to this object, so the simulator must be stopped before the object
  // goes. Attach before Start, or early events may be missed.
  void Attach(Simulator& simulator) {
    simulator.SetLineEventHandler([this](Event e) {
      std::lock_guard lock(mutex_);
      seen_.push_back(e);
    });
  }
  // Gives a copy, so the caller can go through it unlocked while the simulator's thread adds more.
  std::vector<Event> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Works on the copy from seen() and takes no lock itself: the mutex is not recursive, and
  // locking it twice on one thread would hang.
  bool Saw(Event e) const {
    const std::vector<Event> all = seen();
    return std::find(all.begin(), all.end(), e) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> seen_;
};

// The simulator is only constructed, never started, so the refusals seen here are those of the
// constructor.
Error::Kind RefusalOf(const Simulator::Options& options) {
  try {
    Simulator simulator(options);
  } catch (const Error& e) {
    return e.kind();
  }
  return Error::Kind::System;  // none: no refusal is of this kind
}

TEST(HostSimulator, StopAckingNeedsADeviceThere) {
  struct Case {
    const char* name;
    bool devices;
    int address;
    bool refused;
  } cases[] = {
      {"the EEPROM", true, 0x50, false}, {"the sensor", true, 0x48, false},
      {"no device", true, 0x51, true},   {"an empty bus", false, 0x50, true},
      {"below 0", true, -1, true},       {"beyond 7 bits", true, 0xD0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator::Options options;
    options.default_devices = c.devices;
    options.stop_acking = c.address;
    // Both devices may be named, but an address in range with nothing there is refused just as one
    // out of range is. Without the default devices even 0x50 is refused.
    EXPECT_EQ(RefusalOf(options) == Error::Kind::InvalidArgument, c.refused);
  }
}

TEST(HostSimulator, TheEepromsMemoryByAddress) {
  Simulator::Options options;
  options.default_devices = true;
  Simulator with(options);
  const struct {
    int address;
    bool eeprom;
  } cases[] = {{0x50, true}, {0x48, false}, {0x51, false}, {-1, false}, {0x80, false}};
  // The sensor at 0x48 is there but is no EEPROM, so it has no memory to give. Addresses out of
  // range give an empty result and do not throw.
  for (const auto& c : cases) {
    const std::optional<std::vector<uint8_t>> memory = with.EepromMemory(c.address);
    ASSERT_EQ(memory.has_value(), c.eeprom) << c.address;
    if (memory) {
      EXPECT_EQ(memory->size(), 256u);
    }
  }
  // The default options put no devices on the bus.
  Simulator without;
  EXPECT_EQ(without.EepromMemory(0x50), std::nullopt);
}

TEST(HostSimulator, TheTriggerInputAndTheOtherMastersScript) {
  Simulator simulator;
  // The input starts off and can be switched without the simulator running.
  EXPECT_FALSE(simulator.TriggerInput());
  simulator.SetTriggerInput(true);
  EXPECT_TRUE(simulator.TriggerInput());
  simulator.SetTriggerInput(false);
  EXPECT_FALSE(simulator.TriggerInput());

  EXPECT_TRUE(simulator.MasterScriptFinished()) << "no script is finished";
  // The first script has no address after its @, and the last announces two bytes to write but
  // gives one.
  for (const char* bad : {"r4@", "jump 3", "w2@0x50 0x10"}) {
    SCOPED_TRACE(bad);
    try {
      simulator.RunMasterScript(bad);
      ADD_FAILURE() << "taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::InvalidArgument);
      EXPECT_STRNE(e.what(), "");
    }
  }
  EXPECT_TRUE(simulator.MasterScriptFinished()) << "a refused script starts nothing";
  // Its steps run while the adapter monitors: nobody connected, it waits.
  simulator.RunMasterScript("r4@0x50\n");
  // The script was accepted but cannot end, as the simulator was never started and no adapter
  // monitors.
  EXPECT_FALSE(simulator.MasterScriptFinished());
}

TEST(HostSimulator, TheOtherMastersScriptRunsWhileMonitored) {
  Simulator::Options options;
  options.default_devices = true;
  Simulator simulator(options);
  simulator.Start();
  Collect events;
  quenlo::Adapter adapter;
  adapter.SetDevice(simulator.Path());
  adapter.SetEvents(&events);
  adapter.Open();
  // The connection must stand before the script is given, since its steps run only while the
  // adapter monitors.
  ASSERT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, kGuardMs));
  // The other master writes the byte 0x00 to the EEPROM, then reads two bytes from it.
  simulator.RunMasterScript("w1@0x50 0x00 r2\n");
  ASSERT_TRUE(adapter.RunUntil([&] { return simulator.MasterScriptFinished(); }, kGuardMs));
  // The script ending on the simulator's side does not mean that the host has decoded its reports
  // yet, so the loop runs on until the read arrives. The write to the same address arrives too,
  // hence the check for 'R'.
  ASSERT_TRUE(adapter.RunUntil(
      [&] {
        return std::any_of(events.messages.begin(), events.messages.end(),
                           [](const Message& m) { return m.addr7 == 0x50 && m.rw == 'R'; });
      },
      kGuardMs));
  adapter.Close();
}

TEST(HostSimulator, TrafficCountsWhatItSent) {
  Simulator::Options options;
  options.traffic = true;
  options.messages_per_second = 0;  // a flood: no waiting for time
  Simulator simulator(options);
  // Both counts stay at zero until Start, even with traffic switched on.
  EXPECT_EQ(simulator.BytesSent(), 0u);
  EXPECT_EQ(simulator.Pumped(), 0u);
  simulator.Start();
  Collect events;
  quenlo::Adapter adapter;
  adapter.SetDevice(simulator.Path());
  adapter.SetEvents(&events);
  adapter.Open();
  ASSERT_TRUE(adapter.RunUntil([&] { return events.messages.size() >= 10; }, kGuardMs));
  // The simulator may be ahead of the host, with messages still on the line, so its count is at
  // least the ten received and not exactly ten.
  EXPECT_GE(simulator.Pumped(), 10u);
  EXPECT_GT(simulator.BytesSent(), 0u);
  EXPECT_FALSE(simulator.HungUp());
  EXPECT_FALSE(simulator.Silent());
  adapter.Close();
}

TEST(HostSimulator, BurstsOfTraffic) {
  Simulator::Options options;
  options.traffic = true;
  // With five messages to a burst, the ten waited for below take at least two bursts, so the test
  // also shows that the bursts repeat.
  options.burst = 5;
  options.burst_every = 100ms;
  Simulator simulator(options);
  simulator.Start();
  Collect events;
  quenlo::Adapter adapter;
  adapter.SetDevice(simulator.Path());
  adapter.SetEvents(&events);
  adapter.Open();
  ASSERT_TRUE(adapter.RunUntil([&] { return events.messages.size() >= 10; }, kGuardMs));
  EXPECT_GE(simulator.Pumped(), 10u);
  adapter.Close();
}

// Each fault of the line, as the host meets it and as the simulator tells it.
TEST(HostSimulator, FaultsOfTheLineAndTheirEvents) {
  struct Case {
    const char* name;
    std::function<void(Simulator::Options&)> set;
    // The wait below ends on the last of these, so the list must not be empty.
    std::vector<Event> told;  // in this order, among the events told
    bool hung_up;
    bool silent;
  } cases[] = {
      {"hang up at the first handshake",
       [](Simulator::Options& o) { o.hang_up.after_time = 0ms; },
       {Event::HungUp},
       true,
       false},
      {"hang up after a byte",
       [](Simulator::Options& o) { o.hang_up.after_bytes = 1; },
       {Event::HungUp},
       true,
       false},
      {"silent after a byte",
       [](Simulator::Options& o) { o.silence.after_bytes = 1; },
       {Event::Silent},
       false,
       true},
      {"a stall from the first handshake",
       [](Simulator::Options& o) { o.stall_length = 50ms; },
       {Event::StallBegins, Event::StallEnds},
       false,
       false},
      {"a stall after some bytes",
       [](Simulator::Options& o) {
         // Only the length was set in the case before, and its stall began at the first handshake;
         // after_bytes moves the start to the second byte.
         o.stall_length = 50ms;
         o.stall_at.after_bytes = 2;
       },
       {Event::StallBegins, Event::StallEnds},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator::Options options;
    c.set(options);
    Simulator simulator(options);
    LineEvents events;
    // The handler is set before Start so that a fault at the very first handshake is recorded too.
    events.Attach(simulator);
    simulator.Start();
    Collect host;
    quenlo::Adapter adapter;
    adapter.SetDevice(simulator.Path());
    adapter.SetEvents(&host);
    adapter.Open();
    // Waits for the last expected event. For a stall that is StallEnds, so StallBegins is already
    // in the list when it is compared.
    ASSERT_TRUE(adapter.RunUntil([&] { return events.Saw(c.told.back()); }, kGuardMs));
    std::vector<Event> seen = events.seen();
    // The whole list is compared, so an event told twice or one of another kind fails the case.
    EXPECT_EQ(seen, c.told);
    EXPECT_EQ(simulator.HungUp(), c.hung_up);
    EXPECT_EQ(simulator.Silent(), c.silent);
    if (c.hung_up) {
      // The simulator tells of the hang-up on its own thread, while the host learns of it only as
      // its loop runs, so this needs a wait of its own.
      EXPECT_TRUE(adapter.RunUntil([&] { return host.lost; }, kGuardMs));
    }
    adapter.Close();
    // The line events were declared after the simulator and go before it. Stopping it here keeps
    // its thread from calling a handler whose object has gone.
    simulator.Stop();
  }
}

TEST(HostSimulator, LateAcknowledgesAndNoiseStillConnect) {
  struct Case {
    const char* name;
    std::function<void(Simulator::Options&)> set;
  } cases[] = {
      {"late acknowledges", [](Simulator::Options& o) { o.late_ack_ms = 30; }},
      {"noise among the reports",
       [](Simulator::Options& o) {
         o.traffic = true;
         o.noise = 2000;
         // A fixed seed gives the same noise on every run.
         o.noise_seed = 7;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator::Options options;
    c.set(options);
    Simulator simulator(options);
    simulator.Start();
    quenlo::Adapter adapter;
    adapter.SetDevice(simulator.Path());
    adapter.Open();
    // An EXPECT, so that the adapter is closed and the next case still runs after a failure.
    EXPECT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, kGuardMs));
    adapter.Close();
  }
}

TEST(HostSimulator, ADeviceThatStopsAcknowledging) {
  Simulator::Options options;
  options.default_devices = true;
  options.stop_acking = 0x50;
  Simulator simulator(options);
  simulator.Start();
  Collect events;
  quenlo::Adapter adapter;
  adapter.SetDevice(simulator.Path());
  // Set before Open, so that acknowledge detection is part of the connection from its start.
  adapter.SetAckDetect(true);
  adapter.SetEvents(&events);
  adapter.Open();
  ASSERT_TRUE(adapter.RunUntil([&] { return adapter.IsConnected(); }, kGuardMs));
  // The order matters: the sensor is read first, so once the EEPROM's answer has come the sensor's
  // must be there too, which the checks below rely on.
  ASSERT_TRUE(adapter.Read(0x48, 1));
  ASSERT_TRUE(adapter.Read(0x50, 1));
  // Searches afresh on each call, because a new message may move the vector's storage and leave an
  // older iterator invalid. The transmitted flag limits it to the adapter's own transfers.
  const auto answered = [&](int addr7) {
    return std::find_if(events.messages.begin(), events.messages.end(),
                        [&](const Message& m) { return m.transmitted && m.addr7 == addr7; });
  };
  ASSERT_TRUE(adapter.RunUntil([&] { return answered(0x50) != events.messages.end(); }, kGuardMs));
  ASSERT_NE(answered(0x48), events.messages.end());
  // The sensor's address and its byte; of the EEPROM's read only the address nobody took.
  EXPECT_EQ(answered(0x48)->bytes.size(), 2u);
  // The address byte is the 7-bit address shifted left with the read bit added: 0x50 becomes 0xA0,
  // then 0xA1.
  EXPECT_EQ(answered(0x50)->bytes, std::vector<uint8_t>{0xA1});
  adapter.Close();
}

}  // namespace
}  // namespace quenlo
