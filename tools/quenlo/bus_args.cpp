// The messages of `quenlo transfer`, from the words of its command line.
#include "bus_args.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::cli {

Parsed<std::vector<MasterMessage>> ParseMasterMessages(const std::vector<std::string>& args,
                                                       bool hold) {
  using Result = Parsed<std::vector<MasterMessage>>;
  constexpr size_t kMaxHeldWrite = 32;
  std::vector<MasterMessage> messages;
  std::optional<uint8_t> last_address;
  if (args.empty()) return Result::Fail("no message: give one, as r4@0x50 or w1@0x50 0x00");
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool read = !word.empty() && word[0] == 'r';
    if (word.empty() || (word[0] != 'r' && word[0] != 'w')) {
      const MasterMessage* write = messages.empty() ? nullptr : &messages.back();
      if (write && !write->read && write->read_after == 0 && ParseNumber(word)) {
        const size_t n = write->data.size();
        return Result::Fail(write->text + " writes " + std::to_string(n) +
                            (n == 1 ? " byte" : " bytes") + ", and " + word +
                            " is one more: say the whole length, as w" + std::to_string(n + 1) +
                            "@" + ByteHex(write->address));
      }
      return Result::Fail(word +
                          " is not a message: a message is r or w, a length and an address "
                          "(r4@0x50, w2@0x50 0x00 0x11)");
    }
    const size_t at = word.find('@');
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
    last_address = m.address;
    if (read) {
      m.read_length = static_cast<uint16_t>(*length);
    } else {
      for (unsigned long k = 0; k < *length; ++k) {
        if (i + 1 >= args.size()) {
          return Result::Fail(word + " writes " + std::to_string(*length) +
                              (*length == 1 ? " byte, but " : " bytes, but ") +
                              (k == 0 ? "none follows" : "only " + std::to_string(k) + " follow"));
        }
        const Parsed<uint8_t> b = ParseByte(args[++i]);
        if (!b) return Result::Fail(word + ": " + b.error);
        m.data.push_back(*b.value);
      }
      if (hold && m.data.size() > kMaxHeldWrite) {
        return Result::Fail(word + ": a write that holds the bus (--hold) is 32 bytes at most");
      }
    }
    MasterMessage* before = messages.empty() ? nullptr : &messages.back();
    if (!hold && read && before && !before->read && before->read_after == 0 &&
        before->address == m.address) {
      if (m.read_length > kMaxReadAfterWrite) {
        return Result::Fail(before->text + " " + word +
                            ": a read right after a write to the same device follows it after a "
                            "repeated start, and the adapter reads 255 bytes at most that way; "
                            "read in pieces of 255, or hold the bus with --hold (device types 4 "
                            "and 6)");
      }
      before->read_after = static_cast<uint8_t>(m.read_length);
      before->text += " " + word;
      continue;
    }
    messages.push_back(std::move(m));
  }
  if (hold) {
    for (size_t i = 0; i + 1 < messages.size(); ++i) messages[i].hold = true;
  }
  return Result::Ok(std::move(messages));
}

}  // namespace quenlo::cli
