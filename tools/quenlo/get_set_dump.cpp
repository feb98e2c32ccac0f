// `quenlo get`, `quenlo set` and `quenlo dump`: i2cget, i2cset and i2cdump on the adapter, their
// words and their output, the bus number replaced by the connection options.
//
// Each is a short run of master messages on the session `transfer` uses. A register's byte or
// word is a write of the register number with the read after a repeated start, as SMBus reads
// it; a dump in bytes is one such write with 255 bytes read after it and one read for what is
// left, so 256 registers take two transfers instead of i2cdump's 256 (a read after a write is
// 255 bytes at most, the follow-on count being a byte).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "cli.h"
#include "connected_commands.h"
#include "docs.h"
#include "output.h"
#include "register_args.h"

namespace quenlo::cli {

namespace {

// Bounds the LENGTH that `get` accepts for an i block and the number of values `set` accepts for a
// block. The register byte and the SMBus count are sent on top of it, so a full SMBus block of 32
// values is a write of 34 bytes.
constexpr size_t kMaxBlock = 32;  // an SMBus or I2C block, as i2c-tools bound it
// One slot for each value a register byte can take; it sizes the dump's arrays and stops its byte
// index from running past them.
constexpr size_t kRegisters = 256;
constexpr int kBitsPerByte = 8;

const char* const kGetNotes =
    "Reads a register of a device as i2cget does, the bus number replaced by where the\n"
    "adapter is: ADDRESS is the device's 7-bit address, REGISTER the register's number, MODE\n"
    "b (its byte, the default), w (its word, low byte first as SMBus sends it), c (a write of\n"
    "REGISTER, then a read of a byte on its own) or i (an I2C block of LENGTH bytes, 1 to 32,\n"
    "default 32). Without REGISTER, a byte is read from where the device's pointer is. The\n"
    "value is printed as i2cget prints it: 0x5a, 0x175a, a block's bytes on one line.\n"
    "Acknowledge detection is on. -y and -f are taken and ignored. The reserved addresses\n"
    "0x00 to 0x07 and 0x78 to 0x7F need -a. i2cget's s (an SMBus block, whose length the\n"
    "device sends first) and the p of packet error checking are not done: the adapter reads\n"
    "a length it is given and sends no checksum.\n\n"
    "Examples:\n"
    "  $ quenlo get -y --simulate 0x48 0x07 w     # i2cget -y 1 0x48 0x07 w\n"
    "  0x175a\n"
    "  $ quenlo get --simulate 0x50 0x00\n"
    "  0xff\n"
    "  $ quenlo get -d ttyUSB0 0x50 0x10 i 4\n"
    "  0xff 0xff 0xff 0xff\n\n";

const char* const kSetNotes =
    "Writes a register of a device as i2cset does, the bus number replaced by where the\n"
    "adapter is: ADDRESS, REGISTER, the VALUE and MODE b (a byte, the default), w (a word,\n"
    "sent low byte first), i (an I2C block: the values, 1 to 32 bytes, after the register),\n"
    "s (an SMBus block: the count, then the values) or c (the register byte alone, no\n"
    "VALUE). -m MASK writes only the bits set in MASK: the register is read first and its\n"
    "other bits kept (b and w). -r reads the register back and prints i2cset's line: Value\n"
    "0x41 written, readback matched, or Warning - data mismatch - wrote 0x41, read back\n"
    "0x40, which exits 1. A run that worked without -r prints nothing. -y and -f are taken\n"
    "and ignored. The reserved addresses 0x00 to 0x07 and 0x78 to 0x7F need -a.\n\n"
    "Examples:\n"
    "  $ quenlo set -y -r --simulate 0x50 0x10 0x41     # i2cset -y -r 1 0x50 0x10 0x41\n"
    "  Value 0x41 written, readback matched\n"
    "  $ quenlo set --simulate 0x48 0x02 0x004b w\n"
    "  $ quenlo set -d ttyUSB0 0x50 0x00 0x01 0x02 0x03 i\n\n";

const char* const kDumpNotes =
    "Reads a device's 256 registers as i2cdump does and prints its grid, the bus number\n"
    "replaced by where the adapter is: MODE b (bytes, the default; c and i are the same\n"
    "here) prints 16 registers a row with the ASCII column (. for 0x00 and 0xff, ? for\n"
    "bytes that print nothing); w prints 8 words a row, each the word read at that\n"
    "register (XXXX where the device refused the register). -r FIRST-LAST dumps those\n"
    "registers alone (-r 0x00-0x3f). In bytes the registers are read in one go, a write of\n"
    "the first register and reads that go on from there, two transfers for all 256: for\n"
    "devices whose register pointer moves on by itself, as an EEPROM's does; a device whose\n"
    "pointer stays (a sensor's register of two bytes) shows its register over and over, so\n"
    "dump it in words. In words each register is a transfer of its own. -y and -f are taken\n"
    "and ignored. The reserved addresses 0x00 to 0x07 and 0x78 to 0x7F need -a. Unlike\n"
    "i2cdump, nothing is said on stderr when MODE is left out.\n\n"
    "Examples:\n"
    "  $ quenlo dump -y --simulate 0x50     # i2cdump -y 1 0x50\n"
    "       0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
    "  00: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff    ................\n"
    "  ...\n"
    "  $ quenlo dump --simulate 0x48 w -r 0x00-0x07\n"
    "       0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n"
    "  00: 0019 0000 004b 0050 XXXX XXXX XXXX 175a\n\n";

void AddCommonOptions(CLI::App& command, RegisterToolOptions& options) {
  AddWhereOptions(command, options.where, true);
  AddBitrateOption(command, options.bitrate);
  AddAddressFlags(command, options.all, options.force);
}

// Builds a write, followed by a read of read_after bytes when that is not 0. The text names the
// message in failure lines: the count, the address, the bytes, then r and the follow-on count if
// there is one. It has to be put together before data is moved into the message, since it needs
// both its size and its bytes.
MasterMessage Write(uint8_t address, std::vector<uint8_t> data, uint8_t read_after = 0) {
  MasterMessage m;
  m.address = address;
  m.text = "w" + std::to_string(data.size()) + "@" + ByteHex(address);
  for (uint8_t b : data) m.text += " " + ByteHex(b);
  if (read_after > 0) m.text += " r" + std::to_string(read_after);
  m.data = std::move(data);
  m.read_after = read_after;
  return m;
}

// A read on its own, with no register sent first, so the device answers from wherever its pointer
// is. Its length is 16 bits wide, unlike the 8-bit read_after of a write.
MasterMessage Read(uint8_t address, uint16_t length) {
  MasterMessage m;
  m.read = true;
  m.address = address;
  m.read_length = length;
  m.text = "r" + std::to_string(length) + "@" + ByteHex(address);
  return m;
}

// The device's address, or the usage line that refuses it.
Parsed<uint8_t> DeviceAddress(const RegisterToolOptions& options, const std::string& command,
                              const char* form) {
  // A missing address is refused here, with the caller's form as the example to copy, so each
  // command gets its own working sample line.
  if (!options.address) {
    return Parsed<uint8_t>::Fail("quenlo " + command + ": give the device's address: quenlo " +
                                 command + " --simulate " + form);
  }
  Parsed<uint8_t> a = ParseAddress7(*options.address);
  if (!a) return Parsed<uint8_t>::Fail("quenlo " + command + ": ADDRESS " + a.error);
  // The address is valid by now; only -a lets a reserved one through. The hint is built from the
  // text as typed, not from the parsed number.
  if (!options.all && IsReservedAddress(*a.value)) {
    return Parsed<uint8_t>::Fail(ReservedAddressRefusal(command, *a.value) +
                                 BusNumberHint(*options.address));
  }
  return a;
}

Parsed<uint8_t> Register(const std::optional<std::string>& text, const std::string& command) {
  const Parsed<uint8_t> r = ParseByte(*text);
  if (r) return r;
  return Parsed<uint8_t>::Fail("quenlo " + command + ": REGISTER " + *text +
                               " is not a register number (0x00 to 0xff)");
}

// A register the device refused is named as such; anything else as `transfer` says it.
std::string Failure(const MasterMessage& m, const MasterResult& r, const std::string& label) {
  // refused counts from 0 within the data, and the first data byte is the register number in the
  // writes built here, so a refusal at 0 is about the register. The test for empty data keeps a
  // plain read, which has none, away from data[0].
  if (r.outcome == MasterResult::Outcome::DataRefused && r.refused == 0 && !m.data.empty()) {
    return "the device at " + ByteHex(m.address) + " did not acknowledge register " +
           ByteValue(m.data[0]) + " (" + m.text + ") on " + label +
           ": it has no such register, or it is read-only; check the device's register map";
  }
  return FailureLine(m, r, label);
}

// A report shorter than the read asked for (a cut line) is a failure too: nothing is made up.
std::optional<std::string> Check(const MasterMessage& m, const MasterResult& r,
                                 const std::string& label) {
  // Callers rely on this order: once Check returns nothing, the outcome is Done and r.read holds
  // at least the bytes asked for, so Word and r.read[0] can index it without a test of their own.
  // A plain write asks for 0 bytes and passes on its outcome alone.
  if (r.outcome != MasterResult::Outcome::Done) return Failure(m, r, label);
  const size_t asked = m.read ? m.read_length : m.read_after;
  if (r.read.size() >= asked) return std::nullopt;
  return AdapterOn(label) + " reported " + std::to_string(r.read.size()) + " of the " +
         std::to_string(asked) + " bytes " + m.text + " asked for: try again";
}

// Ends a command on a wrong argument with the usage exit code. The run functions call it before
// they make a session, so a refused command line puts nothing on the bus.
int Usage(Outputs& io, SignalWatch& signals, const std::string& line) {
  return Conclude(io, signals, false, kExitUsage, {line});
}

std::optional<std::string> CheckCommon(const RegisterToolOptions& options, const char* command) {
  return CheckWhere(options.where, command);
}

// Needs at least two bytes, which Check has made sure of for a word read. The first is the low
// one: 0x5a then 0x17 gives 0x5a | 0x1700 = 0x175a.
uint16_t Word(const std::vector<uint8_t>& bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << kBitsPerByte));
}

