// Master transfers against the in-process simulated adapter: the commands each write and read
// becomes, as the adapter received them; the queue's rules; completion, resends and refills from
// the adapter's reports; and the host's methods and their argument rules, by name and DISPID.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "sim/encoder.h"
#include "support/command_bytes.h"
#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using testing::BufferWrite;
using testing::Bytes;
using testing::Cat;
using testing::Counting;
using testing::I2Array;
using testing::SimControl;
using testing::VariantArray;

// The host's bytes as the adapter saw them, from a mark on.
class Master : public ::testing::Test {
 protected:
  explicit Master(uint8_t type = 2) : s(sim::AdapterConfig{.device_type = type}) {}
  void SetUp() override { ASSERT_TRUE(Connect()); }
  bool Connect() {
    if (!s.Connect()) return false;
    s.RunFor(50);  // the configuration's acknowledge reaches the decoder
    Mark();
    return true;
  }
  void Mark() { mark = s.HostBytes().size(); }
  Bytes Sent() {
    const Bytes all = s.HostBytes();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
  // The adapter's report of a message it sent itself.
  void ReportOwn(const Bytes& bytes, bool stop = true) {
    sim::Encoder enc;
    sim::BusMessage m;
    m.gap_ms = 1;
    m.own = true;
    m.bytes = bytes;
    m.acks.assign(bytes.size(), true);
    m.duration_ms = 1;
    m.stop = stop;
    enc.Message(m);
    s.adapter().Send(enc.Take());
  }
  // Runs the loop until the master is idle again (or a guard of virtual time passes).
  bool RunUntilIdle() {
    return s.RunUntil([&] { return s.ctrl.IsMasterIdle(); }, 5000);
  }
  int Count(uint8_t b) {
    int n = 0;
    for (uint8_t x : Sent()) n += x == b;
    return n;
  }
  BOOL Transmit(int16_t address, const Bytes& data, Variant length = Variant::Missing(),
                Variant request_length = Variant::Missing()) {
    return s.ctrl.Transmit(address, I2Array(data), length, request_length);
  }

  SimControl s;
  size_t mark = 0;
};

class MasterOnTarn : public Master {
 protected:
  MasterOnTarn() : Master(6) {}
};

TEST_F(Master, FirstWriteOfAConnectionSendsEveryRegisterThenOnlyWhatChanged) {
  s.ctrl.SetTransmitBaud(100000);
  Mark();
  ASSERT_TRUE(Transmit(0xA0, {0x11, 0x22, 0x33}));
  EXPECT_TRUE(Sent().empty()) << "a write starts from the window procedure, not the call";
  s.RunFor(10);
  EXPECT_EQ(Sent(), (Bytes{0xA0, 0x40, 0x00, 0xA0, 0x4B, 0xB0, 0xA0, 0x80, 0x00,
                           0xB2, 0x00, 0x11, 0x22, 0x33, 0xA0, 0x90, 0xA0, 0xA0,
                           0x88, 0x03, 0xA0, 0x4D, 0x00, 0xA0, 0x40, 0x01, 0x31}));
  ReportOwn({0xA0, 0x11, 0x22, 0x33});
  ASSERT_TRUE(RunUntilIdle());
  Mark();
  ASSERT_TRUE(Transmit(0xA0, {0x11, 0x22, 0x33}));
  s.RunFor(10);
  EXPECT_EQ(Sent(), (Bytes{0xA0, 0x40, 0x00, 0xB2, 0x00, 0x11, 0x22, 0x33, 0xA0, 0x90, 0xA0, 0xA0,
                           0x88, 0x03, 0xA0, 0x40, 0x01, 0x31}));
}

// A new connection forgets what the last one sent: its first write sends 'K', 0x80 and 'M'
// again, though the values are the same.
TEST_F(Master, EveryConnectionSendsTheRegistersLastSentAgain) {
  s.ctrl.SetTransmitBaud(100000);
  const Bytes first = {0xA0, 0x40, 0x00, 0xA0, 0x4B, 0xB0, 0xA0, 0x80, 0x00, 0xB0, 0x00, 0x11, 0xA0,
                       0x90, 0xA0, 0xA0, 0x88, 0x01, 0xA0, 0x4D, 0x00, 0xA0, 0x40, 0x01, 0x31};
  for (int connection = 0; connection < 2; ++connection) {
    if (connection > 0) {
      s.ctrl.SetEnabled(FALSE);
      ASSERT_TRUE(Connect());
    }
    Mark();
    ASSERT_TRUE(Transmit(0xA0, {0x11}));
    s.RunFor(10);
    EXPECT_EQ(Sent(), first) << "connection " << connection;
    ReportOwn({0xA0, 0x11});
    ASSERT_TRUE(RunUntilIdle());
  }
}

struct WriteCase {
  const char* name;
  size_t length;
  Bytes expected_data_commands;  // between the follow-on register and the address register
  uint8_t length_code;
};

class MasterWrites : public Master, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(MasterWrites, LoadBufferZeroAndTheLengthCode) {
  const WriteCase& c = GetParam();
  const Bytes data = Counting(c.length);
  ASSERT_TRUE(Transmit(0xA0, data));
  s.RunFor(10);
  const Bytes expected = Cat(
      {{0xA0, 0x40, 0x00, 0xA0, 0x4B, 0x60, 0xA0, 0x80, 0x00},
       c.expected_data_commands,
       {0xA0, 0x90, 0xA0, 0xA0, 0x88, c.length_code, 0xA0, 0x4D, 0x00, 0xA0, 0x40, 0x01, 0x31}});
  EXPECT_EQ(Sent(), expected);
}

const Bytes k100 = Counting(100);
INSTANTIATE_TEST_SUITE_P(
    Lengths, MasterWrites,
    ::testing::Values(
        WriteCase{"Empty", 0, {}, 0x00}, WriteCase{"One", 1, {0xB0, 0x00, 0x00}, 0x01},
        WriteCase{"Sixteen", 16, BufferWrite(0x00, Counting(16), 0, 16), 0x10},
        WriteCase{
            "Twenty", 20,
            Cat({BufferWrite(0x00, Counting(20), 0, 16), BufferWrite(0x10, Counting(20), 16, 4)}),
            0x14},
        WriteCase{
            "ThirtyTwo", 32,
            Cat({BufferWrite(0x00, Counting(32), 0, 16), BufferWrite(0x10, Counting(32), 16, 16)}),
            0x20},
        WriteCase{"Hundred", 100, Cat({BufferWrite(0x00, k100, 0, 16), {0xA1, 0x42, 0x00, 0x03}}),
                  0x84}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The adapter asks for the rest of a long write a half at a time while it sends; the last
// request past the end sends nothing.
TEST_F(Master, ALongWriteIsRefilledHalfByHalfOnRequest) {
  ASSERT_TRUE(Transmit(0xA0, k100));
  s.RunFor(10);
  Mark();
  // The adapter's own start and the address byte, then its requests.
  s.adapter().Send({0xE0, 0x50, 0x00, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5});
  s.RunFor(10);
  EXPECT_EQ(Sent(), Cat({BufferWrite(0x10, k100, 16, 16), BufferWrite(0x00, k100, 32, 16),
                         BufferWrite(0x10, k100, 48, 16), BufferWrite(0x00, k100, 64, 16),
                         BufferWrite(0x10, k100, 80, 16), BufferWrite(0x00, k100, 96, 4)}));
}

// The follow-on register is skipped only when it holds the count already, on this connection.
// 255 is a count a read after a write may have (its none-yet mark is a flag of its own), so a
// first read of 255 bytes gets its length like any other.
struct FollowOnCase {
  const char* name;
  std::vector<int> counts;  // the RequestLength of each write, in turn
  std::vector<bool> sent;   // whether each write sent register 0x80
};

class MasterFollowOn : public Master, public ::testing::WithParamInterface<FollowOnCase> {};

TEST_P(MasterFollowOn, IsSentWheneverTheAdapterMayHoldAnotherCount) {
  const FollowOnCase& c = GetParam();
  for (size_t i = 0; i < c.counts.size(); ++i) {
    SCOPED_TRACE(i);
    Mark();
    ASSERT_TRUE(Transmit(0xA0, {0x01}, Variant::Missing(), Variant::I2(c.counts[i])));
    s.RunFor(10);
    const Bytes sent = Sent();
    const Bytes follow_on = {0xA0, REG_FOLLOW_ON, static_cast<uint8_t>(c.counts[i])};
    const bool found =
        std::search(sent.begin(), sent.end(), follow_on.begin(), follow_on.end()) != sent.end();
    EXPECT_EQ(found, c.sent[i]);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), REG_FOLLOW_ON), c.sent[i] ? 1 : 0)
        << "no other value of the register either";
    ReportOwn({0xA0, 0x01});
    ASSERT_TRUE(RunUntilIdle());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, MasterFollowOn,
    ::testing::Values(FollowOnCase{"First254", {254}, {true}},
                      FollowOnCase{"First255", {255}, {true}},
                      FollowOnCase{"Same255Again", {255, 255}, {true, false}},
                      FollowOnCase{"255AfterAnother", {10, 255}, {true, true}},
                      FollowOnCase{"AnotherAfter255", {255, 254, 0}, {true, true, true}},
                      FollowOnCase{"NoneTwice", {0, 0}, {true, false}}),
    [](const ::testing::TestParamInfo<FollowOnCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(MasterOnTarn, ABusHoldWriteSendsItsLengthAsFollowOnAndHoldsOnlyWhenShort) {
  ASSERT_TRUE(s.ctrl.TransmitWithBusHold(0xA0, I2Array(Counting(10)), Variant::Missing()));
  s.RunFor(10);
  EXPECT_EQ(Sent(),
            Cat({{0xA0, 0x40, 0x00, 0xA0, 0x4B, 0x60, 0xA0, 0x80, 0x0A},
                 BufferWrite(0x00, Counting(10), 0, 10),
                 {0xA0, 0x90, 0xA0, 0xA0, 0x88, 0x0A, 0xA0, 0x4D, 0x01, 0xA0, 0x40, 0x01, 0x31}}));
  ReportOwn(Cat({{0xA0}, Counting(10)}));
  ASSERT_TRUE(RunUntilIdle());
  Mark();
  const Bytes forty = Counting(40);
  ASSERT_TRUE(s.ctrl.TransmitWithBusHold(0xA0, I2Array(forty), Variant::Missing()));
  s.RunFor(10);
  EXPECT_EQ(Sent(), Cat({{0xA0, 0x40, 0x00, 0xA0, 0x80, 0x00},
                         BufferWrite(0x00, forty, 0, 16),
                         {0xA1, 0x42, 0x00, 0x01, 0xA0, 0x90, 0xA0, 0xA0, 0x88, 0x88, 0xA0, 0x4D,
                          0x00, 0xA0, 0x40, 0x01, 0x31}}));
}

TEST_F(Master, ReadsAreDescribedInSixRegistersAndSentBeforeRequestReturns) {
  ASSERT_EQ(s.ctrl.m_nConfig1, 0);
  ASSERT_TRUE(s.ctrl.Request(0xA1, 5, Variant::Missing(), Variant::Missing()));
  EXPECT_EQ(Sent(),
            (Bytes{0xA0, 0x4B, 0x60, 0xA5, 0x44, 0xA1, 0x00, 0x00, 0x05, 0x00, 0x20, 0x72}));
  ReportOwn({0xA1, 1, 2, 3, 4, 5});
  ASSERT_TRUE(RunUntilIdle());
  Mark();
  ASSERT_TRUE(s.ctrl.Request(0xA1, 0, Variant::I2(3), Variant::I2(1)));
  EXPECT_EQ(Sent(), (Bytes{0xA5, 0x44, 0xA1, 0x03, 0x00, 0x00, 0x01, 0x60, 0x72}));
}

TEST_F(Master, TwoWritesQueuedWhileIdleRunOneAfterTheOther) {
  ASSERT_TRUE(Transmit(0xA0, {0x01}));
  ASSERT_TRUE(Transmit(0xA2, {0x02}));
  s.RunFor(10);
  EXPECT_EQ(Count(0x31), 1) << "the second WM_I2C_MASTER finds a transfer in progress";
  EXPECT_EQ(s.ctrl.m_CurrentTransfer.wAddress, 0xA0);
  ReportOwn({0xA0, 0x01});
  ASSERT_TRUE(s.RunUntil([&] { return s.ctrl.m_CurrentTransfer.wAddress == 0xA2; }));
  EXPECT_EQ(Count(0x31), 2);
  ReportOwn({0xA2, 0x02});
  ASSERT_TRUE(RunUntilIdle());
}

TEST_F(Master, AReadQueuedBehindAWriteStartsWhenTheWriteCompletes) {
  ASSERT_TRUE(Transmit(0xA0, {0x01}));
  s.RunFor(10);
  ASSERT_TRUE(s.ctrl.Request(0xA1, 2, Variant::Missing(), Variant::Missing()));
  EXPECT_EQ(Count(0x72), 0);
  ReportOwn({0xA0, 0x01});
  ASSERT_TRUE(s.RunUntil([&] { return Count(0x72) == 1; }));
  EXPECT_EQ(s.ctrl.m_CurrentTransfer.wAddress, 0xA1);
}

TEST_F(Master, AFullQueueRefusesWritesAndDropsReads) {
  // Nothing starts while the window does not run: every write waits in the queue.
  for (int i = 0; i < MASTER_QUEUE_SLOTS - 1; ++i) ASSERT_TRUE(Transmit(0xA0, {0x01})) << i;
  EXPECT_FALSE(Transmit(0xA0, {0x02}));
  s.ctrl.m_CurrentTransfer.bInProgress = 1;  // a read would otherwise start at once
  EXPECT_TRUE(s.ctrl.Request(0xA1, 1, Variant::Missing(), Variant::Missing()));
  EXPECT_EQ(s.ctrl.m_MasterQueue.Count(), MASTER_QUEUE_SLOTS - 1);
  s.ctrl.m_CurrentTransfer.bInProgress = 0;
}

TEST_F(Master, AWriteWhoseReportNeverMatchesIsSentTenTimesThenTheNextStarts) {
  ASSERT_TRUE(Transmit(0xA0, {0x11}));
  ASSERT_TRUE(Transmit(0xA4, {0x44}));
  s.RunFor(10);
  for (int i = 0; i < 10; ++i) {
    ReportOwn({0xA0, 0x12});  // the wrong byte
    s.RunFor(10);
  }
  EXPECT_EQ(s.ctrl.m_CurrentTransfer.wAddress, 0xA4);
  EXPECT_EQ(s.ctrl.m_CurrentTransfer.bInProgress, 1);
  // Ten sends of the first write (each with its start byte) and the start of the second.
  int starts = 0;
  for (const auto& c : s.adapter().commands()) {
    if (c.size() == 3 && c[0] == 0xA0 && c[1] == 0x90) starts += c[2] == 0xA0 ? 1 : 0;
  }
  EXPECT_EQ(starts, 10);
  EXPECT_EQ(Count(0x31), 11);
}

// Only a report of the address byte and exactly the bytes written completes a write: shorter,
// longer, another byte or another address is sent again.
TEST_F(Master, OnlyTheWritesOwnBytesCompleteIt) {
  ASSERT_TRUE(Transmit(0xA0, {0x11, 0x22}));
  s.RunFor(10);
  const Bytes wrong[] = {
      {0xA0, 0x11}, {0xA0, 0x11, 0x22, 0x33}, {0xA0, 0x11, 0x23}, {0xA2, 0x11, 0x22}};
  uint8_t attempts = 1;
  for (const Bytes& report : wrong) {
    ReportOwn(report);
    s.RunFor(10);
    EXPECT_EQ(s.ctrl.m_CurrentTransfer.bInProgress, 1) << ::testing::PrintToString(report);
    EXPECT_EQ(s.ctrl.m_CurrentTransfer.bAttempts, ++attempts) << ::testing::PrintToString(report);
  }
  ReportOwn({0xA0, 0x11, 0x22});
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(s.ctrl.m_CurrentTransfer.bAttempts, attempts) << "not sent again";
}

TEST_F(Master, AnEmptyWriteCompletesOnTheAddressByteAlone) {
  ASSERT_TRUE(Transmit(0xA0, {}));
  s.RunFor(10);
  ASSERT_NE(s.ctrl.m_CurrentTransfer.pbTxData, nullptr);
  EXPECT_EQ(s.ctrl.m_CurrentTransfer.wTxLength, 0);
  ReportOwn({0xA0});
  ASSERT_TRUE(RunUntilIdle());
}

TEST_F(Master, AReportThatIsLateGetsTheStartByteOnceMore) {
  ASSERT_TRUE(Transmit(0xA0, {0x11}));
  s.RunFor(1000);
  // Every command was acknowledged, so 100 ms after the last acknowledge the start byte went
  // out again, once: the timer stops when it fires.
  EXPECT_EQ(Count(0x31), 2);
  EXPECT_FALSE(s.window().HasTimer(TIMER_MASTER));
  EXPECT_EQ(s.ctrl.m_CurrentTransfer.bInProgress, 1);
}

TEST_F(Master, ClosingDropsTheTransferInProgressAndKeepsTheQueue) {
  ASSERT_TRUE(Transmit(0xA0, {0x01}));
  s.RunFor(10);
  for (uint8_t a : {0xA2, 0xA4, 0xA6}) ASSERT_TRUE(Transmit(a, {a}));
  s.ctrl.SetEnabled(FALSE);
  EXPECT_TRUE(s.ctrl.IsMasterIdle());
  EXPECT_EQ(s.ctrl.m_MasterQueue.Count(), 3);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(Transmit(0xA8, {0x08}));
  s.RunUntil([&] { return s.ctrl.m_CurrentTransfer.bInProgress != 0; });
  EXPECT_EQ(s.ctrl.m_CurrentTransfer.wAddress, 0xA2) << "the oldest waiting write goes first";
  EXPECT_EQ(s.ctrl.m_MasterQueue.Count(), 3);
}

// What the methods take and refuse, by name through the automation interface.
TEST_F(Master, TransmitArgumentForms) {
  Variant bytes = VariantArray({Variant::I2(1), Variant::I2(2), Variant::I2(300)});
  EXPECT_TRUE(s.ctrl.CallMethod("Transmit", {Variant::I2(0xA0), bytes}).boolVal);
  CI2CMasterTransfer queued = s.ctrl.m_MasterQueue.Pop();
  EXPECT_EQ(Bytes(queued.pbTxData.get(), queued.pbTxData.get() + queued.wTxLength),
            (Bytes{0x01, 0x02, 0x2C}));

  struct Refused {
    const char* name;
    Variant data;
  };
  SafeArray ui1(VT_UI1, 0, 2);
  const std::vector<Refused> refused = {
      {"byte array", Variant::Array(std::move(ui1))},
      {"a number", Variant::I2(5)},
      {"a string", Variant::Str("abc")},
      {"an element that is not a number", VariantArray({Variant::I2(1), Variant::Str("x")})},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(s.ctrl.CallMethod("Transmit", {Variant::I2(0xA0), r.data}).boolVal) << r.name;
  }
  EXPECT_FALSE(s.ctrl.CallMethod("Transmit", {Variant::I2(0xA1), bytes}).boolVal) << "a read";
  EXPECT_TRUE(s.ctrl.m_MasterQueue.IsEmpty());

  // By reference, and from a lower bound other than 0.
  Variant held = VariantArray({Variant::I2(7), Variant::I2(8)}, 1);
  std::vector<Variant> args = {Variant::I2(0xA0), Variant::ByRef(&held)};
  Variant result;
  ASSERT_EQ(s.ctrl.Invoke(32, DISPATCH_METHOD, args, &result), S_OK);
  EXPECT_TRUE(result.boolVal);
  queued = s.ctrl.m_MasterQueue.Pop();
  EXPECT_EQ(Bytes(queued.pbTxData.get(), queued.pbTxData.get() + queued.wTxLength), (Bytes{7, 8}));
  std::vector<Variant> by_array_ref = {Variant::I2(0xA0), Variant::ByRef(&held, false)};
  ASSERT_EQ(s.ctrl.Invoke(32, DISPATCH_METHOD, by_array_ref, &result), S_OK);
  EXPECT_TRUE(result.boolVal);
  s.ctrl.m_MasterQueue.Pop();
}

TEST_F(Master, TransmitLengthsAndFollowOn) {
  const Variant five = I2Array({1, 2, 3, 4, 5});
  struct Case {
    Variant length;
    Bytes sent;
  };
  for (const Case& c : {Case{Variant::I2(2), {1, 2}}, Case{Variant::I2(258), {1, 2}},
                        Case{Variant::Missing(), {1, 2, 3, 4, 5}}}) {
    ASSERT_TRUE(s.ctrl.Transmit(0xA0, five, c.length, Variant::I2(4)));
    CI2CMasterTransfer t = s.ctrl.m_MasterQueue.Pop();
    EXPECT_EQ(Bytes(t.pbTxData.get(), t.pbTxData.get() + t.wTxLength), c.sent);
    EXPECT_EQ(t.bFollowOn, 4);
  }
  // More bytes than Data holds: the invalid-argument error, nothing queued.
  ExcepInfo info;
  std::vector<Variant> args = {Variant::I2(0xA0), five, Variant::I2(6)};
  EXPECT_EQ(s.ctrl.Invoke(32, DISPATCH_METHOD, args, nullptr, &info), DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, E_INVALIDARG);
  EXPECT_TRUE(s.ctrl.m_MasterQueue.IsEmpty());
  // 300 elements and no Length: all of them, streamed.
  ASSERT_TRUE(
      s.ctrl.Transmit(0xA0, I2Array(Bytes(300, 9)), Variant::Missing(), Variant::Missing()));
  EXPECT_EQ(s.ctrl.m_MasterQueue.Pop().wTxLength, 300);
}

TEST_F(Master, RequestArgumentRules) {
  s.ctrl.m_CurrentTransfer.bInProgress = 1;  // keep what is queued in the queue
  EXPECT_FALSE(s.ctrl.Request(0xA0, 5, Variant::Missing(), Variant::Missing())) << "write bit";
  EXPECT_FALSE(s.ctrl.Request(0xA1, 0, Variant::Missing(), Variant::Missing()));
  EXPECT_TRUE(s.ctrl.m_MasterQueue.IsEmpty());
  struct Case {
    int16_t length;
    Variant position, offset;
    uint16_t length_queued;
    uint8_t position_queued, offset_queued;
  };
  for (const Case& c : {Case{0, Variant::I2(3), Variant::Missing(), 0, 3, 0},
                        Case{5, Variant::I2(3), Variant::I2(1), 5, 0, 0},
                        Case{0, Variant::I4(0x1203), Variant::UI1(0x81), 0, 0x03, 0x81},
                        Case{-1, Variant::Missing(), Variant::Missing(), 0, 0, 0}}) {
    ASSERT_TRUE(s.ctrl.Request(0xA1, c.length, c.position, c.offset));
    const CI2CMasterTransfer t = s.ctrl.m_MasterQueue.Pop();
    EXPECT_EQ(t.wRequestLength, c.length_queued);
    EXPECT_EQ(t.bPosition, c.position_queued);
    EXPECT_EQ(t.bOffset, c.offset_queued);
    EXPECT_EQ(t.pbTxData, nullptr);
  }
  // By name, optional arguments left out.
  EXPECT_TRUE(s.ctrl.CallMethod("Request", {Variant::I2(0xA1), Variant::I2(2)}).boolVal);
  s.ctrl.m_CurrentTransfer.bInProgress = 0;
}

struct TypeCase {
  uint8_t type;
  bool master, hold;
};

class MasterTypes : public ::testing::TestWithParam<TypeCase> {};

// Which adapters take which methods: refusals are false, and the bus methods send nothing.
TEST_P(MasterTypes, MethodsFollowTheAdapterType) {
  const TypeCase& c = GetParam();
  sim::AdapterConfig config;
  config.device_type = c.type;
  SimControl s(config);
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  s.ctrl.m_CurrentTransfer.bInProgress = 1;  // nothing starts; only the queue is looked at
  const Variant data = I2Array({1, 2});
  EXPECT_EQ(s.ctrl.Transmit(0xA0, data, Variant::Missing(), Variant::Missing()) != 0, c.master);
  EXPECT_EQ(s.ctrl.TransmitWithBusHold(0xA0, data, Variant::Missing()) != 0, c.hold);
  EXPECT_EQ(s.ctrl.Request(0xA1, 1, Variant::Missing(), Variant::Missing()) != 0, c.master);
  EXPECT_EQ(s.ctrl.RequestWithBusHold(0xA1, 1, Variant::I2(0), Variant::I2(0)) != 0, c.hold);
  const size_t before = s.HostBytes().size();
  s.ctrl.CallMethod("ResetBus");
  s.ctrl.CallMethod("ReleaseBusHold");
  const Bytes all = s.HostBytes();
  Bytes expected;
  if (c.master) expected.push_back(0x12);
  if (c.hold) expected.push_back(0x73);
  EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected);
  s.ctrl.m_CurrentTransfer.bInProgress = 0;
}

INSTANTIATE_TEST_SUITE_P(Types, MasterTypes,
                         ::testing::Values(TypeCase{1, false, false}, TypeCase{2, true, false},
                                           TypeCase{4, true, true}, TypeCase{5, false, false},
                                           TypeCase{6, true, true}));

TEST(MasterClosed, NoConnectionRefusesEverything) {
  SimControl s;
  const Variant data = I2Array({1});
  EXPECT_FALSE(s.ctrl.Transmit(0xA0, data, Variant::Missing(), Variant::Missing()));
  EXPECT_FALSE(s.ctrl.Request(0xA1, 1, Variant::Missing(), Variant::Missing()));
  EXPECT_TRUE(s.ctrl.m_MasterQueue.IsEmpty());
}

}  // namespace
}  // namespace quenlo
