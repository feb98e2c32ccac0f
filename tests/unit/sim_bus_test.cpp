// The simulated bus, its devices and the adapter's master engine. The engine's reports are read
// back by the host's own stream decoder, so what is checked is what a host would see: the
// address byte, the data, the own-transfer mark, the acknowledges, stop or repeated start, and
// the times on the stream clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"
#include "sim/bus.h"
#include "sim/devices.h"
#include "sim/master_engine.h"
#include "support/command_bytes.h"
#include "support/stream_decode.h"

namespace quenlo {
namespace {

using testing::Cat;
using testing::Counting;

using Bytes = std::vector<uint8_t>;
using sim::Bus;
using sim::Eeprom;
using sim::MasterEngine;
using sim::RegisterSensor;

// Devices are added by these 7-bit addresses, while the wire carries the address shifted left with
// the read bit below it: 0x50 appears in the reports as 0xA0 for a write and 0xA1 for a read, 0x48
// as 0x90 and 0x91, 0x30 as 0x60.
constexpr uint8_t kEeprom = 0x50;  // 7-bit addresses
constexpr uint8_t kSensor = 0x48;
constexpr uint8_t kAbsent = 0x30;

// Works on the raw report, not on decoded messages, so a test can count tokens such as refill
// requests while the message around them is still open.
size_t CountOf(const Bytes& stream, uint8_t token) {
  return static_cast<size_t>(std::count(stream.begin(), stream.end(), token));
}

// A transaction on the bus from the master's side; false when a byte was not acknowledged.
bool WriteTo(Bus& bus, uint8_t address, const Bytes& bytes) {
  // Once a byte is refused, the short-circuit keeps the remaining bytes off the bus, but the stop
  // still goes out and ends the transaction.
  bool ok = bus.Start(static_cast<uint8_t>(address << 1));
  for (uint8_t b : bytes) ok = ok && bus.Write(b);
  bus.Stop();
  return ok;
}

// With a pointer, the write is not closed by a stop, so the read follows on a repeated start.
// Without one, the device reads from wherever its pointer already stands. An address that is not
// acknowledged gives an empty result.
Bytes ReadFrom(Bus& bus, uint8_t address, size_t n, const Bytes& pointer = {}) {
  if (!pointer.empty()) {
    bus.Start(static_cast<uint8_t>(address << 1));
    for (uint8_t b : pointer) bus.Write(b);
  }
  Bytes out;
  if (!bus.Start(static_cast<uint8_t>(address << 1 | 1))) return out;
  for (size_t i = 0; i < n; ++i) out.push_back(bus.Read());
  bus.Stop();
  return out;
}

// Three data bytes from 0x20 leave the pointer at 0x23. Reading them back ends there too, so the
// read without a pointer takes 0x23 and 0x24, both still erased, and leaves 0x25.
TEST(SimEeprom, FirstWrittenByteSetsThePointerAndReadsGoOnFromIt) {
  Bus bus;
  Eeprom& e = bus.Add<Eeprom>(kEeprom);
  ASSERT_TRUE(WriteTo(bus, kEeprom, {0x20, 0x11, 0x22, 0x33}));
  EXPECT_EQ(e.pointer(), 0x23);
  EXPECT_EQ(ReadFrom(bus, kEeprom, 3, {0x20}), (Bytes{0x11, 0x22, 0x33}));
  // No pointer this time: the read goes on where the last one stopped.
  EXPECT_EQ(ReadFrom(bus, kEeprom, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(e.pointer(), 0x25);
}

// Pages are 16 bytes: a write moves only the low four bits of the pointer. From 0x1D the bytes
// land at 0x1D, 0x1E, 0x1F, 0x10 and 0x11, and the pointer ends at 0x12.
TEST(SimEeprom, PageWriteWrapsWithinItsPage) {
  Bus bus;
  Eeprom& e = bus.Add<Eeprom>(kEeprom);
  ASSERT_TRUE(WriteTo(bus, kEeprom, {0x1D, 1, 2, 3, 4, 5}));
  EXPECT_EQ(e.memory()[0x1D], 1);
  EXPECT_EQ(e.memory()[0x1F], 3);
  EXPECT_EQ(e.memory()[0x10], 4) << "the fourth byte wraps to the page's start";
  EXPECT_EQ(e.memory()[0x11], 5);
  EXPECT_EQ(e.memory()[0x20], Eeprom::kErased) << "nothing spills into the next page";
  EXPECT_EQ(e.pointer(), 0x12);
}

// Unlike a write, a read crosses page borders. It wraps at 256 bytes: 0xFE, 0xFF, 0x00, leaving
// the pointer at 0x01.
TEST(SimEeprom, SequentialReadWrapsAtTheEndOfTheMemory) {
  Bus bus;
  Eeprom& e = bus.Add<Eeprom>(kEeprom);
  e.memory()[0xFE] = 0xA;
  e.memory()[0xFF] = 0xB;
  e.memory()[0x00] = 0xC;
  EXPECT_EQ(ReadFrom(bus, kEeprom, 3, {0xFE}), (Bytes{0xA, 0xB, 0xC}));
  EXPECT_EQ(e.pointer(), 0x01);
}

struct SensorRead {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold letters
  // and digits without spaces.
  const char* name;
  uint8_t reg;
  Bytes expected;  // four bytes read: the register, high byte first, twice
};

class SimSensorReads : public ::testing::TestWithParam<SensorRead> {};

// Reading four bytes from a two-byte register tells a pointer that stays from one that moves on:
// 0x1900 must come back as 19 00 19 00, not run into the next register.
TEST_P(SimSensorReads, ReturnTheRegisterHighByteFirstWithoutAdvancing) {
  Bus bus;
  bus.Add<RegisterSensor>(kSensor);
  EXPECT_EQ(ReadFrom(bus, kSensor, 4, {GetParam().reg}), GetParam().expected);
}

// Each case reads a newly added sensor, so these are the values it starts with. A change to the
// defaults in the device has to be matched here.
INSTANTIATE_TEST_SUITE_P(
    Registers, SimSensorReads,
    ::testing::Values(SensorRead{"Temperature", 0x00, {0x19, 0x00, 0x19, 0x00}},
                      SensorRead{"Configuration", 0x01, {0, 0, 0, 0}},
                      SensorRead{"LowLimit", 0x02, {0x4B, 0x00, 0x4B, 0x00}},
                      SensorRead{"HighLimit", 0x03, {0x50, 0x00, 0x50, 0x00}},
                      SensorRead{"Id", 0x07, {0x5A, 0x17, 0x5A, 0x17}}),
    [](const auto& info) { return info.param.name; });

TEST(SimSensor, WritableRegistersTakeHighThenLowByte) {
  Bus bus;
  RegisterSensor& s = bus.Add<RegisterSensor>(kSensor);
  // The first byte selects the register and the next two fill it, so 0x55, 0x80 becomes 0x5580.
  // The read that follows sends no pointer and still finds this register.
  ASSERT_TRUE(WriteTo(bus, kSensor, {RegisterSensor::kHighLimit, 0x55, 0x80}));
  EXPECT_EQ(s.value(RegisterSensor::kHighLimit), 0x5580);
  EXPECT_EQ(ReadFrom(bus, kSensor, 2), (Bytes{0x55, 0x80})) << "the pointer stays";
  s.SetTemperature(0x1A80);
  EXPECT_EQ(ReadFrom(bus, kSensor, 2, {RegisterSensor::kTemperature}), (Bytes{0x1A, 0x80}));
}

TEST(SimSensor, RefusesReadOnlyDataAndRegistersThatDoNotExist) {
  Bus bus;
  RegisterSensor& s = bus.Add<RegisterSensor>(kSensor);
  // The Id case above shows that pointer 0x07 itself can be set, so what is refused here is the
  // data, and the register keeps its value.
  EXPECT_FALSE(WriteTo(bus, kSensor, {RegisterSensor::kId, 0x12, 0x34}));
  EXPECT_EQ(s.value(RegisterSensor::kId), RegisterSensor::kIdValue);
  // Here the pointer byte is already refused, as no register has that number. The write after it,
  // a pointer without data, is acknowledged in full and just moves the pointer.
  EXPECT_FALSE(WriteTo(bus, kSensor, {0x05}));
  EXPECT_TRUE(WriteTo(bus, kSensor, {RegisterSensor::kLowLimit}));
  EXPECT_EQ(s.pointer(), RegisterSensor::kLowLimit);
}

// Sees every call the bus routes to it.
struct Recorder : sim::Device {
  // Kept in order of arrival, so a test can compare the whole sequence and notice a call too many
  // as well as one missing.
  std::vector<std::string> calls;
  bool OnStart(bool read) override {
    calls.push_back(read ? "start r" : "start w");
    return true;
  }
  bool OnWriteByte(uint8_t) override {
    calls.push_back("write");
    return true;
  }
  uint8_t OnReadByte() override {
    calls.push_back("read");
    return 0x42;
  }
  void OnStop() override { calls.push_back("stop"); }
};

// After a refused start nothing is addressed: the write is refused as well, and the read returns
// the level of a line that no device drives. Removing a device puts its address in the same state.
TEST(SimBus, AnAddressWithoutADeviceIsNotAcknowledgedAndReadsTheIdleLine) {
  Bus bus;
  Recorder& r = bus.Add<Recorder>(kEeprom);
  EXPECT_FALSE(bus.Start(kAbsent << 1));
  EXPECT_FALSE(bus.Write(0x00));
  EXPECT_EQ(bus.Read(), Bus::kIdleLine);
  bus.Stop();
  EXPECT_TRUE(r.calls.empty()) << "only the addressed device hears the traffic";
  bus.Remove(kEeprom);
  EXPECT_FALSE(bus.Start(kEeprom << 1));
}

// The two starts to the first device have no "stop" between them in its record. Its "stop" comes
// from the start that addresses the second device, and the bus's own stop then reaches the second
// one alone.
TEST(SimBus, RepeatedStartKeepsTheSameDeviceAndEndsAnotherOnesTransaction) {
  Bus bus;
  Recorder& a = bus.Add<Recorder>(kEeprom);
  Recorder& b = bus.Add<Recorder>(kSensor);
  ASSERT_TRUE(bus.Start(kEeprom << 1));
  ASSERT_TRUE(bus.Write(0x01));
  ASSERT_TRUE(bus.Start(kEeprom << 1 | 1));
  EXPECT_EQ(bus.Read(), 0x42);
  ASSERT_TRUE(bus.Start(kSensor << 1));
  bus.Stop();
  EXPECT_EQ(a.calls, (std::vector<std::string>{"start w", "write", "start r", "read", "stop"}));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"start w", "stop"}));
}

// The count covers every acknowledged byte, the address included. With 3, the address, 0x00 and
// 0x11 pass, and 0x22 is refused and not stored.
TEST(SimBus, ADeviceStopsAcknowledgingAfterItsBytesAndWhenToldToAnswerAgain) {
  Bus bus;
  Eeprom& e = bus.Add<Eeprom>(kEeprom);
  bus.StopAcknowledging(kEeprom, 3);  // the address, the pointer and one data byte
  ASSERT_TRUE(bus.Start(kEeprom << 1));
  EXPECT_TRUE(bus.Write(0x00));
  EXPECT_TRUE(bus.Write(0x11));
  EXPECT_FALSE(bus.Write(0x22));
  bus.Stop();
  EXPECT_EQ(e.memory()[0x01], Eeprom::kErased) << "a hung device takes nothing in";
  EXPECT_FALSE(bus.Start(kEeprom << 1)) << "and stays hung";
  bus.ResumeAcknowledging(kEeprom);
  EXPECT_TRUE(WriteTo(bus, kEeprom, {0x01, 0x22}));
  // Without a count the device is hung at once: even its next address byte is refused.
  bus.StopAcknowledging(kEeprom);
  EXPECT_FALSE(bus.Start(kEeprom << 1));
}

// A repeated start is a message too: a pointer write and its read take two of them.
TEST(SimBus, ADeviceStopsAcknowledgingAfterItsMessagesUntilToldToAnswerAgain) {
  Bus bus;
  Eeprom& e = bus.Add<Eeprom>(kEeprom);
  bus.Add<Eeprom>(kEeprom + 1);
  // The count goes by starts, not bytes: the write is the first message, the pointer write the
  // second and the read after the repeated start the third. The next start is then refused.
  bus.StopAcknowledgingAfterMessages(kEeprom, 3);
  EXPECT_TRUE(WriteTo(bus, kEeprom, {0x00, 0x11, 0x22}));
  ASSERT_TRUE(bus.Start(kEeprom << 1));
  EXPECT_TRUE(bus.Write(0x00));
  ASSERT_TRUE(bus.Start((kEeprom << 1) | 1));
  EXPECT_EQ(bus.Read(), 0x11) << "the third message is answered whole";
  bus.Stop();
  EXPECT_FALSE(bus.Start(kEeprom << 1));
  EXPECT_FALSE(bus.Write(0x00));
  bus.Stop();
  EXPECT_FALSE(bus.Start(kEeprom << 1)) << "and stays hung";
  EXPECT_TRUE(WriteTo(bus, kEeprom + 1, {0x00, 0x33})) << "its neighbour answers";
  bus.ResumeAcknowledging(kEeprom);
  EXPECT_TRUE(WriteTo(bus, kEeprom, {0x02, 0x44}));
  EXPECT_EQ(e.memory()[0x02], 0x44);
  bus.StopAcknowledgingAfterMessages(kEeprom, 0);
  EXPECT_FALSE(bus.Start(kEeprom << 1)) << "0: from the next message on";
}
// One message as the host's decoder closed it; times in ms of the stream clock.
using Msg = testing::StreamMessage;

std::vector<Msg> Decode(const Bytes& stream) {
  return testing::DecodeStream(stream);
}

// The adapter's memories as the host loads them, the engine, and a host that answers refill
// requests as the control does: the next 16 bytes of the write into the half its position
// points at.
class SimMaster : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, whatever this list says. The memories
  // and the report must therefore stand before the engine that is given them, and the device
  // references after it, since they come from its bus. The callback appends every piece the engine
  // reports to one growing stream.
  SimMaster()
      : engine(regs, buffer,
               [this](const uint8_t* d, size_t n) { report.insert(report.end(), d, d + n); }) {
    regs[REG_TX_DIVISOR] = 0x00;  // 31 250 bit/s: a byte and its acknowledge take 288 us
  }