// The inverse of Word: 0x004b becomes 0x4b, 0x00, the order they go out in after the register.
std::vector<uint8_t> WordBytes(uint16_t v) {
  return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> kBitsPerByte)};
}

std::string Joined(const std::vector<uint8_t>& bytes) {
  std::string line;
  // The space goes before each byte but the first, so the line has none at either end.
  for (uint8_t b : bytes) line += (line.empty() ? "" : " ") + ByteValue(b);
  return line;
}

}  // namespace

CLI::App* AddGetCommand(CLI::App& app, GetOptions& options, const std::string& footer) {
  CLI::App* command = app.add_subcommand("get", "read a register of a device, as i2cget");
  // The notes end in a blank line, which sets the shared footer apart from the examples.
  command->footer(kGetNotes + footer);
  AddCommonOptions(*command, options);
  command->add_option("ADDRESS", options.address, "the device's 7-bit address (0x50)");
  command->add_option("REGISTER", options.reg, "the register's number (0x00 to 0xff)");
  CompleteWith(command->add_option("MODE", options.mode, "b (default), w, c or i"),
               {"b", "w", "c", "i"});
  command->add_option("LENGTH", options.length, "the length of an i block, 1 to 32 (default 32)");
  return command;
}

int RunGet(const GetOptions& options, SignalWatch& signals, Outputs& io) {
  if (std::optional<std::string> line = CheckCommon(options, "get")) {
    return Usage(io, signals, *line);
  }
  const Parsed<uint8_t> address = DeviceAddress(options, "get", "0x48 0x07 w");
  if (!address) return Usage(io, signals, address.error);
  const uint8_t a = *address.value;
  std::vector<MasterMessage> messages;
  // Stays Byte when no REGISTER is given, so that the handler below prints the single byte read
  // through its default case.
  AccessMode mode = AccessMode::Byte;
  if (!options.reg) {
    messages.push_back(Read(a, 1));
  } else {
    const Parsed<uint8_t> reg = Register(options.reg, "get");
    if (!reg) return Usage(io, signals, reg.error);
    // With a REGISTER the default changes to a register read, one byte after a repeated start; a
    // MODE can replace it.
    mode = AccessMode::ByteData;
    if (options.mode) {
      // Caught ahead of ParseAccessMode, whose list for `get` has no s, so that the user is told
      // why it is missing and what to use instead.
      if (*options.mode == "s" || *options.mode == "sp") {
        return Usage(io, signals,
                     "quenlo get: MODE s, an SMBus block, starts with its length as the device "
                     "sends it, and the adapter reads only a length it is given: read a known "
                     "length with i (quenlo get ADDRESS REGISTER i LENGTH)");
      }
      const Parsed<AccessMode> m = ParseAccessMode(*options.mode, "bwci", "get");
      if (!m) return Usage(io, signals, "quenlo get: " + m.error);
      mode = *m.value;
    }
    size_t length = 1;
    // Tested once the mode is settled, as it is the mode that decides: `0x07 w 2` is refused,
    // `0x07 i 2` goes on.
    if (options.length && mode != AccessMode::I2cBlock) {
      return Usage(io, signals,
                   "quenlo get: LENGTH " + *options.length + " is for MODE i alone; leave it out");
    }
    if (mode == AccessMode::I2cBlock) {
      length = kMaxBlock;
      if (options.length) {
        const std::optional<unsigned long> n = ParseNumber(*options.length);
        // The range is checked on the full number before it is narrowed: at most 32 gets through,
        // so the cast to a byte in the switch below loses nothing.
        if (!n || *n < 1 || *n > kMaxBlock) {
          return Usage(io, signals,
                       "quenlo get: LENGTH " + *options.length + " is not 1 to 32 bytes");
        }
        length = *n;
      }
    }
    switch (mode) {
      // MODE c is two messages, the register write and then a separate read, where the other modes
      // put both in one message with a repeated start.
      case AccessMode::Byte:
        messages.push_back(Write(a, {*reg.value}));
        messages.push_back(Read(a, 1));
        break;
      case AccessMode::WordData:
        messages.push_back(Write(a, {*reg.value}, 2));
        break;
      // Takes ByteData, where length is still 1, and I2cBlock, where it is the LENGTH given or 32.
      default:
        messages.push_back(Write(a, {*reg.value}, static_cast<uint8_t>(length)));
        break;
    }
  }

  MasterSession session(options.where, options.bitrate, signals, io);
  return session.Run(
      messages, [&](const MasterMessage& m, const MasterResult& r) -> std::optional<std::string> {
        // Must come before the printing, which indexes r.read. A line returned from here is the
        // run's failure.
        if (std::optional<std::string> failed = Check(m, r, session.label())) return failed;
        // Only the last message carries the value; for MODE c the write before it has nothing to
        // print. The test compares addresses, so m has to be the element of messages itself and
        // not a copy.
        if (&m != &messages.back()) return std::nullopt;
        switch (mode) {
          case AccessMode::WordData:
            io.out().Add(WordValue(Word(r.read)));
            break;
          case AccessMode::I2cBlock:
            io.out().Add(Joined(r.read));
            break;
          default:
            io.out().Add(ByteValue(r.read[0]));
            break;
        }
        return std::nullopt;
      });
}

