// The control's emulated slaves and trigger against another master on the simulated adapter's
// bus: the control loads the slaves and answers what the adapter asks while that master reads
// them, and programs the trigger line that watches the bus. What is checked is what the other
// master read and what the host's handlers saw, in order. Everything runs on the virtual clock,
// so the waits are decided at once and the time stamps are the stream's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "sim/external_master.h"
#include "support/command_bytes.h"
#include "support/master_script.h"
#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using testing::Cat;
using testing::Repeat;
using testing::Script;

using testing::SimControl;
using Bytes = std::vector<uint8_t>;
using testing::Counting;
using testing::EventLog;
using testing::I2Array;

// Every event as the host's handlers saw it, in order.
struct Seen {
  enum Kind { Message, Slave, Trigger } kind = Message;
  Bytes bytes;  // Message: Input
  bool own = false;
  DATE start = 0.0;
  DATE end = 0.0;
  int slave = 0;  // Slave
  int address = 0;
  bool request = false;
  DATE time = 0.0;  // Trigger
  bool rising = false;
};

// The shared event log's entries in the form the cases state them; status events are left out.
struct Recorder {
  std::vector<Seen> seen;
  std::function<void(int16_t slave)> on_request;
  void Add(const EventLog::Entry& e, const EventLog& log) {
    Seen s;
    if (e.dispid == DISPID_I2CMESSAGE) {
      const EventLog::Message& m = log.messages.back();
      s.kind = Seen::Message;
      s.bytes = m.bytes();
      s.own = m.transmitted;
      s.start = m.start;
      s.end = m.end;
    } else if (e.dispid == DISPID_SLAVE) {
      s.kind = Seen::Slave;
      s.slave = e.a;
      s.address = e.b;
      s.request = e.c != 0;
    } else if (e.dispid == DISPID_TRIGGER) {
      s.kind = Seen::Trigger;
      s.time = e.time;
      s.rising = e.a != 0;
    } else {
      return;
    }
    seen.push_back(std::move(s));
  }
  std::vector<Seen> Of(Seen::Kind kind) const {
    std::vector<Seen> out;
    for (const Seen& s : seen) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }
};

class SlaveBus : public ::testing::Test {
 protected:
  explicit SlaveBus(uint8_t type = Dev_Quay) : s(sim::AdapterConfig{.device_type = type}) {}
  void SetUp() override {
    s.adapter().AddDefaultDevices();
    log.ctrl = &s.ctrl;
    log.on_event = [this](const EventLog::Entry& e) { recorder.Add(e, log); };
    log.on_slave = [this](int16_t slave, int16_t, bool request) {
      if (request && recorder.on_request) recorder.on_request(slave);
    };
    s.ctrl.SetClientSite(&site);
    ASSERT_TRUE(s.Connect());
    s.RunFor(50);
  }
  // Runs the other master's script and the window loop until the script is done and the host
  // has seen messages messages in all, or a guard of virtual time has passed.
  bool RunScript(const std::string& text, size_t messages) {
    s.adapter().StartMasterScript(Script(text));
    return s.RunUntil(
        [&] {
          return s.adapter().master_script_finished() &&
                 recorder.Of(Seen::Message).size() >= messages;
        },
        20000);
  }
  std::vector<sim::TransferResult> Results() { return s.adapter().master_script_results(); }

  SimControl s;
  EventLog log;
  Recorder recorder;
  TypedEventSite site{&log};
};

class SlaveBusOnTarn : public SlaveBus {
 protected:
  SlaveBusOnTarn() : SlaveBus(Dev_Tarn) {}
};