  // Takes the address byte as it goes on the wire, 0xA0 and not 0x50. Up to 32 bytes fit the
  // buffer whole and need no refill. A longer write loads just its first 16 bytes, and the rest
  // follows through Refill as the engine asks for it.
  void LoadWrite(uint8_t address, const Bytes& data, uint8_t follow_on = 0, bool hold = false) {
    tx = data;
    const size_t n = data.size();
    regs[REG_MASTER_CONTROL] = 0x01;
    regs[REG_BUFFER_ADDRESS] = address;
    regs[REG_FOLLOW_ON] = follow_on;
    regs[REG_BUS_HOLD] = hold ? 1 : 0;
    if (n <= 32) {
      regs[REG_BUFFER_LENGTH] = static_cast<uint8_t>(n);
      std::copy(data.begin(), data.end(), buffer.begin());
      // Marks all data as handed over, so Refill has nothing left to give.
      tx_pos = n;
      return;
    }
    // Bit 7 marks a streamed write, the low five bits hold what is left over after whole blocks of
    // 32, and the block count goes into two registers, high byte first. For 100 bytes, 3 blocks
    // and 4 bytes: 0x84, then 0x00, 0x03.
    regs[REG_BUFFER_LENGTH] = static_cast<uint8_t>(0x80 | (n & 0x1F));
    regs[REG_BLOCK_COUNT] = static_cast<uint8_t>((n / 32) >> 8);
    regs[REG_BLOCK_COUNT + 1] = static_cast<uint8_t>(n / 32);
    std::copy(data.begin(), data.begin() + 16, buffer.begin());
    tx_pos = 16;
  }
  // A length other than 0 is a plain read of that many bytes. Length 0 selects the register read,
  // where position is the number of bytes and offset the pointer written first. The address
  // includes the read bit.
  void LoadRead(uint8_t address, uint16_t length, uint8_t position = 0, uint8_t offset = 0,
                bool hold = false) {
    regs[REG_READ_ADDRESS] = address;
    regs[REG_READ_POSITION] = position;
    regs[REG_READ_LENGTH] = static_cast<uint8_t>(length >> 8);
    regs[REG_READ_LENGTH + 1] = static_cast<uint8_t>(length);
    regs[REG_READ_OFFSET] = offset;
    // Written last and in full, so bits from an earlier load do not linger. A start that finds
    // this register at 0 does nothing.
    regs[REG_CONFIG1] = static_cast<uint8_t>(0x20 | (length == 0 ? 0x40 : 0) | (hold ? 0x08 : 0));
  }
  // Answers one refill request; false when the write has no more data.
  bool Refill(uint64_t now_ms) {
    if (tx_pos >= tx.size()) return false;
    // The position moves in steps of 16 until the last piece, so bit 4 alone picks the half: 16
    // goes to the upper one, 32 to the lower, 48 to the upper again.
    const auto half = static_cast<uint8_t>(tx_pos & 16);
    // The last piece may be short: of 100 bytes, position 96 leaves 4.
    const size_t n = std::min<size_t>(16, tx.size() - tx_pos);
    std::copy_n(tx.begin() + static_cast<std::ptrdiff_t>(tx_pos), n, buffer.begin() + half);
    tx_pos += n;
    // The data must be in the buffer and tx_pos moved on before this call, because the engine
    // carries on with the write inside it and may ask for the next half before it returns.
    engine.OnBufferWritten(half, n, now_ms);
    return true;
  }
  // Answers every request in the report, as they come, until none is left unanswered.
  void AnswerRefills(uint64_t now_ms) {
    // The report grows while it is being answered, as each refill can bring out the next request,
    // so the count is taken afresh on each pass. A request counts as answered even when no data is
    // left, which lets the loop end. The counter is not reset with the report: a test that clears
    // the report and then streams again must reset it too.
    while (answered < CountOf(report, TOK_REFILL)) {
      ++answered;
      Refill(now_ms);
    }
  }
  // Decodes the report from its first byte each time, so a message keeps its index as more are
  // added. A message that has not ended yet is not in the result.
  std::vector<Msg> Messages() const { return Decode(report); }

