// The messages of `quenlo transfer`, from the words of its command line.
#include "bus_args.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::cli {

namespace {

// Turns the words after `quenlo transfer` into a list of bus messages, or into one sentence saying
// which word is wrong and how to write it. ParseMasterMessages walks the words once: a word in r
// or w opens a message, and a write then takes its data words itself, each parsed by ParseDataByte
// and widened by ExpandDataByte. The first fault ends the parse, so a caller gets the whole list
// or none of it. The hints for a bus number and for a reserved address are worded here too.
constexpr char kRepeat = '=';
constexpr char kCountUp = '+';
constexpr char kCountDown = '-';
constexpr char kPseudoRandom = 'p';
// The sequence i2ctransfer's p gives, so that a pattern written by a script for one tool is the
// same with the other: an xor with 27, plus 13, rotated left by one, all within a byte.
constexpr uint8_t kRandomXor = 27;
constexpr uint8_t kRandomAdd = 13;

// One step of the sequence, with the sum and the rotation both cut back to a byte. From 0x00: the
// xor gives 27, plus 13 is 40 (0x28), rotated left 0x50; the next step gives 0xB0.
uint8_t NextPseudoRandom(uint8_t v) {
  const auto t = static_cast<uint8_t>((v ^ kRandomXor) + kRandomAdd);
  return static_cast<uint8_t>((t << 1) | (t >> 7));
}

}  // namespace

// An empty where drops out together with its colon, so the address follows the command's name
// directly.
std::string ReservedAddressRefusal(const std::string& command, uint8_t address7,
                                   const std::string& where) {
  return "quenlo " + command + ": " + (where.empty() ? "" : where + ": ") + ByteHex(address7) +
         " is a reserved address (0x00 to 0x07 and 0x78 to 0x7F: general call, start byte, "
         "other bus formats, 10-bit addressing): add -a (--all-addresses) to use it all the "
         "same";
}

std::string BusNumberHint(std::string_view word) {
  const std::optional<unsigned long> v = ParseNumber(word);
  // The single character limits the hint to the words 0 to 7: 0x1 and 01 are also small numbers
  // but are taken as addresses somebody meant.
  if (!v || *v >= kFirstRegularAddress || word.size() != 1) return "";
  return "; if " + std::string(word) +
         " is i2c-tools' bus number, leave it out: -d, -p or --simulate say where the adapter is";
}

// Takes a known suffix off before the number is parsed: 0x10+ is 0x10 with suffix +, and a lone =
// fails because no digits are left. None of the suffixes is a hexadecimal digit, so 0x1p cannot be
// read two ways.
Parsed<DataByte> ParseDataByte(std::string_view text) {
  DataByte byte;
  std::string_view number = text;
  if (!text.empty()) {
    const char last = text.back();
    if (last == kRepeat || last == kCountUp || last == kCountDown || last == kPseudoRandom) {
      byte.suffix = last;
      number.remove_suffix(1);
    }
  }
  const std::optional<unsigned long> v = ParseNumber(number);
  if (v && *v <= 0xFF) {
    byte.value = static_cast<uint8_t>(*v);
    return Parsed<DataByte>::Ok(byte);
  }
  std::string why = std::string(text) + " is not a byte (0 to 255, 0x00 to 0xFF)";
  // Not too large but no number at all, perhaps with a suffix of another tool: say which there
  // are.
  if (!v && !text.empty() && text[0] >= '0' && text[0] <= '9') {
    why +=
        "; a byte may end in = (repeat it), + (count up), - (count down) or p "
        "(pseudo-random) to fill the rest of its write";
  }
  return Parsed<DataByte>::Fail(why);
}

std::vector<uint8_t> ExpandDataByte(DataByte byte, size_t count) {
  std::vector<uint8_t> bytes;
  // With nothing to fill, even a byte without a suffix gives nothing.
  if (count == 0) return bytes;
  bytes.reserve(byte.suffix == 0 ? 1 : count);
  uint8_t v = byte.value;
  // Each byte is stored before the next is worked out, so the value given comes first: 0x10+ over
  // 4 is 0x10 0x11 0x12 0x13. Counting wraps: 0xFF+ goes on with 0x00, and 0x00- with 0xFF.
  for (size_t k = 0; k < count; ++k) {
    bytes.push_back(v);
    switch (byte.suffix) {
      case kRepeat:
        break;
      case kCountUp:
        ++v;
        break;
      case kCountDown:
        --v;
        break;
      case kPseudoRandom:
        v = NextPseudoRandom(v);
        break;
      // No suffix: one byte, whatever the count.
      default:
        return bytes;
    }
  }
  return bytes;
}

