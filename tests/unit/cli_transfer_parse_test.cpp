// The messages of `quenlo transfer` as the command line gives them: what each well-formed line
// becomes (addresses carried over, a read after a write folded into its follow-on, the bus
// held between messages), what each malformed one is refused with, and the byte lists and
// addresses the other bus subcommands take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_args.h"

namespace quenlo::cli {
namespace {

using Bytes = std::vector<uint8_t>;

MasterMessage Write(uint8_t address, Bytes data, std::string text, uint8_t read_after = 0,
                    bool hold = false) {
  MasterMessage m;
  m.address = address;
  m.data = std::move(data);
  m.read_after = read_after;
  m.hold = hold;
  m.text = std::move(text);
  return m;
}

MasterMessage Read(uint8_t address, uint16_t length, std::string text, bool hold = false) {
  MasterMessage m;
  m.read = true;
  m.address = address;
  m.read_length = length;
  m.hold = hold;
  m.text = std::move(text);
  return m;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < line.size()) {
    const size_t space = line.find(' ', start);
    const size_t end = space == std::string::npos ? line.size() : space;
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

TEST(CliTransferParse, WellFormedMessages) {
  struct Case {
    std::string line;
    bool hold;
    std::vector<MasterMessage> expected;
  };
  const Case cases[] = {
      {"w3@0x50 0x00 0x11 0x22", false, {Write(0x50, {0x00, 0x11, 0x22}, "w3@0x50")}},
      {"r4@0x50", false, {Read(0x50, 4, "r4@0x50")}},
      // Any base strtoul takes, for the length, the address and the bytes.
      {"w2@80 017 0x1f", false, {Write(0x50, {15, 31}, "w2@80")}},
      {"r0x10@0120", false, {Read(0x50, 16, "r0x10@0120")}},
      {"w0@0x48", false, {Write(0x48, {}, "w0@0x48")}},
      {"w1@0x00 255 r1@0x7F", false, {Write(0x00, {0xFF}, "w1@0x00"), Read(0x7F, 1, "r1@0x7F")}},
      // A read right after a write to the same device is its read after a repeated start,
      // with or without its own @.
      {"w1@0x50 0x00 r4", false, {Write(0x50, {0x00}, "w1@0x50 r4", 4)}},
      {"w1@0x50 0x00 r255@0x50", false, {Write(0x50, {0x00}, "w1@0x50 r255@0x50", 255)}},
      // ... but not one to another device, nor a second read, nor a read before a write.
      {"w1@0x50 0x00 r2@0x48", false, {Write(0x50, {0x00}, "w1@0x50"), Read(0x48, 2, "r2@0x48")}},
      {"w1@0x50 0x00 r2 r3", false, {Write(0x50, {0x00}, "w1@0x50 r2", 2), Read(0x50, 3, "r3")}},
      {"r2@0x50 w1 0x07", false, {Read(0x50, 2, "r2@0x50"), Write(0x50, {0x07}, "w1")}},
      // The address carries over to every message that names none.
      {"w2@0x50 0x00 0xAB w1 0x00 r1",
       false,
       {Write(0x50, {0x00, 0xAB}, "w2@0x50"), Write(0x50, {0x00}, "w1 r1", 1)}},
      // Held: every message a transfer of its own, each but the last keeping the bus.
      {"w1@0x50 0x00 r4", true, {Write(0x50, {0x00}, "w1@0x50", 0, true), Read(0x50, 4, "r4")}},
      {"r1@0x48", true, {Read(0x48, 1, "r1@0x48")}},
      // A suffixed byte fills the rest of its write, and the next word is a message again.
      {"w4@0x50 0x10 0x41+ r1", false, {Write(0x50, {0x10, 0x41, 0x42, 0x43}, "w4@0x50 r1", 1)}},
      {"w3@0x50 0x5A= w1 0x00",
       false,
       {Write(0x50, {0x5A, 0x5A, 0x5A}, "w3@0x50"), Write(0x50, {0x00}, "w1")}},
      {"w1@0x50 0x07-", false, {Write(0x50, {0x07}, "w1@0x50")}},
  };
  for (const Case& c : cases) {
    const Parsed<std::vector<MasterMessage>> parsed = ParseMasterMessages(Words(c.line), c.hold);
    ASSERT_TRUE(parsed) << c.line << ": " << parsed.error;
    EXPECT_EQ(*parsed.value, c.expected) << c.line;
  }
}

// i2ctransfer's suffixes: what each fills a write with, wrapping within a byte, and p's
// sequence as i2ctransfer makes it.
TEST(CliTransferParse, DataSuffixesFillTheWrite) {
  struct Case {
    std::string word;
    size_t count;
    Bytes expected;
  };
  const Case cases[] = {
      {"0x10", 4, {0x10}},
      {"0x10=", 4, {0x10, 0x10, 0x10, 0x10}},
      {"0xFE+", 4, {0xFE, 0xFF, 0x00, 0x01}},
      {"1-", 3, {0x01, 0x00, 0xFF}},
      {"0x01p", 4, {0x01, 0x4E, 0xC4, 0xD9}},
      {"0p", 3, {0x00, 0x50, 0xB0}},
      {"255=", 1, {0xFF}},
      {"017+", 2, {15, 16}},
      {"0x10+", 0, {}},
  };
  for (const Case& c : cases) {
    const Parsed<DataByte> byte = ParseDataByte(c.word);
    ASSERT_TRUE(byte) << c.word << ": " << byte.error;
    EXPECT_EQ(ExpandDataByte(*byte.value, c.count), c.expected) << c.word;
  }
  std::vector<std::string> words = {"w256@0x50", "0x00+"};
  const auto whole = ParseMasterMessages(words);
  ASSERT_TRUE(whole) << whole.error;
  ASSERT_EQ(whole.value->at(0).data.size(), 256u);
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(whole.value->at(0).data[i], i);
}

TEST(CliTransferParse, ReservedAddresses) {
  EXPECT_EQ(BusNumberHint("1"),
            "; if 1 is i2c-tools' bus number, leave it out: -d, -p or --simulate say where the "
            "adapter is");
  for (const char* word : {"0x01", "8", "10", "x", ""}) EXPECT_EQ(BusNumberHint(word), "") << word;
  for (int a = 0; a < 0x80; ++a) {
    EXPECT_EQ(IsReservedAddress(static_cast<uint8_t>(a)), a < 0x08 || a > 0x77) << a;
  }
  EXPECT_EQ(ReservedAddressRefusal("get", 0x7C),
            "quenlo get: 0x7C is a reserved address (0x00 to 0x07 and 0x78 to 0x7F: general "
            "call, start byte, other bus formats, 10-bit addressing): add -a (--all-addresses) to "
            "use it all the same");
}

TEST(CliTransferParse, LengthsAtTheirBounds) {
  std::vector<std::string> longest = {"w65535@0x50"};
  longest.insert(longest.end(), 65535, "0x5A");
  const auto write = ParseMasterMessages(longest);
  ASSERT_TRUE(write) << write.error;
  EXPECT_EQ(write.value->at(0).data, Bytes(65535, 0x5A));

  for (const uint16_t length : {32767, 32768, 32784, 65534}) {
    const auto read = ParseMasterMessages({'r' + std::to_string(length) + "@0x50"});
    ASSERT_TRUE(read) << read.error;
    EXPECT_EQ(read.value->at(0).read_length, length);
  }

  std::vector<std::string> held = {"w32@0x50"};
  held.insert(held.end(), 32, "1");
  held.push_back("r1");
  EXPECT_TRUE(ParseMasterMessages(held, true));
}

TEST(CliTransferParse, MalformedMessagesSayWhy) {
  struct Case {
    std::string line;
    bool hold;
    std::string error;
  };
  const Case cases[] = {
      {"", false, "no message"},
      {"x4@0x50", false, "x4@0x50 is not a message"},
      {"0x50", false, "0x50 is not a message"},
      {"r4", false, "r4 has no address: the first message names its device, as r4@0x50"},
      {"r@0x50", false,
       "r@0x50: the length is missing; the length of a read is 1 to 65534 bytes, written right "
       "after the r, as r4@0x50"},
      {"r4x@0x50", false,
       "r4x@0x50: \"4x\" is not a number; the length of a read is 1 to 65534 bytes"},
      {"w2x@0x50 1 2", false, "w2x@0x50: \"2x\" is not a number; the length of a write"},
      {"r0@0x50", false, "r0@0x50: the length of a read is 1 to 65534 bytes"},
      // Its report would hold the address byte and 65535 bytes: one more than a message holds.
      {"r65535@0x50", false, "r65535@0x50: the length of a read is 1 to 65534 bytes"},
      {"w65536@0x50", false, "the length of a write is 0 to 65535"},
      {"w-1@0x50", false, "the length of a write"},
      {"r4@", false, "is not a 7-bit address"},
      {"r4@0x50x", false, "0x50x is not a 7-bit address"},
      // An 8-bit address byte, as data sheets give it, is named with its 7-bit address.
      {"w1@0xA0 0x00", false,
       "0xA0 is not a 7-bit address (0x00 to 0x7F, as 0x50 or 80); the address byte 0xA0 is the "
       "device at 0x50; give that"},
      {"r1@0xA1", false, "the address byte 0xA1 is the device at 0x50"},
      {"r1@0x100", false, "0x100 is not a 7-bit address (0x00 to 0x7F, as 0x50 or 80)"},
      {"w1@0x50 0x100", false, "0x100 is not a byte (0 to 255, 0x00 to 0xFF)"},
      {"w1@0x50 256", false, "256 is not a byte"},
      {"w1@0x50 -1", false, "-1 is not a byte"},
      {"w1@0x50 +1", false, "+1 is not a byte"},
      {"w1@0x50 0x", false, "0x is not a byte"},
      {"w1@0x50 08", false, "08 is not a byte"},
      // A suffix fills a write as i2ctransfer's do; another tool's is no suffix here.
      {"w1@0x50 0x10*", false,
       "0x10* is not a byte (0 to 255, 0x00 to 0xFF); a byte may end in = (repeat it), + (count "
       "up), - (count down) or p (pseudo-random)"},
      {"w1@0x50 p", false, "p is not a byte"},
      {"1 w1@0x50 0x00", false,
       "1 is not a message: a message is r or w, a length and an address (r4@0x50, w2@0x50 0x00 "
       "0x11); if 1 is i2c-tools' bus number, leave it out"},
      {"w2@0x50 0x100+", false, "0x100+ is not a byte"},
      {"w4@0x50 0x00 0x11= 0x22", false,
       "w4@0x50 writes 4 bytes, filled by 0x11=, and 0x22 is one more: say the whole length"},
      {"w3@0x50 0x00 0x11", false, "w3@0x50 writes 3 bytes, but only 2 follow"},
      {"w1@0x50", false, "w1@0x50 writes 1 byte, but none follows"},
      {"w1@0x50 0x00 0x11", false,
       "w1@0x50 writes 1 byte, and 0x11 is one more: say the whole length, as w2@0x50"},
      {"w1@0x50 0x00 r256", false, "the adapter reads 255 bytes at most that way"},
      {"w33@0x50", true, "a write that holds the bus (--hold) is 32 bytes at most"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = Words(c.line);
    if (c.line == "w33@0x50") words.insert(words.end(), 33, "0");
    const Parsed<std::vector<MasterMessage>> parsed = ParseMasterMessages(words, c.hold);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos)
        << c.line << "\n  said:     " << parsed.error << "\n  expected: " << c.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << c.line;
  }
}

TEST(CliTransferParse, ByteListsAndAddresses) {
  struct Case {
    std::string text;
    size_t max;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"0x01,0x02,3", 32, Bytes{1, 2, 3}}, {"0xA0", 32, Bytes{0xA0}},
      {"0377,255", 32, Bytes{0xFF, 0xFF}}, {"", 32, std::nullopt},
      {"1,,2", 32, std::nullopt},          {"1,2,", 32, std::nullopt},
      {"1, 2", 32, std::nullopt},          {"0x100", 32, std::nullopt},
      {"1,2,3", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    const Parsed<Bytes> parsed = ParseByteList(c.text, c.max);
    EXPECT_EQ(parsed.value, c.bytes) << "\"" << c.text << "\": " << parsed.error;
    if (!c.bytes) {
      EXPECT_FALSE(parsed.error.empty()) << c.text;
    }
  }

  EXPECT_EQ(ParseAddress7("0x50").value, 0x50);
  EXPECT_EQ(ParseAddress7("127").value, 0x7F);
  EXPECT_EQ(ParseAddress7("0").value, 0x00);
  EXPECT_NE(ParseAddress7("0xA0").error.find("the device at 0x50"), std::string::npos);
  EXPECT_FALSE(ParseAddress7("fifty"));
}

}  // namespace
}  // namespace quenlo::cli
