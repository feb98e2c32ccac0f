// The output formats against the straightforward formatters they replaced, kept here as the
// reference: seeded random events in every format, with and without colour and acknowledges,
// in zones with and without daylight saving time, around midnight, the new year and the hours
// the clocks change, must come out byte for byte the same. Scripts parse these lines; a
// rewrite for speed may not move a character. One exception: a double in jsonl is written in
// the shortest digits that read back as it, which are not always the JSON library's; the
// parsed line must be the same, to the last bit of each number and the type of each value.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formats.h"
#include "platform/date.h"
#include "protocol/commands.h"
#include "support/with_zone.h"

namespace quenlo::cli {
namespace {

// The formatters as they were, one JSON document or one string per field and line.
namespace reference {

constexpr double kMsPerDay = 86400000.0;
constexpr uint8_t kReadBit = 0x01;
constexpr const char* kRed = "\033[31m";
constexpr const char* kBoldRed = "\033[1;31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kReset = "\033[0m";

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
  return buf;
}

std::string Hex0x(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

std::string HexNumber(long long v) {
  char buf[24];
  if (v < 0) {
    std::snprintf(buf, sizeof buf, "-0x%llX", static_cast<unsigned long long>(-v));
  } else {
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  }
  return buf;
}

std::string Number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The payload, after the address byte.
std::vector<uint8_t> Payload(const MessageView& m) {
  return m.bytes.empty() ? m.bytes : std::vector<uint8_t>(m.bytes.begin() + 1, m.bytes.end());
}

// What the bus saw at each byte, from the control's entries: a read's last one is inverted.
std::vector<bool> BusAcks(const MessageView& m) {
  std::vector<bool> acked;
  for (size_t i = 0; i < m.acks->size() && i < m.bytes.size(); ++i) {
    const bool last_of_read = (m.bytes[0] & kReadBit) && i + 1 == m.acks->size();
    acked.push_back(((*m.acks)[i] != 0) != last_of_read);
  }
  return acked;
}

bool NotAcknowledged(const MessageView& m, size_t i) {
  return m.acks && i < m.acks->size() && (*m.acks)[i] == 0;
}

const char* LineStatusText(int line_status) {
  switch (line_status) {
    case Status_OK:
      return "lines OK";
    case Clock_Line_Stuck:
      return "clock line stuck";
    case Data_Line_Stuck:
      return "data line stuck";
    case Clock_and_Data_Line_Stuck:
      return "clock and data lines stuck";
    default:
      return "unknown";
  }
}

struct Moment {
  LocalTime local;
  int64_t unix_seconds = 0;
  int offset_seconds = 0;
};

Moment ToMoment(DATE date) {
  Moment m;
  m.local = DateToLocalTime(date);
  const LocalTime& t = m.local;
  m.unix_seconds = LocalTimeToUnixSeconds(t);
  using namespace std::chrono;
  const sys_days day = year{t.year} / month{static_cast<unsigned>(t.month)} /
                       std::chrono::day{static_cast<unsigned>(t.day)};
  const int64_t as_utc =
      day.time_since_epoch().count() * 86400LL + t.hour * 3600LL + t.minute * 60LL + t.second;
  m.offset_seconds = static_cast<int>(as_utc - m.unix_seconds);
  return m;
}

std::string Rfc3339Time(DATE date) {
  const Moment m = ToMoment(date);
  const LocalTime& t = m.local;
  const int minutes = std::abs(m.offset_seconds) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.millisecond, m.offset_seconds < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return buf;
}

double UnixSeconds(DATE date) {
  const Moment m = ToMoment(date);
  return static_cast<double>(m.unix_seconds * 1000 + m.local.millisecond) / 1000.0;
}

std::string ClockTime(DATE date) {
  const LocalTime t = DateToLocalTime(date);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

class Text {
 public:
  explicit Text(const FormatOptions& options) : options_(options) {}

  std::string Message(const MessageView& m) const {
    std::string line = ClockTime(m.date);
    char buf[32];
    if (m.overrun) {
      line += "     -- ms";
    } else {
      std::snprintf(buf, sizeof buf, " %6lld ms",
                    static_cast<long long>(std::llround((m.end_date - m.date) * kMsPerDay)));
      line += buf;
    }
    line += m.repeated_start ? "  Sr " : "  S  ";
    if (m.bytes.empty()) {
      line += "--";
    } else {
      std::string address = Hex2(m.bytes[0] >> 1);
      address += (m.bytes[0] & kReadBit) ? " R" : " W";
      line += Marked(address, NotAcknowledged(m, 0));
      if (m.bytes.size() > 1) line += ' ';
      for (size_t i = 1; i < m.bytes.size(); ++i) {
        line += ' ';
        line += Marked(Hex2(m.bytes[i]), NotAcknowledged(m, i));
      }
    }
    if (m.stop) line += " P";
    if (m.transmitted) line += " own";
    if (m.overrun) line += " " + Colored("OVERRUN", kBoldRed);
    return line;
  }

  std::string Trigger(const TriggerView& t) const {
    return ClockTime(t.date) + "  trigger, " + (t.direction ? "rising" : "falling");
  }

  std::string Slave(const SlaveView& s) const {
    std::string line =
        "slave " + std::to_string(s.slave) + (s.request ? " must send data" : " addressed");
    line +=
        ": " + Hex2(static_cast<unsigned>(s.address) >> 1) + ((s.address & kReadBit) ? " R" : " W");
    return line;
  }

  std::string Status(const StatusView& s) const {
    std::string line = ClockTime(s.date) + "  status: ";
    if (s.status == Status_Enabled) {
      line += s.enabled ? Colored("connected", kGreen) : Colored("disconnected", kRed);
      if (s.enabled) {
        line += options_.ack_detect
                    ? ", acknowledges monitored (! marks a byte not acknowledged)"
                    : ", acknowledges not monitored (a byte nobody acknowledged looks like any "
                      "other; --ack-detect marks them with !)";
      }
    } else if (s.status == Status_LineStatus) {
      line += Colored("line status " + std::to_string(s.line_status) + " (" +
                          LineStatusText(s.line_status) + ")",
                      s.line_status == Status_OK ? kGreen : kYellow);
    } else {
      line += std::to_string(s.status);
    }
    return line;
  }

 private:
  std::string Colored(const std::string& text, const char* color) const {
    return options_.color ? color + text + kReset : text;
  }
  std::string Marked(const std::string& text, bool not_acknowledged) const {
    return not_acknowledged ? Colored(text + "!", kRed) : text;
  }

  FormatOptions options_;
};

using Json = nlohmann::ordered_json;

Json BytesJson(const std::vector<uint8_t>& bytes) {
  Json a = Json::array();
  for (uint8_t b : bytes) a.push_back(b);
  return a;
}

class Jsonl {
 public:
  std::string Message(const MessageView& m) const {
    Json j;
    j["event"] = "message";
    j["time"] = Rfc3339Time(m.date);
    j["end_time"] = m.overrun ? Json(nullptr) : Json(Rfc3339Time(m.end_date));
    j["date"] = m.date;
    j["end_date"] = m.end_date;
    j["address"] = m.bytes.empty() ? Json(nullptr) : Json(m.bytes[0]);
    j["data"] = BytesJson(Payload(m));
    j["acks"] = m.acks ? BytesJson(*m.acks) : Json(nullptr);
    j["repeated_start"] = m.repeated_start;
    j["stop"] = m.stop;
    j["transmitted"] = m.transmitted;
    j["overrun"] = m.overrun;
    j["addr7"] = m.bytes.empty() ? Json(nullptr) : Json(m.bytes[0] >> 1);
    j["rw"] = m.bytes.empty() ? Json(nullptr) : Json((m.bytes[0] & kReadBit) ? "R" : "W");
    j["ts"] = UnixSeconds(m.date);
    j["end_ts"] = m.overrun ? Json(nullptr) : Json(UnixSeconds(m.end_date));
    j["address_acked"] = nullptr;
    j["data_acked"] = nullptr;
    if (m.acks) {
      const std::vector<bool> acked = BusAcks(m);
      if (!acked.empty()) j["address_acked"] = static_cast<bool>(acked[0]);
      Json data = Json::array();
      for (size_t i = 1; i < acked.size(); ++i) data.push_back(static_cast<bool>(acked[i]));
      j["data_acked"] = data;
    }
    return j.dump();
  }

  std::string Trigger(const TriggerView& t) const {
    Json j;
    j["event"] = "trigger";
    j["time"] = Rfc3339Time(t.date);
    j["date"] = t.date;
    j["direction"] = t.direction;
    j["ts"] = UnixSeconds(t.date);
    return j.dump();
  }

  std::string Slave(const SlaveView& s) const {
    Json j;
    j["event"] = "slave";
    j["slave"] = s.slave;
    j["address"] = s.address;
    j["request"] = s.request;
    j["addr7"] = (s.address & 0xFF) >> 1;
    j["rw"] = (s.address & kReadBit) ? "R" : "W";
    j["time"] = Rfc3339Time(s.date);
    j["ts"] = UnixSeconds(s.date);
    j["date"] = s.date;
    return j.dump();
  }

  std::string Status(const StatusView& s) const {
    Json j;
    j["event"] = "status";
    j["status"] = s.status;
    j["line_status"] = s.line_status;
    j["connected"] = s.enabled;
    j["time"] = Rfc3339Time(s.date);
    j["ts"] = UnixSeconds(s.date);
    j["date"] = s.date;
    return j.dump();
  }
};

enum Column {
  kEvent,
  kTime,
  kEndTime,
  kDate,
  kEndDate,
  kAddress,
  kData,
  kAcks,
  kRepeatedStart,
  kStop,
  kTransmitted,
  kOverrun,
  kStatus,
  kLineStatus,
  kDirection,
  kSlave,
  kRequest,
  kAddr7,
  kRw,
  kTs,
  kEndTs,
  kConnected,
  kAddressAcked,
  kDataAcked,
  kColumns
};

class Csv {
 public:
  std::string Message(const MessageView& m) const {
    Row row;
    row[kEvent] = "message";
    row[kTime] = Rfc3339Time(m.date);
    if (!m.overrun) row[kEndTime] = Rfc3339Time(m.end_date);
    row[kDate] = Number(m.date);
    row[kEndDate] = Number(m.end_date);
    if (!m.bytes.empty()) {
      row[kAddress] = Hex0x(m.bytes[0]);
      row[kAddr7] = Hex0x(m.bytes[0] >> 1);
      row[kRw] = (m.bytes[0] & kReadBit) ? "R" : "W";
    }
    row[kData] = HexList(Payload(m));
    if (m.acks) row[kAcks] = BoolList(*m.acks);
    row[kRepeatedStart] = Bool(m.repeated_start);
    row[kStop] = Bool(m.stop);
    row[kTransmitted] = Bool(m.transmitted);
    row[kOverrun] = Bool(m.overrun);
    row[kTs] = Number(UnixSeconds(m.date));
    if (!m.overrun) row[kEndTs] = Number(UnixSeconds(m.end_date));
    if (m.acks && !m.bytes.empty() && !m.acks->empty()) {
      const std::vector<bool> acked = BusAcks(m);
      row[kAddressAcked] = acked[0] ? "ACK" : "NACK";
      for (size_t i = 1; i < acked.size(); ++i) {
        row[kDataAcked] += std::string(i > 1 ? " " : "") + (acked[i] ? "ACK" : "NACK");
      }
    }
    return Join(row);
  }

  std::string Trigger(const TriggerView& t) const {
    Row row;
    row[kEvent] = "trigger";
    TimeColumns(row, t.date);
    row[kDirection] = Bool(t.direction);
    return Join(row);
  }

  std::string Slave(const SlaveView& s) const {
    Row row;
    row[kEvent] = "slave";
    TimeColumns(row, s.date);
    row[kSlave] = HexNumber(s.slave);
    row[kAddress] = Hex0x(static_cast<unsigned>(s.address));
    row[kAddr7] = Hex0x((static_cast<unsigned>(s.address) & 0xFFu) >> 1);
    row[kRw] = (s.address & kReadBit) ? "R" : "W";
    row[kRequest] = Bool(s.request);
    return Join(row);
  }

  std::string Status(const StatusView& s) const {
    Row row;
    row[kEvent] = "status";
    TimeColumns(row, s.date);
    row[kStatus] = HexNumber(s.status);
    row[kLineStatus] = HexNumber(s.line_status);
    row[kConnected] = Bool(s.enabled);
    return Join(row);
  }

 private:
  using Row = std::string[kColumns];
  static void TimeColumns(Row& row, DATE date) {
    row[kTime] = Rfc3339Time(date);
    row[kDate] = Number(date);
    row[kTs] = Number(UnixSeconds(date));
  }
  static std::string Join(const Row& row) {
    std::string line;
    for (int c = 0; c < kColumns; ++c) {
      if (c) line += ',';
      line += row[c];
    }
    return line;
  }
  static std::string Bool(bool v) { return v ? "true" : "false"; }
  static std::string HexList(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) {
      if (!s.empty()) s += ' ';
      s += Hex0x(b);
    }
    return s;
  }
  static std::string BoolList(const std::vector<uint8_t>& values) {
    std::string s;
    for (uint8_t v : values) {
      if (!s.empty()) s += ' ';
      s += Bool(v != 0);
    }
    return s;
  }
};

}  // namespace reference

constexpr double kMsPerDay = 86400000.0;

using test::WithZone;

DATE Local(int year, int month, int day, int hour, int minute, int second) {
  LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return LocalTimeToDate(t);
}

// Where the events of a run begin: a few seconds before the moments where a time's text or
// offset changes in one of the zones below, and ordinary ones.
std::vector<DATE> Starts() {
  return {
      Local(2026, 12, 22, 17, 45, 1),   // an ordinary afternoon
      Local(2026, 12, 22, 23, 59, 58),  // midnight
      Local(2026, 12, 31, 23, 59, 58),  // the new year
      Local(2028, 2, 28, 23, 59, 58),   // a leap day
      Local(2026, 3, 29, 1, 59, 57),    // Central Europe: the clocks go forward at 02:00
      Local(2026, 3, 29, 2, 30, 0),     // ... into the hour that does not exist there
      Local(2026, 10, 25, 1, 59, 57),   // ... and back at 03:00 summer time, to 02:00
      Local(2026, 10, 25, 2, 59, 57),
      Local(2026, 3, 8, 1, 59, 57),   // North America east: forward at 02:00
      Local(2026, 11, 1, 0, 59, 57),  // ... back at 02:00 summer time, to 01:00
      Local(2026, 11, 1, 1, 59, 57),
      Local(2026, 10, 4, 1, 59, 57),  // a half-hour change of the clocks, forward at 02:00
      Local(2026, 4, 5, 1, 59, 57),   // ... and back
      Local(2038, 1, 19, 3, 14, 5),   // past 32-bit time
      Local(1970, 1, 1, 0, 0, 0),
      0.0,  // the automation epoch, and an end date of an overrun
  };
}

struct Events {
  std::vector<MessageView> messages;
  std::vector<TriggerView> triggers;
  std::vector<SlaveView> slaves;
  std::vector<StatusView> statuses;
};

// Runs of events a few hundred milliseconds apart from each start, so that the seconds, the
// minutes and the offsets change inside a run, with times off the whole millisecond as the
// stream clock gives them.
Events RandomEvents(uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto chance = [&](uint32_t percent) { return below(100) < percent; };
  auto fraction = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); };
  auto byte = [&]() -> uint8_t {
    switch (below(6)) {
      case 0:
        return 0x00;
      case 1:
        return 0xFF;
      default:
        return static_cast<uint8_t>(below(256));
    }
  };
  Events e;
  for (DATE start : Starts()) {
    DATE date = start;
    for (int i = 0; i < 60; ++i) {
      date += (below(300) + fraction()) / kMsPerDay;
      MessageView m;
      m.date = date;
      const uint32_t duration = chance(5) ? below(20000000) : below(3000);
      m.end_date = date + (duration + fraction()) / kMsPerDay;
      const size_t n = chance(5) ? 0 : 1 + below(32);
      for (size_t b = 0; b < n; ++b) m.bytes.push_back(byte());
      if (chance(60)) {
        // Now and then an entry count that is not the byte count, and entries other than 0
        // and 1: the formats must take whatever a view holds.
        const size_t acks = chance(10) ? below(40) : n;
        std::vector<uint8_t> values;
        for (size_t a = 0; a < acks; ++a) {
          values.push_back(chance(5) ? byte() : static_cast<uint8_t>(chance(80)));
        }
        m.acks = std::move(values);
      }
      m.repeated_start = chance(30);
      m.stop = chance(60);
      m.transmitted = chance(20);
      if (chance(10)) {
        m.overrun = true;
        m.end_date = 0.0;
      }
      e.messages.push_back(std::move(m));
      if (chance(20)) e.triggers.push_back({date, chance(50)});
      if (chance(20)) {
        const int slave = chance(90) ? static_cast<int>(1 + below(4)) : -static_cast<int>(below(5));
        const int address = chance(90) ? byte() : static_cast<int>(rng());
        e.slaves.push_back({slave, address, chance(50), date});
      }
      if (chance(20)) {
        const int32_t status =
            chance(80) ? static_cast<int32_t>(below(2)) : static_cast<int32_t>(rng());
        const int line = chance(90) ? static_cast<int>(below(5)) : -static_cast<int>(below(9));
        e.statuses.push_back({status, line, chance(50), date});
      }
    }
  }
  return e;
}

// A zone, and the local hour that its clocks going back pass twice in the runs of events (as
// local dates; from == to when there is none).
struct ZoneCase {
  const char* name;
  const char* zone;
  DATE twice_from = 0.0;
  DATE twice_to = 0.0;
};

bool Twice(const ZoneCase& z, DATE date) {
  constexpr double kMargin = 1.0 / kMsPerDay;
  return z.twice_from != z.twice_to && date > z.twice_from - kMargin && date < z.twice_to + kMargin;
}

// The instant an RFC 3339 time names, in milliseconds since 1970, read on its own.
int64_t InstantMs(const std::string& text) {
  int year, month, day, hour, minute, second, ms, offset_hours, offset_minutes;
  char sign;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &year, &month, &day, &hour, &minute,
                  &second, &ms, &sign, &offset_hours, &offset_minutes) != 10) {
    ADD_FAILURE() << "not an RFC 3339 time: " << text;
    return 0;
  }
  using namespace std::chrono;
  const sys_days d = std::chrono::year{year} / month / day;
  const int64_t offset = (sign == '-' ? -1 : 1) * (offset_hours * 3600LL + offset_minutes * 60LL);
  const int64_t seconds =
      d.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second - offset;
  return seconds * 1000 + ms;
}

