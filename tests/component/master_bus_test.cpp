// The control as bus master on the simulated adapter's bus: the adapter carries out what the
// control loads and starts, on an EEPROM at 0x50 and a sensor at 0x48, and reports it as its
// own. What is checked is what a host sees in its I2CMessage handler, and what the devices hold
// afterwards, so a write read back is the whole path: the commands, the bus, the report, the
// decoder and the queue. Everything runs on the virtual clock, so the time stamps are the
// clock's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "support/command_bytes.h"
#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using testing::SimControl;
using Bytes = std::vector<uint8_t>;
using testing::Counting;
using testing::EventLog;
using testing::I2Array;

constexpr int16_t kEepromWrite = 0xA0;  // address bytes of the default devices
constexpr int16_t kEepromRead = 0xA1;
constexpr int16_t kSensorWrite = 0x90;
constexpr int16_t kSensorRead = 0x91;
constexpr int16_t kAbsentWrite = 0x60;
constexpr double kMsPerDay = 86400000.0;

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A message as the host's handler reads it.
struct Msg {
  Bytes bytes;
  bool own = false;
  bool repeated = false;
  bool stop = true;
  Bytes acks;
  DATE start = 0.0;
};

class MasterBus : public ::testing::Test {
 protected:
  explicit MasterBus(uint8_t type = Dev_Quay) : s(sim::AdapterConfig{.device_type = type}) {}
  void SetUp() override {
    s.adapter().AddDefaultDevices();
    recorder.ctrl = &s.ctrl;
    recorder.on_message = [this](int16_t) {
      const EventLog::Message& m = recorder.messages.back();
      seen.push_back({m.bytes(), m.transmitted, m.repeated, m.stop,
                      Bytes(m.acks.begin(), m.acks.end()), m.start});
    };
    s.ctrl.SetClientSite(&site);
    ASSERT_TRUE(s.Connect());
    s.ctrl.SetAckDetect(TRUE);
    s.RunFor(50);
  }

  bool Idle() const { return s.ctrl.IsMasterIdle() && s.ctrl.m_MasterQueue.IsEmpty(); }
  // The loop until n messages have been raised in all and the master has nothing left to do,
  // or a guard of virtual time has passed.
  bool RunUntilMessages(size_t n) {
    return s.RunUntil([&] { return seen.size() >= n && Idle(); }, 5000);
  }
  BOOL Transmit(int16_t address, const Bytes& data, Variant request_length = Variant::Missing()) {
    return s.ctrl.Transmit(address, I2Array(data), Variant::Missing(), request_length);
  }
  BOOL Request(int16_t address, int16_t length, Variant position = Variant::Missing(),
               Variant offset = Variant::Missing()) {
    return s.ctrl.Request(address, length, position, offset);
  }
  // How often the adapter got a single-byte command.
  int Received(uint8_t command) {
    int n = 0;
    for (uint8_t b : s.adapter().single_commands()) n += b == command;
    return n;
  }
  Bytes Eeprom(uint8_t from, size_t n) {
    Bytes out;
    s.adapter().WithBus([&](sim::Bus& bus) {
      const auto* e = dynamic_cast<const sim::Eeprom*>(bus.Find(0x50));
      for (size_t i = 0; e && i < n; ++i) out.push_back(e->memory()[(from + i) & 0xFF]);
    });
    return out;
  }
  DATE Now() {
    const LocalTime t = s.clock.LocalNow();
    return LocalTimeToDate(t) + t.millisecond / kMsPerDay;
  }

  SimControl s;
  EventLog recorder;
  TypedEventSite site{&recorder};
  std::vector<Msg> seen;  // each message of the log, as the cases state them
};

class MasterBusOnTarn : public MasterBus {
 protected:
  MasterBusOnTarn() : MasterBus(Dev_Tarn) {}
};

