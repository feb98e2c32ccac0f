// The habits of i2c-tools end to end: `quenlo get`, `set` and `dump` as i2cget, i2cset and
// i2cdump print and take them, detect's ranges and probes, i2ctransfer's data suffixes, -y, and
// the reserved addresses refused without -a; against simulated adapters the test holds (whose
// bus it reads) or the command's own (--simulate).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "integration/cli_command.h"
#include "protocol/commands.h"
#include "sim/devices.h"
#include "sim/pty_link.h"

namespace quenlo {
namespace {

using namespace cli_test;

// The slave-capable adapter the tests keep in their own process, so that they can fill and read
// its bus through WithBus around a command. The default devices go on before Start; the tests
// count on an EEPROM at 0x50 and a sensor at 0x48 among them. A failed start is an EXPECT, since
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::unique_ptr<sim::PtyLink> HeldAdapter() {
  sim::AdapterConfig config;
  config.device_type = Dev_Quay;
  config.master_transfers = true;
  auto link = std::make_unique<sim::PtyLink>(config);
  link->adapter().AddDefaultDevices();
  EXPECT_EQ(link->Start(), 0u);
  return link;
}

Outcome Quenlo(const std::vector<std::string>& args) {
  return Run(args);
}

// The command's words on the held adapter: the subcommand, --device, then the rest.
std::vector<std::string> On(const sim::PtyLink& link, const std::string& subcommand,
                            const std::vector<std::string>& rest) {
  // The connection option stands between the subcommand and the case's own words, so a case lists
  // its arguments just as a user would type them after the subcommand.
  std::vector<std::string> args = {subcommand, "--device", link.path()};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// The EEPROM itself, for its memory and pointer. Something must be at 0x50, since the result of
// Find is dereferenced unchecked; a device of another type there makes the reference cast throw
// std::bad_cast.
sim::Eeprom& EepromOf(sim::Bus& bus) {
  return dynamic_cast<sim::Eeprom&>(*bus.Find(0x50));
}

// A device that answers every probe and notes how it was probed: a read, or a write.
class Prober : public sim::Device {
 public:
  // The list belongs to the test and is shared by the probers of one bus, so it holds the order of
  // probes across addresses. It has to be there for as long as a transfer may still start.
  Prober(uint8_t address, std::vector<std::pair<uint8_t, bool>>& probes)
      : address_(address), probes_(probes) {}
  // Noted at the start condition, before any data byte, so a write probe that sends nothing but
  // the address is seen too. Returning true is the acknowledgement that makes detect print the
  // address.
  bool OnStart(bool read) override {
    probes_.emplace_back(address_, read);
    return true;
  }
  bool OnWriteByte(uint8_t) override { return true; }
  uint8_t OnReadByte() override { return 0; }
  void OnStop() override {}

 private:
  uint8_t address_;
  std::vector<std::pair<uint8_t, bool>>& probes_;
};

// Each case gets a fresh adapter with a prober at all 128 addresses. As nobody stays silent, the
// table shows which addresses were asked and the probers' list shows how and in what order.
TEST(CliI2cTools, DetectProbesAsI2cdetectDoes) {
  struct Case {
    std::vector<std::string> args;
    int first, last;
    std::set<int> reads;  // the addresses probed with a read; the others with a write
  };
  // The addresses that detect probes with a read when neither -q nor -r is given: 0x30 to 0x37 and
  // 0x50 to 0x5F. Elsewhere in its range it probes with a write.
  std::set<int> eeprom_like;
  for (int a = 0x30; a <= 0x37; ++a) eeprom_like.insert(a);
  for (int a = 0x50; a <= 0x5F; ++a) eeprom_like.insert(a);
  std::set<int> every;
  for (int a = 0; a < 0x80; ++a) every.insert(a);
  // With no range it is 0x08 to 0x77, and FIRST alone runs on to 0x77. The range 0x2e to 0x31
  // crosses into the read addresses, so one run must change its way of probing at 0x30. The case
  // from 0x00 needs -a.
  const Case cases[] = {
      {{}, 0x08, 0x77, eeprom_like},
      {{"-q"}, 0x08, 0x77, {}},
      {{"-r"}, 0x08, 0x77, every},
      {{"0x2e", "0x31"}, 0x2E, 0x31, {0x30, 0x31}},
      {{"-a", "-r", "0x00", "0x02"}, 0x00, 0x02, {0x00, 0x01, 0x02}},
      {{"0x70"}, 0x70, 0x77, {}},
  };
  for (const Case& c : cases) {
    sim::AdapterConfig config;
    config.device_type = Dev_Quay;
    config.master_transfers = true;
    sim::PtyLink link(config);
    std::vector<std::pair<uint8_t, bool>> probes;
    link.adapter().WithBus([&](sim::Bus& bus) {
      // The address goes in twice: the first places the device on the bus, the second is the
      // prober's own copy, which it writes into the list.
      for (int a = 0; a < 0x80; ++a)
        bus.Add<Prober>(static_cast<uint8_t>(a), static_cast<uint8_t>(a), probes);
    });
    ASSERT_EQ(link.Start(), 0u);
    const Outcome run = Quenlo(On(link, "detect", c.args));
    ASSERT_EQ(run.code, 0) << Joined(c.args) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    // The heading and eight rows of sixteen addresses, whatever the range.
    ASSERT_EQ(lines.size(), 9u) << run.out;
    std::vector<std::pair<uint8_t, bool>> seen;
    link.adapter().WithBus([&](sim::Bus&) { seen = probes; });
    // One probe for each address and no more: the default range of 0x08 to 0x77 makes 112. A
    // second try at an address, or a probe outside the range, would change the count. This also
    // has to hold before the loop pairs entry i with address first + i.
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.last - c.first + 1)) << Joined(c.args);
    for (size_t i = 0; i < seen.size(); ++i) {
      const int a = c.first + static_cast<int>(i);
      EXPECT_EQ(seen[i].first, a) << Joined(c.args);
      EXPECT_EQ(seen[i].second, c.reads.count(a) == 1) << Joined(c.args) << " at " << a;
      char cell[4];
      std::snprintf(cell, sizeof cell, "%02x", a);
      EXPECT_EQ(lines[1 + a / 16].substr(4 + 3 * (a % 16), 2), cell) << "answered";
    }
  }
}

TEST(CliI2cTools, DetectRangeOnTheSimulatedBus) {
  const Outcome run = Quenlo({"detect", "-y", "--simulate", "0x40", "0x4f"});
  EXPECT_EQ(run.code, 0) << run.err;
  std::string expected = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  // Sixteen empty cells of three characters. Rows outside the range are still printed, with their
  // trailing spaces, and so are compared whole.
  const std::string blank(48, ' ');
  for (int row = 0; row < 8; ++row) {
    char head[16];
    std::snprintf(head, sizeof head, "%02x: ", row * 16);
    // Within the range a silent address is "--", which tells it from one that was not asked. Only
    // the sensor at 0x48 answers between 0x40 and 0x4f.
    expected +=
        head + (row == 4 ? "-- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- -- " : blank) + "\n";
  }
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

// One adapter serves the whole table, so the EEPROM's pointer carries over from one run of the
// command to the next.
TEST(CliI2cTools, GetReadsAsI2cget) {
  auto link = HeldAdapter();
  link->adapter().WithBus([](sim::Bus& bus) {
    auto& memory = EepromOf(bus).memory();
    // Registers 0x10 to 0x13 hold 0x41 to 0x44, four different values, so a read from the wrong
    // register or with its bytes swapped shows.
    for (int i = 0; i < 4; ++i) memory[0x10 + i] = static_cast<uint8_t>(0x41 + i);
  });
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // In order: a read without a register goes on from where the last one left the pointer.
  const Case cases[] = {
      {{"0x50", "0x10"}, "0x41\n"},
      {{"0x50", "0x10", "b"}, "0x41\n"},
      {{"0x50", "0x10", "w"}, "0x4241\n"},
      {{"0x50", "0x11", "c"}, "0x42\n"},
      {{"0x50", "0x10", "i", "3"}, "0x41 0x42 0x43\n"},
      {{"0x50"}, "0x44\n"},
      {{"0x48", "0x07", "w"}, "0x175a\n"},
      {{"-y", "-f", "0x48", "0x00", "w"}, "0x0019\n"},
      {{"0x48", "0x07"}, "0x5a\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = Quenlo(On(*link, "get", c.args));
    EXPECT_EQ(run.code, 0) << Joined(c.args) << run.err;
    EXPECT_EQ(run.out, c.out) << Joined(c.args);
    EXPECT_EQ(run.err, "") << Joined(c.args);
  }
  const Outcome block = Quenlo(On(*link, "get", {"0x50", "0x00", "i"}));
  EXPECT_EQ(block.code, 0) << block.err;
  // Each byte takes five characters, "0x" with two digits and a separator; the newline stands in
  // place of the last space, which makes 160.
  EXPECT_EQ(block.out.size(), 32u * 5) << "32 bytes by default: " << block.out;
}

// Checks the result twice: by what the command prints, and by the EEPROM's memory as the test
// reads it, so a read-back message alone does not pass for a write.
TEST(CliI2cTools, SetWritesAsI2cset) {
  auto link = HeldAdapter();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    size_t at;  // what the EEPROM holds from here on after it
    std::vector<uint8_t> holds;
  };
  // The order counts, as the cases share one EEPROM. The masked write finds the 0x5a of the first
  // case: 0x50 kept from it and 0x07 from 0xa7 make 0x57. The last case overwrites the 0x12 that
  // the word write left at 0x23, and is checked from 0x22 to show that the 0x34 beside it stayed.
  // Mode s puts the count 2 before its two bytes.
  const Case cases[] = {
      {{"0x50", "0x20", "0x5a"}, "", 0x20, {0x5A}},
      {{"-y", "-r", "0x50", "0x21", "0x5b"},
       "Value 0x5b written, readback matched\n",
       0x21,
       {0x5B}},
      {{"-r", "0x50", "0x22", "0x1234", "w"},
       "Value 0x1234 written, readback matched\n",
       0x22,
       {0x34, 0x12}},
      {{"0x50", "0x30", "1", "2", "3", "i"}, "", 0x30, {1, 2, 3}},
      {{"0x50", "0x40", "7", "8", "s"}, "", 0x40, {2, 7, 8}},
      // Only the mask's bits of the value; the others as they were (0x5a).
      {{"-m", "0x0f", "-r", "0x50", "0x20", "0xa7"},
       "Value 0x57 written, readback matched\n",
       0x20,
       {0x57}},
      {{"-f", "0x50", "0x23", "0x99", "b"}, "", 0x22, {0x34, 0x99}},
  };
  for (const Case& c : cases) {
    const Outcome run = Quenlo(On(*link, "set", c.args));
    EXPECT_EQ(run.code, 0) << Joined(c.args) << run.err;
    EXPECT_EQ(run.out, c.out) << Joined(c.args);
    EXPECT_EQ(run.err, "") << Joined(c.args);
    std::vector<uint8_t> held;
    link->adapter().WithBus([&](sim::Bus& bus) {
      const auto& memory = EepromOf(bus).memory();
      held.assign(memory.begin() + static_cast<long>(c.at),
                  memory.begin() + static_cast<long>(c.at + c.holds.size()));
    });
    EXPECT_EQ(held, c.holds) << Joined(c.args);
  }
  // Without a value: the register byte alone, which sets the EEPROM's pointer.
  const Outcome pointer = Quenlo(On(*link, "set", {"0x50", "0x60"}));
  EXPECT_EQ(pointer.code, 0) << pointer.err;
  // Starts at a value other than the expected one, so the check cannot pass without the pointer
  // having been read.
  uint8_t at = 0;
  link->adapter().WithBus([&](sim::Bus& bus) { at = EepromOf(bus).pointer(); });
  EXPECT_EQ(at, 0x60);
}

// The sensor's registers are words: a byte written alone is not stored, and the read-back says
// so as i2cset does, on stdout, with the reason on stderr and exit 1.
TEST(CliI2cTools, SetReadBackThatDiffers) {
  auto link = HeldAdapter();
  const Outcome run = Quenlo(On(*link, "set", {"-r", "0x48", "0x01", "0x12"}));
  // The bytes were acknowledged, so the failure comes from comparing the read-back alone. The
  // warning goes to stdout as a result, and a script still sees it in the exit code.
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.out, "Warning - data mismatch - wrote 0x12, read back 0x00\n");
  EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
  EXPECT_TRUE(Contains(run.err, "the device at 0x48 holds 0x00 in register 0x01 after 0x12"))
      << run.err;
}

// One row of a byte dump, built apart from the command so that the two can be compared. Registers
// outside first to last are blank in both columns, which keeps the rest in place: with 0x13 to
// 0x24, row 0x10 begins with three empty cells and three spaces in the text.
std::string ExpectedRow(int row, int first, int last, const std::array<uint8_t, 256>& memory) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x: ", row);
  std::string hex = buf;
  std::string ascii;
  for (int r = row; r < row + 16; ++r) {
    if (r < first || r > last) {
      hex += "   ";
      ascii += ' ';
      continue;
    }
    const uint8_t b = memory[static_cast<size_t>(r)];
    std::snprintf(buf, sizeof buf, "%02x ", b);
    hex += buf;
    // 0x00 and 0xFF are taken first, or they would fall among the unprintable bytes. So 0x00 gives
    // a dot, 0x0A a question mark and 0x41 an A.
    ascii += (b == 0 || b == 0xFF) ? '.' : (b < 0x20 || b >= 0x7F) ? '?' : static_cast<char>(b);
  }
  return hex + "   " + ascii;
}

