// The RFC 2217 codec: the telnet stream decoded in any split across reads, the options the
// client agrees to and refuses, the COM-PORT-OPTION commands as sent, data escaping, and the
// device URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rfc2217.h"

namespace quenlo {
namespace {

using namespace telnet;
using Bytes = std::vector<uint8_t>;

// The separator goes in front of every byte but the first, so empty input gives an empty string
// and nothing trails. Four chars hold the longest piece exactly: a space, two digits and the
// terminator.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", p[i]);
    s += buf;
  }
  return s;
}

// What the decoder found beside the data, one line each: "WILL 0", "SB 44: 65 00 @2".
struct Recorder : Sink {
  std::vector<std::string> events;
  // Cleared when one stream is compared across different splits, because the position is reported
  // as data bytes decoded so far and depends on how the stream was cut into reads.
  bool with_offsets = true;
  void OnNegotiation(uint8_t verb, uint8_t option) override {
    // Any verb that is not DO, DONT or WILL is printed as WONT, so a wrong verb would show up
    // under that name.
    const char* name = verb == DO ? "DO" : verb == DONT ? "DONT" : verb == WILL ? "WILL" : "WONT";
    events.push_back(std::string(name) + " " + std::to_string(option));
  }
  void OnSubnegotiation(uint8_t option, const uint8_t* data, size_t n, size_t produced) override {
    std::string e = "SB " + std::to_string(option) + ": " + Hex(data, n);
    // The suffix places the command within the data: in the speed's answer the bytes 41 42 come
    // first, which gives "@2".
    if (with_offsets) e += " @" + std::to_string(produced);
    events.push_back(e);
  }
};

struct Decoded {
  Bytes data;
  std::vector<std::string> events;
};

