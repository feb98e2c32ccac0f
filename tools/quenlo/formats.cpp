// Text, JSON lines and CSV renderings of the control's events.
#include "formats.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/date.h"
#include "protocol/commands.h"

namespace quenlo::cli {

namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr uint8_t kReadBit = 0x01;

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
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

class TextFormatter final : public Formatter {
 public:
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
      line += Hex2(m.bytes[0] >> 1);
      line += (m.bytes[0] & kReadBit) ? " R" : " W";
      if (NotAcknowledged(m, 0)) line += '!';
      if (m.bytes.size() > 1) line += ' ';
      for (size_t i = 1; i < m.bytes.size(); ++i) {
        line += ' ';
        line += Hex2(m.bytes[i]);
        if (NotAcknowledged(m, i)) line += '!';
      }
    }
    if (m.stop) line += " P";
    if (m.transmitted) line += " own";
    if (m.overrun) line += " OVERRUN";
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
      line += s.enabled ? "connected" : "disconnected";
    } else if (s.status == Status_LineStatus) {
      line += "line status " + std::to_string(s.line_status) + " (" +
              LineStatusText(s.line_status) + ")";
    } else {
      line += std::to_string(s.status);
    }
    return line;
  }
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
    j["time"] = IsoLocalTime(m.date);
    j["end_time"] = m.overrun ? Json(nullptr) : Json(IsoLocalTime(m.end_date));
    j["date"] = m.date;
    j["end_date"] = m.end_date;
    j["address"] = m.bytes.empty() ? Json(nullptr) : Json(m.bytes[0]);
    j["data"] = BytesJson(m.bytes);
    j["acks"] = m.acks ? BytesJson(*m.acks) : Json(nullptr);
    j["repeated_start"] = m.repeated_start;
    j["stop"] = m.stop;
    j["transmitted"] = m.transmitted;
    j["overrun"] = m.overrun;
    return j.dump();
  }

  std::string Trigger(const TriggerView& t) const override {
    Json j;
    j["event"] = "trigger";
    j["time"] = IsoLocalTime(t.date);
    j["date"] = t.date;
    j["direction"] = t.direction;
    return j.dump();
  }

  std::string Slave(const SlaveView& s) const override {
    Json j;
    j["event"] = "slave";
    j["slave"] = s.slave;
    j["address"] = s.address;
    j["request"] = s.request;
    return j.dump();
  }

  std::string Status(const StatusView& s) const override {
    Json j;
    j["event"] = "status";
    j["status"] = s.status;
    j["line_status"] = s.line_status;
    return j.dump();
  }
};

// One column per field of the JSON objects; a field an event does not have stays empty.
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
  kColumns
};

constexpr const char* kColumnNames[kColumns] = {
    "event",  "time",        "end_time",       "date",  "end_date",    "address",
    "data",   "acks",        "repeated_start", "stop",  "transmitted", "overrun",
    "status", "line_status", "direction",      "slave", "request"};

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
    row[kTime] = IsoLocalTime(m.date);
    if (!m.overrun) row[kEndTime] = IsoLocalTime(m.end_date);
    row[kDate] = Number(m.date);
    row[kEndDate] = Number(m.end_date);
    if (!m.bytes.empty()) row[kAddress] = std::to_string(m.bytes[0]);
    row[kData] = HexList(m.bytes);
    if (m.acks) row[kAcks] = DecimalList(*m.acks);
    row[kRepeatedStart] = Bool(m.repeated_start);
    row[kStop] = Bool(m.stop);
    row[kTransmitted] = Bool(m.transmitted);
    row[kOverrun] = Bool(m.overrun);
    return Join(row);
  }

  std::string Trigger(const TriggerView& t) const override {
    Row row;
    row[kEvent] = "trigger";
    row[kTime] = IsoLocalTime(t.date);
    row[kDate] = Number(t.date);
    row[kDirection] = Bool(t.direction);
    return Join(row);
  }

  std::string Slave(const SlaveView& s) const override {
    Row row;
    row[kEvent] = "slave";
    row[kSlave] = std::to_string(s.slave);
    row[kAddress] = std::to_string(s.address);
    row[kRequest] = Bool(s.request);
    return Join(row);
  }

  std::string Status(const StatusView& s) const override {
    Row row;
    row[kEvent] = "status";
    row[kStatus] = std::to_string(s.status);
    row[kLineStatus] = std::to_string(s.line_status);
    return Join(row);
  }

 private:
  using Row = std::string[kColumns];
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
      s += Hex2(b);
    }
    return s;
  }
  static std::string DecimalList(const std::vector<uint8_t>& values) {
    std::string s;
    for (uint8_t v : values) {
      if (!s.empty()) s += ' ';
      s += std::to_string(v);
    }
    return s;
  }
};

}  // namespace

std::unique_ptr<Formatter> MakeFormatter(Format format) {
  switch (format) {
    case Format::Jsonl:
      return std::make_unique<JsonlFormatter>();
    case Format::Csv:
      return std::make_unique<CsvFormatter>();
    case Format::Text:
      break;
  }
  return std::make_unique<TextFormatter>();
}

std::string IsoLocalTime(DATE date) {
  const LocalTime t = DateToLocalTime(date);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buf;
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

}  // namespace quenlo::cli
