// The bus as the command line gives it: the messages of `quenlo transfer` in the form i2ctransfer
// takes them, 7-bit addresses and lists of bytes.
//
// Addresses here are 7-bit (0x00 to 0x7F), as i2c-tools write them. The control's methods take
// the 8-bit address byte instead: the 7-bit address shifted left by one, the read/write bit in
// bit 0 (0x50 is the byte 0xA0 for a write, 0xA1 for a read). A number that only makes sense as
// such a byte is refused with the 7-bit address it stands for.
//
// Numbers take every base strtoul takes: 0x50, 80 and 0120 are the same. No sign, no spaces.
//
// Without the control: the unit tests and the fuzz target use it as the command does.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::cli {

// A value or the reason there is none, said for a person ("0x1FF is not a byte ...").
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;

  static Parsed Ok(T v) { return Parsed{std::move(v), {}}; }
  static Parsed Fail(std::string why) { return Parsed{std::nullopt, std::move(why)}; }
  explicit operator bool() const { return value.has_value(); }
};

// The largest messages the control carries: a write is counted in 16 bits, a read's report
// holds its address byte and 65534 bytes at most (a message is 65535 bytes long at most), and
// the read that follows a write (its follow-on count) is a byte.
constexpr unsigned long kMaxWriteBytes = 65535;
constexpr unsigned long kMaxReadBytes = 65534;
constexpr unsigned long kMaxReadAfterWrite = 255;
constexpr unsigned long kMaxAddress = 0x7F;

// The whole text as a number in a base strtoul takes; nothing for anything else.
inline std::optional<unsigned long> ParseNumber(std::string_view text) {
  // strtoul would take a sign, leading spaces and "-1" as the largest number.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (errno == ERANGE || end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

inline std::string ByteHex(unsigned long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%02lX", v);
  return buf;
}

// A 7-bit address, the one parser of every address the command takes (--address, r1@0x50):
// numbers as i2c-tools read them, so "0120" is octal 0x50 and "08" no number at all.
inline Parsed<uint8_t> ParseAddress7(std::string_view text) {
  const std::optional<unsigned long> v = ParseNumber(text);
  const std::string t(text);
  if (v && *v <= kMaxAddress) return Parsed<uint8_t>::Ok(static_cast<uint8_t>(*v));
  std::string why = t + " is not a 7-bit address (0x00 to 0x7F, as 0x50 or 80)";
  if (v && *v <= 0xFF) {
    why += "; the address byte " + t + " is the device at " + ByteHex(*v >> 1) + "; give that";
  } else if (!v && t.size() > 1 && t[0] == '0' && t.find_first_of("89") != std::string::npos &&
             t.find_first_not_of("0123456789") == std::string::npos) {
    why += "; a number with a leading 0 is octal, digits 0 to 7";
  }
  return Parsed<uint8_t>::Fail(why);
}

// A byte: 0 to 255.
inline Parsed<uint8_t> ParseByte(std::string_view text) {
  const std::optional<unsigned long> v = ParseNumber(text);
  if (v && *v <= 0xFF) return Parsed<uint8_t>::Ok(static_cast<uint8_t>(*v));
  return Parsed<uint8_t>::Fail(std::string(text) + " is not a byte (0 to 255, 0x00 to 0xFF)");
}

// Bytes separated by commas: "0x01,0x02,3". At most max_count of them, at least one.
inline Parsed<std::vector<uint8_t>> ParseByteList(std::string_view text, size_t max_count) {
  using Result = Parsed<std::vector<uint8_t>>;
  std::vector<uint8_t> bytes;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) {
      return Result::Fail('"' + std::string(text) +
                          "\" is not a list of bytes: give them with commas between, 0x01,0x02");
    }
    const Parsed<uint8_t> b = ParseByte(item);
    if (!b) return Result::Fail(b.error);
    bytes.push_back(*b.value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (bytes.size() > max_count) {
    return Result::Fail(std::to_string(bytes.size()) +
                        " bytes are too many: " + std::to_string(max_count) + " at most");
  }
  return Result::Ok(std::move(bytes));
}

// The addresses i2c-tools keep out of reach unless asked (-a): the general call, CBUS, other
// bus formats and the high-speed master codes below 0x08; 10-bit addressing and the reserved
// ones from 0x78.
constexpr uint8_t kFirstRegularAddress = 0x08;
constexpr uint8_t kLastRegularAddress = 0x77;
inline bool IsReservedAddress(uint8_t address7) {
  return address7 < kFirstRegularAddress || address7 > kLastRegularAddress;
}
// Why a reserved address is refused, and how to use it all the same; command: "transfer".
std::string ReservedAddressRefusal(const std::string& command, uint8_t address7,
                                   const std::string& where = "");

// Whether a word given as an address looks like the bus number i2c-tools take first (a small
// number in decimal, "1"), and the hint that says to leave it out; empty when it does not.
std::string BusNumberHint(std::string_view word);

// A data byte of i2ctransfer, with the suffix that fills the rest of its write from it:
// = repeats it, + counts up, - counts down (both wrapping within a byte), p goes on with the
// pseudo-random sequence it seeds. No suffix: the byte alone (suffix 0).
struct DataByte {
  uint8_t value = 0;
  char suffix = 0;
};
Parsed<DataByte> ParseDataByte(std::string_view text);
// The count bytes a data byte stands for when it fills the rest of a write.
std::vector<uint8_t> ExpandDataByte(DataByte byte, size_t count);

// One transfer of `quenlo transfer`: a write, possibly followed by a read of the same device
// after a repeated start, or a read.
struct MasterMessage {
  bool read = false;
  uint8_t address = 0;        // 7-bit
  std::vector<uint8_t> data;  // a write's bytes
  uint16_t read_length = 0;   // a read's bytes
  uint8_t read_after = 0;     // a write's read after the repeated start (follow-on); 0: none
  bool hold = false;          // the bus stays held after it: the next message's start repeats
  std::string text;           // how the command line named it: "w1@0x50", "w1@0x50 r4"

  bool operator==(const MasterMessage&) const = default;
};

// The messages of i2ctransfer's form: {r|w}LENGTH[@ADDRESS], a write followed by its LENGTH
// bytes, the last of them perhaps with a suffix that fills the rest (ParseDataByte): w8@0x50
// 0x10+ writes 0x10 to 0x17. A message without an address goes to the address of the one
// before it. A read right after a write to the same device is that write's read back after a
// repeated start; every other message is a transfer of its own, from a start to a stop. With hold
// (the bus is held between the messages, so each next one starts with a repeated start anyway)
// every message is a transfer of its own, and a write is 32 bytes at most.
Parsed<std::vector<MasterMessage>> ParseMasterMessages(const std::vector<std::string>& args,
                                                       bool hold = false);

}  // namespace quenlo::cli
