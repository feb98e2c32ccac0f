// Text, JSON lines and CSV renderings of the control's events.
#include "formats.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/date.h"
#include "protocol/commands.h"

namespace quenlo::cli {

namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr uint8_t kReadBit = 0x01;
constexpr int kNibbleShift = 4;
constexpr unsigned kMaxTenths = 9;

// The colours of the text format: what went wrong stands out, the connection's state reads
// at a glance.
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

// "0xA0": a byte in csv.
std::string Hex0x(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

// "0x1": any other whole number in csv.
std::string HexNumber(long long v) {
  char buf[24];
  if (v < 0) {
    std::snprintf(buf, sizeof buf, "-0x%llX", static_cast<unsigned long long>(-v));
  } else {
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  }
  return buf;
}

// Shortest text that reads back as the same double.
std::string Number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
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

// A local time with the Unix time and the UTC offset that held then.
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
  // The same fields read as UTC, less the real moment: the offset.
  using namespace std::chrono;
  const sys_days day = year{t.year} / month{static_cast<unsigned>(t.month)} /
                       std::chrono::day{static_cast<unsigned>(t.day)};
  const int64_t as_utc =
      day.time_since_epoch().count() * 86400LL + t.hour * 3600LL + t.minute * 60LL + t.second;
  m.offset_seconds = static_cast<int>(as_utc - m.unix_seconds);
  return m;
}

class TextFormatter final : public Formatter {
 public:
  explicit TextFormatter(const FormatOptions& options) : options_(options) {}