// A byte dump is a write of the first register with 255 bytes read after it and a read for the
// rest: the adapter's follow-on count and its read length say what was asked.
TEST(CliI2cTools, DumpAsI2cdumpInTwoTransfers) {
  auto link = HeldAdapter();
  std::array<uint8_t, 256> memory{};
  // Since 7 is odd, the 256 registers get 256 different values. A byte from the wrong register
  // therefore cannot look right, and the text column meets each of its three kinds of character.
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 7 + 3);
  link->adapter().WithBus([&](sim::Bus& bus) { EepromOf(bus).memory() = memory; });
  struct Case {
    std::vector<std::string> args;
    int first, last;
    uint8_t follow_on;
    uint16_t read_length;  // 0: no read of its own
  };
  // The follow-on count is one byte, so 255 is its most. The full 256 registers take 255 and then
  // a read of 1; 0x00 to 0xfe just fits without the second; 0x13 to 0x24 is 0x24 - 0x13 + 1 = 18.
  // The options also change places with the address and the mode, which must not matter.
  const Case cases[] = {
      {{"-y", "0x50"}, 0x00, 0xFF, 255, 1},
      {{"0x50", "b"}, 0x00, 0xFF, 255, 1},
      {{"0x50", "c", "-r", "0x13-0x24"}, 0x13, 0x24, 18, 0},
      {{"0x50", "i", "-r", "0x00-0xfe"}, 0x00, 0xFE, 255, 0},
      {{"-r", "0x7f-0x7f", "0x50"}, 0x7F, 0x7F, 1, 0},
  };
  for (const Case& c : cases) {
    link->adapter().WithBus([&](sim::Bus& bus) { EepromOf(bus).memory() = memory; });
    const Outcome run = Quenlo(On(*link, "dump", c.args));
    ASSERT_EQ(run.code, 0) << Joined(c.args) << run.err;
    EXPECT_EQ(run.err, "");
    std::string expected =
        "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
    // Starts at the row that holds the first register, 0x10 for 0x13. Unlike detect's table, rows
    // with nothing in the range are left out.
    for (int row = c.first & 0xF0; row <= c.last; row += 16) {
      expected += ExpectedRow(row, c.first, c.last, memory) + "\n";
    }
    EXPECT_EQ(run.out, expected) << Joined(c.args);
    // Read after the command has ended: the adapter's registers still hold what it wrote there
    // last.
    const std::array<uint8_t, 256> regs = link->adapter().registers();
    EXPECT_EQ(regs[REG_FOLLOW_ON], c.follow_on) << Joined(c.args);
    // Without a read of its own the run has no read length to check, and the register may still
    // hold an earlier case's.
    if (c.read_length > 0) {
      // The length is kept in two registers, high byte first.
      EXPECT_EQ(regs[REG_READ_LENGTH] << 8 | regs[REG_READ_LENGTH + 1], c.read_length)
          << Joined(c.args);
    }
  }
}