class CliFormatAsBefore : public ::testing::TestWithParam<ZoneCase> {};

// The formats of before, compared line by line, except where they did not agree with
// themselves: a time of the hour the clocks pass twice took the offset of whichever of its two
// instants the system's previous conversion had found, so the same time came out either way,
// and "time" and "ts" of one line could name different instants. There the line's time and ts
// must name one instant, the first of the two (its expected values are tested on their own).
struct Compare {
  const ZoneCase& zone;
  Format format;
  std::string label;

  template <typename View>
  void Line(const std::string& got, const std::string& expected, const View& view, const char* what,
            size_t i, bool twice) const {
    const std::string where = label + ", " + what + " " + std::to_string(i) + ": " + got;
    if (!twice && format == Format::Jsonl && got != expected) {
      // A double is now written in its shortest digits, which read back as the same number
      // (46327.08337352944 where 46327.083373529444 was): the same values, the same types.
      EXPECT_EQ(nlohmann::json::parse(got).dump(), nlohmann::json::parse(expected).dump()) << where;
      return;
    }
    if (!twice || format == Format::Text) {
      EXPECT_EQ(got, expected) << where;
      return;
    }
    std::string time;
    double ts = 0.0;
    if (format == Format::Jsonl) {
      const nlohmann::json j = nlohmann::json::parse(got);
      time = j["time"].get<std::string>();
      ts = j["ts"].get<double>();
    } else {
      std::vector<std::string> columns(1);
      for (char c : got) {
        if (c == ',') {
          columns.emplace_back();
        } else {
          columns.back() += c;
        }
      }
      ASSERT_EQ(columns.size(), 24u) << where;
      time = columns[1];
      ts = std::stod(columns[19]);
    }
    EXPECT_EQ(InstantMs(time), std::llround(ts * 1000)) << where;
    EXPECT_EQ(time.substr(0, 23), reference::Rfc3339Time(view.date).substr(0, 23)) << where;
  }
};