TEST_F(MasterBus, AWriteIsCarriedOutAndReportedAsTheControlsOwn) {
  ASSERT_TRUE(Transmit(kEepromWrite, {0x10, 0x11, 0x22, 0x33}));
  ASSERT_TRUE(RunUntilMessages(1));
  ASSERT_EQ(seen.size(), 1u);
  const Msg& m = seen[0];
  EXPECT_EQ(m.bytes, (Bytes{0xA0, 0x10, 0x11, 0x22, 0x33}));
  EXPECT_TRUE(m.own);
  EXPECT_TRUE(m.stop);
  EXPECT_FALSE(m.repeated);
  EXPECT_EQ(m.acks, Bytes(5, 1));
  EXPECT_EQ(Received(CMD_START_WRITE), 1) << "the first report matched";
  EXPECT_EQ(Eeprom(0x10, 4), (Bytes{0x11, 0x22, 0x33, 0xFF}));
}

// The three ways back to what a write left in the EEPROM; each ends with the message that holds
// the bytes, after the write's own.
struct ReadBackCase {
  const char* name;
  std::function<BOOL(CQuenloCtrl&)> read;
  int starts;                 // start bytes the read takes
  std::vector<Msg> expected;  // the messages after the write's, in order
};

class MasterBusReadBack : public MasterBus, public ::testing::WithParamInterface<ReadBackCase> {};

const Variant kNone = Variant::Missing();

TEST_P(MasterBusReadBack, GivesWhatWasWritten) {
  const ReadBackCase& c = GetParam();
  ASSERT_TRUE(Transmit(kEepromWrite, {0x10, 0x11, 0x22, 0x33}));
  ASSERT_TRUE(RunUntilMessages(1));
  ASSERT_TRUE(c.read(s.ctrl));
  ASSERT_TRUE(RunUntilMessages(1 + c.expected.size()));
  ASSERT_EQ(seen.size(), 1 + c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const Msg& got = seen[1 + i];
    const Msg& want = c.expected[i];
    EXPECT_EQ(got.bytes, want.bytes) << i;
    EXPECT_EQ(got.own, want.own) << i;
    EXPECT_EQ(got.repeated, want.repeated) << i;
    EXPECT_EQ(got.stop, want.stop) << i;
  }
  EXPECT_EQ(Received(CMD_START_WRITE) + Received(CMD_START_READ), 1 + c.starts)
      << "every report matched at once";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MasterBusReadBack,
    ::testing::Values(
        // The pointer written on its own, then a plain read from where the device points.
        ReadBackCase{"PointerThenRead",
                     [](CQuenloCtrl& c) {
                       return c.Transmit(kEepromWrite, I2Array({0x10}), kNone, kNone) &&
                              c.Request(kEepromRead, 3, kNone, kNone);
                     },
                     2,
                     {{{0xA0, 0x10}, true, false, true, {}, 0.0},
                      {{0xA1, 0x11, 0x22, 0x33}, true, false, true, {}, 0.0}}},
        // A read of length 0: Offset is the pointer, Position the count; the pointer write is
        // plain traffic and the read after the repeated start completes the request.
        ReadBackCase{"RegisterRead",
                     [](CQuenloCtrl& c) {
                       return c.Request(kEepromRead, 0, Variant::I2(3), Variant::I2(0x10));
                     },
                     1,
                     {{{0xA0, 0x10}, false, false, false, {}, 0.0},
                      {{0xA1, 0x11, 0x22, 0x33}, true, true, true, {}, 0.0}}},
        // A write with a follow-on count: the read after the repeated start is not the
        // control's own, so it completes nothing.
        ReadBackCase{"FollowOn",
                     [](CQuenloCtrl& c) {
                       return c.Transmit(kEepromWrite, I2Array({0x10}), kNone, Variant::I2(3));
                     },
                     1,
                     {{{0xA0, 0x10}, true, false, false, {}, 0.0},
                      {{0xA1, 0x11, 0x22, 0x33}, false, true, true, {}, 0.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MasterBus, TheSensorsRegistersReadBackHighByteFirst) {
  ASSERT_TRUE(Transmit(kSensorWrite, {0x03, 0x55, 0x80}));
  ASSERT_TRUE(Request(kSensorRead, 0, Variant::I2(2), Variant::I2(0x03)));
  ASSERT_TRUE(Request(kSensorRead, 0, Variant::I2(2), Variant::I2(0x07)));
  ASSERT_TRUE(RunUntilMessages(5));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].bytes, (Bytes{0x91, 0x55, 0x80}));
  EXPECT_EQ(seen[4].bytes, (Bytes{0x91, 0x5A, 0x17})) << "the identity register";
}

TEST_F(MasterBus, AFollowOnReadDoesNotCompleteTheWriteQueuedBehindIt) {
  ASSERT_TRUE(Transmit(kEepromWrite, {0x40}, Variant::I2(2)));
  ASSERT_TRUE(Transmit(kEepromWrite, {0x40, 0x77}));
  ASSERT_TRUE(RunUntilMessages(3));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[1].own);
  EXPECT_EQ(seen[2].bytes, (Bytes{0xA0, 0x40, 0x77}));
  EXPECT_TRUE(seen[2].own);
  EXPECT_EQ(Received(CMD_START_WRITE), 2) << "each write sent once";
  EXPECT_EQ(Eeprom(0x40, 1), Bytes{0x77});
}

class MasterBusStreamed : public MasterBus, public ::testing::WithParamInterface<size_t> {};

// Longer than buffer 0: the adapter asks for each next half with 0xF5 while it sends, and the
// write goes on when the refill is in. The EEPROM wraps the bytes within its 16-byte page.
TEST_P(MasterBusStreamed, WriteIsRefilledHalfByHalfAndReadsBack) {
  const size_t length = GetParam();
  const Bytes data = Cat({0x20}, Counting(length - 1, 1));
  const size_t buffer_writes_before = [&] {
    size_t n = 0;
    for (const auto& c : s.adapter().commands()) n += (c[0] >> 4) == 0xB;
    return n;
  }();
  ASSERT_TRUE(Transmit(kEepromWrite, data));
  ASSERT_TRUE(RunUntilMessages(1));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, Cat({0xA0}, data));
  EXPECT_TRUE(seen[0].own);
  EXPECT_EQ(Received(CMD_START_WRITE), 1);
  size_t buffer_writes = 0;
  for (const auto& c : s.adapter().commands()) buffer_writes += (c[0] >> 4) == 0xB;
  // The first half with the write, then one refill per further 16 bytes.
  EXPECT_EQ(buffer_writes - buffer_writes_before, 1 + (length - 16 + 15) / 16);
  EXPECT_FALSE(s.adapter().waiting_for_refill());

  Bytes page(16, 0xFF);
  for (size_t i = 1; i < data.size(); ++i) page[(i - 1) % 16] = data[i];
  ASSERT_TRUE(Request(kEepromRead, 0, Variant::I2(16), Variant::I2(0x20)));
  ASSERT_TRUE(RunUntilMessages(3));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].bytes, Cat({0xA1}, page));
}