// A hundred bytes in buffer mode: the adapter streams them on refills, the control loads the
// slave again when the read ends, and the second read gets the same bytes from the first.
TEST_F(SlaveBus, BufferModeReadOfAHundredBytesGivesTheLoadedBytesTwiceInARow) {
  const Bytes data = Counting(100, 0x20);
  s.ctrl.SetSlaveAddress(1, 0xA0);
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(1, I2Array(data), Variant::Missing()));
  ASSERT_TRUE(RunScript("r100@0x50\nr100@0x50", 2));
  const std::vector<sim::TransferResult> results = Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].read, data);
  EXPECT_EQ(results[1].read, data) << "the slave was loaded again from its first byte";

  const std::vector<Seen> messages = recorder.Of(Seen::Message);
  ASSERT_EQ(messages.size(), 2u);
  for (const Seen& m : messages) {
    EXPECT_EQ(m.bytes, Cat(0xA1, data));
    EXPECT_FALSE(m.own) << "another master's read";
  }
  // Each message raises its slave's event first.
  ASSERT_EQ(recorder.seen.size(), 4u);
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(recorder.seen[i].kind, Seen::Slave);
    EXPECT_EQ(recorder.seen[i].slave, 1);
    EXPECT_EQ(recorder.seen[i].address, 0xA1);
    EXPECT_FALSE(recorder.seen[i].request);
    EXPECT_EQ(recorder.seen[i + 1].kind, Seen::Message);
  }
  EXPECT_FALSE(s.adapter().master_script_held());
}

TEST_F(SlaveBus, ShortBufferDataAndWritesToTheSlave) {
  s.ctrl.SetSlaveAddress(3, 0x52 << 1);
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(3, I2Array({7, 8, 9}), Variant::Missing()));
  ASSERT_TRUE(RunScript("w2@0x52 0x01 0x02\nr5@0x52", 2));
  const std::vector<sim::TransferResult> results = Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].acknowledged);
  EXPECT_EQ(results[1].read, (Bytes{7, 8, 9, 7, 8}));
  const std::vector<Seen> messages = recorder.Of(Seen::Message);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].bytes, (Bytes{0xA4, 0x01, 0x02}));
  const std::vector<Seen> slaves = recorder.Of(Seen::Slave);
  ASSERT_EQ(slaves.size(), 2u);
  EXPECT_EQ(slaves[0].address, 0xA4) << "a write raises the slave's event too";
}

struct AnswerCase {
  const char* name;
  size_t length;  // of the handler's answer
  size_t read;    // bytes the other master reads
};

class SlaveBusAnswers : public SlaveBus, public ::testing::WithParamInterface<AnswerCase> {};