// Each format with each set of options, one formatter for the whole run, as the monitor uses
// it, so that whatever it keeps from one line to the next is exercised across the changes. The
// appending forms add exactly the line to what the buffer held.
template <typename Reference>
void ExpectSameLines(const ZoneCase& zone, const Events& events, Format format,
                     const FormatOptions& options, const Reference& reference) {
  const auto f = MakeFormatter(format, options);
  const Compare compare{zone, format,
                        std::string(format == Format::Text    ? "text"
                                    : format == Format::Jsonl ? "jsonl"
                                                              : "csv") +
                            (options.color ? ", colour" : "") +
                            (options.ack_detect ? ", acks monitored" : "")};
  std::string buffer = "kept\n";
  auto appended = [&buffer](auto append) {
    const size_t before = buffer.size();
    append(buffer);
    std::string line = buffer.substr(before);
    buffer.push_back('\n');
    return line;
  };
  for (size_t i = 0; i < events.messages.size(); ++i) {
    const MessageView& m = events.messages[i];
    const std::string expected = reference.Message(m);
    const bool twice = Twice(zone, m.date) || (!m.overrun && Twice(zone, m.end_date));
    compare.Line(f->Message(m), expected, m, "message", i, twice);
    compare.Line(appended([&](std::string& out) { f->AppendMessage(out, m); }), expected, m,
                 "appended message", i, twice);
  }
  for (size_t i = 0; i < events.triggers.size(); ++i) {
    const TriggerView& t = events.triggers[i];
    compare.Line(f->Trigger(t), reference.Trigger(t), t, "trigger", i, Twice(zone, t.date));
    compare.Line(appended([&](std::string& out) { f->AppendTrigger(out, t); }),
                 reference.Trigger(t), t, "appended trigger", i, Twice(zone, t.date));
  }
  for (size_t i = 0; i < events.slaves.size(); ++i) {
    const SlaveView& s = events.slaves[i];
    compare.Line(f->Slave(s), reference.Slave(s), s, "slave", i, Twice(zone, s.date));
    compare.Line(appended([&](std::string& out) { f->AppendSlave(out, s); }), reference.Slave(s), s,
                 "appended slave", i, Twice(zone, s.date));
  }
  for (size_t i = 0; i < events.statuses.size(); ++i) {
    const StatusView& s = events.statuses[i];
    compare.Line(f->Status(s), reference.Status(s), s, "status", i, Twice(zone, s.date));
    compare.Line(appended([&](std::string& out) { f->AppendStatus(out, s); }), reference.Status(s),
                 s, "appended status", i, Twice(zone, s.date));
  }
  EXPECT_TRUE(buffer.starts_with("kept\n")) << compare.label;
}

