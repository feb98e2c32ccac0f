// The capture of `quenlo monitor --format pcap`: the exact bytes of the packets for messages and
// events, their times, the round trip of every field through the decoder (the lines the formats
// print from it are the same), the pcap file libpcap writes and reads back, and what the reader
// makes of inputs that are not such captures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "formats.h"
#include "input_file.h"
#include "platform/date.h"
#include "protocol/commands.h"
#include "support/with_zone.h"

namespace quenlo::cli {
namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// 2026-12-22 17:45:01.123 in Central Europe, 16:45:01.123 UTC.
constexpr int64_t kWinterMs = 1797957901123;
// 2026-07-01 12:00:00.000 there, summer time.
constexpr int64_t kSummerMs = 1782900000000;

using test::WithZone;

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

// A message as the monitor sees it, starting at kWinterMs plus start_ms.
struct MessageCase {
  const char* name;
  int64_t start_ms;
  int64_t duration_ms;
  std::vector<uint8_t> bytes;
  std::optional<std::vector<uint8_t>> acks;
  bool repeated_start;
  bool stop;
  bool transmitted;
  bool overrun;
  std::vector<std::string> packets;  // hex, the 5-byte header first
};

MessageView View(const MessageCase& c) {
  MessageView m;
  m.date = UnixMsToDate(kWinterMs + c.start_ms);
  m.end_date = c.overrun ? 0.0 : m.date + static_cast<double>(c.duration_ms) / kMsPerDay;
  m.bytes = c.bytes;
  m.acks = c.acks;
  m.repeated_start = c.repeated_start;
  m.stop = c.stop;
  m.transmitted = c.transmitted;
  m.overrun = c.overrun;
  return m;
}

const std::vector<MessageCase> kMessages = {
    {"Write",
     0,
     1,
     {0xA0, 0x10, 0x20},
     std::nullopt,
     false,
     true,
     false,
     false,
     // Stop, 1 ms.
     {"00 00 82 00 00 A0 10 20"}},
    {"ReadWithAcks",
     5,
     2,
     {0xA1, 0x55, 0x66},
     std::vector<uint8_t>{1, 1, 1},
     true,
     true,
     false,
     false,
     // Read, repeated start, stop, acknowledges, 2 ms.
     {"00 01 13 00 01 A1 55 66"}},
    {"AddressNotAcknowledged",
     9,
     0,
     {0xA4},
     std::vector<uint8_t>{0},
     false,
     true,
     false,
     false,
     {"00 00 32 00 00 A4"}},
    {"MasterAcknowledgedLastRead",
     9,
     3,
     {0x91, 0x01, 0x02},
     std::vector<uint8_t>{1, 1, 0},
     true,
     true,
     false,
     false,
     {"00 01 B3 00 01 91 01 02"}},
    {"OwnOverrun",
     12,
     0,
     {0xA0, 0x01},
     std::nullopt,
     false,
     false,
     true,
     true,
     {"00 00 0C 00 00 A0 01"}},
    {"LongestInTheFlags",
     0,
     511,
     {0x90, 0x00},
     std::nullopt,
     false,
     false,
     false,
     false,
     {"00 FF 80 00 00 90 00"}},
    {"TooLongForTheFlags",
     0,
     600,
     {0x90, 0x00},
     std::nullopt,
     false,
     true,
     false,
     false,
     {"00 00 42 00 00 90 00", "80 00 10 00 00 05 00 00 00 00 00 00 02 58"}},
    {"EndBeforeStart",
     0,
     -3,
     {0x90},
     std::nullopt,
     false,
     true,
     false,
     false,
     {"00 00 42 00 00 90", "80 00 10 00 00 05 FF FF FF FF FF FF FF FD"}},
    {"AcknowledgeMissingInTheMiddle",
     0,
     1,
     {0xA0, 0x01, 0x02, 0x03},
     std::vector<uint8_t>{1, 0, 1, 1},
     false,
     true,
     false,
     false,
     {"00 00 52 00 00 A0 01 02 03", "80 00 10 00 00 05 00 00 00 00 00 00 00 01 01 00 01 01"}},
    {"OverrunWithIrregularAcks",
     0,
     0,
     {0xA0, 0x01},
     std::vector<uint8_t>{0, 1},
     false,
     false,
     false,
     true,
     {"00 00 58 00 00 A0 01", "80 00 10 00 00 05 00 00 00 00 00 00 00 00 00 01"}},
    // The stand-alone stop of the adapter's own transfer: no bytes, so no data packet.
    {"NoBytes",
     0,
     0,
     {},
     std::vector<uint8_t>{},
     false,
     true,
     true,
     false,
     {"80 00 08 00 00 04 00 16 00 00 00 00 00 00 00 00 00 00"}},
    {"NoBytesNoAcks",
     0,
     2,
     {},
     std::nullopt,
     true,
     false,
     false,
     false,
     {"80 00 08 00 00 04 00 01 00 00 00 00 00 00 00 00 00 02"}},
};

class CapturePackets : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CapturePackets, Bytes) {
  const WithZone zone(kCentralEurope);
  const MessageCase& c = GetParam();
  const std::vector<Packet> packets = MessagePackets(View(c));
  ASSERT_EQ(packets.size(), c.packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(Hex(packets[i].data), Hex(Bytes(c.packets[i]))) << i;
    EXPECT_EQ(packets[i].unix_ms, kWinterMs + c.start_ms) << i;
  }
}

