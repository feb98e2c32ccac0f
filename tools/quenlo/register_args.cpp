// The words of the i2c-tools subcommands, and the grids they print.
#include "register_args.h"

#include <cstdio>
#include <string>
#include <vector>

namespace quenlo::cli {

namespace {

constexpr int kScanRow = 16;
constexpr int kDumpRow = 16;
constexpr int kWordRow = 8;
constexpr uint8_t kReadFirstLow = 0x30;
constexpr uint8_t kReadLastLow = 0x37;
constexpr uint8_t kReadFirstHigh = 0x50;
constexpr uint8_t kReadLastHigh = 0x5F;
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kDelete = 0x7F;
constexpr uint8_t kErased = 0xFF;

// The mask keeps the result at two digits, which the fixed columns of the grids rely on: 0x1a5
// gives "a5".
std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFFu);
  return buf;
}

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFFu);
  return buf;
}

// The test for kErased has to come before the range test, since 0xFF is also at or above kDelete
// and would come out as '?'. So 0x41 gives 'A', 0x0A gives '?' and 0xFF gives '.'.
char Ascii(const std::optional<uint8_t>& b) {
  if (!b) return 'X';
  if (*b == 0x00 || *b == kErased) return '.';
  if (*b < kFirstPrintable || *b >= kDelete) return '?';
  return static_cast<char>(*b);
}

}  // namespace

// Starts from the whole range and lets each word replace one end, so a missing word keeps its
// default: "0x40" alone gives 0x40 to 0x77, or 0x40 to 0x7F with all.
Parsed<AddressRange> ParseScanRange(const std::vector<std::string>& words, bool all) {
  using Result = Parsed<AddressRange>;
  const AddressRange whole = all ? AddressRange{0x00, 0x7F} : AddressRange{};
  const std::string bounds = ByteHex(whole.first) + " to " + ByteHex(whole.last);
  const std::string wider = all ? "" : " (-a adds the reserved 0x00 to 0x07 and 0x78 to 0x7F)";
  if (words.size() > 2) {
    return Result::Fail("give the range as FIRST and LAST, two addresses (0x40 0x4f); " + words[2] +
                        " is one word too many");
  }
  AddressRange range = whole;
  const char* const names[] = {"FIRST", "LAST"};
  for (size_t i = 0; i < words.size(); ++i) {
    const Parsed<uint8_t> a = ParseAddress7(words[i]);
    if (!a) return Result::Fail(std::string(names[i]) + ": " + a.error);
    const uint8_t v = *a.value;
    if (v < whole.first || v > whole.last) {
      return Result::Fail(std::string(names[i]) + " " + words[i] + " is outside " + bounds + wider +
                          BusNumberHint(words[i]));
    }
    (i == 0 ? range.first : range.last) = v;
  }
  // Needed only for two words: a single FIRST was already held to whole.last, so it cannot pass
  // the default LAST.
  if (range.last < range.first) {
    return Result::Fail("LAST " + ByteHex(range.last) + " is below FIRST " + ByteHex(range.first) +
                        ": give the lower address first");
  }
  return Result::Ok(range);
}

// Quick and Read decide for every address; Auto falls through to the two address windows. Under
// Auto 0x50 is read, while 0x48 gets the write of no bytes.
bool ProbesByRead(ProbeMode mode, uint8_t address7) {
  switch (mode) {
    case ProbeMode::Quick:
      return false;
    case ProbeMode::Read:
      return true;
    case ProbeMode::Auto:
      break;
  }
  return (address7 >= kReadFirstLow && address7 <= kReadLastLow) ||
         (address7 >= kReadFirstHigh && address7 <= kReadLastHigh);
}

// The five leading spaces are the four characters of a row label ("40: ") and one more, which puts
// each column digit over the second digit of its cell.
std::string ScanHeader() {
  return "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f";
}

// Row 4 covers 0x40 to 0x4f. The row must be 0 to 7, because answered holds 128 entries and is
// indexed without a check. Each of the three kinds of cell is three characters wide, so the
// columns stay in line.
std::string ScanRow(int row, const AddressRange& range, const std::array<bool, 128>& answered) {
  std::string line = Hex2(static_cast<unsigned>(row * kScanRow)) + ": ";
  for (int a = row * kScanRow; a < (row + 1) * kScanRow; ++a) {
    if (a < range.first || a > range.last) {
      line += "   ";
    } else if (answered[static_cast<size_t>(a)]) {
      line += Hex2(static_cast<unsigned>(a)) + " ";
    } else {
      line += "-- ";
    }
  }
  return line;
}

// The length is checked first, so text[0] exists when it is read. "w" and "wp" pass, "10" and "0x"
// do not. A lone b or c passes as a mode although it is a hexadecimal digit too.
bool LooksLikeMode(std::string_view text) {
  if (text.empty() || text.size() > 2) return false;
  if (text.size() == 2 && text[1] != 'p') return false;
  return std::string_view("cbwisW").find(text[0]) != std::string_view::npos;
}