// Runs the chunks through one decoder, so a command or a doubled 0xFF begun in one chunk can be
// finished by the next. A new decoder for each call keeps the cases independent.
Decoded Decode(const std::vector<Bytes>& chunks, bool with_offsets = true) {
  Decoder decoder;
  Recorder sink;
  sink.with_offsets = with_offsets;
  Decoded out;
  // Each chunk is copied on purpose: Feed overwrites it, while the case tables are const and are
  // joined again later for the split checks.
  for (Bytes chunk : chunks) {
    // In place, as the port decodes.
    const size_t n = decoder.Feed(chunk.data(), chunk.size(), chunk.data(), sink);
    // Only the first n bytes are decoded data; what lies behind them is left over from the input.
    // For 41 FF FF 42, n is 3 and the fourth byte must not be kept.
    out.data.insert(out.data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  out.events = sink.events;
  return out;
}

TEST(Rfc2217Decoder, StreamsInAnySplit) {
  // The 70 and the SUB_MAX + 5 bytes after it put the payload six bytes over SUB_MAX. The closing
  // 44 shows that the decoder still recognises the end of the dropped subnegotiation and returns
  // to plain data.
  Bytes long_sub = {0xFF, 0xFA, 0x2C, 0x70};
  long_sub.insert(long_sub.end(), Decoder::SUB_MAX + 5, 0x01);
  long_sub.insert(long_sub.end(), {0xFF, 0xF0, 0x44});
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    Bytes data;
    std::vector<std::string> events;
  };
  // Pairs are matched from the left, whatever the reads. In the 0xFF-heavy case the FF before F4
  // completes a pair begun earlier, so F4 is data and not a command. In the split subnegotiation,
  // 65 00 FF | FF 00 FF FF FF F0 gives 65 00 FF 00 FF: two pairs shrink to one byte each, and only
  // the last FF F0 ends it. The command that cuts a subnegotiation short is still reported, while
  // the bytes collected before it are not.
  const Case cases[] = {
      {"plain data", {{0x41, 0x0D, 0x00, 0x42}}, {0x41, 0x0D, 0x00, 0x42}, {}},
      {"a doubled 0xFF is one data byte", {{0x41, 0xFF, 0xFF, 0x42}}, {0x41, 0xFF, 0x42}, {}},
      {"a doubled 0xFF split across reads", {{0x41, 0xFF}, {0xFF, 0x42}}, {0x41, 0xFF, 0x42}, {}},
      {"0xFF-heavy data",
       {{0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xF4, 0xFF, 0xFF}},
       {0xFF, 0xFF, 0xFF, 0xF4, 0xFF},
       {}},
      {"a negotiation split byte by byte", {{0xFF}, {0xFB}, {0x00}, {0x41}}, {0x41}, {"WILL 0"}},
      {"negotiations between data",
       {{0x41, 0xFF, 0xFD, 0x2C, 0x42, 0xFF, 0xFE, 0x01}},
       {0x41, 0x42},
       {"DO 44", "DONT 1"}},
      {"a speed's answer in one read",
       {{0x41, 0x42, 0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, 0x43}},
       {0x41, 0x42, 0x43},
       {"SB 44: 65 00 01 C2 00 @2"}},
      {"a subnegotiation split across reads, its end in the last",
       {{0xFF, 0xFA, 0x2C, 0x65, 0x00}, {0x01, 0xC2}, {0x00, 0xFF}, {0xF0, 0x43}},
       {0x43},
       {"SB 44: 65 00 01 C2 00 @0"}},
      {"a doubled 0xFF inside a subnegotiation, split",
       {{0xFF, 0xFA, 0x2C, 0x65, 0x00, 0xFF}, {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xF0}},
       {},
       {"SB 44: 65 00 FF 00 FF @0"}},
      {"no-operation and go-ahead carry nothing",
       {{0xFF, 0xF1, 0x41, 0xFF, 0xF9, 0xFF, 0xF0}},
       {0x41},
       {}},
      {"an overlong subnegotiation is dropped whole", {long_sub}, {0x44}, {}},
      {"a command inside a subnegotiation cuts it short",
       {{0xFF, 0xFA, 0x2C, 0x65, 0x01, 0xFF, 0xFB, 0x00, 0x45}},
       {0x45},
       {"WILL 0"}},
  };
  for (const Case& c : cases) {
    const Decoded got = Decode(c.chunks);
    EXPECT_EQ(got.data, c.data) << c.name;
    EXPECT_EQ(got.events, c.events) << c.name;
    // Every split gives the same data and the same commands.
    Bytes all;
    for (const Bytes& chunk : c.chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    // Starting at 1 and stopping before the size keeps both halves non-empty and tries each
    // boundary, including those inside a pair or a command.
    for (size_t cut = 1; cut < all.size(); ++cut) {
      const Decoded split =
          Decode({Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)),
                  Bytes(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end())},
                 false);
      // The table's events carry offsets, so the split result is compared with a single read
      // decoded without them. The data has no such dependence and is checked against the table
      // itself.
      const Decoded whole = Decode({all}, false);
      EXPECT_EQ(split.data, c.data) << c.name << ", cut at " << cut;
      EXPECT_EQ(split.events, whole.events) << c.name << ", cut at " << cut;
    }
  }
}

// A dash stands for "no reply", so the step tables can tell silence from a three-byte answer.
std::string Answer(const std::optional<std::array<uint8_t, 3>>& a) {
  return a ? Hex(a->data(), a->size()) : "-";
}