// A word dump goes on past registers the sensor does not acknowledge, marks them XXXX and still
// exits 0, where a byte dump stops with an error, as RefusalsOnTheBus shows. Cells past 0x09 are
// blank, not XXXX, because they were not asked for.
TEST(CliI2cTools, DumpInWords) {
  const Outcome sensor = Quenlo({"dump", "--simulate", "0x48", "w", "-r", "0x00-0x09"});
  EXPECT_EQ(sensor.code, 0) << sensor.err;
  EXPECT_EQ(sensor.out,
            "     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n"
            "00: 0019 0000 004b 0050 XXXX XXXX XXXX 175a \n"
            "08: XXXX XXXX                               \n");
  const Outcome whole = Quenlo({"dump", "--simulate", "0x50", "w"});
  EXPECT_EQ(whole.code, 0) << whole.err;
  const std::vector<std::string> lines = Lines(whole.out);
  // Eight words to a row make 32 rows for 256 bytes, and the heading is the 33rd line. The last
  // row starts at 0xf8.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[32], "f8: ffff ffff ffff ffff ffff ffff ffff ffff ");
}

// What a device's refusal looks like: exit 1, nothing on stdout, and one line on stderr that names
// the adapter and how far the transfer got.
TEST(CliI2cTools, RefusalsOnTheBus) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The messages tell three stages apart: the address, the register and a data byte. Bytes count
  // from the register on, so in w3@0x48 0x07 0x34 0x12 the refused byte 2 is 0x34, the first of
  // the value.
  const Case cases[] = {
      {{"get", "--simulate", "0x51", "0x00"}, "no device acknowledged address 0x51"},
      {{"get", "--simulate", "0x48", "0x09"},
       "the device at 0x48 did not acknowledge register 0x09 (w1@0x48 0x09 r1)"},
      {{"set", "--simulate", "0x48", "0x07", "0x1234", "w"},
       "the device at 0x48 did not acknowledge byte 2 of w3@0x48 0x07 0x34 0x12"},
      {{"dump", "--simulate", "0x51"}, "no device acknowledged address 0x51"},
      {{"dump", "--simulate", "0x48", "-r", "0x08-0x0f"},
       "the device at 0x48 did not acknowledge register 0x08"},
  };
  for (const Case& c : cases) {
    const Outcome run = Quenlo(c.args);
    EXPECT_EQ(run.code, 1) << Joined(c.args) << run.err;
    EXPECT_EQ(run.out, "") << Joined(c.args);
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << Joined(c.args) << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, "simulated adapter")) << "names the adapter: " << run.err;
  }
}