// An event-mode slave: the adapter asks, the handler answers with SlaveData, and the other
// master reads what the handler chose; a second read asks again and gets the next answer.
TEST_P(SlaveBusAnswers, ComeFromTheHandlerOfEachRequest) {
  const AnswerCase& c = GetParam();
  s.ctrl.SetSlaveAddress(2, 0x52 << 1);
  ASSERT_TRUE(s.ctrl.SlaveConfigEvent(2));
  int requests = 0;
  BOOL answered = FALSE;
  recorder.on_request = [&](int16_t n) {
    ASSERT_EQ(n, 2);
    ++requests;
    answered = s.ctrl.SlaveData(I2Array(Counting(c.length, static_cast<uint8_t>(requests * 0x40))),
                                Variant::Missing());
  };
  const std::string read = 'r' + std::to_string(c.read) + "@0x52";
  ASSERT_TRUE(RunScript(read + "\n" + read, 2));
  EXPECT_TRUE(answered);
  EXPECT_EQ(requests, 2);
  const std::vector<sim::TransferResult> results = Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].read, Repeat(Counting(c.length, 0x40), c.read));
  EXPECT_EQ(results[1].read, Repeat(Counting(c.length, 0x80), c.read));

  // The request, then the message's own slave event, then the message.
  ASSERT_EQ(recorder.seen.size(), 6u);
  EXPECT_EQ(recorder.seen[0].kind, Seen::Slave);
  EXPECT_TRUE(recorder.seen[0].request);
  EXPECT_EQ(recorder.seen[0].address, 0xA5);
  EXPECT_EQ(recorder.seen[1].kind, Seen::Slave);
  EXPECT_FALSE(recorder.seen[1].request);
  EXPECT_EQ(recorder.seen[2].kind, Seen::Message);
  EXPECT_EQ(recorder.seen[2].bytes, Cat(0xA5, results[0].read));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SlaveBusAnswers,
                         ::testing::Values(AnswerCase{"ThreeReadAsFive", 3, 5},
                                           AnswerCase{"TwentyStreamed", 20, 20},
                                           AnswerCase{"FortyWithBlockCount", 40, 40},
                                           AnswerCase{"FortyReadPastItsEnd", 40, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// Data up to 65535 bytes: past 32767 what is left to stream no longer fits a signed 16-bit
// count, and the data still goes out to its end and starts over. A slave in buffer mode is
// read twice, the second time after its reload; one in event mode answers each request. The
// host's message of a read of 65535 bytes holds all but its last byte: a message is 65535 bytes
// long at most, its address byte included.
struct LongCase {
  size_t length;
  bool event;
};

class SlaveBusLong : public SlaveBus, public ::testing::WithParamInterface<LongCase> {};

TEST_P(SlaveBusLong, DataIsReadToItsEndTwice) {
  const LongCase& c = GetParam();
  Bytes data(c.length);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  s.ctrl.SetSlaveAddress(1, 0xA0);
  if (c.event) {
    ASSERT_TRUE(s.ctrl.SlaveConfigEvent(1));
    recorder.on_request = [&](int16_t) {
      ASSERT_TRUE(s.ctrl.SlaveData(I2Array(data), Variant::Missing()));
    };
  } else {
    ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(1, I2Array(data), Variant::Missing()));
  }
  // Past the end where there is room: the data starts over.
  const size_t count = std::min<size_t>(c.length + 3, 65535);
  const std::string read = 'r' + std::to_string(count) + "@0x50";
  s.adapter().StartMasterScript(Script(read + "\n" + read));
  ASSERT_TRUE(s.RunUntil(
      [&] {
        return s.adapter().master_script_finished() && recorder.Of(Seen::Message).size() >= 2;
      },
      60000));
  const std::vector<sim::TransferResult> results = Results();
  ASSERT_EQ(results.size(), 2u);
  const Bytes expected = Repeat(data, count);
  for (const sim::TransferResult& r : results) {
    EXPECT_TRUE(r.read == expected) << r.read.size() << " bytes read";
  }
  Bytes shown = Cat(0xA1, expected);
  shown.resize(std::min<size_t>(shown.size(), 65535));
  for (const Seen& m : recorder.Of(Seen::Message)) EXPECT_TRUE(m.bytes == shown);
  EXPECT_FALSE(s.adapter().master_script_held());
}

INSTANTIATE_TEST_SUITE_P(Lengths, SlaveBusLong,
                         ::testing::Values(LongCase{32767, false}, LongCase{32768, false},
                                           LongCase{32784, false}, LongCase{65535, false},
                                           LongCase{32767, true}, LongCase{32768, true},
                                           LongCase{32784, true}, LongCase{65535, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.length) +
                                  (info.param.event ? "Answered" : "Loaded");
                         });

// Two slaves, one with streamed data and one with three bytes, read in turn: each keeps what it
// has to tell the adapter for its next read, whichever was loaded or answered last.
struct PairCase {
  const char* name;
  int streamed;  // the slave number of the one with 100 bytes
  bool event;    // the other answers each request
};

class SlaveBusPairs : public SlaveBus, public ::testing::WithParamInterface<PairCase> {};

TEST_P(SlaveBusPairs, ReadInTurnEachGivesItsOwnData) {
  const PairCase& c = GetParam();
  const int16_t other = c.streamed == 1 ? 2 : 1;
  const Bytes hundred = Counting(100, 0x20);
  const Bytes three = {1, 2, 3};
  s.ctrl.SetSlaveAddress(static_cast<int16_t>(c.streamed), 0xA0);
  s.ctrl.SetSlaveAddress(other, 0xA2);
  const auto load_streamed = [&] {
    ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(static_cast<int16_t>(c.streamed), I2Array(hundred),
                                         Variant::Missing()));
  };
  const auto load_other = [&] {
    if (c.event) {
      ASSERT_TRUE(s.ctrl.SlaveConfigEvent(other));
      recorder.on_request = [&](int16_t) {
        ASSERT_TRUE(s.ctrl.SlaveData(I2Array(three), Variant::Missing()));
      };
    } else {
      ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(other, I2Array(three), Variant::Missing()));
    }
  };
  // In slave order, so that the one with the higher number is loaded last.
  if (c.streamed == 1) {
    load_streamed();
    load_other();
  } else {
    load_other();
    load_streamed();
  }
  ASSERT_TRUE(RunScript("r100@0x50\nr3@0x51\nr100@0x50\nr3@0x51\nr100@0x50\nr3@0x51", 6))
      << Results().size() << " of 6 reads done";
  const std::vector<sim::TransferResult> results = Results();
  ASSERT_EQ(results.size(), 6u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].read, i % 2 == 0 ? hundred : three) << "read " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Slaves, SlaveBusPairs,
                         ::testing::Values(PairCase{"StreamedFirst", 1, false},
                                           PairCase{"StreamedFirstOtherAnswers", 1, true},
                                           PairCase{"StreamedLast", 2, false},
                                           PairCase{"StreamedLastOtherAnswers", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// While an event-mode slave holds the other master's read for an answer that does not come, the
// control's own write cannot have the bus; a bus reset ends the read and the write goes ahead.
TEST_F(SlaveBus, HeldReadKeepsTheControlsWriteWaitingUntilABusReset) {
  s.ctrl.SetSlaveAddress(4, 0x40);
  ASSERT_TRUE(s.ctrl.SlaveConfigEvent(4));
  s.adapter().StartMasterScript(Script("r4@0x20"));
  ASSERT_TRUE(s.RunUntil([&] { return !recorder.Of(Seen::Slave).empty(); }));
  EXPECT_TRUE(s.adapter().master_script_held()) << "the handler did not answer";
  ASSERT_TRUE(s.ctrl.Transmit(0xA0, I2Array({0x00, 0x5A}), Variant::Missing(), Variant::Missing()));
  s.RunFor(250);
  EXPECT_TRUE(recorder.Of(Seen::Message).empty()) << "the bus is not free";

  s.ctrl.ResetBus();
  ASSERT_TRUE(s.RunUntil([&] {
    return recorder.Of(Seen::Message).size() >= 2 && s.ctrl.IsMasterIdle() &&
           s.ctrl.m_MasterQueue.IsEmpty();
  }));
  const std::vector<Seen> messages = recorder.Of(Seen::Message);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].bytes, (Bytes{0x41})) << "the read ended where it stood";
  EXPECT_FALSE(messages[0].own);
  EXPECT_EQ(messages[1].bytes, (Bytes{0xA0, 0x00, 0x5A}));
  EXPECT_TRUE(messages[1].own);
  EXPECT_LE(messages[0].end, messages[1].start);
  EXPECT_TRUE(s.adapter().master_script_finished());
}