CLI::App* AddSetCommand(CLI::App& app, SetOptions& options, const std::string& footer) {
  CLI::App* command = app.add_subcommand("set", "write a register of a device, as i2cset");
  command->footer(kSetNotes + footer);
  AddCommonOptions(*command, options);
  command->add_flag("-r,--readback", options.readback,
                    "read the register back and say whether it holds what was written");
  command->add_option("-m,--mask", options.mask,
                      "write only the bits set in MASK, keep the others (MODE b and w)");
  command->add_option("ADDRESS", options.address, "the device's 7-bit address (0x50)");
  command->add_option("REGISTER", options.reg, "the register's number (0x00 to 0xff)");
  command->add_option("VALUE", options.values,
                      "the value (a byte, a word for w, bytes for i and s), then MODE: b "
                      "(default), w, i, s or c");
  return command;
}

int RunSet(const SetOptions& options, SignalWatch& signals, Outputs& io) {
  if (std::optional<std::string> line = CheckCommon(options, "set")) {
    return Usage(io, signals, *line);
  }
  const Parsed<uint8_t> address = DeviceAddress(options, "set", "0x50 0x10 0x41");
  if (!address) return Usage(io, signals, address.error);
  const uint8_t a = *address.value;
  if (!options.reg) {
    return Usage(io, signals,
                 "quenlo set: give the register and the value: quenlo set --simulate 0x50 0x10 "
                 "0x41");
  }
  const Parsed<uint8_t> reg = Register(options.reg, "set");
  if (!reg) return Usage(io, signals, reg.error);
  std::vector<std::string> values = options.values;
  std::optional<std::string> mode_text;
  // VALUE takes all the remaining words, so MODE, when there is one, arrives as the last of them
  // and is taken off here: `0x01 0x02 0x03 i` leaves three values and mode i.
  if (!values.empty() && LooksLikeMode(values.back())) {
    mode_text = values.back();
    values.pop_back();
  }
  // Depends on the mode word being gone already. With no value left the default is to send the
  // register byte alone, as c does; with one it is a byte write.
  AccessMode mode = values.empty() ? AccessMode::Byte : AccessMode::ByteData;
  if (mode_text) {
    const Parsed<AccessMode> m = ParseAccessMode(*mode_text, "bwisc", "set");
    if (!m) return Usage(io, signals, "quenlo set: " + m.error);
    mode = *m.value;
  }
  const bool block = mode == AccessMode::I2cBlock || mode == AccessMode::SmbusBlock;
  const std::string mode_name = mode_text ? "MODE " + *mode_text : std::string("MODE b");
  // From here to the mask check, mode and values are matched up. Later code counts on the result:
  // Byte has no values, ByteData and WordData have exactly one, a block has 1 to 32, and a mask
  // comes only with ByteData or WordData.
  if (mode == AccessMode::Byte && !values.empty()) {
    return Usage(io, signals,
                 "quenlo set: MODE c writes the register byte alone: leave the value out");
  }
  if (mode != AccessMode::Byte && values.empty()) {
    return Usage(io, signals,
                 "quenlo set: " + mode_name + " writes a VALUE: give one after " + *options.reg);
  }
  if (!block && values.size() > 1) {
    return Usage(io, signals,
                 "quenlo set: " + mode_name + " writes one value; " + values[1] +
                     " is one too many (several bytes are MODE i or s)");
  }
  // Counts the values alone, without the register or the SMBus count byte.
  if (block && values.size() > kMaxBlock) {
    return Usage(io, signals,
                 "quenlo set: a block is 32 bytes at most; " + std::to_string(values.size()) +
                     " were given");
  }
  if ((options.mask || options.readback) && block) {
    return Usage(io, signals,
                 std::string("quenlo set: ") + (options.mask ? "-m" : "-r") +
                     " is for MODE b, w and c; " + mode_name + " writes a block");
  }
  if (options.mask && mode == AccessMode::Byte) {
    return Usage(io, signals, "quenlo set: -m is for MODE b and w; MODE c writes no value");
  }
  // The limit holds for each value and for the mask. Block values are bytes too, so the casts to
  // uint8_t in write_of drop no bits.
  const uint16_t max = mode == AccessMode::WordData ? 0xFFFF : 0xFF;
  std::vector<uint16_t> parsed;
  for (const std::string& v : values) {
    const Parsed<uint16_t> p = ParseValue(v, max, "VALUE");
    if (!p) return Usage(io, signals, "quenlo set: " + p.error);
    parsed.push_back(*p.value);
  }
  std::optional<uint16_t> mask;
  if (options.mask) {
    const Parsed<uint16_t> p = ParseValue(*options.mask, max, "MASK");
    if (!p) return Usage(io, signals, "quenlo set: " + p.error);
    mask = *p.value;
  }

  const uint8_t r = *reg.value;
  // Builds the write for the value as it stands when called, so a masked write can be built a
  // second time once the old contents are known. The block cases pass over the argument and send
  // everything in parsed.
  const auto write_of = [&](uint16_t value) {
    switch (mode) {
      case AccessMode::Byte:
        return Write(a, {r});
      case AccessMode::WordData: {
        std::vector<uint8_t> data = {r};
        for (uint8_t b : WordBytes(value)) data.push_back(b);
        return Write(a, data);
      }
      case AccessMode::I2cBlock:
      case AccessMode::SmbusBlock: {
        std::vector<uint8_t> data = {r};
        // The one difference between the two blocks: for register 0x00 and values 1 2 3, s sends
        // 00 03 01 02 03 and i sends 00 01 02 03.
        if (mode == AccessMode::SmbusBlock) data.push_back(static_cast<uint8_t>(parsed.size()));
        for (uint16_t b : parsed) data.push_back(static_cast<uint8_t>(b));
        return Write(a, data);
      }
      case AccessMode::ByteData:
        break;
    }
    return Write(a, {r, static_cast<uint8_t>(value)});
  };
  // Serves both the read before a masked write and the readback. MODE c wrote only a byte, so its
  // readback is a plain read with no register sent again; the other modes name the register and
  // read as many bytes as they write.
  const auto read_of = [&] {
    if (mode == AccessMode::Byte) return Read(a, 1);
    return Write(a, {r}, mode == AccessMode::WordData ? 2 : 1);
  };
  // read must have passed Check, which makes sure of the one or two bytes used here.
  const auto value_of = [&](const std::vector<uint8_t>& read) -> uint16_t {
    return mode == AccessMode::WordData ? Word(read) : read[0];
  };
  const auto hex = [&](uint16_t v) {
    return mode == AccessMode::WordData ? WordValue(v) : ByteValue(v);
  };

  // In MODE c the byte sent is the register itself, so that is what a readback is compared with.
  // For a block this is only its first value, and write_of does not use it.
  uint16_t value = mode == AccessMode::Byte ? r : (parsed.empty() ? 0 : parsed[0]);
  // With a mask the write's value is known once the register has been read: the messages after
  // the read are filled in then, in place (the session takes each message as it starts it).
  std::vector<MasterMessage> messages;
  // With both -m and -r the list is read, write, read, and write_index is 1; without a mask the
  // write comes first, at 0.
  if (mask) messages.push_back(read_of());
  const size_t write_index = messages.size();
  messages.push_back(write_of(value));
  if (options.readback) messages.push_back(read_of());

  MasterSession session(options.where, options.bitrate, signals, io);
  return session.Run(
      messages, [&](const MasterMessage& m, const MasterResult& res) -> std::optional<std::string> {
        if (std::optional<std::string> failed = Check(m, res, session.label())) return failed;
        // The position tells the two reads apart, since they are built alike. It works only while
        // m is an element of messages, and the vector must not grow during the run, or m would be
        // left dangling.
        const size_t index = static_cast<size_t>(&m - messages.data());
        if (mask && index == 0) {
          // Bits in the mask come from VALUE, the rest from the register. With VALUE 0x41, mask
          // 0x0f and 0xa0 read, it is 0x01 | 0xa0 = 0xa1. The result replaces value, so the
          // readback is compared with the whole byte written, not with VALUE as typed.
          value = static_cast<uint16_t>((value & *mask) | (value_of(res.read) & ~*mask));
          messages[write_index] = write_of(value);
          return std::nullopt;
        }
        // Without -r a write that worked ends here and prints nothing; with it, the write's own
        // result is passed over and only the last message goes on.
        if (!options.readback || index != messages.size() - 1) return std::nullopt;
        const uint16_t back = value_of(res.read);
        if (back == value) {
          io.out().Add("Value " + hex(value) + " written, readback matched");
          return std::nullopt;
        }
        // A mismatch is told twice: i2cset's line goes to the output, and the longer line returned
        // makes the run a failure.
        io.out().Add("Warning - data mismatch - wrote " + hex(value) + ", read back " + hex(back));
        return "the device at " + ByteHex(a) + " holds " + hex(back) + " in register " +
               ByteValue(r) + " after " + hex(value) + " was written on " + session.label() +
               ": the register may be read-only, or some of its bits";
      });
}