// Every line the formats print from the message comes back the same, and so does every field.
TEST_P(CapturePackets, RoundTrip) {
  const WithZone zone(kCentralEurope);
  const MessageCase& c = GetParam();
  const MessageView original = View(c);
  PacketDecoder decoder;
  std::vector<CaptureEvent> events;
  for (const Packet& p : MessagePackets(original)) {
    for (CaptureEvent& e : decoder.Feed(p)) events.push_back(std::move(e));
  }
  for (CaptureEvent& e : decoder.Finish()) events.push_back(std::move(e));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, CaptureEvent::Kind::Message);
  const MessageView& back = events[0].message;
  EXPECT_EQ(back.date, original.date);
  EXPECT_EQ(back.end_date, original.end_date);
  EXPECT_EQ(back.bytes, original.bytes);
  EXPECT_EQ(back.acks, original.acks);
  EXPECT_EQ(back.repeated_start, original.repeated_start);
  EXPECT_EQ(back.stop, original.stop);
  EXPECT_EQ(back.transmitted, original.transmitted);
  EXPECT_EQ(back.overrun, original.overrun);
  for (Format f : {Format::Text, Format::Jsonl, Format::Csv}) {
    const auto formatter = MakeFormatter(f);
    EXPECT_EQ(formatter->Message(back), formatter->Message(original));
  }
  EXPECT_EQ(decoder.missing_details(), 0u);
  EXPECT_EQ(decoder.unknown_events(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Messages, CapturePackets, ::testing::ValuesIn(kMessages),
                         [](const ::testing::TestParamInfo<MessageCase>& info) {
                           return info.param.name;
                         });

// The monitor's times come from the adapter's clock, a microsecond past the millisecond and
// summed from the connection's start: the text line is the same, and jsonl differs only in the
// automation dates, within the millisecond.
TEST(CaptureTimes, LiveStampsComeBackToTheMillisecond) {
  const WithZone zone(kCentralEurope);
  LocalTime start;
  start.year = 2026;
  start.month = 12;
  start.day = 22;
  start.hour = 17;
  start.minute = 40;
  const DATE link_start = LocalTimeToDate(start);
  MessageView live;
  // 5 min 1.123 s after the connection's start, and 7 ms long.
  live.date = link_start + (301123 + 0.001) / kMsPerDay;
  live.end_date = link_start + (301130 + 0.001) / kMsPerDay;
  live.bytes = {0xA0, 0x01};
  live.stop = true;
  const std::vector<Packet> packets = MessagePackets(live);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].unix_ms, kWinterMs);
  PacketDecoder decoder;
  const std::vector<CaptureEvent> events = decoder.Feed(packets[0]);
  ASSERT_EQ(events.size(), 1u);
  const MessageView& back = events[0].message;
  EXPECT_EQ(MakeFormatter(Format::Text)->Message(back), MakeFormatter(Format::Text)->Message(live));
  EXPECT_NEAR(back.date, live.date, 0.5 / kMsPerDay);
  EXPECT_NEAR(back.end_date, live.end_date, 0.5 / kMsPerDay);
  MessageView same_dates = back;
  same_dates.date = live.date;
  same_dates.end_date = live.end_date;
  EXPECT_EQ(MakeFormatter(Format::Jsonl)->Message(same_dates),
            MakeFormatter(Format::Jsonl)->Message(live));
}