TEST(Rfc2217Negotiation, AgreesToItsOwnAndRefusesTheRest) {
  {
    Negotiation n;
    const auto opening = n.Open();
    // WILL and DO are sent for options 0 and 3, but only WILL for 44 (2C): the client offers the
    // COM-PORT-OPTION in its own direction and does not ask the server to do the same.
    EXPECT_EQ(Hex(opening.data(), opening.size()), "FF FB 00 FF FD 00 FF FB 03 FF FD 03 FF FB 2C");
  }
  struct Step {
    uint8_t verb;
    uint8_t option;
    std::string answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Settled means that binary both ways and the COM-PORT-OPTION have been answered, even with a
    // refusal; accepted means all three were agreed. Option 3 is requested too, but the cases
    // settle without a reply to it.
    bool settled;
    bool accepted;
  };
  // The reply depends on the state and not just on the verb. WONT 0 as the answer to the opening
  // request gets silence, but after WILL 0 was agreed the same WONT 0 is a change and gets DONT 0
  // (FF FE 00). Silence on repeats keeps two telnet sides from acknowledging each other forever.
  const Case cases[] = {
      {"the server answers what was asked",
       {{DO, OPT_BINARY, "-"}, {WILL, OPT_BINARY, "-"}, {DO, OPT_COM_PORT, "-"}},
       true,
       true},
      {"a repeated answer gets none",
       {{DO, OPT_BINARY, "-"},
        {DO, OPT_BINARY, "-"},
        {WILL, OPT_BINARY, "-"},
        {WILL, OPT_BINARY, "-"},
        {DO, OPT_COM_PORT, "-"}},
       true,
       true},
      {"unknown options are refused, both ways",
       {{DO, 24, "FF FC 18"}, {WILL, 1, "FF FE 01"}, {DO, 1, "FF FC 01"}, {WILL, 31, "FF FE 1F"}},
       false,
       false},
      {"the server may not send the COM-PORT-OPTION's data our way",
       {{WILL, OPT_COM_PORT, "FF FE 2C"}},
       false,
       false},
      {"a server without the COM-PORT-OPTION",
       {{DO, OPT_BINARY, "-"}, {WILL, OPT_BINARY, "-"}, {DONT, OPT_COM_PORT, "-"}},
       true,
       false},
      {"binary refused",
       {{WONT, OPT_BINARY, "-"}, {DONT, OPT_BINARY, "-"}, {DO, OPT_COM_PORT, "-"}},
       true,
       false},
      {"an option agreed and then withdrawn is acknowledged",
       {{DO, OPT_BINARY, "-"},
        {WILL, OPT_BINARY, "-"},
        {DO, OPT_COM_PORT, "-"},
        {WONT, OPT_BINARY, "FF FE 00"},
        {DONT, OPT_COM_PORT, "FF FC 2C"}},
       true,
       false},
  };
  // A server that asks before this side has: agreed at once, and still agreed after the opening.
  {
    Negotiation n;
    EXPECT_EQ(Answer(n.OnReceived(DO, OPT_COM_PORT)), "FF FB 2C");
    EXPECT_EQ(Answer(n.OnReceived(WILL, OPT_BINARY)), "FF FD 00");
    EXPECT_EQ(Answer(n.OnReceived(DO, OPT_BINARY)), "FF FB 00");
    n.Open();
    EXPECT_TRUE(n.Accepted()) << "a repeat of our request needs no answer to settle";
  }
  for (const Case& c : cases) {
    Negotiation n;
    // The opening must come before the steps, since it makes the server's DO and WILL count as
    // answers. Without it they would be new requests and draw replies, as in the block above.
    n.Open();
    for (const Step& s : c.steps) {
      // The verb and option are widened to int for the message because a uint8_t would be streamed
      // as a character.
      EXPECT_EQ(Answer(n.OnReceived(s.verb, s.option)), s.answer)
          << c.name << ": " << int{s.verb} << " " << int{s.option};
    }
    EXPECT_EQ(n.Settled(), c.settled) << c.name;
    EXPECT_EQ(n.Accepted(), c.accepted) << c.name;
  }
}