// The match sequence: the trigger fires once, inside the message that carries the sequence
// after its start, and the host sees it between that message's predecessor and the message.
TEST_F(SlaveBus, MatchSequenceFiresOneTriggerAtTheRightMessage) {
  ASSERT_TRUE(
      s.ctrl.TriggerMatchSequence(I2Array({0xA0, 0x00}), Variant::Missing(), Variant::Missing()));
  s.ctrl.SetTriggerType(Trigger_OutputHighOnMatch);
  ASSERT_EQ(s.ctrl.GetTriggerType(), Trigger_OutputHighOnMatch);
  ASSERT_TRUE(RunScript("w2@0x50 0x01 0x00\nsleep 5\nw3@0x50 0x00 0x11 0x22\nsleep 5\nr2@0x50", 3));
  const std::vector<Seen> triggers = recorder.Of(Seen::Trigger);
  ASSERT_EQ(triggers.size(), 1u) << "the output's re-arm was dropped, the match reported";
  EXPECT_TRUE(triggers[0].rising) << "high on a match";
  const std::vector<Seen> messages = recorder.Of(Seen::Message);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].bytes, (Bytes{0xA0, 0x00, 0x11, 0x22}));
  EXPECT_GE(triggers[0].time, messages[1].start);
  EXPECT_LE(triggers[0].time, messages[1].end);
  // Events: message 0, the trigger, message 1, message 2.
  ASSERT_EQ(recorder.seen.size(), 4u);
  EXPECT_EQ(recorder.seen[1].kind, Seen::Trigger);
}