TEST(CaptureTimes, UnixMillisecondsOfLocalDates) {
  const WithZone zone(kCentralEurope);
  for (int64_t ms : {kWinterMs, kSummerMs, kSummerMs + 999, int64_t{0}, int64_t{86399999}}) {
    const DATE date = UnixMsToDate(ms);
    EXPECT_EQ(DateToUnixMs(date), ms) << ms;
  }
  LocalTime summer;
  summer.year = 2026;
  summer.month = 7;
  summer.day = 1;
  summer.hour = 12;
  EXPECT_EQ(DateToUnixMs(LocalTimeToDate(summer)), kSummerMs);
  EXPECT_EQ(IsoLocalTime(UnixMsToDate(kWinterMs)), "2026-12-22T17:45:01.123");
}

struct EventCase {
  const char* name;
  CaptureEvent event;
  std::string packet;
};

CaptureEvent StatusEvent(int32_t status, int line_status, bool enabled, bool ack_detect) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Status;
  e.status = {status, line_status, enabled, 0.0};
  e.ack_detect = ack_detect;
  return e;
}

CaptureEvent TriggerEvent(bool direction) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Trigger;
  e.trigger = {0.0, direction};
  return e;
}

CaptureEvent SlaveEvent(int slave, int address, bool request) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Slave;
  e.slave = {slave, address, request, 0.0};
  return e;
}

Packet EventPacket(const CaptureEvent& e) {
  switch (e.kind) {
    case CaptureEvent::Kind::Status:
      return StatusPacket(e.status, e.ack_detect);
    case CaptureEvent::Kind::Trigger:
      return TriggerPacket(e.trigger);
    case CaptureEvent::Kind::Slave:
      return SlavePacket(e.slave);
    case CaptureEvent::Kind::Message:
      break;
  }
  return {};
}

std::vector<std::string> Lines(const CaptureEvent& e, bool ack_detect) {
  std::vector<std::string> lines;
  for (Format f : {Format::Text, Format::Jsonl, Format::Csv}) {
    const auto formatter = MakeFormatter(f, {false, ack_detect});
    switch (e.kind) {
      case CaptureEvent::Kind::Status:
        lines.push_back(formatter->Status(e.status));
        break;
      case CaptureEvent::Kind::Trigger:
        lines.push_back(formatter->Trigger(e.trigger));
        break;
      case CaptureEvent::Kind::Slave:
        lines.push_back(formatter->Slave(e.slave));
        break;
      case CaptureEvent::Kind::Message:
        break;
    }
  }
  return lines;
}

class CaptureEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(CaptureEvents, BytesAndRoundTrip) {
  const WithZone zone(kCentralEurope);
  EventCase c = GetParam();
  // Made here, in the test's zone.
  c.event.status.date = c.event.trigger.date = c.event.slave.date = UnixMsToDate(kWinterMs);
  const Packet packet = EventPacket(c.event);
  EXPECT_EQ(Hex(packet.data), Hex(Bytes(c.packet)));
  EXPECT_EQ(packet.unix_ms, kWinterMs);
  PacketDecoder decoder;
  const std::vector<CaptureEvent> back = decoder.Feed(packet);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].kind, c.event.kind);
  EXPECT_EQ(back[0].ack_detect, c.event.ack_detect);
  EXPECT_EQ(Lines(back[0], back[0].ack_detect), Lines(c.event, c.event.ack_detect));
}