  std::string Message(const MessageView& m) const override {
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
      // The 7-bit address and the direction the address byte's low bit gives.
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

  std::string Trigger(const TriggerView& t) const override {
    return ClockTime(t.date) + "  trigger, direction " + (t.direction ? "1" : "0");
  }

  std::string Slave(const SlaveView& s) const override {
    std::string line =
        "slave " + std::to_string(s.slave) + (s.request ? " must send data" : " addressed");
    line +=
        ": " + Hex2(static_cast<unsigned>(s.address) >> 1) + ((s.address & kReadBit) ? " R" : " W");
    return line;
  }

  std::string Status(const StatusView& s) const override {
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

class JsonlFormatter final : public Formatter {
 public:
  std::string Message(const MessageView& m) const override {
    Json j;
    j["event"] = "message";
    j["time"] = Rfc3339Time(m.date);
    j["end_time"] = m.overrun ? Json(nullptr) : Json(Rfc3339Time(m.end_date));
    j["date"] = m.date;
    j["end_date"] = m.end_date;
    j["address"] = m.bytes.empty() ? Json(nullptr) : Json(m.bytes[0]);
    j["data"] = BytesJson(m.bytes);
    j["acks"] = m.acks ? BytesJson(*m.acks) : Json(nullptr);
    j["repeated_start"] = m.repeated_start;
    j["stop"] = m.stop;
    j["transmitted"] = m.transmitted;
    j["overrun"] = m.overrun;
    j["addr7"] = m.bytes.empty() ? Json(nullptr) : Json(m.bytes[0] >> 1);
    j["rw"] = m.bytes.empty() ? Json(nullptr) : Json((m.bytes[0] & kReadBit) ? "R" : "W");
    j["ts"] = UnixSeconds(m.date);
    j["end_ts"] = m.overrun ? Json(nullptr) : Json(UnixSeconds(m.end_date));
    return j.dump();
  }

  std::string Trigger(const TriggerView& t) const override {
    Json j;
    j["event"] = "trigger";
    j["time"] = Rfc3339Time(t.date);
    j["date"] = t.date;
    j["direction"] = t.direction;
    j["ts"] = UnixSeconds(t.date);
    return j.dump();
  }

  std::string Slave(const SlaveView& s) const override {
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

  std::string Status(const StatusView& s) const override {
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

// One column per field of the JSON objects; a field an event does not have stays empty. New
// columns go at the end, so a script that reads columns by position keeps working.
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
  kColumns
};

constexpr const char* kColumnNames[kColumns] = {
    "event",  "time",        "end_time",       "date",     "end_date",    "address",
    "data",   "acks",        "repeated_start", "stop",     "transmitted", "overrun",
    "status", "line_status", "direction",      "slave",    "request",     "addr7",
    "rw",     "ts",          "end_ts",         "connected"};

// Whole numbers are hex with 0x, as the bytes are; booleans, acknowledge entries included, are
// true or false; times are RFC 3339, and the fractional ones (date, ts) decimal.
class CsvFormatter final : public Formatter {
 public:
  std::optional<std::string> Header() const override {
    Row row;
    for (int c = 0; c < kColumns; ++c) row[c] = kColumnNames[c];
    return Join(row);
  }

  std::string Message(const MessageView& m) const override {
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
    row[kData] = HexList(m.bytes);
    if (m.acks) row[kAcks] = BoolList(*m.acks);
    row[kRepeatedStart] = Bool(m.repeated_start);
    row[kStop] = Bool(m.stop);
    row[kTransmitted] = Bool(m.transmitted);
    row[kOverrun] = Bool(m.overrun);
    row[kTs] = Number(UnixSeconds(m.date));
    if (!m.overrun) row[kEndTs] = Number(UnixSeconds(m.end_date));
    return Join(row);
  }

  std::string Trigger(const TriggerView& t) const override {
    Row row;
    row[kEvent] = "trigger";
    TimeColumns(row, t.date);
    row[kDirection] = Bool(t.direction);
    return Join(row);
  }

  std::string Slave(const SlaveView& s) const override {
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

  std::string Status(const StatusView& s) const override {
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

}  // namespace

std::unique_ptr<Formatter> MakeFormatter(Format format, const FormatOptions& options) {
  switch (format) {
    case Format::Jsonl:
      return std::make_unique<JsonlFormatter>();
    case Format::Csv:
      return std::make_unique<CsvFormatter>();
    case Format::Text:
      break;
  }
  return std::make_unique<TextFormatter>(options);
}

bool UseColor(ColorMode mode, bool is_tty, const char* no_color, const char* term) {
  switch (mode) {
    case ColorMode::Always:
      return true;
    case ColorMode::Never:
      return false;
    case ColorMode::Auto:
      break;
  }
  if (!is_tty) return false;
  if (no_color && no_color[0] != '\0') return false;
  return !(term && std::strcmp(term, "dumb") == 0);
}

std::string IsoLocalTime(DATE date) {
  const LocalTime t = DateToLocalTime(date);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

std::string Rfc3339Time(DATE date) {
  const Moment m = ToMoment(date);
  const LocalTime& t = m.local;
  // Always a sign and hours and minutes, "+00:00" for UTC too: every parser of RFC 3339 and
  // ISO 8601 takes that form, and the field keeps one width.
  const int minutes = std::abs(m.offset_seconds) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.millisecond, m.offset_seconds < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return buf;
}

double UnixSeconds(DATE date) {
  const Moment m = ToMoment(date);
  // Whole milliseconds as a decimal number of seconds: the shortest form that reads back as
  // this double is then the plain "1798012799.102".
  return static_cast<double>(m.unix_seconds * 1000 + m.local.millisecond) / 1000.0;
}

std::string ClockTime(DATE date) {
  const LocalTime t = DateToLocalTime(date);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

const char* DeviceTypeName(int type) {
  switch (type) {
    case Dev_Pell:
      return "Dev_Pell";
    case Dev_Quay:
      return "Dev_Quay";
    case Dev_Rook:
      return "Dev_Rook";
    case Dev_Sable:
      return "Dev_Sable";
    case Dev_Tarn:
      return "Dev_Tarn";
    default:
      return "unknown";
  }
}

std::string FirmwareText(uint8_t version) {
  const unsigned tenths_nibble = version & 0x0Fu;
  // In whole tenths, so that the carry is exact: 0x2A is 20 + 10 tenths, 3.0.
  const unsigned tenths = (version >> kNibbleShift) * 10u + tenths_nibble;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u", tenths / 10u, tenths % 10u);
  std::string text = buf;
  if (tenths_nibble > kMaxTenths) text += " (" + Hex0x(version) + ")";
  return text;
}

void Summary::Count(const MessageView& m) {
  const int key = m.bytes.empty() ? -1 : m.bytes[0] >> 1;
  for (AddressCounts* c : {&by_address_[key], &total_}) {
    ++c->messages;
    if (!m.bytes.empty()) {
      ++((m.bytes[0] & kReadBit) ? c->reads : c->writes);
      c->bytes += m.bytes.size() - 1;
    }
    for (size_t i = 0; i < m.bytes.size(); ++i) c->not_acknowledged += NotAcknowledged(m, i);
  }
}

std::vector<std::string> Summary::Table(bool ack_detect) const {
  std::vector<std::string> lines;
  char buf[160];
  const char* const row = "%-7s %10s %10s %10s %12s %18s";
  std::snprintf(buf, sizeof buf, row, "address", "messages", "reads", "writes", "bytes",
                "not acknowledged");
  lines.emplace_back(buf);
  auto add = [&](const std::string& name, const AddressCounts& c) {
    const std::string nacks = ack_detect ? std::to_string(c.not_acknowledged) : "-";
    std::snprintf(buf, sizeof buf, row, name.c_str(), std::to_string(c.messages).c_str(),
                  std::to_string(c.reads).c_str(), std::to_string(c.writes).c_str(),
                  std::to_string(c.bytes).c_str(), nacks.c_str());
    lines.emplace_back(buf);
  };
  for (const auto& [address, counts] : by_address_) {
    add(address < 0 ? "--" : Hex0x(static_cast<unsigned>(address)), counts);
  }
  add("total", total_);
  return lines;
}

}  // namespace quenlo::cli