  MasterEngine::Memory regs{};
  MasterEngine::Memory buffer{};
  Bytes report;
  MasterEngine engine;
  // Refers to the device on the engine's bus, so tests can prepare or inspect its state without
  // any traffic.
  Eeprom& eeprom = engine.bus().Add<Eeprom>(kEeprom);
  RegisterSensor& sensor = engine.bus().Add<RegisterSensor>(kSensor);
  Bytes tx;
  size_t tx_pos = 0;
  size_t answered = 0;
};

// The address and three bytes take 4 * 0.288 = 1.152 ms, so a start at 5 ends at 6.152, shown as
// 6. The short start token carries the 5 ms in its low bits.
TEST_F(SimMaster, WriteOfThreeBytesIsReportedAsItsOwnWithTheTimeOfItsBits) {
  LoadWrite(0xA0, {0x10, 0x22, 0x33});
  engine.OnCommand(CMD_START_WRITE, 5);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start, 'S');
  EXPECT_TRUE(got[0].own);
  EXPECT_TRUE(got[0].stop);
  EXPECT_EQ(got[0].bytes, (Bytes{0xA0, 0x10, 0x22, 0x33}));
  EXPECT_EQ(got[0].acks, (Bytes{1, 1, 1, 1}));
  EXPECT_EQ(got[0].start_ms, 5);
  EXPECT_EQ(got[0].end_ms, 6) << "four bytes of 288 us";
  EXPECT_EQ(report.front(), 0xE5) << "short own start token";
  EXPECT_EQ(eeprom.memory()[0x10], 0x22);
  EXPECT_EQ(eeprom.memory()[0x11], 0x33);
}