CLI::App* AddDumpCommand(CLI::App& app, DumpOptions& options, const std::string& footer) {
  CLI::App* command =
      app.add_subcommand("dump", "print a device's registers in a grid, as i2cdump");
  command->footer(kDumpNotes + footer);
  AddCommonOptions(*command, options);
  command->add_option("-r,--range", options.range,
                      "dump the registers FIRST to LAST alone: -r 0x10-0x1f");
  command->add_option("ADDRESS", options.address, "the device's 7-bit address (0x50)");
  CompleteWith(command->add_option("MODE", options.mode, "b (default), w, c or i"),
               {"b", "w", "c", "i"});
  return command;
}

int RunDump(const DumpOptions& options, SignalWatch& signals, Outputs& io) {
  if (std::optional<std::string> line = CheckCommon(options, "dump")) {
    return Usage(io, signals, *line);
  }
  const Parsed<uint8_t> address = DeviceAddress(options, "dump", "0x50");
  if (!address) return Usage(io, signals, address.error);
  const uint8_t a = *address.value;
  // The dump only tells words from everything else: b, c and i all take the byte path below.
  AccessMode mode = AccessMode::ByteData;
  if (options.mode) {
    const Parsed<AccessMode> m = ParseAccessMode(*options.mode, "bwci", "dump");
    if (!m) return Usage(io, signals, "quenlo dump: " + m.error);
    mode = *m.value;
  }
  RegisterRange range;
  if (options.range) {
    const Parsed<RegisterRange> p = ParseRegisterRange(*options.range);
    if (!p) return Usage(io, signals, "quenlo dump: " + p.error);
    range = *p.value;
  }
  const bool words = mode == AccessMode::WordData;
  std::vector<MasterMessage> messages;
  // Both ends are included, so 0x10-0x1f is 16 registers and 0x00-0xff is 256, one more than a
  // byte can hold.
  const size_t count = static_cast<size_t>(range.last - range.first + 1);
  if (words) {
    // The counter is wider than a register number on purpose: a uint8_t would wrap from 255 to 0
    // and the loop would never end when last is 0xff.
    for (size_t r = range.first; r <= range.last; ++r) {
      messages.push_back(Write(a, {static_cast<uint8_t>(r)}, 2));
    }
  } else {
    const size_t first = std::min<size_t>(count, kMaxReadAfterWrite);
    messages.push_back(Write(a, {range.first}, static_cast<uint8_t>(first)));
    // This read sends no register and goes on from where the device's pointer stopped. All 256
    // registers are 255 bytes and then 1; 0x00-0x3f is 64 bytes and needs no second message.
    if (count > first) messages.push_back(Read(a, static_cast<uint16_t>(count - first)));
  }

  // Indexed by register number. An empty slot means nothing was read there, which keeps it apart
  // from a register that holds 0x00 or 0xff.
  std::array<std::optional<uint8_t>, kRegisters> bytes{};
  std::array<std::optional<uint16_t>, kRegisters> word_values{};
  // Lives outside the handler because the second transfer carries on where the first stopped: from
  // register 0, the first fills 0 to 254 and the second 255.
  size_t next_byte = range.first;
  MasterSession session(options.where, options.bitrate, signals, io);
  return session.Run(
      messages, [&](const MasterMessage& m, const MasterResult& r) -> std::optional<std::string> {
        const bool refused_register =
            r.outcome == MasterResult::Outcome::DataRefused && r.refused == 0;
        // In words a refused register is an answer, not a failure: its slot stays empty and the
        // dump goes on. Other failures, and the same refusal in a byte dump, end the run.
        if (!(words && refused_register)) {
          if (std::optional<std::string> failed = Check(m, r, session.label())) return failed;
        }
        if (words) {
          // data[0] is the register this message asked for, so the word lands in its own slot
          // whatever was refused before it.
          if (!refused_register) word_values[m.data[0]] = Word(r.read);
        } else {
          for (uint8_t b : r.read) {
            // Guards the array should a report bring more bytes than were asked for; Check only
            // refuses too few.
            if (next_byte < kRegisters) bytes[next_byte++] = b;
          }
        }
        // Reached for a refused last register too, so the grid is still printed when the range
        // ends on one.
        if (&m != &messages.back()) return std::nullopt;
        for (const std::string& line :
             words ? WordDump(word_values, range) : ByteDump(bytes, range)) {
          io.out().Add(line);
        }
        return std::nullopt;
      });
}

}  // namespace quenlo::cli
