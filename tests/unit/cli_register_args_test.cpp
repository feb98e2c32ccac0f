// The words of `quenlo detect`, `get`, `set` and `dump` as i2c-tools take them, and the grids
// of i2cdetect and i2cdump, column for column.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "register_args.h"

namespace quenlo::cli {
namespace {

// With no words the range is 0x08 to 0x77, or 0x00 to 0x7F with all. A single word sets FIRST, and
// LAST stays at the upper limit: 0x40 gives 0x40 to 0x77. Refused are words that are no 7-bit
// address, ends outside the limits, a LAST below FIRST, and a third word. Errors are matched as a
// part of the message, so text around them may change.
TEST(CliRegisterArgs, ScanRanges) {
  struct Case {
    std::vector<std::string> words;
    bool all;
    std::optional<AddressRange> range;
    std::string error;
  };
  const Case cases[] = {
      {{}, false, AddressRange{0x08, 0x77}, ""},
      {{}, true, AddressRange{0x00, 0x7F}, ""},
      {{"0x40", "0x4f"}, false, AddressRange{0x40, 0x4F}, ""},
      {{"0x40"}, false, AddressRange{0x40, 0x77}, ""},
      {{"0x08", "0x08"}, false, AddressRange{0x08, 0x08}, ""},
      {{"0", "127"}, true, AddressRange{0x00, 0x7F}, ""},
      {{"0x03"},
       false,
       std::nullopt,
       "FIRST 0x03 is outside 0x08 to 0x77 (-a adds the reserved 0x00 to 0x07 and 0x78 to 0x7F)"},
      {{"0x10", "0x78"}, false, std::nullopt, "LAST 0x78 is outside 0x08 to 0x77"},
      {{"0x4f", "0x40"}, false, std::nullopt, "LAST 0x40 is below FIRST 0x4F"},
      {{"0xA0"}, false, std::nullopt, "FIRST: 0xA0 is not a 7-bit address"},
      {{"x"}, true, std::nullopt, "FIRST: x is not a 7-bit address"},
      {{"0x10", "0x20", "0x30"}, false, std::nullopt, "0x30 is one word too many"},
  };
  for (const Case& c : cases) {
    const Parsed<AddressRange> parsed = ParseScanRange(c.words, c.all);
    const std::string name = c.words.empty() ? "(none)" : c.words[0];
    if (c.range) {
      // Stops the test here if parsing failed, since the next line reads through the value.
      ASSERT_TRUE(parsed) << name << ": " << parsed.error;
      EXPECT_EQ(*parsed.value, *c.range) << name;
    } else {
      ASSERT_FALSE(parsed) << name;
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    }
  }
}

// Goes through all 128 addresses, so the edges of both ranges are covered: Auto reads at 0x30 to
// 0x37 and 0x50 to 0x5F and nowhere else, while Quick and Read hold to one way at every address.
TEST(CliRegisterArgs, ProbesAsI2cdetectDoes) {
  for (int a = 0; a < 0x80; ++a) {
    const auto address = static_cast<uint8_t>(a);
    const bool eeprom_like = (a >= 0x30 && a <= 0x37) || (a >= 0x50 && a <= 0x5F);
    EXPECT_EQ(ProbesByRead(ProbeMode::Auto, address), eeprom_like) << a;
    EXPECT_FALSE(ProbesByRead(ProbeMode::Quick, address)) << a;
    EXPECT_TRUE(ProbesByRead(ProbeMode::Read, address)) << a;
  }
}

// Each address takes three characters. Those outside 0x43 to 0x4c stay blank, so the columns keep
// in line with the header; inside, "--" means no answer and a number is the address that answered.
// Row 0 has no address in the range and is 16 * 3 = 48 spaces.
TEST(CliRegisterArgs, ScanRowsKeepEveryColumn) {
  std::array<bool, 128> answered{};
  answered[0x48] = true;
  const AddressRange range{0x43, 0x4c};
  EXPECT_EQ(ScanHeader(), "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f");
  EXPECT_EQ(ScanRow(4, range, answered), "40:          -- -- -- -- -- 48 -- -- -- --          ");
  EXPECT_EQ(ScanRow(0, range, answered), "00: " + std::string(48, ' '));
}

// Both ends must be given, in order and no higher than 0xFF; equal ends name one register. Every
// refusal must show the expected form, FIRST-LAST.
TEST(CliRegisterArgs, RegisterRanges) {
  struct Case {
    std::string text;
    std::optional<RegisterRange> range;
  };
  const Case cases[] = {
      {"0x00-0xff", RegisterRange{0x00, 0xFF}},
      {"0x10-0x1f", RegisterRange{0x10, 0x1F}},
      {"7-7", RegisterRange{7, 7}},
      {"0x20-0x10", std::nullopt},
      {"0x10", std::nullopt},
      {"0x10-0x100", std::nullopt},
      {"-0x10", std::nullopt},
      {"0x10-", std::nullopt},
  };
  for (const Case& c : cases) {
    const Parsed<RegisterRange> parsed = ParseRegisterRange(c.text);
    if (c.range) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error;
      EXPECT_EQ(*parsed.value, *c.range) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error.find("FIRST-LAST"), std::string::npos) << parsed.error;
    }
  }
}