// The refused address byte still appears in the report, but none of the three data bytes does.
TEST_F(SimMaster, AbsentAddressIsNotAcknowledgedAndTheWriteStopsThere) {
  LoadWrite(kAbsent << 1, {0x01, 0x02, 0x03});
  engine.OnCommand(CMD_START_WRITE, 0);
  // Address byte 0x60 in two payload bytes, its not-acknowledged mark, the stop.
  EXPECT_EQ(report, (Bytes{0xE0, 0x30, 0x00, 0xF3, 0xD0}));
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, (Bytes{0x60}));
  EXPECT_EQ(got[0].acks, (Bytes{0}));
}

TEST_F(SimMaster, StreamedWriteAsksForEachHalfAndWaitsForIt) {
  const Bytes data = Counting(100, 1);
  // A pointer byte and the values 1 to 99 make 100 bytes, more than the 32 the buffer holds, so
  // the write is streamed. With the address byte, 101 go over the bus.
  LoadWrite(0xA0, Cat(0x00, Bytes(data.begin(), data.end() - 1)));
  engine.OnCommand(CMD_START_WRITE, 0);
  EXPECT_TRUE(engine.waiting_for_refill());
  EXPECT_EQ(CountOf(report, TOK_REFILL), 1u) << "the second half, asked for at once";
  EXPECT_TRUE(Messages().empty()) << "the message is still going on";
  engine.OnBufferWritten(0x20, 16, 0);
  EXPECT_TRUE(engine.waiting_for_refill()) << "another buffer is not what it waits for";
  engine.OnCommand(CMD_START_WRITE, 0);
  EXPECT_EQ(CountOf(report, 0xE0), 1u) << "a start while busy is ignored";

  AnswerRefills(0);
  EXPECT_FALSE(engine.waiting_for_refill());
  EXPECT_EQ(answered, 6u) << "84 bytes after the first 16, asked for 16 at a time";
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].own);
  EXPECT_TRUE(got[0].stop);
  EXPECT_EQ(got[0].bytes, Cat(0xA0, tx));
  EXPECT_EQ(got[0].acks, Bytes(101, 1));
  EXPECT_EQ(got[0].end_ms - got[0].start_ms, 29) << "101 bytes of 288 us";
  // All 99 bytes went into the first page, wrapping: its last 16 remain.
  EXPECT_EQ(eeprom.memory()[0x02], 99);
  EXPECT_EQ(eeprom.memory()[0x03], 84);
}