INSTANTIATE_TEST_SUITE_P(Lengths, MasterBusStreamed, ::testing::Values(33, 48, 100, 1000));

class MasterBusLong : public MasterBus, public ::testing::WithParamInterface<uint16_t> {
 protected:
  // Long transfers take seconds of bus time at the control's default rate. The adapter
  // reports a long read as the bus carries it; the loop's virtual time goes in steps shorter
  // than the receive queue takes to fill, as a real line's would, and does not jump past the
  // times the pieces are due.
  bool RunUntilDone(size_t messages) {
    const auto done = [&] { return seen.size() >= messages && Idle(); };
    for (int step = 0; step < 2400 && !done(); ++step) s.RunUntil(done, 50);
    return done();
  }
};

// Past 32767 bytes what is left to send no longer fits a signed 16-bit count: the write goes on
// to its end all the same, sent once. The report of a write of 65535 bytes is one byte longer
// than a message holds, so the host sees it a byte short; the control still takes it for the
// write.
TEST_P(MasterBusLong, WriteGoesToItsEndOnRefillsAndIsSentOnce) {
  const size_t length = GetParam();
  const Bytes data = Cat({0x20}, Counting(length - 1, 1));
  ASSERT_TRUE(Transmit(kEepromWrite, data));
  ASSERT_TRUE(RunUntilDone(1));
  ASSERT_EQ(seen.size(), 1u);
  Bytes reported = Cat({0xA0}, data);
  reported.resize(std::min<size_t>(reported.size(), 65535));
  EXPECT_EQ(seen[0].bytes, reported);
  EXPECT_TRUE(seen[0].own);
  EXPECT_EQ(Received(CMD_START_WRITE), 1) << "the first report matched";
  EXPECT_FALSE(s.adapter().waiting_for_refill());
  Bytes page(16, 0xFF);
  for (size_t i = 1; i < data.size(); ++i) page[(i - 1) % 16] = data[i];
  EXPECT_EQ(Eeprom(0x20, 16), page) << "the device got every byte";
}

