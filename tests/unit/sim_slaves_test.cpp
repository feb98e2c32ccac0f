// The adapter's emulated slaves, its trigger line and another master on the simulated bus. The
// test plays the host as the control does (it loads slaves, answers refill requests and
// requests, loads a slave again after a read) and reads the report back with the host's own
// decoder, so what is checked is what the host would see and what the other master read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "sim/bus.h"
#include "sim/bus_report.h"
#include "sim/devices.h"
#include "sim/external_master.h"
#include "sim/slave_engine.h"
#include "sim/trigger_watch.h"
#include "support/command_bytes.h"
#include "support/master_script.h"
#include "support/stream_decode.h"

namespace quenlo {
namespace {

using testing::Cat;
using testing::Counting;
using testing::Repeat;
using testing::Script;

using Bytes = std::vector<uint8_t>;
using sim::ExternalMaster;
using sim::MasterScript;
using sim::ScriptStep;
using sim::SlaveEngine;
using sim::TriggerWatch;

size_t CountOf(const Bytes& stream, uint8_t token) {
  return static_cast<size_t>(std::count(stream.begin(), stream.end(), token));
}

// ---- The script ----

struct ScriptCase {
  const char* name;
  const char* text;
  std::vector<ScriptStep> expected;
};

ScriptStep Transfer(uint8_t address, std::optional<Bytes> write, std::optional<uint32_t> read,
                    int line = 1) {
  ScriptStep s;
  s.kind = ScriptStep::Kind::Transfer;
  s.address = address;
  s.write = std::move(write);
  s.read = read;
  s.line = line;
  return s;
}

ScriptStep Other(ScriptStep::Kind kind, uint32_t value, int line = 1) {
  ScriptStep s;
  s.kind = kind;
  s.value = value;
  s.line = line;
  return s;
}

bool Same(const ScriptStep& a, const ScriptStep& b) {
  return a.kind == b.kind && a.address == b.address && a.write == b.write && a.read == b.read &&
         a.value == b.value && a.line == b.line;
}

class MasterScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(MasterScripts, ParseIntoSteps) {
  const MasterScript got = Script(GetParam().text);
  ASSERT_EQ(got.size(), GetParam().expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(Same(got[i], GetParam().expected[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Valid, MasterScripts,
    ::testing::Values(
        ScriptCase{"Read", "r40@0x50", {Transfer(0x50, std::nullopt, 40)}},
        ScriptCase{"AddressOnlyRead", "r0@0x50", {Transfer(0x50, std::nullopt, 0)}},
        ScriptCase{"Write", "w2@0x52 0x10 0x20", {Transfer(0x52, Bytes{0x10, 0x20}, std::nullopt)}},
        ScriptCase{"WriteWithCommasAndDecimal",
                   "w3@82 16,0x20, 255",
                   {Transfer(82, Bytes{16, 0x20, 255}, std::nullopt)}},
        ScriptCase{"WriteThenRead", "w1@0x50 0x00 r4", {Transfer(0x50, Bytes{0x00}, 4)}},
        ScriptCase{"AddressOnlyWrite", "w0@0x7F", {Transfer(0x7F, Bytes{}, std::nullopt)}},
        ScriptCase{
            "CommentsBlankLinesAndOthers",
            "# a script\n\n  sleep 100  # then\nrate 400000\r\ntrigger high\ntrigger low\n",
            {Other(ScriptStep::Kind::Sleep, 100, 3), Other(ScriptStep::Kind::Rate, 400000, 4),
             Other(ScriptStep::Kind::Trigger, 1, 5), Other(ScriptStep::Kind::Trigger, 0, 6)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadScript {
  const char* name;
  const char* text;
  const char* error_starts;
};

class BadMasterScripts : public ::testing::TestWithParam<BadScript> {};

TEST_P(BadMasterScripts, SayWhichLineAndLeaveTheOutputAlone) {
  MasterScript script = {Other(ScriptStep::Kind::Sleep, 1)};
  std::string error;
  EXPECT_FALSE(sim::ParseMasterScript(GetParam().text, script, error));
  EXPECT_EQ(error.rfind(GetParam().error_starts, 0), 0u) << error;
  EXPECT_EQ(script.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Invalid, BadMasterScripts,
    ::testing::Values(BadScript{"EightBitAddress", "r1@0xA0", "line 1: bad 7-bit address"},
                      BadScript{"CountDiffers", "r1@0x50\nw2@0x50 0x01", "line 2: w2 needs 2"},
                      BadScript{"ByteTooBig", "w1@0x50 0x100", "line 1: bad data byte"},
                      BadScript{"ReadWithData", "r1@0x50 0x01", "line 1: a read takes"},
                      BadScript{"ReadNotLast", "w1@0x50 1 r2 3", "line 1: expected the read"},
                      BadScript{"UnknownWord", "\n\nread 4 from 0x50",
                                "line 3: expected a transfer"},
                      BadScript{"SleepWithoutTime", "sleep", "line 1: expected sleep"},
                      BadScript{"RateTooLow", "rate 10", "line 1: expected rate"},
                      BadScript{"TriggerLevel", "trigger up", "line 1: expected trigger"},
                      BadScript{"NoAddress", "r4", "line 1: expected a transfer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MasterScriptFile, ReadsAFileAndNamesItInErrors) {
  MasterScript script;
  std::string error;
  EXPECT_FALSE(sim::ReadMasterScript("/nonexistent/script.txt", script, error));
  EXPECT_EQ(error, "cannot read /nonexistent/script.txt");
}

// ---- The host's view of a report ----

using Decoded = testing::DecodedStream;
using Edge = testing::StreamEdge;

Decoded Decode(const Bytes& stream, int32_t trigger_type = Trigger_InputEdge) {
  return testing::DecodeStreamWithEdges(stream, trigger_type);
}

// ---- Slaves served to another master ----

constexpr uint8_t kSlavesOn = 0x80;
constexpr uint8_t kHalf = 16;

// The adapter's memories, its slaves, trigger and the other master on one report, and a host
// that loads slaves and answers refills the way the control does.
class SimSlaves : public ::testing::Test {
 protected:
  SimSlaves()
      : slaves(regs, buffer, bus_report),
        trigger(regs, buffer, bus_report, Sink()),
        master(bus, slaves, trigger, bus_report, Sink()) {
    // As the adapter has it: the trigger's match sees the bus through the report.
    bus_report.SetWatcher({[this](bool) { trigger.OnStart(); },
                           [this](uint8_t b) { trigger.OnByte(b, master.bus_ns() / 1000000); }});
  }

  sim::ExternalMaster::Output Sink() {
    return [this](const uint8_t* d, size_t n) { report.insert(report.end(), d, d + n); };
  }

  void WriteRegister(uint8_t reg, uint8_t value, uint64_t now_ms = 0) {
    regs[reg] = value;
    const bool go_on = slaves.OnRegistersWritten(reg, 1);
    trigger.OnRegistersWritten(reg, 1, now_ms);
    if (go_on) master.Resume(now_ms);
  }
  void WriteBuffer(uint8_t address, const uint8_t* data, size_t n, uint64_t now_ms) {
    std::copy_n(data, n, buffer.begin() + address);
    if (slaves.OnBufferWritten(address, n)) master.Resume(now_ms);
  }

  struct HostSlave {
    uint8_t address = 0;  // 8-bit, bit 0 clear
    Bytes data;
    size_t position = 0;
    bool event = false;
    size_t pending = 0;  // blocks to announce with the first refill of its next read
  };

  // As the control's load of a slave in buffer mode.
  void Load(int n, uint8_t address, const Bytes& data, uint64_t now_ms = 0) {
    HostSlave& s = host[n];
    s.address = address;
    s.data = data;
    s.event = false;
    const size_t l = data.size();
    const auto base = static_cast<uint8_t>(n * 32);
    if (l > 0) WriteBuffer(base, data.data(), std::min<size_t>(l, kHalf), now_ms);
    if (l > kHalf && l <= 32) WriteBuffer(base + kHalf, data.data() + kHalf, l - kHalf, now_ms);
    if (l > 32) s.position = kHalf;
    WriteRegister(static_cast<uint8_t>(REG_BUFFER_ADDRESS + n), address | 1, now_ms);
    WriteRegister(static_cast<uint8_t>(REG_BUFFER_LENGTH + n),
                  static_cast<uint8_t>(l <= 32 ? l : (0x80 | (l & 0x1F))), now_ms);
    s.pending = l / 32;
    WriteRegister(REG_CONFIG1, regs[REG_CONFIG1] | kSlavesOn, now_ms);
    WriteRegister(REG_SLAVE_ENABLE, static_cast<uint8_t>(regs[REG_SLAVE_ENABLE] | (1u << n)),
                  now_ms);
  }
  void EventMode(int n, uint8_t address) {
    host[n] = {address, {}, 0, true};
    WriteRegister(static_cast<uint8_t>(REG_BUFFER_ADDRESS + n), address | 1);
    WriteRegister(static_cast<uint8_t>(REG_BUFFER_LENGTH + n), 0xC0);
    WriteRegister(REG_CONFIG1, regs[REG_CONFIG1] | kSlavesOn);
    WriteRegister(REG_SLAVE_ENABLE, static_cast<uint8_t>(regs[REG_SLAVE_ENABLE] | (1u << n)));
  }
  // As the control's answer to a request of slave n.
  void Answer(int n, const Bytes& data, uint64_t now_ms) {
    HostSlave& s = host[n];
    s.data = data;
    const size_t l = data.size();
    if (l >= 32) {
      regs[REG_BLOCK_COUNT] = static_cast<uint8_t>((l / 32) >> 8);
      WriteRegister(REG_BLOCK_COUNT + 1, static_cast<uint8_t>(l / 32), now_ms);
    }
    s.pending = 0;
    WriteRegister(REG_REPLY_LENGTH, static_cast<uint8_t>(l <= 32 ? l : (0xC0 | (l & 0x1F))),
                  now_ms);
    const auto base = static_cast<uint8_t>(n * 32);
    if (l > 0) WriteBuffer(base, data.data(), std::min<size_t>(l, kHalf), now_ms);
    s.position = l > kHalf ? kHalf : 0;
  }
  // As the control's refill: the next 16 bytes into the half the position points at, the block
  // count first on the first refill, the data's start again after its end.
  void Refill(uint64_t now_ms) {
    const uint8_t a = OpenAddress();
    auto it = std::find_if(host.begin(), host.end(),
                           [&](const auto& e) { return e.second.address == (a & 0xFE); });
    ASSERT_NE(it, host.end()) << "a refill for address byte " << int(a);
    const int n = it->first;
    HostSlave& s = it->second;
    if (s.position == kHalf && s.pending != 0) {
      regs[REG_BLOCK_COUNT] = static_cast<uint8_t>(s.pending >> 8);
      WriteRegister(REG_BLOCK_COUNT + 1, static_cast<uint8_t>(s.pending), now_ms);
      s.pending = 0;
      reload = n;
    }
    const auto base = static_cast<uint8_t>(n * 32);
    const size_t rem = s.data.size() - std::min(s.position, s.data.size());
    if (rem == 0) {
      s.position = 0;
      WriteBuffer(base, s.data.data(), kHalf, now_ms);
      s.position = kHalf;
      return;
    }
    const size_t take = std::min<size_t>(rem, kHalf);
    const size_t from = s.position;
    s.position += take;
    WriteBuffer(static_cast<uint8_t>(base + (from & kHalf)), s.data.data() + from, take, now_ms);
  }
  // Answers every refill request of the report as it comes, and every request of an event-mode
  // slave with answers[n].
  void Serve(uint64_t now_ms = 0) {
    for (;;) {
      if (refills < CountOf(report, TOK_REFILL)) {
        ++refills;
        Refill(now_ms);
        continue;
      }
      bool answered = false;
      for (auto& [n, data] : answers) {
        if (requests[n] < CountOf(report, static_cast<uint8_t>(TOK_SLAVE_REQUEST + n))) {
          ++requests[n];
          Answer(n, data, now_ms);
          answered = true;
        }
      }
      if (!answered) return;
    }
  }
  // The address byte of the message the report has open: what the host's refill looks at.
  uint8_t OpenAddress() const {
    VirtualClock clock;
    CQuenloCtrl ctrl;
    ctrl.SetPlatform(&clock, nullptr);
    ctrl.LinkState = LINK_RUNNING;
    ctrl.DecodeBytes(report.data(), static_cast<uint32_t>(report.size()));
    return ctrl.m_abMsgData[0];
  }
  void Run(const std::string& script, uint64_t now_ms = 0) {
    master.Start(Script(script), now_ms);
    master.Run(now_ms);
  }
  Decoded Messages() const { return Decode(report); }

  SlaveEngine::Memory regs{};
  SlaveEngine::Memory buffer{};
  Bytes report;
  sim::BusReport bus_report;
  sim::Bus bus;
  SlaveEngine slaves;
  TriggerWatch trigger;
  ExternalMaster master;
  std::map<int, HostSlave> host;
  std::map<int, Bytes> answers;
  std::map<int, size_t> requests;
  size_t refills = 0;
  int reload = 0;  // the slave the host loads again when the read's message closes
};

TEST_F(SimSlaves, ShortDataIsReadOverAndOverWithoutRefills) {
  Load(1, 0xA0, {0x11, 0x22, 0x33});
  Run("r8@0x50");
  EXPECT_TRUE(master.finished());
  ASSERT_EQ(master.results().size(), 1u);
  EXPECT_EQ(master.results()[0].read, Repeat({0x11, 0x22, 0x33}, 8));
  EXPECT_EQ(CountOf(report, TOK_REFILL), 0u);
  const Decoded d = Messages();
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_FALSE(d.messages[0].own) << "another master's traffic";
  EXPECT_TRUE(d.messages[0].stop);
  EXPECT_EQ(d.messages[0].bytes, Cat(0xA1, Repeat({0x11, 0x22, 0x33}, 8)));
  EXPECT_EQ(report.front() & 0xF0, 0xC0);
}

TEST_F(SimSlaves, WritesAreAcknowledgedAndReportedLikeAnyTraffic) {
  Load(2, 0x52 << 1, {0x01});
  Run("w3@0x52 0x10 0x20 0x30\nw1@0x52 0x40 r2");
  ASSERT_EQ(master.results().size(), 2u);
  EXPECT_TRUE(master.results()[0].acknowledged);
  EXPECT_EQ(master.results()[0].written, 3u);
  EXPECT_EQ(master.results()[1].read, (Bytes{0x01, 0x01}));
  const Decoded d = Messages();
  ASSERT_EQ(d.messages.size(), 3u);
  EXPECT_EQ(d.messages[0].bytes, (Bytes{0xA4, 0x10, 0x20, 0x30}));
  EXPECT_EQ(d.messages[1].bytes, (Bytes{0xA4, 0x40}));
  EXPECT_FALSE(d.messages[1].stop);
  EXPECT_EQ(d.messages[2].start, 'R');
  EXPECT_EQ(d.messages[2].bytes, (Bytes{0xA5, 0x01, 0x01}));
  EXPECT_EQ(CountOf(report, TOK_NACK), 1u) << "only the master's last read byte";
}

// A hundred bytes: the first half as loaded, then a refill for each half, the block count with
// the first; the host loads the slave again when the read has ended, and until it has, the next
// read of the slave stands still.
TEST_F(SimSlaves, HundredBytesStreamOnRefillsAndTheNextReadWaitsForTheReload) {
  const Bytes data = Counting(100, 0x80);
  Load(3, 0x60, data);
  Run("r100@0x30\nr100@0x30");
  EXPECT_TRUE(master.held()) << "waits for the second half";
  EXPECT_EQ(CountOf(report, TOK_REFILL), 1u) << "asked for right after the address byte";
  Serve(5);
  ASSERT_EQ(master.results().size(), 1u);
  EXPECT_EQ(master.results()[0].read, data);
  EXPECT_EQ(CountOf(report, TOK_REFILL), 6u) << "84 bytes after the first 16";
  EXPECT_TRUE(master.held()) << "the second read waits for the reload";
  EXPECT_TRUE(slaves.awaiting_reload(3));
  EXPECT_EQ(reload, 3);

  const Decoded first = Messages();
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(first.messages[0].bytes, Cat(0x61, data));
  EXPECT_FALSE(first.messages[0].own);

  Load(3, 0x60, data, 9);
  Serve(9);
  EXPECT_TRUE(master.finished());
  ASSERT_EQ(master.results().size(), 2u);
  EXPECT_EQ(master.results()[1].read, data);
  EXPECT_EQ(CountOf(report, TOK_REFILL), 12u);
  const Decoded both = Messages();
  ASSERT_EQ(both.messages.size(), 2u);
  EXPECT_EQ(both.messages[1].bytes, Cat(0x61, data));
  EXPECT_GE(both.messages[1].start_ms, both.messages[0].end_ms);
}

// The length of streamed data is the block count in 'B' and 'C', sixteen bits, times 32 and
// the low five bits of the length code: data past 32767 bytes goes to its end, and a read
// past it starts over.
class SimSlavesLong : public SimSlaves, public ::testing::WithParamInterface<size_t> {};

TEST_P(SimSlavesLong, StreamToTheEndOfTheBlockCount) {
  Bytes data(GetParam());
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + i / 256);
  Load(1, 0xA0, data);
  const size_t count = std::min<size_t>(data.size() + 20, 65535);
  Run('r' + std::to_string(count) + "@0x50");
  Serve();
  EXPECT_EQ(regs[REG_BLOCK_COUNT], data.size() / 32 >> 8);
  ASSERT_EQ(master.results().size(), 1u);
  EXPECT_TRUE(master.results()[0].read == Repeat(data, count));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SimSlavesLong, ::testing::Values(32768, 32784, 65535));

// The adapter has one block-count register: a slave's read takes what it holds when the read's
// first refill comes, so each slave's count must be written for its own read, whichever slave
// was loaded last.
TEST_F(SimSlaves, EachStreamedReadTakesTheBlockCountWrittenForIt) {
  const Bytes hundred = Counting(100, 0x80);
  const Bytes forty = Counting(40, 0x10);
  Load(1, 0xA0, hundred);
  Load(2, 0xA2, forty);
  Run("r100@0x50");
  Serve();
  ASSERT_EQ(master.results().size(), 1u);
  EXPECT_EQ(master.results()[0].read, hundred);
  EXPECT_EQ(regs[REG_BLOCK_COUNT + 1], 3);
  Load(1, 0xA0, hundred);  // the reload after the read
  Run("r40@0x51");
  Serve();
  ASSERT_EQ(master.results().size(), 1u);
  EXPECT_EQ(master.results()[0].read, forty);
  EXPECT_EQ(regs[REG_BLOCK_COUNT + 1], 1);
}

TEST_F(SimSlaves, ReadPastTheEndStartsTheDataAgainFromTheFirstHalf) {
  const Bytes data = Counting(40, 1);
  Load(1, 0xA0, data);
  Run("r90@0x50");
  Serve();
  ASSERT_EQ(master.results().size(), 1u);
  EXPECT_EQ(master.results()[0].read, Repeat(data, 90));
  // 16-31 and 32-39; at each end the start again with 16-31, and 32-39 between them.
  EXPECT_EQ(CountOf(report, TOK_REFILL), 7u);
  EXPECT_EQ(Messages().messages.at(0).bytes, Cat(0xA1, Repeat(data, 90)));
}

TEST_F(SimSlaves, ReadThatStopsEarlyAsksForNothingPastIt) {
  const Bytes data = Counting(64);
  Load(1, 0xA0, data);
  Run("r20@0x50");
  Serve();
  EXPECT_EQ(master.results().at(0).read, Bytes(data.begin(), data.begin() + 20));
  EXPECT_EQ(CountOf(report, TOK_REFILL), 2u) << "16-31 at once, 32-47 when the first half was used";
}

TEST_F(SimSlaves, LateRefillStretchesTheRead) {
  Load(1, 0xA0, Counting(48));
  Run("r48@0x50", 10);
  Serve(40);
  const Decoded d = Messages();
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].start_ms, 10);
  // 100 kbit/s: 9 bits of 10 us a byte. The bus stood from byte 17 until 40 ms; 32 bytes follow.
  EXPECT_EQ(d.messages[0].end_ms, 42);
}

struct AnswerCase {
  const char* name;
  size_t length;
  size_t read;
  size_t refills;
};

class SimSlaveAnswers : public SimSlaves, public ::testing::WithParamInterface<AnswerCase> {};

// An event-mode slave reports the request at the start of the read and holds the bus until the
// host has answered; answers longer than a half stream like buffer data.
TEST_P(SimSlaveAnswers, ComeFromTheHostAfterTheRequest) {
  const AnswerCase& c = GetParam();
  const Bytes data = Counting(c.length, 0x40);
  EventMode(2, 0x52 << 1);
  Run('r' + std::to_string(c.read) + "@0x52");
  EXPECT_TRUE(master.held());
  EXPECT_EQ(CountOf(report, 0xB2), 1u);
  const Decoded asked = Messages();
  EXPECT_TRUE(asked.messages.empty()) << "the read goes on";
  answers[2] = data;
  Serve(3);
  EXPECT_TRUE(master.finished());
  const Bytes expected = data.empty() ? Bytes(c.read, 0xFF) : Repeat(data, c.read);
  EXPECT_EQ(master.results().at(0).read, expected);
  EXPECT_EQ(CountOf(report, TOK_REFILL), c.refills);
  EXPECT_EQ(Messages().messages.at(0).bytes, Cat(0xA5, expected));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SimSlaveAnswers,
                         ::testing::Values(AnswerCase{"Empty", 0, 3, 0},
                                           AnswerCase{"ThreeOverAndOver", 3, 7, 0},
                                           AnswerCase{"SixteenInOneHalf", 16, 16, 0},
                                           AnswerCase{"TwentyStreamed", 20, 20, 1},
                                           AnswerCase{"FortyWithBlockCount", 40, 40, 2},
                                           AnswerCase{"FortyReadTwice", 40, 80, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimSlaves, EachReadOfAnEventSlaveAsksAgain) {
  EventMode(4, 0x20);
  answers[4] = {0x99};
  Run("r1@0x10\nsleep 5\nr2@0x10");
  Serve();
  master.Run(10);
  Serve(10);
  ASSERT_EQ(master.results().size(), 2u);
  EXPECT_EQ(CountOf(report, 0xB4), 2u);
  EXPECT_EQ(master.results()[1].read, (Bytes{0x99, 0x99}));
}

struct SilentCase {
  const char* name;
  uint8_t type;
  uint8_t mask;
  uint8_t config1;
  uint8_t address_register;
};

class SimSlavesSilent : public SimSlaves, public ::testing::WithParamInterface<SilentCase> {};

// What a slave needs before it answers: its bit in 'A', bit 7 of configuration byte 1, an
// address with bit 0 set, and a type that emulates slaves.
TEST_P(SimSlavesSilent, LeaveTheAddressUnacknowledged) {
  const SilentCase& c = GetParam();
  slaves.SetDeviceType(c.type);
  buffer[0x20] = 0x77;
  regs[REG_BUFFER_LENGTH + 1] = 1;
  regs[REG_BUFFER_ADDRESS + 1] = c.address_register;
  regs[REG_CONFIG1] = c.config1;
  regs[REG_SLAVE_ENABLE] = c.mask;
  Run("r1@0x50");
  ASSERT_EQ(master.results().size(), 1u);
  EXPECT_FALSE(master.results()[0].acknowledged);
  EXPECT_TRUE(master.results()[0].read.empty());
  EXPECT_EQ(Messages().messages.at(0).bytes, (Bytes{0xA1}));
}

INSTANTIATE_TEST_SUITE_P(Conditions, SimSlavesSilent,
                         ::testing::Values(SilentCase{"NotEnabled", 2, 0x04, 0x80, 0xA1},
                                           SilentCase{"ConfigurationBitClear", 2, 0x02, 0x00, 0xA1},
                                           SilentCase{"AddressWithoutBitZero", 2, 0x02, 0x80, 0xA0},
                                           SilentCase{"OtherAddress", 2, 0x02, 0x80, 0xA3},
                                           SilentCase{"TypeFour", 4, 0x02, 0x80, 0xA1},
                                           SilentCase{"TypeFive", 5, 0x02, 0x80, 0xA1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimSlaves, TwoSlavesAtOneAddressAnswerFromTheLowerNumber) {
  Load(3, 0xA0, {0x33});
  Load(1, 0xA0, {0x11});
  Run("r2@0x50");
  EXPECT_EQ(master.results().at(0).read, (Bytes{0x11, 0x11}));
  EXPECT_EQ(slaves.Find(0xA1), 1);
}

TEST_F(SimSlaves, DevicesOnTheBusAnswerWhereNoSlaveIs) {
  sim::Eeprom& eeprom = bus.Add<sim::Eeprom>(0x57);
  Load(1, 0xA0, {0x11});
  Run("w3@0x57 0x10 0xAB 0xCD\nw1@0x57 0x10 r2\nr1@0x23");
  ASSERT_EQ(master.results().size(), 3u);
  EXPECT_EQ(eeprom.memory()[0x11], 0xCD);
  EXPECT_EQ(master.results()[1].read, (Bytes{0xAB, 0xCD}));
  EXPECT_FALSE(master.results()[2].acknowledged) << "nobody at 0x23";
  EXPECT_EQ(CountOf(report, TOK_NACK), 2u) << "the last byte read, the absent address";
}

TEST_F(SimSlaves, TimesFollowTheBitRateAndTheSleeps) {
  Load(1, 0xA0, {0x11});
  Run("r9@0x50\nsleep 20\nrate 400000\nr99@0x50", 5);
  const Decoded d = Messages();
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].start_ms, 5);
  EXPECT_EQ(d.messages[0].end_ms, 5) << "ten bytes of 90 us";
  EXPECT_FALSE(master.finished()) << "the sleep is not over";
  EXPECT_EQ(master.NextDueMs(), 26u) << "20 ms after 5.9 ms";
  master.Run(25);
  EXPECT_EQ(Messages().messages.size(), 1u);
  master.Run(30);
  const Decoded after = Messages();
  ASSERT_EQ(after.messages.size(), 2u);
  EXPECT_EQ(after.messages[1].start_ms, 25);
  EXPECT_EQ(after.messages[1].end_ms, 28) << "a hundred bytes of 22.5 us, from 25.9 ms";
  EXPECT_TRUE(master.finished());
}

TEST_F(SimSlaves, StopEndsAHeldReadWithAStopAndDropsTheRest) {
  EventMode(1, 0xA0);
  Run("r4@0x50\nr4@0x50");
  ASSERT_TRUE(master.held());
  master.Stop(50);
  EXPECT_TRUE(master.finished());
  EXPECT_FALSE(slaves.waiting());
  const Decoded d = Messages();
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_TRUE(d.messages[0].stop);
  EXPECT_EQ(d.messages[0].end_ms, 50);
  EXPECT_EQ(d.messages[0].bytes, (Bytes{0xA1}));
}

// ---- The trigger line ----

// Configuration bytes as the host sets them for each trigger mode, with a match sequence loaded.
struct Mode {
  uint8_t config1;
  uint8_t config2;
};
constexpr Mode kHighOnMatch{0x07, 0x10};
constexpr Mode kLowOnMatch{0x07, 0x30};

class SimTrigger : public SimSlaves {
 protected:
  void Sequence(const Bytes& seq, bool after_start) {
    std::copy(seq.begin(), seq.end(), buffer.begin() + 0xE0);
    regs[REG_BUFFER_LENGTH + 7] = static_cast<uint8_t>(seq.size());
    regs[REG_CONFIG1] =
        static_cast<uint8_t>((regs[REG_CONFIG1] & ~0x04) | 0x02 | (after_start ? 0x04 : 0));
  }
  void SetMode(Mode m, uint64_t now_ms = 0) {
    regs[REG_CONFIG1] = static_cast<uint8_t>((regs[REG_CONFIG1] & ~0x01) | (m.config1 & 0x01));
    regs[REG_CONFIG2] = m.config2;
    trigger.OnRegistersWritten(REG_CONFIG1, 2, now_ms);
  }
  sim::Eeprom& eeprom = bus.Add<sim::Eeprom>(0x50);
};

TEST_F(SimTrigger, MatchAfterAStartFiresAtTheByteThatCompletesIt) {
  Sequence({0xA0, 0x00}, true);
  SetMode(kHighOnMatch);
  report.clear();
  Run("w2@0x50 0x01 0x00\nsleep 10\nw3@0x50 0x00 0x11 0x22\nw1@0x50 0x00 r2", 100);
  master.Run(200);
  const Decoded d = Decode(report);
  ASSERT_EQ(d.messages.size(), 4u);
  ASSERT_EQ(d.edges.size(), 2u) << "the write that sets the pointer to 0, twice";
  EXPECT_TRUE(d.edges[0].rising) << "a high pulse";
  EXPECT_GE(d.edges[0].ms, d.messages[1].start_ms);
  EXPECT_LE(d.edges[0].ms, d.messages[1].end_ms);
  EXPECT_GE(d.edges[1].ms, d.messages[2].start_ms);
  EXPECT_LE(d.edges[1].ms, d.messages[2].end_ms);
}

TEST_F(SimTrigger, MatchAnywhereFindsTheSequenceInsideAMessageButNotAcrossAStart) {
  Sequence({0x11, 0x22}, false);
  SetMode(kLowOnMatch);
  report.clear();
  Run("w4@0x50 0x00 0x11 0x22 0x11\nw1@0x50 0x22\nw2@0x50 0x11 0x22");
  const Decoded d = Decode(report);
  ASSERT_EQ(d.messages.size(), 3u);
  ASSERT_EQ(d.edges.size(), 2u);
  EXPECT_FALSE(d.edges[0].rising) << "a low pulse";
  EXPECT_LE(d.edges[0].ms, d.messages[0].end_ms);
  EXPECT_GE(d.edges[1].ms, d.messages[2].start_ms);
}

struct NoMatchCase {
  const char* name;
  Mode mode;
  size_t length;  // of the loaded sequence
  uint8_t type;
};

class SimTriggerNoMatch : public SimTrigger, public ::testing::WithParamInterface<NoMatchCase> {};

TEST_P(SimTriggerNoMatch, ReportsNothing) {
  const NoMatchCase& c = GetParam();
  trigger.SetDeviceType(c.type);
  Sequence(Bytes{0xA0, 0x00}, true);
  regs[REG_BUFFER_LENGTH + 7] = static_cast<uint8_t>(c.length);
  SetMode(c.mode);
  report.clear();
  Run("w2@0x50 0x00 0x00");
  EXPECT_TRUE(Decode(report).edges.empty());
  EXPECT_EQ(trigger.edges(), c.mode.config2 & 0x10 && c.mode.config1 & 0x01 ? 1u : 0u)
      << "only the re-arm of an event-driven output";
}

INSTANTIATE_TEST_SUITE_P(Modes, SimTriggerNoMatch,
                         ::testing::Values(NoMatchCase{"EmptySequence", kHighOnMatch, 0, 2},
                                           NoMatchCase{"TypeFour", kHighOnMatch, 2, 4},
                                           NoMatchCase{"NotDrivenOnMatch", Mode{0x06, 0x10}, 2, 2},
                                           NoMatchCase{"StaticOutputHigh", Mode{0x06, 0x30}, 2, 2},
                                           NoMatchCase{"InputBothEdges", Mode{0x06, 0x0C}, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each write of configuration byte 2 that leaves the line an event-driven output sets it to its
// resting level and reports that edge, which the host drops: so the host's first real trigger
// after the write is not lost.
TEST_F(SimTrigger, WritingConfigurationByteTwoRearmsAnEventDrivenOutput) {
  Sequence({0xA0, 0x00}, true);
  SetMode(kLowOnMatch, 7);
  SetMode(Mode{0x00, 0x31}, 8);   // low on a slave's address
  SetMode(Mode{0x00, 0x30}, 9);   // static high: nothing
  SetMode(Mode{0x00, 0x04}, 10);  // rising input edges: nothing
  regs[REG_CONFIG1] |= 0x01;
  regs[REG_CONFIG2] = 0x10;
  trigger.OnRegistersWritten(REG_CONFIG1, 1, 11);  // 'I' alone: nothing
  const Decoded d = Decode(report);
  ASSERT_EQ(d.edges.size(), 2u);
  EXPECT_EQ(d.edges[0].ms, 7);
  EXPECT_TRUE(d.edges[0].rising) << "to the resting level high";
  EXPECT_EQ(d.edges[1].ms, 8);
  EXPECT_TRUE(d.messages.empty());
}

struct InputCase {
  const char* name;
  uint8_t config2;
  std::vector<bool> expected;  // directions reported for high, low, high
  std::vector<int64_t> ms;
};

class SimTriggerInputs : public SimTrigger, public ::testing::WithParamInterface<InputCase> {};

TEST_P(SimTriggerInputs, ReportTheEdgesTheModeAsksFor) {
  SetMode(Mode{0x00, GetParam().config2});
  trigger.SetInput(true, 10);
  trigger.SetInput(true, 15);  // no change, no edge
  trigger.SetInput(false, 20);
  trigger.SetInput(true, 1500);
  const Decoded d = Decode(report);
  std::vector<bool> got;
  std::vector<int64_t> ms;
  for (const Edge& e : d.edges) {
    got.push_back(e.rising);
    ms.push_back(e.ms);
  }
  EXPECT_EQ(got, GetParam().expected);
  EXPECT_EQ(ms, GetParam().ms) << "a gap over a second goes out with ticks";
}

INSTANTIATE_TEST_SUITE_P(
    Edges, SimTriggerInputs,
    ::testing::Values(InputCase{"Both", 0x0C, {true, false, true}, {10, 20, 1500}},
                      InputCase{"Rising", 0x04, {true, true}, {10, 1500}},
                      InputCase{"Falling", 0x08, {false}, {20}}, InputCase{"None", 0x00, {}, {}},
                      InputCase{"OutputIgnoresTheInput", 0x1C, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTrigger, ScriptDrivesTheInputAndOutputOnSlaveFiresAtItsAddress) {
  SetMode(Mode{0x00, 0x0C});
  Run("trigger high\nsleep 3\ntrigger low");
  master.Run(5);
  Decoded d = Decode(report);
  ASSERT_EQ(d.edges.size(), 2u);
  EXPECT_EQ(d.edges[1].ms - d.edges[0].ms, 3);

  report.clear();
  Load(1, 0x40, {0x55});
  SetMode(Mode{0x00, 0x11}, 10);  // high while a slave is addressed
  Run("r1@0x20\nr1@0x50", 10);
  d = Decode(report);
  ASSERT_EQ(d.messages.size(), 2u);
  ASSERT_EQ(d.edges.size(), 2u) << "the re-arm, then the slave's address";
  EXPECT_FALSE(d.edges[0].rising);
  EXPECT_TRUE(d.edges[1].rising);
  EXPECT_LE(d.edges[1].ms, d.messages[0].end_ms);
}

TEST_F(SimTrigger, EdgesStayOutOfAReportThatIsOff) {
  trigger.SetReporting(false);
  SetMode(Mode{0x00, 0x0C});
  trigger.SetInput(true, 10);
  EXPECT_TRUE(report.empty());
  EXPECT_TRUE(trigger.input());
  trigger.SetReporting(true);
  trigger.SetInput(false, 20);
  EXPECT_EQ(Decode(report).edges.size(), 1u);
}

}  // namespace
}  // namespace quenlo