TEST_F(SimMaster, BlockCountTakesBothRegisters) {
  // A byte takes 22.5 us at this divisor, so the 8198 bytes with the address last about 184 ms of
  // stream time.
  regs[REG_TX_DIVISOR] = 0xEC;
  // 8197 bytes are 256 blocks and 5 bytes, so the high count register holds 1 and the low one 0.
  // An engine that looked at the low register alone would see no blocks at all. After the first 16
  // bytes, 8181 remain: 512 refills, the last of 5 bytes.
  const Bytes data = Counting(256 * 32 + 5);
  LoadWrite(0xA0, data);
  ASSERT_EQ(regs[REG_BLOCK_COUNT], 1);
  engine.OnCommand(CMD_START_WRITE, 0);
  AnswerRefills(0);
  EXPECT_EQ(answered, 512u);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Cat(0xA0, data));
}

TEST_F(SimMaster, RefillRequestsComeInsideTheMessageAfterItsAddressByte) {
  LoadWrite(0xA0, Counting(40));
  engine.OnCommand(CMD_START_WRITE, 0);
  // The start token, then payload bytes carrying at least the address byte (two of them).
  const auto first = std::find(report.begin(), report.end(), TOK_REFILL);
  ASSERT_NE(first, report.end());
  // Index 0 is the start token and 1 and 2 are the address byte, so 3 is the earliest place for a
  // request.
  EXPECT_GE(first - report.begin(), 3);
  EXPECT_EQ(CountOf(report, 0xD0) + CountOf(report, 0x90), 0u) << "no stop yet";
  AnswerRefills(0);
  EXPECT_EQ(answered, 2u) << "bytes 16 to 31, then 32 to 39";
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].bytes, Cat(0xA0, Counting(40)));
}

TEST_F(SimMaster, LateRefillStretchesTheMessage) {
  LoadWrite(0xA0, Counting(48));
  engine.OnCommand(CMD_START_WRITE, 10);
  // The address and 16 bytes are out by 10 + 4.896 ms, and the bus then waits until 40. The second
  // request is answered with the same time, before the bus needs the data, so it adds no further
  // wait: 40 + 9.216 ms gives 49.
  AnswerRefills(40);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start_ms, 10);
  // The bus stood from byte 17 until 40 ms; 32 bytes of 288 us follow.
  EXPECT_EQ(got[0].end_ms, 49);
}

struct RateCase {
  const char* name;
  uint8_t divisor;
  int64_t ms;  // start to stop of a 100-byte write
};

class SimMasterRates : public SimMaster, public ::testing::WithParamInterface<RateCase> {};

// A hundred bytes and the address are 909 bits. The four cases fit a bit time of (256 - divisor) /
// 8 us: 0xB0 gives 80 / 8 = 10 us, so 9.09 ms, compared as whole milliseconds. Refills are
// answered at the start time and so do not stretch the write.
TEST_P(SimMasterRates, WriteTakesNineBitsPerByteAtTheRateOfK) {
  regs[REG_TX_DIVISOR] = GetParam().divisor;
  LoadWrite(0xA0, Counting(100));
  engine.OnCommand(CMD_START_WRITE, 7);
  AnswerRefills(7);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start_ms, 7);
  EXPECT_EQ(got[0].end_ms - got[0].start_ms, GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(Divisors, SimMasterRates,
                         ::testing::Values(RateCase{"Slowest31k25", 0x00, 29},  // 909 bits of 32 us
                                           RateCase{"Standard100k", 0xB0, 9},   // 10 us
                                           RateCase{"Fast400k", 0xEC, 2},       // 2.5 us
                                           RateCase{"Rate250k", 0xE0, 3}),      // 4 us
                         [](const auto& info) { return info.param.name; });

// The second start is due at 5 but has to wait until 11.928, and it ends at 20.856. Its end of 20
// shows that the engine keeps the fractions: counted from a whole 11 it would end at 19.928 and be
// reported as 19.
TEST_F(SimMaster, TimesFollowThePreviousTransferAndTheAdaptersClock) {
  LoadWrite(0xA0, Counting(30));
  engine.OnCommand(CMD_START_WRITE, 3);     // 31 bytes: 8.928 ms
  engine.OnCommand(CMD_START_WRITE, 5);     // the bus is still busy: starts when it is free
  engine.OnCommand(CMD_START_WRITE, 2000);  // a long gap goes out as ticks and a long delta
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].start_ms, 3);
  EXPECT_EQ(got[0].end_ms, 11);
  EXPECT_EQ(got[1].start_ms, 11);
  EXPECT_EQ(got[1].end_ms, 20);
  EXPECT_EQ(got[2].start_ms, 2000);
  EXPECT_EQ(got[2].end_ms, 2008);
  EXPECT_EQ(CountOf(report, TOK_SECOND), 1u) << "1980 ms: one tick and a long delta of 980";
}