TEST_P(CliFormatAsBefore, EveryFormatByteForByte) {
  const WithZone zone(GetParam().zone);
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Events events = RandomEvents(seed);
    for (bool color : {false, true}) {
      for (bool ack_detect : {false, true}) {
        const FormatOptions options{.color = color, .ack_detect = ack_detect};
        ExpectSameLines(GetParam(), events, Format::Text, options, reference::Text(options));
        ExpectSameLines(GetParam(), events, Format::Jsonl, options, reference::Jsonl());
        ExpectSameLines(GetParam(), events, Format::Csv, options, reference::Csv());
      }
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, CliFormatAsBefore,
    ::testing::Values(ZoneCase{"CentralEurope", "CET-1CEST,M3.5.0,M10.5.0/3",
                               Local(2026, 10, 25, 2, 0, 0), Local(2026, 10, 25, 3, 0, 0)},
                      ZoneCase{"NorthAmericaEast", "EST5EDT,M3.2.0,M11.1.0",
                               Local(2026, 11, 1, 1, 0, 0), Local(2026, 11, 1, 2, 0, 0)},
                      ZoneCase{"HalfHourChange", "LHST-10:30LHDT-11,M10.1.0,M4.1.0",
                               Local(2026, 4, 5, 1, 30, 0), Local(2026, 4, 5, 2, 0, 0)},
                      ZoneCase{"Utc", "UTC0"}, ZoneCase{"HalfHourAhead", "IST-5:30"},
                      ZoneCase{"West", "<-03>3"}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

// The free functions that other commands call give what the formats give.
TEST_P(CliFormatAsBefore, TimesOnTheirOwn) {
  const WithZone zone(GetParam().zone);
  for (const MessageView& m : RandomEvents(4).messages) {
    EXPECT_EQ(ClockTime(m.date), reference::ClockTime(m.date));
    if (Twice(GetParam(), m.date)) continue;
    EXPECT_EQ(Rfc3339Time(m.date), reference::Rfc3339Time(m.date));
    EXPECT_EQ(UnixSeconds(m.date), reference::UnixSeconds(m.date));
  }
}

struct TwiceCase {
  const char* name;
  const char* zone;
  DATE local;           // in the hour the clocks pass twice
  DATE before, after;   // times converted just before it, in either of its offsets
  const char* rfc3339;  // the first of its two instants
  double ts;
};

class CliFormatTwice : public ::testing::TestWithParam<TwiceCase> {};

// Whatever was converted before it, as the monitor converts every line's times one after the
// other, a time of the hour the clocks pass twice is the first of its two instants, and a
// line's time and ts agree.
TEST_P(CliFormatTwice, IsTheFirstOfTheTwoWhateverCameBefore) {
  const TwiceCase& c = GetParam();
  const WithZone zone(c.zone);
  const DATE date = c.local + 250 / kMsPerDay;
  for (DATE previous : {c.before, c.after, date}) {
    for (Format format : {Format::Jsonl, Format::Csv}) {
      const auto f = MakeFormatter(format);
      f->Trigger({previous, false});
      (void)Rfc3339Time(previous);
      EXPECT_EQ(Rfc3339Time(date), c.rfc3339);
      EXPECT_EQ(UnixSeconds(date), c.ts);
      const std::string line = f->Trigger({date, true});
      EXPECT_NE(line.find(c.rfc3339), std::string::npos) << line;
      char ts[32];
      const std::string_view shortest(ts, std::to_chars(ts, ts + sizeof ts, c.ts).ptr);
      EXPECT_NE(line.find(shortest), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, CliFormatTwice,
    ::testing::Values(
        TwiceCase{"CentralEurope", "CET-1CEST,M3.5.0,M10.5.0/3", Local(2026, 10, 25, 2, 30, 0),
                  Local(2026, 10, 25, 1, 59, 0), Local(2026, 10, 25, 3, 0, 1),
                  "2026-10-25T02:30:00.250+02:00", 1792888200.25},
        TwiceCase{"NorthAmericaEast", "EST5EDT,M3.2.0,M11.1.0", Local(2026, 11, 1, 1, 30, 0),
                  Local(2026, 11, 1, 0, 59, 0), Local(2026, 11, 1, 2, 0, 1),
                  "2026-11-01T01:30:00.250-04:00", 1793511000.25},
        TwiceCase{"HalfHourChange", "LHST-10:30LHDT-11,M10.1.0,M4.1.0", Local(2026, 4, 5, 1, 45, 0),
                  Local(2026, 4, 5, 1, 29, 0), Local(2026, 4, 5, 2, 0, 1),
                  "2026-04-05T01:45:00.250+11:00", 1775313900.25}),
    [](const ::testing::TestParamInfo<TwiceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::cli