TEST(CliRegisterArgs, Modes) {
  struct Case {
    std::string text;
    std::optional<AccessMode> mode;
    std::string error;
  };
  const Case cases[] = {
      {"b", AccessMode::ByteData, ""},
      {"w", AccessMode::WordData, ""},
      {"c", AccessMode::Byte, ""},
      {"i", AccessMode::I2cBlock, ""},
      {"s", std::nullopt, "MODE s is not a mode of get: give one of b, w, c, i"},
      {"bp", std::nullopt, "packet error checking (the p) is not done here"},
      {"x", std::nullopt, "MODE x is not a mode of get"},
      {"", std::nullopt, "is not a mode of get"},
  };
  for (const Case& c : cases) {
    // "bwci" lists the modes this command takes and also supplies the choices in the error. That
    // is why s is refused here with a list, though it is a known mode.
    const Parsed<AccessMode> parsed = ParseAccessMode(c.text, "bwci", "get");
    if (c.mode) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error;
      EXPECT_EQ(*parsed.value, *c.mode) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    }
  }
  // This check is wider than the parsing above: s and bp have the shape of a mode although get
  // refuses them, while x, an empty word and numbers do not.
  for (const char* mode : {"b", "w", "c", "i", "s", "bp", "wp"}) EXPECT_TRUE(LooksLikeMode(mode));
  for (const char* word : {"0x41", "65", "", "bb", "x"}) EXPECT_FALSE(LooksLikeMode(word)) << word;
}

// The limit decides the wording as well as the range: 0xFF speaks of a byte and 0xFFFF of a word.
// Output is padded to the full width, so 0x4B as a word is 0x004b.
TEST(CliRegisterArgs, Values) {
  EXPECT_EQ(*ParseValue("0x41", 0xFF, "VALUE").value, 0x41);
  EXPECT_EQ(*ParseValue("0xffff", 0xFFFF, "VALUE").value, 0xFFFF);
  EXPECT_EQ(ParseValue("0x100", 0xFF, "VALUE").error, "VALUE 0x100 is not a byte (0x00 to 0xff)");
  EXPECT_EQ(ParseValue("0x10000", 0xFFFF, "MASK").error,
            "MASK 0x10000 is not a word (0x0000 to 0xffff)");
  EXPECT_EQ(ByteValue(0x5A), "0x5a");
  EXPECT_EQ(WordValue(0x175A), "0x175a");
  EXPECT_EQ(WordValue(0x4B), "0x004b");
}

// The range 0x1E to 0x2F touches two rows, which with the header makes three lines. In row 10 the
// places before 0x1E stay blank, and the two registers with no value show XX in both the hex and
// the text column.
TEST(CliRegisterArgs, ByteDumpAsI2cdump) {
  std::array<std::optional<uint8_t>, 256> bytes{};
  const char text[] = "Hello";
  for (size_t i = 0; i < 5; ++i) bytes[0x20 + i] = static_cast<uint8_t>(text[i]);
  // These five bytes try the text column: 0x00 and 0xFF show as a dot, other bytes that cannot be
  // printed as a question mark.
  bytes[0x25] = 0x00;
  bytes[0x26] = 0xFF;
  bytes[0x27] = 0x07;
  bytes[0x28] = 0x80;
  bytes[0x29] = 0x7F;
  for (size_t i = 0x2A; i < 0x30; ++i) bytes[i] = 0x20;
  // 0x1E and 0x1F could not be read.
  const std::vector<std::string> lines = ByteDump(bytes, {0x1E, 0x2F});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef");
  EXPECT_EQ(lines[1], "10:                                           XX XX                  XX");
  EXPECT_EQ(lines[2], "20: 48 65 6c 6c 6f 00 ff 07 80 7f 20 20 20 20 20 20    Hello..???      ");

  std::array<std::optional<uint8_t>, 256> full{};
  for (size_t i = 0; i < 256; ++i) full[i] = static_cast<uint8_t>(i);
  // No range means all 256 registers: a header and 16 rows. The header is at index 0, so row 30 is
  // at index 4 and row f0 at 16.
  const std::vector<std::string> whole = ByteDump(full, {});
  ASSERT_EQ(whole.size(), 17u);
  EXPECT_EQ(whole[4], "30: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f    0123456789:;<=>?");
  EXPECT_EQ(whole[16], "f0: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff    ???????????????.");
}

// A row holds eight words, so each column heading names two registers, such as 0,8.
TEST(CliRegisterArgs, WordDumpAsI2cdump) {
  std::array<std::optional<uint16_t>, 256> words{};
  // Has a value but lies outside the range 0x01 to 0x08, so its place must stay blank. Words 0x01
  // to 0x06 are the other way round: in the range with no value, shown as XXXX.
  words[0x00] = 0x0019;
  words[0x07] = 0x175A;
  words[0x08] = 0xFFFF;
  const std::vector<std::string> lines = WordDump(words, {0x01, 0x08});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f");
  EXPECT_EQ(lines[1], "00:      XXXX XXXX XXXX XXXX XXXX XXXX 175a ");
  // Just 0x08 is in the range on this row; the rest is padded so that the line keeps its full
  // width.
  EXPECT_EQ(lines[2], "08: ffff                                    ");
}

}  // namespace
}  // namespace quenlo::cli