TEST_F(SimMaster, FollowOnReadComesAfterARepeatedStartAndIsNotOwn) {
  // The temporary from Counting lives until the end of this statement, which is long enough for
  // the copy.
  std::copy_n(Counting(4, 0x70).begin(), 4, eeprom.memory().begin() + 0x40);
  LoadWrite(0xA0, {0x40}, 4);
  engine.OnCommand(CMD_START_WRITE, 0);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].own);
  EXPECT_FALSE(got[0].stop);
  EXPECT_EQ(got[0].bytes, (Bytes{0xA0, 0x40}));
  EXPECT_EQ(got[1].start, 'R');
  EXPECT_FALSE(got[1].own);
  EXPECT_TRUE(got[1].stop);
  EXPECT_EQ(got[1].bytes, (Bytes{0xA1, 0x70, 0x71, 0x72, 0x73}));
  // The master does not acknowledge the last byte it reads; the host inverts that entry.
  EXPECT_EQ(got[1].acks, (Bytes{1, 1, 1, 1, 1}));
  EXPECT_EQ(CountOf(report, TOK_NACK), 1u);
  EXPECT_EQ(got[0].end_ms, got[1].start_ms);
  EXPECT_EQ(got[1].end_ms, 2) << "seven bytes of 288 us";
  // The search begins after the first byte, which is the write's own start token. Bytes below 0x80
  // are payload, so the next one from 0x80 up is the next token in the stream.
  const auto repeated =
      std::find_if(report.begin() + 1, report.end(), [](uint8_t b) { return b >= 0x80; });
  ASSERT_NE(repeated, report.end());
  EXPECT_EQ(*repeated, 0xC0) << "the repeated start is a plain start token inside the message";
}

// No pointer is written before the read. A new sensor points at its temperature register, so the
// value set here is what comes back. The start at 1 ms gives 0xE1.
TEST_F(SimMaster, ReadOfLengthReadsFromThePointerTheDeviceHas) {
  sensor.SetTemperature(0x1B40);
  LoadRead(kSensor << 1 | 1, 2);
  engine.OnCommand(CMD_START_READ, 1);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start, 'S');
  EXPECT_TRUE(got[0].own);
  EXPECT_EQ(got[0].bytes, (Bytes{0x91, 0x1B, 0x40}));
  EXPECT_EQ(report.front(), 0xE1);
}

struct RegisterReadCase {
  const char* name;
  uint8_t address;   // 7-bit
  uint8_t position;  // bytes to read
  uint8_t offset;    // the pointer written first
  Bytes expected;    // the read message, address byte first
};

class SimMasterRegisterReads : public SimMaster,
                               public ::testing::WithParamInterface<RegisterReadCase> {};

// A read of length 0: Offset is written as the pointer, then Position bytes are read after a
// repeated start, and that read is the message the host's read completes with.
TEST_P(SimMasterRegisterReads, WriteOffsetThenReadPositionBytes) {
  const RegisterReadCase& c = GetParam();
  // Memory from 0x20 on holds 0x30, 0x31 and so forth, so the case with offset 0x22 reads 0x32,
  // 0x33, 0x34.
  std::copy_n(Counting(8, 0x30).begin(), 8, eeprom.memory().begin() + 0x20);
  LoadRead(static_cast<uint8_t>(c.address << 1 | 1), 0, c.position, c.offset);
  engine.OnCommand(CMD_START_READ, 0);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 'S');
  // The own mark is placed the other way round from a write with a follow-on read: there the write
  // carries it, here the read does.
  EXPECT_FALSE(got[0].own);
  EXPECT_FALSE(got[0].stop);
  EXPECT_EQ(got[0].bytes, (Bytes{static_cast<uint8_t>(c.address << 1), c.offset}));
  EXPECT_EQ(got[1].start, 'R');
  EXPECT_TRUE(got[1].own);
  EXPECT_TRUE(got[1].stop);
  EXPECT_EQ(got[1].bytes, c.expected);
}

// A position of 0 still produces the repeated start and the read's address byte, so there is a
// message for the host to complete with.
INSTANTIATE_TEST_SUITE_P(
    Devices, SimMasterRegisterReads,
    ::testing::Values(RegisterReadCase{"SensorId", kSensor, 2, 0x07, {0x91, 0x5A, 0x17}},
                      RegisterReadCase{"SensorHighLimit", kSensor, 2, 0x03, {0x91, 0x50, 0x00}},
                      RegisterReadCase{
                          "EepromThreeBytes", kEeprom, 3, 0x22, {0xA1, 0x32, 0x33, 0x34}},
                      RegisterReadCase{"PositionZeroReadsNoByte", kEeprom, 0, 0x22, {0xA1}}),
    [](const auto& info) { return info.param.name; });

// When the device is refused at the pointer or already at the address, no repeated start follows.
// The pointer write is then the last message, and it carries the own mark in place of the read.
TEST_F(SimMaster, RegisterReadThatTheDeviceRefusesEndsAsItsOwnMessage) {
  LoadRead(kSensor << 1 | 1, 0, 2, 0x05);
  engine.OnCommand(CMD_START_READ, 0);
  std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].own) << "the host's read must complete";
  EXPECT_TRUE(got[0].stop);
  EXPECT_EQ(got[0].bytes, (Bytes{0x90, 0x05}));
  EXPECT_EQ(got[0].acks, (Bytes{1, 0}));

  // Empties the report so that the second read is again message 0.
  report.clear();
  LoadRead(kAbsent << 1 | 1, 0, 2, 0x00);
  engine.OnCommand(CMD_START_READ, 0);
  got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].own);
  EXPECT_EQ(got[0].bytes, (Bytes{kAbsent << 1}));
  EXPECT_EQ(got[0].acks, (Bytes{0}));
}