Parsed<std::vector<MasterMessage>> ParseMasterMessages(const std::vector<std::string>& args,
                                                       bool hold) {
  using Result = Parsed<std::vector<MasterMessage>>;
  constexpr size_t kMaxHeldWrite = 32;
  std::vector<MasterMessage> messages;
  std::optional<uint8_t> last_address;
  std::string filled_by;  // the suffixed byte that filled the last write
  if (args.empty()) return Result::Fail("no message: give one, as r4@0x50 or w1@0x50 0x00");
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool read = !word.empty() && word[0] == 'r';
    if (word.empty() || (word[0] != 'r' && word[0] != 'w')) {
      const MasterMessage* write = messages.empty() ? nullptr : &messages.back();
      // A stray word that parses as a byte, right after a write, most likely means the length was
      // too small. After w1@0x50 0x00 the word 0x11 gets the advice to write w2@0x50.
      if (write && !write->read && write->read_after == 0 && ParseDataByte(word)) {
        const size_t n = write->data.size();
        return Result::Fail(write->text + " writes " + std::to_string(n) +
                            (n == 1 ? " byte" : " bytes") +
                            (filled_by.empty() ? "" : ", filled by " + filled_by) + ", and " +
                            word + " is one more: say the whole length, as w" +
                            std::to_string(n + 1) + "@" + ByteHex(write->address));
      }
      return Result::Fail(word +
                          " is not a message: a message is r or w, a length and an address "
                          "(r4@0x50, w2@0x50 0x00 0x11)" +
                          (i == 0 ? BusNumberHint(word) : std::string()));
    }
    const size_t at = word.find('@');
    // The first letter is r or w, so @ is at index 1 or later and at - 1 cannot wrap. For w2@0x50,
    // at is 2 and the length text is "2"; without an @ it is the rest of the word.
    const std::string length_text = word.substr(1, at == std::string::npos ? at : at - 1);
    const std::optional<unsigned long> length = ParseNumber(length_text);
    const unsigned long max_length = read ? kMaxReadBytes : kMaxWriteBytes;
    const std::string range = std::string("the length of a ") + (read ? "read" : "write") + " is " +
                              (read ? "1" : "0") + " to " + std::to_string(max_length) + " bytes";
    if (!length) {
      // Not a length out of range: no length at all, or not written as a number.
      return Result::Fail(word + ": " +
                          (length_text.empty() ? std::string("the length is missing")
                                               : "\"" + length_text + "\" is not a number") +
                          "; " + range + ", written right after the " + (read ? "r" : "w") +
                          ", as " + (read ? "r4@0x50" : "w2@0x50 0x00 0x11"));
    }
    // A write of 0 bytes passes: it takes no data words and stays an empty write. The upper bound
    // also keeps a read's length within its 16 bits.
    if (*length > max_length || (read && *length == 0)) return Result::Fail(word + ": " + range);
    MasterMessage m;
    m.read = read;
    m.text = word;
    if (at != std::string::npos) {
      const Parsed<uint8_t> address = ParseAddress7(std::string_view(word).substr(at + 1));
      if (!address) return Result::Fail(word + ": " + address.error);
      m.address = *address.value;
    } else if (last_address) {
      m.address = *last_address;
    } else {
      return Result::Fail(word + " has no address: the first message names its device, as " + word +
                          "@0x50");
    }
    // Remembered before a read is joined to its write, so a later message without an address
    // follows the last word either way.
    last_address = m.address;
    if (read) {
      m.read_length = static_cast<uint16_t>(*length);
    } else {
      filled_by.clear();
      // A plain byte adds one and a suffixed byte adds all that is missing, which ends the loop:
      // w4@0x50 0x01 0x10+ becomes 0x01 0x10 0x11 0x12. The inner ++i moves the outer index too,
      // so these words are not read again as messages.
      while (m.data.size() < *length) {
        const size_t k = m.data.size();
        if (i + 1 >= args.size()) {
          return Result::Fail(word + " writes " + std::to_string(*length) +
                              (*length == 1 ? " byte, but " : " bytes, but ") +
                              (k == 0 ? "none follows" : "only " + std::to_string(k) + " follow"));
        }
        const Parsed<DataByte> b = ParseDataByte(args[++i]);
        if (!b) return Result::Fail(word + ": " + b.error);
        const std::vector<uint8_t> bytes = ExpandDataByte(*b.value, *length - k);
        m.data.insert(m.data.end(), bytes.begin(), bytes.end());
        if (b.value->suffix != 0) filled_by = args[i];
      }
      if (hold && m.data.size() > kMaxHeldWrite) {
        return Result::Fail(word + ": a write that holds the bus (--hold) is 32 bytes at most");
      }
    }
    MasterMessage* before = messages.empty() ? nullptr : &messages.back();
    // A write takes one read at most: in w1@0x50 0x00 r4 r2, r4 joins the write and r2, finding
    // read_after set, becomes a message of its own. A read of 0 bytes was refused above, so
    // read_after 0 can stand for none.
    if (!hold && read && before && !before->read && before->read_after == 0 &&
        before->address == m.address) {
      if (m.read_length > kMaxReadAfterWrite) {
        return Result::Fail(before->text + " " + word +
                            ": a read right after a write to the same device follows it after a "
                            "repeated start, and the adapter reads 255 bytes at most that way; "
                            "read in pieces of 255, or hold the bus with --hold (device types 4 "
                            "and 6)");
      }
      // The check above keeps the length within the byte that read_after has.
      before->read_after = static_cast<uint8_t>(m.read_length);
      before->text += " " + word;
      continue;
    }
    messages.push_back(std::move(m));
  }
  if (hold) {
    // The last message is left without hold, so the bus is released after it.
    for (size_t i = 0; i + 1 < messages.size(); ++i) messages[i].hold = true;
  }
  return Result::Ok(std::move(messages));
}

}  // namespace quenlo::cli