INSTANTIATE_TEST_SUITE_P(
    Events, CaptureEvents,
    ::testing::Values(
        // Wireshark's "operational" and "non-operational" for the connection.
        EventCase{"Connected", StatusEvent(Status_Enabled, Status_OK, true, true),
                  "80 00 00 00 04 01 00 00 00 00 00 00 00 00 01 01"},
        EventCase{"Disconnected", StatusEvent(Status_Enabled, Status_OK, false, false),
                  "80 00 00 00 08 01 00 00 00 00 00 00 00 00 00 00"},
        EventCase{"LineStatus", StatusEvent(Status_LineStatus, Data_Line_Stuck, true, false),
                  "80 00 01 00 00 01 00 00 00 01 00 00 00 02 01 00"},
        EventCase{"Trigger", TriggerEvent(true), "80 00 02 00 00 02 01"},
        EventCase{"SlaveRequest", SlaveEvent(2, 0xA1, true), "80 00 04 00 00 03 00 02 00 A1 01"},
        EventCase{"SlaveAddressed", SlaveEvent(4, 0x40, false),
                  "80 00 04 00 00 03 00 04 00 40 00"}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

// Packets that no capture of the monitor holds: each is skipped and counted, or shown with what
// it has, and never read past its end.
struct MalformedCase {
  const char* name;
  std::vector<std::string> packets;
  size_t messages;  // events that come out
  uint64_t too_short;
  uint64_t unknown_events;
  uint64_t missing_details;
  uint64_t no_address = 0;
};

class CaptureMalformedPackets : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(CaptureMalformedPackets, SkippedAndCounted) {
  const MalformedCase& c = GetParam();
  PacketDecoder decoder;
  size_t events = 0;
  for (const std::string& hex : c.packets) events += decoder.Feed({kWinterMs, Bytes(hex)}).size();
  events += decoder.Finish().size();
  EXPECT_EQ(events, c.messages);
  EXPECT_EQ(decoder.too_short(), c.too_short);
  EXPECT_EQ(decoder.unknown_events(), c.unknown_events);
  EXPECT_EQ(decoder.missing_details(), c.missing_details);
  EXPECT_EQ(decoder.no_address(), c.no_address);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, CaptureMalformedPackets,
    ::testing::Values(
        MalformedCase{"Empty", {""}, 0, 1, 0, 0},
        MalformedCase{"FourBytes", {"00 00 00 00"}, 0, 1, 0, 0},
        // Wireshark calls it malformed: every message has its address byte (one without any is
        // an event), so it is no message of ours.
        MalformedCase{"HeaderOnly", {"00 00 02 00 00"}, 0, 0, 0, 0, 1},
        MalformedCase{"HeaderOnlyHeldForDetails", {"00 00 42 00 00"}, 0, 0, 0, 0, 1},
        MalformedCase{"EventWithoutPayload", {"80 00 00 00 04"}, 0, 0, 1, 0},
        MalformedCase{"UnknownKind", {"80 00 00 00 00 07 01"}, 0, 0, 1, 0},
        MalformedCase{"StatusTooShort", {"80 00 00 00 04 01 00 00"}, 0, 0, 1, 0},
        MalformedCase{"TriggerTooLong", {"80 00 02 00 00 02 01 01"}, 0, 0, 1, 0},
        MalformedCase{"EmptyMessageTooShort", {"80 00 08 00 00 04 00 00"}, 0, 0, 1, 0},
        MalformedCase{"DetailsAlone", {"80 00 10 00 00 05 00 00 00 00 00 00 00 01"}, 0, 0, 1, 0},
        MalformedCase{
            "DetailsCutShort", {"00 00 42 00 00 90", "80 00 10 00 00 05 00 00"}, 1, 0, 1, 1},
        MalformedCase{"DetailsNeverCame", {"00 00 42 00 00 90", "00 00 02 00 00 90"}, 2, 0, 0, 1},
        MalformedCase{"DetailsAtTheEnd", {"00 00 02 00 00 90", "00 00 42 00 00 90"}, 2, 0, 0, 1},
        MalformedCase{"ShortAfterHeld", {"00 00 42 00 00 90", "00"}, 1, 1, 0, 1}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// A message whose details packet never came is shown as it began, 0 ms long, as the replay's
// last line says; jsonl's end_date is its date, not 0 (1899-12-30). The same whether the next
// packet or the end of the capture tells.
TEST(CaptureMissingDetails, ShownWithADurationOfZero) {
  const WithZone zone(kCentralEurope);
  const Packet held{kWinterMs, Bytes("00 00 42 00 00 A0 01")};
  const Packet next{kWinterMs + 5, Bytes("00 00 02 00 00 A0 02")};
  const auto text = MakeFormatter(Format::Text);
  const auto jsonl = MakeFormatter(Format::Jsonl);
  for (bool at_the_end : {false, true}) {
    SCOPED_TRACE(at_the_end ? "at the end" : "before another message");
    PacketDecoder decoder;
    EXPECT_TRUE(decoder.Feed(held).empty());
    std::vector<CaptureEvent> events = at_the_end ? decoder.Finish() : decoder.Feed(next);
    ASSERT_EQ(events.size(), at_the_end ? 1u : 2u);
    EXPECT_EQ(decoder.missing_details(), 1u);
    const MessageView& m = events[0].message;
    EXPECT_EQ(m.end_date, m.date);
    EXPECT_EQ(text->Message(m), "17:45:01.123      0 ms  S  50 W  01 P");
    const std::string line = jsonl->Message(m);
    EXPECT_NE(line.find(R"("end_time":"2026-12-22T17:45:01.123+01:00")"), std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("end_ts":1797957901.123,)"), std::string::npos) << line;
  }
  // An overrun has no end either way.
  PacketDecoder decoder;
  EXPECT_TRUE(decoder.Feed({kWinterMs, Bytes("00 00 4A 00 00 A0 01")}).empty());
  const std::vector<CaptureEvent> events = decoder.Finish();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message.end_date, 0.0);
  EXPECT_EQ(text->Message(events[0].message), "17:45:01.123     -- ms  S  50 W  01 P OVERRUN");
}

// Times a capture can carry that no format can show: the stamp of any packet (pcapng's are
// 64-bit, in units the file picks) and the duration of a details event, up to INT64_MIN ms.
// They come out as unknown times, and nothing overflows on the way.
TEST(CaptureTimes, BeyondTheFormatsAreUnknown) {
  const WithZone zone(kCentralEurope);
  for (const int64_t ms : {std::numeric_limits<int64_t>::min(), int64_t{-59011459200000} * 2,
                           int64_t{253402300800000} * 2, std::numeric_limits<int64_t>::max()}) {
    EXPECT_TRUE(std::isnan(UnixMsToDate(ms))) << ms;
  }
  EXPECT_EQ(DateToUnixMs(UnixMsToDate(kWinterMs)), kWinterMs);
  EXPECT_EQ(DateToUnixMs(std::numeric_limits<double>::quiet_NaN()), 0);

  struct Case {
    const char* name;
    int64_t stamp_ms;
    std::vector<std::string> packets;
    const char* text;
    const char* end_time;  // jsonl
  };
  const std::vector<Case> cases = {
      {"StampBeyondYear9999",
       int64_t{1} << 62,
       {"00 00 02 00 00 A0"},
       "--:--:--.---     -- ms  S  50 W P",
       "null"},
      {"DurationInt64Min",
       kWinterMs,
       {"00 00 42 00 00 A0", "80 00 10 00 00 05 80 00 00 00 00 00 00 00"},
       "17:45:01.123     -- ms  S  50 W P",
       "null"},
      {"DurationInt64Max",
       kWinterMs,
       {"00 00 42 00 00 A0", "80 00 10 00 00 05 7F FF FF FF FF FF FF FF"},
       "17:45:01.123     -- ms  S  50 W P",
       "null"},
      {"EmptyMessageDurationInt64Min",
       kWinterMs,
       {"80 00 08 00 00 04 00 02 00 00 80 00 00 00 00 00 00 00"},
       "17:45:01.123     -- ms  S  -- P",
       "null"},
      {"LongButShown",
       kWinterMs,
       {"00 00 42 00 00 A0", "80 00 10 00 00 05 00 00 00 00 00 36 EE 80"},
       "17:45:01.123 3600000 ms  S  50 W P",
       R"("2026-12-22T18:45:01.123+01:00")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketDecoder decoder;
    std::vector<CaptureEvent> events;
    for (const std::string& hex : c.packets) {
      for (CaptureEvent& e : decoder.Feed({c.stamp_ms, Bytes(hex)})) events.push_back(e);
    }
    ASSERT_EQ(events.size(), 1u);
    const MessageView& m = events[0].message;
    EXPECT_EQ(MakeFormatter(Format::Text)->Message(m), c.text);
    const std::string line = MakeFormatter(Format::Jsonl)->Message(m);
    EXPECT_NE(line.find(std::string(R"("end_time":)") + c.end_time), std::string::npos) << line;
    const std::string row = MakeFormatter(Format::Csv)->Message(m);
    EXPECT_EQ(row.find("nan"), std::string::npos) << row;
  }
}

// A folder of the test's own for the files.
class CaptureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quenlo_capture_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // A capture of the given messages through the writer, as the monitor writes it.
  void WriteCapture(const std::string& name, const std::vector<MessageView>& messages) const {
    const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
      CaptureWriter writer(fd);
      for (const MessageView& m : messages) writer.Message(m);
      ASSERT_TRUE(writer.Flush());
      EXPECT_FALSE(writer.pending());
    }
    close(fd);
  }

  std::string dir_;
};

TEST_F(CaptureFiles, WrittenAndReadBack) {
  std::vector<MessageView> messages;
  std::vector<Packet> expected;
  for (const MessageCase& c : kMessages) {
    messages.push_back(View(c));
    for (const Packet& p : MessagePackets(messages.back())) expected.push_back(p);
  }
  WriteCapture("bus.pcap", messages);
  // The pcap file header: magic, version 2.4, no zone, the snapshot length, the link type.
  const std::vector<uint8_t> file = Read("bus.pcap");
  ASSERT_GE(file.size(), 24u);
  EXPECT_EQ(Hex({file.begin(), file.begin() + 24}),
            Hex(Bytes("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 04 00 01 00 D1 00 00 00")));
  std::string error;
  const auto reader = CaptureReader::Open(Path("bus.pcap"), error);
  ASSERT_TRUE(reader) << error;
  std::vector<Packet> read;
  while (const std::optional<Packet> p = reader->Next()) read.push_back(*p);
  EXPECT_FALSE(reader->error()) << *reader->error();
  EXPECT_EQ(read, expected);
  EXPECT_EQ(reader->packets(), expected.size());
}

TEST_F(CaptureFiles, LongestMessageFitsThePacket) {
  MessageView m;
  m.date = UnixMsToDate(kWinterMs);
  m.end_date = m.date;
  m.bytes.assign(65535, 0x5A);
  m.bytes[0] = 0xA0;
  WriteCapture("long.pcap", {m});
  std::string error;
  const auto reader = CaptureReader::Open(Path("long.pcap"), error);
  ASSERT_TRUE(reader) << error;
  const std::optional<Packet> p = reader->Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data.size(), kPseudoHeaderSize + 65535);
  EXPECT_FALSE(reader->Next());
  EXPECT_FALSE(reader->error());
}

TEST_F(CaptureFiles, WriteFailureIsKept) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  CaptureWriter writer(fd);
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(writer.error(), ENOSPC);
  EXPECT_EQ(WriteErrorText(writer.error()),
            "No space left on device (free some space, or write somewhere else)");
  writer.Message(View(kMessages[0]));
  EXPECT_FALSE(writer.pending());
  close(fd);
}

// The files the reader refuses, each with its one line.
TEST_F(CaptureFiles, NotCaptures) {
  WriteCapture("good.pcap", {View(kMessages[0]), View(kMessages[1])});
  const std::vector<uint8_t> good = Read("good.pcap");
  const std::vector<uint8_t> header(good.begin(), good.begin() + 24);
  std::vector<uint8_t> ethernet = header;
  ethernet[20] = 1;
  Write("empty.pcap", {});
  Write("text.pcap",
        Bytes("68 65 6C 6C 6F 0A 77 6F 72 6C 64 0A 00 00 00 00 00 00 00 00 00 00 00 00"));
  Write("ethernet.pcap", ethernet);
  Write("half_header.pcap", {good.begin(), good.begin() + 10});
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Path("missing.pcap"), "cannot open " + Path("missing.pcap") + ": No such file or directory"},
      {dir_, "cannot read " + dir_ + ": it is a directory, not a capture"},
      {Path("empty.pcap"), Path("empty.pcap") + " is empty, not a capture"},
      {Path("text.pcap"), Path("text.pcap") + " is not a capture (neither pcap nor pcapng)"},
      {Path("half_header.pcap"),
       Path("half_header.pcap") + " is not a capture: it ends inside its file header"},
      {Path("ethernet.pcap"),
       Path("ethernet.pcap") +
           " holds packets of link type EN10MB (Ethernet), not I2C (I2C_LINUX): replay reads the "
           "captures of monitor --format pcap"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(CaptureReader::Open(c.path, error)) << c.path;
    EXPECT_EQ(error, c.error);
  }
}