TEST(Rfc2217Frames, CommandsAsSent) {
  struct Case {
    const char* name;
    Frame frame;
    std::string bytes;
  };
  // A speed travels as four bytes, highest first: 115200 is 0x0001C200 and becomes 00 01 C2 00.
  // With 0x00FF00FF each FF is doubled, so the payload grows by two bytes, and the final FF F0
  // stays the only end marker.
  const Case cases[] = {
      {"115200 baud", SetBaudCommand(115200), "FF FA 2C 01 00 01 C2 00 FF F0"},
      {"4800 baud", SetBaudCommand(4800), "FF FA 2C 01 00 00 12 C0 FF F0"},
      {"a speed with 0xFF in it", SetBaudCommand(0x00FF00FF),
       "FF FA 2C 01 00 FF FF 00 FF FF FF F0"},
      {"8 data bits", ComPortCommand(CPO_SET_DATASIZE, 8), "FF FA 2C 02 08 FF F0"},
      {"DTR on", ComPortCommand(CPO_SET_CONTROL, CONTROL_DTR_ON), "FF FA 2C 05 08 FF F0"},
      {"RTS off", ComPortCommand(CPO_SET_CONTROL, CONTROL_RTS_OFF), "FF FA 2C 05 0C FF F0"},
      {"purge what the server received", ComPortCommand(CPO_PURGE_DATA, PURGE_RECEIVE),
       "FF FA 2C 0C 01 FF F0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.frame.bytes.data(), c.frame.size), c.bytes) << c.name;
  }
}

// Escape returns how many input bytes it took and reports the output length through n. With room
// for 2, 41 fits but FF needs two places and one is left, so it stops at 1 taken; with room for 3
// the pair fits and only 42 remains for a later call.
TEST(Rfc2217Escape, DoublesEveryFFWithoutSplittingAPair) {
  struct Case {
    Bytes in;
    size_t cap;
    size_t taken;
    std::string out;
  };
  const Case cases[] = {
      {{0x41, 0xFF, 0x42}, 16, 3, "41 FF FF 42"},
      {{0xFF, 0xFF}, 16, 2, "FF FF FF FF"},
      {{0x41, 0xFF, 0x42}, 2, 1, "41"},
      {{0x41, 0xFF, 0x42}, 3, 2, "41 FF FF"},
      {{0x0D, 0x00}, 16, 2, "0D 00"},
  };
  for (const Case& c : cases) {
    // The buffer must be at least as large as the biggest cap in the table, now 16, because Escape
    // is told the cap and not the array's size.
    uint8_t out[16];
    size_t n = 0;
    EXPECT_EQ(Escape(c.in.data(), c.in.size(), out, c.cap, n), c.taken) << c.out;
    EXPECT_EQ(Hex(out, n), c.out);
  }
}

TEST(Rfc2217Url, HostAndPort) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // The port must be the whole rest of the URL and lie in 1 to 65535; 65536 is refused instead of
  // wrapping to 0 in 16 bits. Brackets are stripped from an IPv6 host, and the scheme matches in
  // either case.
  const Case cases[] = {
      {"rfc2217://127.0.0.1:3001", true, "127.0.0.1", 3001},
      {"rfc2217://lab-pi.local:2217", true, "lab-pi.local", 2217},
      {"RFC2217://box:1", true, "box", 1},
      {"rfc2217://[::1]:65535", true, "::1", 65535},
      {"rfc2217://box", false, "", 0},
      {"rfc2217://box:", false, "", 0},
      {"rfc2217://:3001", false, "", 0},
      {"rfc2217://box:0", false, "", 0},
      {"rfc2217://box:65536", false, "", 0},
      {"rfc2217://box:30x1", false, "", 0},
      {"rfc2217://box:3001/", false, "", 0},
      {"rfc2217://box:3001?timeout=3", false, "", 0},
      {"rfc2217://[::1]3001", false, "", 0},
      {"rfc2217://a b:3001", false, "", 0},
      {"/dev/ttyUSB0", false, "", 0},
  };
  for (const Case& c : cases) {
    const auto a = ParseRemoteSerialUrl(c.url);
    EXPECT_EQ(a.has_value(), c.ok) << c.url;
    // An unexpected result has already failed the check above; the guard keeps an empty optional
    // from being dereferenced.
    if (a && c.ok) {
      EXPECT_EQ(a->host, c.host) << c.url;
      EXPECT_EQ(a->port, c.port) << c.url;
    }
  }
  EXPECT_TRUE(IsRemoteSerialUrl("rfc2217://x:1"));
  EXPECT_FALSE(IsRemoteSerialUrl("/dev/pts/3"));
}

}  // namespace
}  // namespace quenlo