TEST_F(SlaveBus, MatchSequenceSeesTheControlsOwnWrite) {
  ASSERT_TRUE(
      s.ctrl.TriggerMatchSequence(I2Array({0x00, 0x5A}), Variant::Missing(), Variant::Bool(false)));
  s.ctrl.SetTriggerType(Trigger_OutputLowOnMatch);
  ASSERT_TRUE(s.ctrl.Transmit(0xA0, I2Array({0x00, 0x5A}), Variant::Missing(), Variant::Missing()));
  ASSERT_TRUE(s.RunUntil([&] { return !recorder.Of(Seen::Message).empty(); }));
  s.RunFor(50);
  const std::vector<Seen> triggers = recorder.Of(Seen::Trigger);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_FALSE(triggers[0].rising) << "low on a match";
  const std::vector<Seen> messages = recorder.Of(Seen::Message);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].own);
  EXPECT_GE(triggers[0].time, messages[0].start);
  EXPECT_LE(triggers[0].time, messages[0].end);
}

struct EdgeCase {
  const char* name;
  int32_t type;
  std::vector<bool> expected;  // directions raised for high, low, high
};

class SlaveBusInputEdges : public SlaveBus, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(SlaveBusInputEdges, RaiseTriggerForTheEdgesTheTypeAsksFor) {
  s.ctrl.SetTriggerType(GetParam().type);
  for (bool level : {true, false, true}) {
    s.adapter().SetTriggerInput(level);
    s.RunFor(20);
  }
  std::vector<bool> got;
  for (const Seen& t : recorder.Of(Seen::Trigger)) got.push_back(t.rising);
  EXPECT_EQ(got, GetParam().expected);
  EXPECT_TRUE(s.adapter().trigger_input());
}

INSTANTIATE_TEST_SUITE_P(Types, SlaveBusInputEdges,
                         ::testing::Values(EdgeCase{"Both", Trigger_InputEdge, {true, false, true}},
                                           EdgeCase{
                                               "Rising", Trigger_InputRisingEdge, {true, true}},
                                           EdgeCase{"Falling", Trigger_InputFallingEdge, {false}},
                                           EdgeCase{"Off", Trigger_Off, {}},
                                           EdgeCase{"AnOutputIgnoresIt", Trigger_OutputHigh, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Type 6 serves slaves as type 2 does; the output on a slave's address fires at its reads.
TEST_F(SlaveBusOnTarn, OutputOnSlaveFiresWhenTheOtherMasterAddressesOne) {
  s.ctrl.SetSlaveAddress(1, 0x60);
  ASSERT_TRUE(s.ctrl.SlaveConfigBuffer(1, I2Array({0x42}), Variant::Missing()));
  s.ctrl.SetTriggerType(Trigger_OutputHighOnSlave);
  ASSERT_TRUE(RunScript("r1@0x30\nsleep 3\nr1@0x50", 2));
  EXPECT_EQ(Results().at(0).read, (Bytes{0x42}));
  const std::vector<Seen> triggers = recorder.Of(Seen::Trigger);
  ASSERT_EQ(triggers.size(), 1u) << "the EEPROM's read is not a slave's";
  EXPECT_TRUE(triggers[0].rising);
  EXPECT_LE(triggers[0].time, recorder.Of(Seen::Message).at(0).end);
}

}  // namespace
}  // namespace quenlo