// A read past 32767 bytes cannot be asked for with Request, whose length is a signed 16-bit
// integer; the queue takes it as the adapter does, in 16 bits.
TEST_P(MasterBusLong, ReadGivesEveryByte) {
  const uint16_t length = std::min<uint16_t>(GetParam(), 65534);
  s.adapter().WithBus([&](sim::Bus& bus) {
    auto* e = dynamic_cast<sim::Eeprom*>(bus.Find(0x50));
    ASSERT_NE(e, nullptr);
    for (size_t i = 0; i < sim::Eeprom::kSize; ++i) e->memory()[i] = static_cast<uint8_t>(i);
  });
  ASSERT_TRUE(Transmit(kEepromWrite, {0x00}));
  ASSERT_TRUE(RunUntilDone(1));
  if (length <= 32767) {
    ASSERT_TRUE(Request(kEepromRead, static_cast<int16_t>(length)));
  } else {
    ASSERT_TRUE(s.ctrl.QueueRequest(kEepromRead, length, 0, 0, 0));
  }
  ASSERT_TRUE(RunUntilDone(2));
  ASSERT_EQ(seen.size(), 2u);
  const Msg& read = seen[1];
  EXPECT_TRUE(read.own);
  ASSERT_EQ(read.bytes.size(), size_t{length} + 1);
  bool sequential = true;
  for (size_t i = 1; i < read.bytes.size() && sequential; ++i) {
    sequential = read.bytes[i] == static_cast<uint8_t>(i - 1);
  }
  EXPECT_TRUE(sequential) << "the EEPROM's bytes in order, over and over";
  // The read outlasts the master timer, whose start byte finds the adapter busy: one read.
  s.RunFor(1000);
  EXPECT_EQ(seen.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MasterBusLong, ::testing::Values(32767, 32768, 32784, 65535));

struct AlteredCase {
  const char* name;
  int altered;
  int starts;           // start bytes in all, of both writes
  bool first_reported;  // a report of the first write matched
  bool second_altered;  // the second write's first report did not match
};

class MasterBusAltered : public MasterBus, public ::testing::WithParamInterface<AlteredCase> {};

// Reports that differ from the bus: the control sends the write again, ten sends at most, then
// drops it and starts the next. The device got the right bytes every time.
TEST_P(MasterBusAltered, ControlSendsAgainUpToTenTimes) {
  const AlteredCase& c = GetParam();
  s.adapter().ChangeMasterFaults([&](sim::MasterFaults& f) { f.altered_reports = c.altered; });
  const Bytes first = {0xA0, 0x00, 0x5A};
  const Bytes second = {0xA0, 0x01, 0x6B};
  ASSERT_TRUE(Transmit(kEepromWrite, {0x00, 0x5A}));
  ASSERT_TRUE(Transmit(kEepromWrite, {0x01, 0x6B}));
  ASSERT_TRUE(RunUntilMessages(static_cast<size_t>(c.starts)));
  EXPECT_EQ(Received(CMD_START_WRITE), c.starts);
  ASSERT_EQ(seen.size(), static_cast<size_t>(c.starts));
  int first_matched = 0;
  for (const Msg& m : seen) first_matched += m.bytes == first;
  EXPECT_EQ(first_matched, c.first_reported ? 1 : 0);
  EXPECT_EQ(seen.back().bytes, second) << "the second write completes";
  int second_altered = 0;
  for (const Msg& m : seen) second_altered += m.bytes == Bytes{0xA0, 0x01, 0xEB};
  EXPECT_EQ(second_altered, c.second_altered ? 1 : 0) << "bit 7 of the last byte inverted";
  EXPECT_EQ(s.adapter().master_faults().altered_reports, 0);
  EXPECT_EQ(Eeprom(0x00, 2), (Bytes{0x5A, 0x6B}));
}

INSTANTIATE_TEST_SUITE_P(Counts, MasterBusAltered,
                         ::testing::Values(AlteredCase{"NineThenAMatch", 9, 11, true, false},
                                           AlteredCase{"TenThenDropped", 10, 11, false, false},
                                           AlteredCase{"ElevenReachTheNext", 11, 12, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LostCase {
  const char* name;
  bool read;
  int lost;
  int starts;
  bool completes;
};

class MasterBusLost : public MasterBus, public ::testing::WithParamInterface<LostCase> {};

// A start the adapter never acted on: 100 ms after the last acknowledge TIMER_MASTER sends the
// start byte once more. The repeat sends no command, so nothing arms the timer again: a second
// lost start leaves the transfer waiting.
TEST_P(MasterBusLost, TimerMasterRepeatsTheStartByte) {
  const LostCase& c = GetParam();
  s.adapter().ChangeMasterFaults([&](sim::MasterFaults& f) { f.lost_starts = c.lost; });
  if (c.read) {
    ASSERT_TRUE(Request(kSensorRead, 2));
  } else {
    ASSERT_TRUE(Transmit(kEepromWrite, {0x00, 0x42}));
  }
  s.RunFor(2000);
  EXPECT_EQ(Received(c.read ? CMD_START_READ : CMD_START_WRITE), c.starts);
  EXPECT_EQ(Idle(), c.completes);
  ASSERT_EQ(seen.size(), c.completes ? 1u : 0u);
  if (c.completes) {
    EXPECT_TRUE(seen[0].own);
    EXPECT_EQ(seen[0].bytes, c.read ? (Bytes{0x91, 0x19, 0x00}) : (Bytes{0xA0, 0x00, 0x42}));
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, MasterBusLost,
                         ::testing::Values(LostCase{"Write", false, 1, 2, true},
                                           LostCase{"Read", true, 1, 2, true},
                                           LostCase{"WriteLostTwice", false, 2, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MasterBus, AnAbsentAddressIsNotAcknowledged) {
  // A write of no bytes is the address alone: its report matches, not acknowledged or not.
  ASSERT_TRUE(Transmit(kAbsentWrite, {}));
  ASSERT_TRUE(RunUntilMessages(1));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, Bytes{0x60});
  EXPECT_EQ(seen[0].acks, Bytes{0});
  EXPECT_TRUE(seen[0].own);
  // With data, the report of the address alone never matches: ten sends, then it is dropped.
  ASSERT_TRUE(Transmit(kAbsentWrite, {0x01}));
  ASSERT_TRUE(RunUntilMessages(11));
  EXPECT_EQ(seen.size(), 11u);
  for (const Msg& m : seen) EXPECT_EQ(m.acks, Bytes{0});
  EXPECT_EQ(Received(CMD_START_WRITE), 11);
}

TEST_F(MasterBus, ADeviceThatStopsAcknowledgingCutsTheWriteShortUntilItAnswersAgain) {
  s.adapter().WithBus([](sim::Bus& bus) { bus.StopAcknowledging(0x50, 3); });
  ASSERT_TRUE(Transmit(kEepromWrite, {0x00, 0x11, 0x22, 0x33}));
  ASSERT_TRUE(RunUntilMessages(10));
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].bytes, (Bytes{0xA0, 0x00, 0x11, 0x22}));
  EXPECT_EQ(seen[0].acks, (Bytes{1, 1, 1, 0}));
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].acks, Bytes{0}) << "the hung device refuses its address";
  }
  EXPECT_EQ(Eeprom(0x00, 2), (Bytes{0x11, 0xFF}));
  s.adapter().WithBus([](sim::Bus& bus) { bus.ResumeAcknowledging(0x50); });
  ASSERT_TRUE(Transmit(kEepromWrite, {0x01, 0x22, 0x33}));
  ASSERT_TRUE(RunUntilMessages(11));
  EXPECT_EQ(seen.back().acks, Bytes(4, 1));
  EXPECT_EQ(Eeprom(0x00, 3), (Bytes{0x11, 0x22, 0x33}));
}

TEST_F(MasterBusOnTarn, AHeldBusMakesTheNextStartARepeatedOneUntilReleased) {
  s.adapter().WithBus(
      [](sim::Bus& bus) { dynamic_cast<sim::Eeprom&>(*bus.Find(0x50)).memory()[0x05] = 0x66; });
  ASSERT_TRUE(s.ctrl.TransmitWithBusHold(kEepromWrite, I2Array({0x05}), Variant::Missing()));
  ASSERT_TRUE(RunUntilMessages(1));
  EXPECT_TRUE(s.adapter().bus_held());
  ASSERT_TRUE(Request(kEepromRead, 1));
  ASSERT_TRUE(RunUntilMessages(2));
  EXPECT_FALSE(s.adapter().bus_held());
  ASSERT_TRUE(s.ctrl.RequestWithBusHold(kEepromRead, 1, Variant::I2(0), Variant::I2(0)));
  ASSERT_TRUE(RunUntilMessages(3));
  EXPECT_TRUE(s.adapter().bus_held());
  s.ctrl.ReleaseBusHold();
  ASSERT_TRUE(RunUntilMessages(4));
  EXPECT_FALSE(s.adapter().bus_held());

  ASSERT_EQ(seen.size(), 4u);
  const std::vector<Msg>& m = seen;
  EXPECT_EQ(m[0].bytes, (Bytes{0xA0, 0x05}));
  EXPECT_FALSE(m[0].stop) << "the write keeps the bus";
  EXPECT_EQ(m[1].bytes, (Bytes{0xA1, 0x66}));
  EXPECT_TRUE(m[1].repeated);
  EXPECT_TRUE(m[1].own);
  EXPECT_TRUE(m[1].stop);
  EXPECT_FALSE(m[2].repeated) << "the bus was free again";
  EXPECT_FALSE(m[2].stop);
  EXPECT_TRUE(m[3].bytes.empty()) << "the release is the stand-alone stop";
  EXPECT_TRUE(m[3].stop);
  EXPECT_TRUE(m[3].own);
}

TEST_F(MasterBusOnTarn, ResetBusReleasesAHeldBus) {
  ASSERT_TRUE(s.ctrl.TransmitWithBusHold(kEepromWrite, I2Array({0x00}), Variant::Missing()));
  ASSERT_TRUE(RunUntilMessages(1));
  ASSERT_TRUE(s.adapter().bus_held());
  s.ctrl.ResetBus();
  ASSERT_TRUE(RunUntilMessages(2));
  EXPECT_FALSE(s.adapter().bus_held());
  EXPECT_TRUE(seen[1].bytes.empty());
  EXPECT_TRUE(seen[1].stop);
  ASSERT_TRUE(Request(kEepromRead, 1));
  ASSERT_TRUE(RunUntilMessages(3));
  EXPECT_FALSE(seen[2].repeated) << "a start on a free bus";
}

TEST_F(MasterBus, ResetBusOnAnIdleBusIsAStandAloneStop) {
  s.ctrl.ResetBus();
  ASSERT_TRUE(s.RunUntil([&] { return !seen.empty(); }, 1000));
  EXPECT_TRUE(seen[0].bytes.empty());
  EXPECT_TRUE(seen[0].own);
  EXPECT_FALSE(s.adapter().bus_held());
}

// The adapter's transfers, traffic it only watches and the quiet seconds between them are all
// on the stream's one clock, which in these tests is the test's: each message is stamped with
// the clock's time when it happened.
TEST_F(MasterBus, TimeStampsAreTheClocksTimeForOwnTransfersAndWatchedTraffic) {
  std::vector<DATE> when;
  when.push_back(Now());
  ASSERT_TRUE(Transmit(kEepromWrite, {0x00, 0x01}));
  ASSERT_TRUE(RunUntilMessages(1));
  s.RunFor(2500);
  when.push_back(Now());
  sim::BusMessage watched;
  watched.bytes = {0x90, 0x00};
  watched.acks = {true, true};
  watched.duration_ms = 1;
  ASSERT_TRUE(s.adapter().ReportTraffic({watched}));
  ASSERT_TRUE(RunUntilMessages(2));
  s.RunFor(700);
  when.push_back(Now());
  ASSERT_TRUE(Request(kEepromRead, 4));
  ASSERT_TRUE(RunUntilMessages(3));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].own);
  EXPECT_FALSE(seen[1].own);
  EXPECT_TRUE(seen[2].own);
  for (size_t i = 0; i < when.size(); ++i) {
    EXPECT_NEAR((seen[i].start - when[i]) * kMsPerDay, 0.0, 1.0) << i;
  }
}

}  // namespace
}  // namespace quenlo