Parsed<AccessMode> ParseAccessMode(std::string_view text, std::string_view allowed,
                                   const std::string& command) {
  using Result = Parsed<AccessMode>;
  std::string choices;
  for (char c : allowed) {
    choices += choices.empty() ? "" : ", ";
    choices += c;
  }
  // Comes before the general refusal, which would also catch "bp" by its length but could not say
  // that the p alone is the trouble.
  if (text.size() == 2 && text[1] == 'p' && allowed.find(text[0]) != std::string_view::npos) {
    return Result::Fail("MODE " + std::string(text) +
                        ": packet error checking (the p) is not done here, the adapter sends "
                        "no checksum byte; give " +
                        std::string(1, text[0]) + " alone");
  }
  if (text.size() != 1 || allowed.find(text[0]) == std::string_view::npos) {
    return Result::Fail("MODE " + std::string(text) + " is not a mode of " + command +
                        ": give one of " + choices);
  }
  // The letter is known to be in allowed by now, so the default is no error path: b takes it.
  switch (text[0]) {
    case 'c':
      return Result::Ok(AccessMode::Byte);
    case 'w':
      return Result::Ok(AccessMode::WordData);
    case 'i':
      return Result::Ok(AccessMode::I2cBlock);
    case 's':
      return Result::Ok(AccessMode::SmbusBlock);
    default:
      return Result::Ok(AccessMode::ByteData);
  }
}

// Splits at the first dash: "0x10-0x1f" gives 16 and 31. A missing side or a second dash is left
// for ParseNumber to judge.
Parsed<RegisterRange> ParseRegisterRange(std::string_view text) {
  using Result = Parsed<RegisterRange>;
  const std::string t(text);
  const size_t dash = text.find('-');
  const std::string form = "give it as FIRST-LAST, registers 0x00 to 0xff: -r 0x10-0x1f";
  if (dash == std::string_view::npos) return Result::Fail("-r " + t + ": " + form);
  const std::optional<unsigned long> first = ParseNumber(text.substr(0, dash));
  const std::optional<unsigned long> last = ParseNumber(text.substr(dash + 1));
  // Checked while the numbers are still unsigned long; after the cast to uint8_t, 0x110 would pass
  // as 0x10.
  if (!first || !last || *first > 0xFF || *last > 0xFF) {
    return Result::Fail("-r " + t + ": " + form);
  }
  if (*last < *first) {
    return Result::Fail("-r " + t + ": the last register is below the first; " + form);
  }
  return Result::Ok({static_cast<uint8_t>(*first), static_cast<uint8_t>(*last)});
}

// max is the limit and also picks the wording of the refusal: any max other than 0xFF is described
// as a word.
Parsed<uint16_t> ParseValue(std::string_view text, uint16_t max, const std::string& what) {
  const std::optional<unsigned long> v = ParseNumber(text);
  if (v && *v <= max) return Parsed<uint16_t>::Ok(static_cast<uint16_t>(*v));
  return Parsed<uint16_t>::Fail(
      what + " " + std::string(text) + " is not " +
      (max == 0xFF ? "a byte (0x00 to 0xff)" : "a word (0x0000 to 0xffff)"));
}

// Whole rows are made and cells outside the range left blank. For 0x18 to 0x25 the rows run from
// 24 / 16 = 1 to 37 / 16 = 2, so two lines follow the heading, labelled 10 and 20.
std::vector<std::string> ByteDump(const std::array<std::optional<uint8_t>, 256>& bytes,
                                  const RegisterRange& range) {
  std::vector<std::string> lines = {
      "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef"};
  for (int row = range.first / kDumpRow; row <= range.last / kDumpRow; ++row) {
    std::string hex = Hex2(static_cast<unsigned>(row * kDumpRow)) + ": ";
    std::string ascii;
    // r is an int because the last row ends at 256, which a uint8_t cannot hold: it would wrap to
    // 0 and the loop would not end.
    for (int r = row * kDumpRow; r < (row + 1) * kDumpRow; ++r) {
      const std::optional<uint8_t>& b = bytes[static_cast<size_t>(r)];
      if (r < range.first || r > range.last) {
        hex += "   ";
        ascii += ' ';
        continue;
      }
      hex += b ? Hex2(*b) + " " : std::string("XX ");
      ascii += Ascii(b);
    }
    lines.push_back(hex + "   " + ascii);
  }
  return lines;
}

// Works as ByteDump does with rows of eight: 0x14 to 0x1f gives rows 20 / 8 = 2 and 31 / 8 = 3,
// labelled 10 and 18. Labels thus end in 0 or 8, which is why each column heading names two
// digits.
std::vector<std::string> WordDump(const std::array<std::optional<uint16_t>, 256>& words,
                                  const RegisterRange& range) {
  std::vector<std::string> lines = {"     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f"};
  for (int row = range.first / kWordRow; row <= range.last / kWordRow; ++row) {
    std::string line = Hex2(static_cast<unsigned>(row * kWordRow)) + ": ";
    for (int r = row * kWordRow; r < (row + 1) * kWordRow; ++r) {
      const std::optional<uint16_t>& w = words[static_cast<size_t>(r)];
      if (r < range.first || r > range.last) {
        // Five spaces, as wide as four digits and their separator.
        line += "     ";
      } else {
        line += w ? Hex4(*w) + " " : std::string("XXXX ");
      }
    }
    lines.push_back(line);
  }
  return lines;
}

std::string ByteValue(unsigned v) {
  return "0x" + Hex2(v);
}

std::string WordValue(unsigned v) {
  return "0x" + Hex4(v);
}

}  // namespace quenlo::cli