// Arguments are judged before the connection is opened. The device named does not exist, so a
// command that tried to open it would fail with another message; exit 2 and no mention of the path
// show that it did not get that far.
TEST(CliI2cTools, UsageErrorsOpenNothing) {
  const std::string absent = "/dev/quenlo-test-absent";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string reserved = " is a reserved address (0x00 to 0x07 and 0x78 to 0x7F";
  // The second transfer has a good message ahead of the reserved address, so the whole line must
  // be checked before anything is sent. Where both a prefix and the reason are given, they also
  // fix which command or message the error names.
  const Case cases[] = {
      {{"transfer", "r1@0x03"}, "quenlo transfer: r1@0x03: 0x03" + reserved},
      {{"transfer", "w1@0x50", "0x00", "w1@0x78", "0x00"}, "w1@0x78: 0x78" + reserved},
      {{"get", "0x07", "0x00"}, "quenlo get: 0x07" + reserved},
      {{"set", "0x7f", "0x00", "0x01"}, "quenlo set: 0x7F" + reserved},
      {{"dump", "0x00"}, "add -a (--all-addresses) to use it"},
      {{"detect", "0x03", "0x10"}, "FIRST 0x03 is outside 0x08 to 0x77 (-a adds the reserved"},
      {{"detect", "0x40", "0x30"}, "LAST 0x30 is below FIRST 0x40"},
      // i2c-tools' bus number, out of habit.
      {{"detect", "1"}, "; if 1 is i2c-tools' bus number, leave it out: -d, -p or --simulate"},
      {{"get", "-y", "1", "0x50", "0x00"}, "if 1 is i2c-tools' bus number, leave it out"},
      {{"dump", "0", "0x50"}, "if 0 is i2c-tools' bus number, leave it out"},
      {{"detect", "-q", "-r"}, "excludes"},
      {{"get"}, "give the device's address"},
      {{"get", "0xA0"}, "the address byte 0xA0 is the device at 0x50"},
      {{"get", "0x50", "0x100"}, "REGISTER 0x100 is not a register number"},
      {{"get", "0x50", "0x00", "s"}, "MODE s, an SMBus block"},
      {{"get", "0x50", "0x00", "bp"}, "packet error checking"},
      {{"get", "0x50", "0x00", "i", "33"}, "LENGTH 33 is not 1 to 32 bytes"},
      {{"get", "0x50", "0x00", "b", "4"}, "LENGTH 4 is for MODE i alone"},
      {{"set", "0x50"}, "give the register and the value"},
      {{"set", "0x50", "0x00", "0x100"}, "VALUE 0x100 is not a byte"},
      {{"set", "0x50", "0x00", "0x10000", "w"}, "VALUE 0x10000 is not a word"},
      {{"set", "0x50", "0x00", "1", "2"}, "MODE b writes one value; 2 is one too many"},
      {{"set", "0x50", "0x00", "1", "c"}, "MODE c writes the register byte alone"},
      {{"set", "0x50", "0x00", "w"}, "MODE w writes a VALUE"},
      {{"set", "-r", "0x50", "0x00", "1", "2", "i"}, "-r is for MODE b, w and c"},
      {{"set", "-m", "0x0f", "0x50", "0x00"}, "-m is for MODE b and w"},
      {{"set", "-m", "0x100", "0x50", "0x00", "1"}, "MASK 0x100 is not a byte"},
      {{"dump", "0x50", "s"}, "MODE s is not a mode of dump: give one of b, w, c, i"},
      {{"dump", "-r", "0x20-0x10", "0x50"}, "the last register is below the first"},
  };
  for (const Case& c : cases) {
    // The subcommand has to stay first, so --device goes in after it and the remaining words
    // follow.
    std::vector<std::string> args = {c.args[0], "--device", absent};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const Outcome run = Quenlo(args);
    EXPECT_EQ(run.code, 2) << Joined(c.args) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << Joined(c.args) << "\n" << run.err;
    EXPECT_FALSE(Contains(run.err, absent)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The same kinds of command that are refused without -a, here with a device to answer at each end
// of the reserved ranges.
TEST(CliI2cTools, ReservedAddressesWithA) {
  auto link = HeldAdapter();
  link->adapter().WithBus([](sim::Bus& bus) {
    bus.Add<sim::Eeprom>(0x03);
    bus.Add<sim::Eeprom>(0x7C);
  });
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // In order again: the transfer stores 0x42 in register 0 of the device at 0x03, which the get
  // then reads in a run of its own. The set leaves 0x43 in register 1 at 0x7c for the dump below.
  // Both spellings of the option are used.
  const Case cases[] = {
      {On(*link, "transfer", {"-a", "w2@0x03", "0x00", "0x42", "w1@0x03", "0x00", "r1"}), "0x42\n"},
      {On(*link, "set", {"--all-addresses", "-r", "0x7c", "0x01", "0x43"}),
       "Value 0x43 written, readback matched\n"},
      {On(*link, "get", {"-a", "0x03", "0x00"}), "0x42\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = Quenlo(c.args);
    EXPECT_EQ(run.code, 0) << Joined(c.args) << run.err;
    EXPECT_EQ(run.out, c.out) << Joined(c.args);
  }
  const Outcome dump = Quenlo(On(*link, "dump", {"-a", "0x7c", "-r", "0x00-0x0f"}));
  EXPECT_EQ(dump.code, 0) << dump.err;
  // Register 1 holds the 0x43 written above, between registers that still have the EEPROM's
  // initial 0xff.
  EXPECT_TRUE(Contains(dump.out, "00: ff 43 ff")) << dump.out;
}

// Each run has its own simulated adapter, so the bytes are written, the pointer set back and the
// result read in one command.
TEST(CliI2cTools, TransferDataSuffixes) {
  struct Case {
    std::vector<std::string> messages;
    std::string out;
  };
  // The length counts the pointer byte: w8 with one value and + leaves seven bytes, 0x41 to 0x47.
  // Values wrap as bytes, down from 0x00 to 0xff and up from 0xff to 0x00: 0xF8 at register 0x40
  // has become 0x06 by 0x4e, fourteen further on. The p sequence is fixed by its start value, so
  // it can be compared exactly.
  const Case cases[] = {
      {{"w8@0x50", "0x00", "0x41+", "w1@0x50", "0x00", "r7"},
       "0x41 0x42 0x43 0x44 0x45 0x46 0x47\n"},
      {{"w4@0x50", "0x10", "0x01-", "w1@0x50", "0x10", "r3"}, "0x01 0x00 0xff\n"},
      {{"w5@0x50", "0x20", "0x07=", "w1@0x50", "0x20", "r4"}, "0x07 0x07 0x07 0x07\n"},
      {{"w4@0x50", "0x30", "0x01p", "w1@0x50", "0x30", "r3"}, "0x01 0x4e 0xc4\n"},
      // The pointer is a byte of its own before the suffix fills the page.
      {{"w17@0x50", "0x40", "0xF8+", "w1@0x50", "0x4e", "r2"}, "0x06 0x07\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"transfer", "-y", "--simulate"};
    args.insert(args.end(), c.messages.begin(), c.messages.end());
    const Outcome run = Quenlo(args);
    EXPECT_EQ(run.code, 0) << Joined(c.messages) << run.err;
    EXPECT_EQ(run.out, c.out) << Joined(c.messages);
  }
}

// -y is what i2c-tools' scripts carry: every subcommand that opens a connection takes it.
TEST(CliI2cTools, YesIsTakenEverywhere) {
  // Each command is given just enough to end by itself, such as one message for monitor, so that
  // the exit code can be checked.
  const std::vector<std::vector<std::string>> runs = {
      {"monitor", "-y", "--simulate", "--count", "1"},
      {"transfer", "-y", "--simulate", "r1@0x50"},
      {"detect", "-y", "--simulate", "0x50", "0x50"},
      {"get", "-y", "--simulate", "0x50", "0x00"},
      {"set", "--yes", "--simulate", "0x50", "0x00", "0x01"},
      {"dump", "-y", "--simulate", "0x50", "-r", "0x00-0x0f"},
  };
  for (const std::vector<std::string>& args : runs) {
    const Outcome run = Quenlo(args);
    EXPECT_EQ(run.code, 0) << Joined(args) << run.err;
  }
  // slave and trigger are not run above and are checked by their help alone, which also has to
  // list the short forms of the connection options.
  for (const char* command : {"slave", "trigger", "monitor", "get", "set", "dump"}) {
    const Outcome help = Quenlo({command, "--help"});
    EXPECT_TRUE(Contains(help.out, "-y,--yes")) << command;
    EXPECT_TRUE(Contains(help.out, "-d,--device")) << command;
    EXPECT_TRUE(Contains(help.out, "-p,--port")) << command;
  }
}

}  // namespace
}  // namespace quenlo
