// The words of `quenlo detect`, `get`, `set` and `dump` as i2cdetect, i2cget, i2cset and i2cdump
// take them (the bus number aside: the connection options name the adapter), and the grids
// i2cdetect and i2cdump print.
//
// Without the control: the unit tests use it as the command does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus_args.h"

namespace quenlo::cli {

// The addresses a scan goes through, first and last included.
struct AddressRange {
  uint8_t first = kFirstRegularAddress;
  uint8_t last = kLastRegularAddress;
  bool operator==(const AddressRange&) const = default;
};

// detect's FIRST and LAST, either or both left out as i2cdetect lets them be: 0x08 to 0x77, or
// 0x00 to 0x7F with all (-a); the range given must lie within that.
Parsed<AddressRange> ParseScanRange(const std::vector<std::string>& words, bool all);

// How detect finds out whether an address answers: i2cdetect's default is a read of a byte at
// 0x30 to 0x37 and 0x50 to 0x5F, where a write of no bytes can change what some EEPROMs hold
// (and what some write-protect latches do), and a write of no bytes elsewhere.
enum class ProbeMode { Auto, Quick, Read };
bool ProbesByRead(ProbeMode mode, uint8_t address7);

// i2cdetect's grid: every row, a device's address where one answered, -- where none did, blank
// where nothing was probed. answered[a] for each address a in the range.
std::string ScanHeader();
std::string ScanRow(int row, const AddressRange& range, const std::array<bool, 128>& answered);

// The access modes of i2cget, i2cset and i2cdump: c a byte with no register (get: a read after
// writing the register; set: the register byte alone), b a register's byte, w its word (low
// byte first, as SMBus sends it), i an I2C block, s an SMBus block (its count first).
enum class AccessMode { Byte, ByteData, WordData, I2cBlock, SmbusBlock };
// allowed: the letters this command takes ("bwci"); command names it in the refusal.
Parsed<AccessMode> ParseAccessMode(std::string_view text, std::string_view allowed,
                                   const std::string& command);
// Whether a word is a mode letter (perhaps with i2c-tools' p for packet error checking), not a
// number: the last word of `set` may be either.
bool LooksLikeMode(std::string_view text);

// i2cdump's -r: "FIRST-LAST", registers 0x00 to 0xFF, first not past last.
struct RegisterRange {
  uint8_t first = 0x00;
  uint8_t last = 0xFF;
  bool operator==(const RegisterRange&) const = default;
};
Parsed<RegisterRange> ParseRegisterRange(std::string_view text);

// A number up to max (0xFF for a byte, 0xFFFF for a word); what names it in the refusal
// ("the value").
Parsed<uint16_t> ParseValue(std::string_view text, uint16_t max, const std::string& what);

// i2cdump's grids: 16 bytes a row with the ASCII column (. for 0x00 and 0xFF, ? for other bytes
// that print nothing, X for one that could not be read), or 8 words a row, each the word read at
// that register; the rows the range touches, registers outside it blank.
std::vector<std::string> ByteDump(const std::array<std::optional<uint8_t>, 256>& bytes,
                                  const RegisterRange& range);
std::vector<std::string> WordDump(const std::array<std::optional<uint16_t>, 256>& words,
                                  const RegisterRange& range);

// "0x5a", "0x175a": a value as i2cget prints it.
std::string ByteValue(unsigned v);
std::string WordValue(unsigned v);

}  // namespace quenlo::cli