class SimMasterHold : public SimMaster {
 protected:
  // Bus hold depends on the type of adapter: this one has it, while the type the engine starts
  // with ignores the hold register.
  SimMasterHold() { engine.SetDeviceType(Dev_Rook); }
};

TEST_F(SimMasterHold, HeldWriteEndsWithoutStopUntilReleased) {
  eeprom.memory()[0x05] = 0x66;
  LoadWrite(0xA0, {0x05}, 1, true);
  engine.OnCommand(CMD_START_WRITE, 0);
  EXPECT_TRUE(engine.bus_held());
  EXPECT_EQ(report.back(), TOK_REPEATED_AHEAD);
  std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u) << "the follow-on count of a held write is not a read";
  EXPECT_TRUE(got[0].own);
  EXPECT_FALSE(got[0].stop);
  EXPECT_EQ(got[0].bytes, (Bytes{0xA0, 0x05}));

  // The next transfer starts with a repeated start on the held bus.
  LoadRead(0xA1, 1);
  // This read is loaded without hold, so it ends with a stop and frees the bus. The release after
  // it finds nothing held and adds nothing to the report.
  engine.OnCommand(CMD_START_READ, 2);
  EXPECT_FALSE(engine.bus_held());
  engine.OnCommand(CMD_RELEASE_HOLD, 3);
  got = Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].start, 'R');
  EXPECT_TRUE(got[1].own);
  EXPECT_EQ(got[1].bytes, (Bytes{0xA1, 0x66}));
  EXPECT_EQ(CountOf(report, TOK_LONE_STOP), 0u) << "nothing was held to release";

  // Now the read itself asks for hold, through its bit in the configuration register, and it too
  // ends without a stop. The release then adds a message of its own, which makes four in all.
  LoadRead(0xA1, 1, 0, 0, true);
  engine.OnCommand(CMD_START_READ, 4);
  EXPECT_TRUE(engine.bus_held());
  engine.OnCommand(CMD_RELEASE_HOLD, 5);
  EXPECT_FALSE(engine.bus_held());
  EXPECT_EQ(report.back(), TOK_LONE_STOP);
  got = Messages();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[2].stop);
  EXPECT_EQ(got[3].start, 0) << "the release is the stand-alone stop";
  EXPECT_TRUE(got[3].stop);
  EXPECT_TRUE(got[3].bytes.empty());
}

TEST_F(SimMaster, AdapterWithoutBusHoldIgnoresIt) {
  LoadWrite(0xA0, {0x00, 0x11}, 0, true);
  engine.OnCommand(CMD_START_WRITE, 0);
  EXPECT_FALSE(engine.bus_held());
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].stop);
}

// The write stands after its address and 16 bytes, so the reset closes it with a stop at 30 ms,
// the time of the command and not of the last byte.
TEST_F(SimMaster, BusResetEndsAWaitingWriteOrReportsAStandAloneStop) {
  LoadWrite(0xA0, Counting(64));
  engine.OnCommand(CMD_START_WRITE, 0);
  ASSERT_TRUE(engine.waiting_for_refill());
  engine.OnCommand(CMD_RESET_BUS, 30);
  EXPECT_FALSE(engine.waiting_for_refill());
  std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].stop);
  EXPECT_EQ(got[0].end_ms, 30);
  EXPECT_EQ(got[0].bytes, Cat(0xA0, Counting(16))) << "cut short where it waited";

  const size_t before = report.size();
  engine.OnCommand(CMD_RESET_BUS, 40);
  // On an idle bus the reset reports exactly one byte, with no time for the 10 ms gone by. The
  // write at 50 is still decoded at 50, so that time is not lost from the clock.
  EXPECT_EQ(Bytes(report.begin() + static_cast<std::ptrdiff_t>(before), report.end()),
            (Bytes{TOK_LONE_STOP}));
  LoadWrite(0xA0, {0x00, 0x01});
  engine.OnCommand(CMD_START_WRITE, 50);
  got = Messages();
  ASSERT_EQ(got.size(), 3u) << "the next write goes ahead";
  EXPECT_EQ(got[1].start, 0);
  EXPECT_EQ(got[2].start_ms, 50);
}

// A reset of a held bus is reported with the same token as an ordinary release.
TEST_F(SimMasterHold, BusResetReleasesAHeldBus) {
  LoadWrite(0xA0, {0x00}, 0, true);
  engine.OnCommand(CMD_START_WRITE, 0);
  ASSERT_TRUE(engine.bus_held());
  engine.OnCommand(CMD_RESET_BUS, 1);
  EXPECT_FALSE(engine.bus_held());
  EXPECT_EQ(report.back(), TOK_LONE_STOP);
}

// Commands that a real adapter would not act on.
TEST_F(SimMaster, StartsThatAreNotLoadedOrNotForThisAdapterDoNothing) {
  LoadWrite(0xA0, {0x00, 0x01});
  regs[REG_MASTER_CONTROL] = 0x00;
  engine.OnCommand(CMD_START_WRITE, 0);
  LoadRead(0xA1, 1);
  regs[REG_CONFIG1] = 0x00;
  engine.OnCommand(CMD_START_READ, 0);
  engine.OnCommand(CMD_RELEASE_HOLD, 0);
  EXPECT_TRUE(report.empty());
  // Enables the loaded write again, so that the adapter type alone can be the reason why the next
  // start does nothing.
  regs[REG_MASTER_CONTROL] = 0x01;
  engine.SetDeviceType(Dev_Sable);
  engine.OnCommand(CMD_START_WRITE, 0);
  engine.OnCommand(CMD_RESET_BUS, 0);
  EXPECT_TRUE(report.empty());
  EXPECT_TRUE(MasterEngine::Handles(CMD_START_WRITE));
  EXPECT_FALSE(MasterEngine::Handles(CMD_POLL));
}