// Files found by fuzzing the reader: a pcapng whose time stamps are whole seconds (if_tsresol
// 10^0) in 64 bits, and a pcap whose details give a duration near INT64_MIN ms. Read, decoded
// and printed in every format without an overflow, with the times that cannot be shown unknown.
TEST_F(CaptureFiles, TimesNoFormatCanShow) {
  const WithZone zone(kCentralEurope);
  struct Case {
    const char* name;
    const char* hex;
    const char* text;
    const char* jsonl_time;
    const char* jsonl_end_time;
  };
  const std::vector<Case> cases = {
      {"SecondsIn64Bits",
       "0a0d0d0a1c0000004d3c2b1a01000000ffffffffffffffff1c0000000100000020000000d100000000000000"
       "09000100000000000000000020000000060000002800000000000000000000400000000006000000060000"
       "000000000000a0000028000000",
       "--:--:--.---     -- ms  S  50 W", "null", "null"},
      {"DurationNearInt64Min",
       "d4c3b2a10200040000000000ffffffff04000100d10000006f0fb39653fc00000600000006000000000040"
       "0000a090f04c69ac0d00000e0000000e0000008000100000058000000000100000",
       "16:53:19.064     -- ms  S  50 W", R"("1914-01-07T16:53:19.064+01:00")", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("fuzzed", Bytes(c.hex));
    std::string error;
    const auto reader = CaptureReader::Open(Path("fuzzed"), error);
    ASSERT_TRUE(reader) << error;
    PacketDecoder decoder;
    std::vector<CaptureEvent> events;
    while (const std::optional<Packet> p = reader->Next()) {
      for (CaptureEvent& e : decoder.Feed(*p)) events.push_back(e);
    }
    for (CaptureEvent& e : decoder.Finish()) events.push_back(e);
    ASSERT_EQ(events.size(), 1u);
    const MessageView& m = events[0].message;
    EXPECT_EQ(MakeFormatter(Format::Text)->Message(m), c.text);
    const std::string line = MakeFormatter(Format::Jsonl)->Message(m);
    EXPECT_NE(line.find(std::string(R"({"event":"message","time":)") + c.jsonl_time +
                        R"(,"end_time":)" + c.jsonl_end_time + ","),
              std::string::npos)
        << line;
    const std::string row = MakeFormatter(Format::Csv)->Message(m);
    EXPECT_EQ(row.find("nan"), std::string::npos) << row;
    EXPECT_EQ(row.find("-292"), std::string::npos) << row;
  }
}

// The reader on a stream of the caller's, bytes in memory as a fuzzer has them: the same packets
// as from the file.
TEST_F(CaptureFiles, FromBytesInMemory) {
  WriteCapture("good.pcap", {View(kMessages[0]), View(kMessages[1])});
  std::vector<uint8_t> bytes = Read("good.pcap");
  FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
  ASSERT_NE(stream, nullptr);
  std::string error;
  const auto reader = CaptureReader::FromStream(stream, "the bytes", error);
  ASSERT_TRUE(reader) << error;
  size_t packets = 0;
  while (reader->Next()) ++packets;
  EXPECT_EQ(packets,
            MessagePackets(View(kMessages[0])).size() + MessagePackets(View(kMessages[1])).size());
  EXPECT_FALSE(reader->error());
  FILE* text = fmemopen(const_cast<char*>("not a capture at all"), 20, "rb");
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(CaptureReader::FromStream(text, "the bytes", error));
  EXPECT_EQ(error, "the bytes is not a capture (neither pcap nor pcapng)");
}

// The files a command reads once its signals are blocked: a FIFO without a writer opens at once
// and its wait ends when the signals' descriptor becomes readable; one whose writer came gives
// what it wrote; a file longer than the limit gives one byte more; and what cannot be read says
// why, with the path.
TEST_F(CaptureFiles, InputFiles) {
  int signal_pipe[2];
  ASSERT_EQ(pipe2(signal_pipe, O_CLOEXEC), 0);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string error;
  auto input = InputFile::Open(fifo, signal_pipe[0], error);
  ASSERT_TRUE(input) << error;
  // The signal came before any writer did.
  ASSERT_EQ(write(signal_pipe[1], "x", 1), 1);
  char buf[16];
  EXPECT_EQ(input->Read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_TRUE(input->interrupted());
  const InputContents interrupted = ReadInputFile(fifo, signal_pipe[0], 100);
  EXPECT_FALSE(interrupted.bytes);
  EXPECT_TRUE(interrupted.interrupted);
  EXPECT_EQ(interrupted.error, "interrupted while waiting to read " + fifo);
  char taken;
  ASSERT_EQ(read(signal_pipe[0], &taken, 1), 1);

  // A writer that comes later, while the read waits. No other reader may hold the FIFO open
  // meanwhile: a writer could then come and go before the read opens it, and a reader that
  // opened after the last writer left is never told the writing ended.
  input.reset();
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "0123", 4), 4);
    close(fd);
  });
  const InputContents written = ReadInputFile(fifo, signal_pipe[0], 100);
  writer.join();
  ASSERT_TRUE(written.bytes) << written.error;
  EXPECT_EQ(*written.bytes, "0123");

  Write("five", Bytes("01 02 03 04 05"));
  for (size_t limit : {4u, 5u, 100u}) {
    const InputContents read = ReadInputFile(Path("five"), signal_pipe[0], limit);
    ASSERT_TRUE(read.bytes) << read.error;
    EXPECT_EQ(read.bytes->size(), std::min<size_t>(5, limit + 1)) << limit;
  }
  const InputContents missing = ReadInputFile(Path("missing"), signal_pipe[0], 100);
  EXPECT_EQ(missing.error, "cannot read " + Path("missing") + ": No such file or directory");
  EXPECT_EQ(missing.error_number, ENOENT);
  const InputContents folder = ReadInputFile(dir_, signal_pipe[0], 100);
  EXPECT_EQ(folder.error, "cannot read " + dir_ + ": Is a directory");
  close(signal_pipe[0]);
  close(signal_pipe[1]);
}

// A file cut anywhere after its header gives the whole packets before the cut, then one line.
TEST_F(CaptureFiles, CutShort) {
  WriteCapture("good.pcap", {View(kMessages[0]), View(kMessages[1])});
  const std::vector<uint8_t> good = Read("good.pcap");
  const size_t first_end = 24 + 16 + 8;  // the first record: its header and 8 bytes
  for (size_t size = 25; size < good.size(); ++size) {
    Write("cut.pcap", {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)});
    std::string error;
    const auto reader = CaptureReader::Open(Path("cut.pcap"), error);
    ASSERT_TRUE(reader) << size << ": " << error;
    size_t packets = 0;
    while (reader->Next()) ++packets;
    if (size == first_end) {
      // Cut between two packets: a whole capture of one.
      EXPECT_EQ(packets, 1u);
      EXPECT_FALSE(reader->error());
      continue;
    }
    EXPECT_EQ(packets, size >= first_end ? 1u : 0u) << size;
    ASSERT_TRUE(reader->error()) << size;
    EXPECT_EQ(*reader->error(), Path("cut.pcap") + " is cut short: packet " +
                                    std::to_string(packets + 1) + " is incomplete")
        << size;
  }
}

}  // namespace
}  // namespace quenlo::cli