// A start leaves the registers and the buffer as they were, so the command alone repeats a write
// that fits the buffer.
TEST_F(SimMaster, ResendOfTheStartRepeatsTheLoadedWrite) {
  LoadWrite(0xA0, {0x00, 0x01});
  engine.OnCommand(CMD_START_WRITE, 0);
  engine.OnCommand(CMD_START_WRITE, 100);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bytes, got[0].bytes);
}

// The fault inverts bit 7 of the last byte reported: 0x22 becomes 0xA2. It counts reads and writes
// alike and drops by one with each, so the third transfer is reported as it was. The read finds
// 0xFF because the first write left the pointer at 0x02, still erased.
TEST_F(SimMaster, AlteredReportsDifferFromTheBusForTheNextTransfers) {
  engine.faults().altered_reports = 2;
  LoadWrite(0xA0, {0x00, 0x11, 0x22});
  engine.OnCommand(CMD_START_WRITE, 0);
  LoadRead(0xA1, 1);
  engine.OnCommand(CMD_START_READ, 10);
  LoadWrite(0xA0, {0x00, 0x11, 0x22});
  engine.OnCommand(CMD_START_WRITE, 20);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, (Bytes{0xA0, 0x00, 0x11, 0xA2}));
  EXPECT_EQ(eeprom.memory()[0x01], 0x22) << "the device got the right byte";
  EXPECT_EQ(got[1].bytes, (Bytes{0xA1, 0x7F})) << "0xFF read, bit 7 inverted";
  EXPECT_EQ(got[2].bytes, (Bytes{0xA0, 0x00, 0x11, 0x22}));
  EXPECT_EQ(engine.faults().altered_reports, 0);
}

TEST_F(SimMaster, AlteredReportOfAnAddressOnlyWriteKeepsItsDirection) {
  engine.faults().altered_reports = 1;
  // Without data the address byte is the last one, so it is the one altered: 0xA0 becomes 0x20.
  // Bit 0, the direction, is untouched.
  LoadWrite(0xA0, {});
  engine.OnCommand(CMD_START_WRITE, 0);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, (Bytes{0x20}));
}

// One count serves both kinds of start, so the write and the read use up the two. The third start
// succeeds without a new load, because loading the read left the write's registers and buffer
// alone.
TEST_F(SimMaster, LostStartsAreNeverCarriedOutNorReported) {
  engine.faults().lost_starts = 2;
  LoadWrite(0xA0, {0x00, 0x5A});
  engine.OnCommand(CMD_START_WRITE, 0);
  LoadRead(0xA1, 1);
  engine.OnCommand(CMD_START_READ, 0);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(eeprom.memory()[0x00], Eeprom::kErased);
  engine.OnCommand(CMD_START_WRITE, 0);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(eeprom.memory()[0x00], 0x5A);
}

TEST_F(SimMaster, DeviceThatStopsAcknowledgingCutsTheWriteShort) {
  // The three acknowledges go to the address, 0x00 and 0x11. The refused 0x22 is still reported,
  // 0x33 is not sent, and the second write fails at its address.
  engine.bus().StopAcknowledging(kEeprom, 3);
  LoadWrite(0xA0, {0x00, 0x11, 0x22, 0x33});
  engine.OnCommand(CMD_START_WRITE, 0);
  engine.OnCommand(CMD_START_WRITE, 10);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, (Bytes{0xA0, 0x00, 0x11, 0x22}));
  EXPECT_EQ(got[0].acks, (Bytes{1, 1, 1, 0}));
  EXPECT_TRUE(got[0].stop);
  EXPECT_EQ(got[1].bytes, (Bytes{0xA0}));
  EXPECT_EQ(got[1].acks, (Bytes{0}));
}

// Ten bytes are acknowledged and the eleventh ends the write. The one request in the report went
// out right after the address byte, before the refusal. No second one follows, and the engine does
// not stay waiting.
TEST_F(SimMaster, StreamedWriteToADeviceThatStopsAsksForNothingMore) {
  engine.bus().StopAcknowledging(kEeprom, 10);
  LoadWrite(0xA0, Counting(64));
  engine.OnCommand(CMD_START_WRITE, 0);
  EXPECT_FALSE(engine.waiting_for_refill());
  EXPECT_EQ(CountOf(report, TOK_REFILL), 1u);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes.size(), 11u);
  EXPECT_EQ(got[0].acks.back(), 0);
}

TEST_F(SimMaster, RestartStartsTheStreamClockAgainAndDropsAWaitingWrite) {
  LoadWrite(0xA0, Counting(64));
  engine.OnCommand(CMD_START_WRITE, 500);
  ASSERT_TRUE(engine.waiting_for_refill());
  engine.Restart();
  EXPECT_FALSE(engine.waiting_for_refill());
  // The decoder counts time from the first byte it is given, so the old report has to go when the
  // engine's clock starts again. Were the clock still past 500, the start at 4 would not come out
  // as 4.
  report.clear();
  LoadWrite(0xA0, {0x00});
  engine.OnCommand(CMD_START_WRITE, 4);
  const std::vector<Msg> got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start_ms, 4);
}

}  // namespace
}  // namespace quenlo
