// Text, JSON lines and CSV renderings of the control's events.
//
// At the link's full rate the monitor writes some ten thousand lines a second, so a line is
// written straight into the caller's buffer: room for the longest line the event can give is
// made at the end of the buffer, the pieces are plain stores into it, and what was not used is
// given back. Nothing is allocated once the buffer has grown, and no document is built. The
// numbers come out as they did when a JSON library wrote them (its shortest form of a double,
// "0.0" included) and as printf wrote them in text and csv.
#include "formats.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

#include "quenlo/date.h"
#include "quenlo/enums.h"

namespace quenlo::cli {

namespace {

constexpr double kMsPerDay = 86400000.0;

// What the text format shows for a time it cannot show.
constexpr std::string_view kUnknownClock = "--:--:--.---";
constexpr uint8_t kReadBit = 0x01;
constexpr int kNibbleShift = 4;
constexpr unsigned kMaxTenths = 9;

// The colours of the text format: what went wrong stands out, the connection's state reads
// at a glance.
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kBoldRed = "\033[1;31m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kReset = "\033[0m";

// The room a line takes at most: its fixed part (names, times, numbers, colours) and so much
// per byte and acknowledge entry (" \033[31mFF!\033[0m" is the widest).
constexpr size_t kLineRoom = 1024;
constexpr size_t kRoomPerEntry = 16;

// "0xA0": a byte in csv, also in the summary and the firmware text.
std::string Hex0x(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

bool NotAcknowledged(const MessageView& m, size_t i) {
  return m.acks && i < m.acks->size() && (*m.acks)[i] == 0;
}

// What the bus saw at byte i of a message with acknowledges: whether its receiver acknowledged
// it. The control's entry says so for every byte but a read's last, which it inverts so that
// the master's usual not-acknowledge there reads 1.
bool BusAcked(const MessageView& m, size_t i) {
  const bool inverted = (m.bytes[0] & kReadBit) != 0 && i + 1 == m.acks->size();
  return ((*m.acks)[i] != 0) != inverted;
}

// The payload's bytes: the message's after its address byte.
size_t PayloadFrom(const MessageView& m) {
  return m.bytes.empty() ? 0 : 1;
}

const char* LineStatusText(int line_status) {
  switch (line_status) {
    case enums::LineStatusType::Status_OK:
      return "lines OK";
    case enums::LineStatusType::Clock_Line_Stuck:
      return "clock line stuck";
    case enums::LineStatusType::Data_Line_Stuck:
      return "data line stuck";
    case enums::LineStatusType::Clock_and_Data_Line_Stuck:
      return "clock and data lines stuck";
    default:
      return "unknown";
  }
}

// "0" to "255", each in four chars: the bytes and acknowledge entries of jsonl.
struct ByteDecimals {
  constexpr ByteDecimals() {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      length[v] = static_cast<uint8_t>(n);
    }
  }
  char text[256][4] = {};
  uint8_t length[256] = {};
};
constexpr ByteDecimals kByteDecimals;

// Writes one line at the end of a string: the room made first, plain stores, the rest given
// back when it goes.
class LineWriter {
 public:
  LineWriter(std::string& out, size_t room) : out_(out) {
    const size_t start = out.size();
    out.resize(start + room);
    p_ = out.data() + start;
    end_ = out.data() + out.size();
  }
  ~LineWriter() {
    assert(p_ <= end_);
    out_.resize(static_cast<size_t>(p_ - out_.data()));
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Put(char c) { *p_++ = c; }
  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Byte(uint8_t v) {
    std::memcpy(p_, kByteDecimals.text[v], sizeof kByteDecimals.text[v]);
    p_ += kByteDecimals.length[v];
  }
  void Bool(bool v) { Put(v ? std::string_view("true") : std::string_view("false")); }
  template <typename Int>
  void Integer(Int v) {
    p_ = std::to_chars(p_, end_, v).ptr;
  }
  // printf's %*lld: right-aligned in width with spaces.
  void RightAligned(long long v, int width) {
    char buf[24];
    const char* const end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    for (auto length = end - buf; length < width; ++length) Put(' ');
    Put(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  void Digits2(int v) {
    Put(static_cast<char>('0' + v / 10));
    Put(static_cast<char>('0' + v % 10));
  }
  void Digits3(int v) {
    Put(static_cast<char>('0' + v / 100));
    Digits2(v % 100);
  }
  // "%02X" of the low byte.
  void Hex2(unsigned v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    Put(kDigits[(v >> kNibbleShift) & 0x0Fu]);
    Put(kDigits[v & 0x0Fu]);
  }
  // "0xA0".
  void Hex0x(unsigned v) {
    Put("0x");
    Hex2(v);
  }
  // "0x1", "-0x1A": any other whole number in csv.
  void HexNumber(long long v) {
    if (v < 0) Put('-');
    Put("0x");
    const unsigned long long magnitude =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char* const from = p_;
    p_ = std::to_chars(p_, end_, magnitude, 16).ptr;
    for (char* c = from; c != p_; ++c) {
      if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
    }
  }
  // The shortest text that reads back as the same double.
  void Shortest(double v) { p_ = std::to_chars(p_, end_, v).ptr; }
  // A double in JSON: the shortest text that reads back as the same double, as Shortest, with
  // ".0" on a whole number so that a reader still takes it for a double (jsonl has always
  // written 0.0, not 0), and null for what JSON has no number for.
  void JsonNumber(double v) {
    if (!std::isfinite(v)) {
      Put("null");
      return;
    }
    char* const from = p_;
    Shortest(v);
    if (std::find_if(from, p_, [](char c) { return c == '.' || c == 'e'; }) == p_) Put(".0");
  }
  // "17:45:01.123", or the unknown time's dashes.
  void Clock(const std::optional<CalendarTime>& t) {
    if (t) {
      Clock(*t);
    } else {
      Put(kUnknownClock);
    }
  }
  void Clock(const CalendarTime& t) {
    if (!OrdinaryTime(t)) {
      char buf[64];
      Printed(buf, std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second,
                                 t.millisecond));
      return;
    }
    Digits2(t.hour);
    Put(':');
    Digits2(t.minute);
    Put(':');
    Digits2(t.second);
    Put('.');
    Digits3(t.millisecond);
  }
  // "2026-12-22T17:45:01.123+01:00". Always a sign and hours and minutes, "+00:00" for UTC
  // too: every parser of RFC 3339 and ISO 8601 takes that form, and the field keeps one width.
  void Rfc3339(const Moment& m) {
    const CalendarTime& t = m.local;
    if (!m.plain) {
      const int minutes = std::abs(m.offset_seconds) / 60;
      char buf[128];
      Printed(buf, std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                                 t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                                 m.offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60));
      return;
    }
    Put(std::string_view(m.second_text, sizeof m.second_text));
    Put('.');
    Digits3(t.millisecond);
    Put(std::string_view(m.offset_text, sizeof m.offset_text));
  }
  // The moment's whole milliseconds as seconds (ts): "1798012799.102". False when it is not
  // one of the plain ones, for the caller to convert the double.
  bool PlainUnixSeconds(const Moment& m) {
    if (m.unix_length == 0 || m.local.millisecond == 0) return false;
    Put(std::string_view(m.unix_text, m.unix_length));
    Put('.');
    int ms = m.local.millisecond;
    int digits = 3;
    for (; ms % 10 == 0; ms /= 10) --digits;
    char text[3];
    for (int i = digits - 1; i >= 0; --i, ms /= 10) text[i] = static_cast<char>('0' + ms % 10);
    Put(std::string_view(text, static_cast<size_t>(digits)));
    return true;
  }
  // The fields of a moment in jsonl, null when it is unknown: the time as a string, its
  // automation date, its Unix seconds.
  void JsonTime(const Moment& m) {
    if (!m.known) {
      Put("null");
      return;
    }
    Put('"');
    Rfc3339(m);
    Put('"');
  }
  void JsonDate(const Moment& m, double date) {
    if (m.known) {
      JsonNumber(date);
    } else {
      Put("null");
    }
  }
  void JsonUnixSeconds(const Moment& m) {
    if (!m.known) {
      Put("null");
    } else if (!PlainUnixSeconds(m)) {
      JsonNumber(UnixSecondsOf(m));
    }
  }
  // The same in csv, where an unknown moment leaves its fields empty.
  void CsvTime(const Moment& m) {
    if (m.known) Rfc3339(m);
  }
  void CsvDate(const Moment& m, double date) {
    if (m.known) Shortest(date);
  }
  void ShortestUnixSeconds(const Moment& m) {
    if (m.known && !PlainUnixSeconds(m)) Shortest(UnixSecondsOf(m));
  }

 private:
  // Fields out of their ranges, which only a date that is no time of day gives, go through
  // printf as they always did: what snprintf made of them in buf.
  template <size_t N>
  void Printed(const char (&buf)[N], int n) {
    if (n > 0) Put(std::string_view(buf, std::min(static_cast<size_t>(n), N - 1)));
  }

  std::string& out_;
  char* p_;
  char* end_;
};

size_t Room(const MessageView& m) {
  return kLineRoom + kRoomPerEntry * (m.bytes.size() + (m.acks ? m.acks->size() : 0));
}

class TextFormatter final : public Formatter {
 public:
  explicit TextFormatter(const FormatOptions& options) : options_(options) {}

  void AppendMessage(std::string& out, const MessageView& m) const override {
    LineWriter w(out, Room(m));
    const std::optional<CalendarTime> start = ShowableTime(m.date);
    Stamp(w, m.date, start);
    // Both ends known, the duration is less than ten thousand years in milliseconds.
    if (m.overrun || !start || !ShowableTime(m.end_date)) {
      w.Put("     -- ms");
    } else {
      w.Put(' ');
      w.RightAligned(static_cast<long long>(std::llround((m.end_date - m.date) * kMsPerDay)), 6);
      w.Put(" ms");
    }
    w.Put(m.repeated_start ? std::string_view("  Sr ") : std::string_view("  S  "));
    if (m.bytes.empty()) {
      w.Put("--");
    } else {
      // The 7-bit address and the direction the address byte's low bit gives.
      const bool marked = NotAcknowledged(m, 0);
      if (marked) Open(w, kRed);
      w.Hex2(m.bytes[0] >> 1);
      w.Put((m.bytes[0] & kReadBit) ? std::string_view(" R") : std::string_view(" W"));
      if (marked) Close(w, "!");
      if (m.bytes.size() > 1) w.Put(' ');
      for (size_t i = 1; i < m.bytes.size(); ++i) {
        w.Put(' ');
        const bool not_acknowledged = NotAcknowledged(m, i);
        if (not_acknowledged) Open(w, kRed);
        w.Hex2(m.bytes[i]);
        if (not_acknowledged) Close(w, "!");
      }
    }
    if (m.stop) w.Put(" P");
    if (m.transmitted) w.Put(" own");
    if (m.overrun) {
      w.Put(' ');
      Colored(w, "OVERRUN", kBoldRed);
    }
  }

  void AppendTrigger(std::string& out, const TriggerView& t) const override {
    LineWriter w(out, kLineRoom);
    Stamp(w, t.date, ShowableTime(t.date));
    w.Put(t.direction ? "  trigger, rising" : "  trigger, falling");
  }

  void AppendSlave(std::string& out, const SlaveView& s) const override {
    LineWriter w(out, kLineRoom);
    w.Put("slave ");
    w.Integer(s.slave);
    w.Put(s.request ? std::string_view(" must send data: ") : std::string_view(" addressed: "));
    w.Hex2(static_cast<unsigned>(s.address) >> 1);
    w.Put((s.address & kReadBit) ? std::string_view(" R") : std::string_view(" W"));
  }

  void AppendStatus(std::string& out, const StatusView& s) const override {
    LineWriter w(out, kLineRoom);
    Stamp(w, s.date, ShowableTime(s.date));
    w.Put("  status: ");
    if (s.status == enums::StatusEventType::Status_Enabled) {
      if (s.enabled) {
        Colored(w, "connected", kGreen);
        w.Put(options_.ack_detect
                  ? ", acknowledges monitored (! marks a byte not acknowledged)"
                  : ", acknowledges not monitored (a byte nobody acknowledged looks like any "
                    "other; --ack-detect marks them with !)");
      } else {
        Colored(w, "disconnected", kRed);
      }
    } else if (s.status == enums::StatusEventType::Status_LineStatus) {
      Open(w, s.line_status == enums::LineStatusType::Status_OK ? kGreen : kYellow);
      w.Put("line status ");
      w.Integer(s.line_status);
      w.Put(" (");
      w.Put(LineStatusText(s.line_status));
      Close(w, ")");
    } else {
      w.Integer(s.status);
    }
  }

 private:
  // The time a line starts with, as --time-format asks; dashes of the same width for a time no
  // format can show.
  void Stamp(LineWriter& w, double date, const std::optional<CalendarTime>& t) const {
    switch (options_.time) {
      case TimeFormat::Time:
        w.Clock(t);
        return;
      case TimeFormat::Date:
        if (!t || !OrdinaryTime(*t)) {
          w.Put("---------- ");
          w.Clock(t);
          return;
        }
        w.Digits2(t->year / 100);
        w.Digits2(t->year % 100);
        w.Put('-');
        w.Digits2(t->month);
        w.Put('-');
        w.Digits2(t->day);
        w.Put(' ');
        w.Clock(*t);
        return;
      case TimeFormat::Iso: {
        const Moment m = zone_.At(date);
        if (m.known) {
          w.Rfc3339(m);
        } else {
          w.Put("----------T--:--:--.------:--");
        }
        return;
      }
      case TimeFormat::Epoch: {
        const Moment m = zone_.At(date);
        if (!m.known) {
          w.Put("----------.---");
          return;
        }
        const int64_t ms = m.unix_seconds * 1000 + m.local.millisecond;
        if (ms < 0) w.Put('-');
        const int64_t magnitude = ms < 0 ? -ms : ms;
        w.Integer(magnitude / 1000);
        w.Put('.');
        w.Digits3(static_cast<int>(magnitude % 1000));
        return;
      }
      case TimeFormat::Relative: {
        if (!t) {
          w.Put("         -.---");
          return;
        }
        if (!origin_) origin_ = date;
        char buf[48];
        const int n =
            std::snprintf(buf, sizeof buf, "%14.3f", (date - *origin_) * kMsPerDay / 1000);
        if (n > 0) w.Put(std::string_view(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
        return;
      }
    }
  }

  // A coloured piece is Open, its text, Close: the colour codes only when colours are on.
  void Open(LineWriter& w, std::string_view color) const {
    if (options_.color) w.Put(color);
  }
  void Close(LineWriter& w, std::string_view last) const {
    w.Put(last);
    if (options_.color) w.Put(kReset);
  }
  void Colored(LineWriter& w, std::string_view text, std::string_view color) const {
    Open(w, color);
    Close(w, text);
  }

  FormatOptions options_;
  mutable ZoneCache zone_;
  // The first time written, which --time-format relative counts from.
  mutable std::optional<double> origin_;
};

class JsonlFormatter final : public Formatter {
 public:
  void AppendMessage(std::string& out, const MessageView& m) const override {
    LineWriter w(out, Room(m));
    const Moment start = zone_.At(m.date);
    w.Put(R"({"event":"message","time":)");
    w.JsonTime(start);
    w.Put(R"(,"end_time":)");
    Moment end;
    if (m.overrun) {
      w.Put("null");
    } else {
      end = zone_.At(m.end_date);
      w.JsonTime(end);
    }
    w.Put(R"(,"date":)");
    w.JsonDate(start, m.date);
    w.Put(R"(,"end_date":)");
    // An overrun's end date is the control's, 0.0, as it stands.
    if (m.overrun) {
      w.JsonNumber(m.end_date);
    } else {
      w.JsonDate(end, m.end_date);
    }
    w.Put(R"(,"address":)");
    if (m.bytes.empty()) {
      w.Put("null");
    } else {
      w.Byte(m.bytes[0]);
    }
    w.Put(R"(,"data":[)");
    for (size_t i = PayloadFrom(m); i < m.bytes.size(); ++i) {
      if (i > 1) w.Put(',');
      w.Byte(m.bytes[i]);
    }
    w.Put(']');
    w.Put(R"(,"acks":)");
    if (m.acks) {
      Array(w, *m.acks);
    } else {
      w.Put("null");
    }
    w.Put(R"(,"repeated_start":)");
    w.Bool(m.repeated_start);
    w.Put(R"(,"stop":)");
    w.Bool(m.stop);
    w.Put(R"(,"transmitted":)");
    w.Bool(m.transmitted);
    w.Put(R"(,"overrun":)");
    w.Bool(m.overrun);
    if (m.bytes.empty()) {
      w.Put(R"(,"addr7":null,"rw":null)");
    } else {
      w.Put(R"(,"addr7":)");
      w.Integer(m.bytes[0] >> 1);
      w.Put((m.bytes[0] & kReadBit) ? std::string_view(R"(,"rw":"R")")
                                    : std::string_view(R"(,"rw":"W")"));
    }
    w.Put(R"(,"ts":)");
    w.JsonUnixSeconds(start);
    w.Put(R"(,"end_ts":)");
    if (m.overrun) {
      w.Put("null");
    } else {
      w.JsonUnixSeconds(end);
    }
    w.Put(R"(,"address_acked":)");
    if (m.acks && !m.bytes.empty() && !m.acks->empty()) {
      w.Bool(BusAcked(m, 0));
    } else {
      w.Put("null");
    }
    w.Put(R"(,"data_acked":)");
    if (m.acks) {
      w.Put('[');
      for (size_t i = PayloadFrom(m); i < std::min(m.bytes.size(), m.acks->size()); ++i) {
        if (i > 1) w.Put(',');
        w.Bool(BusAcked(m, i));
      }
      w.Put(']');
    } else {
      w.Put("null");
    }
    w.Put('}');
  }

  void AppendTrigger(std::string& out, const TriggerView& t) const override {
    LineWriter w(out, kLineRoom);
    const Moment at = zone_.At(t.date);
    w.Put(R"({"event":"trigger","time":)");
    w.JsonTime(at);
    w.Put(R"(,"date":)");
    w.JsonDate(at, t.date);
    w.Put(R"(,"direction":)");
    w.Bool(t.direction);
    w.Put(R"(,"ts":)");
    w.JsonUnixSeconds(at);
    w.Put('}');
  }

  void AppendSlave(std::string& out, const SlaveView& s) const override {
    LineWriter w(out, kLineRoom);
    const Moment at = zone_.At(s.date);
    w.Put(R"({"event":"slave","slave":)");
    w.Integer(s.slave);
    w.Put(R"(,"address":)");
    w.Integer(s.address);
    w.Put(R"(,"request":)");
    w.Bool(s.request);
    w.Put(R"(,"addr7":)");
    w.Integer((s.address & 0xFF) >> 1);
    w.Put((s.address & kReadBit) ? std::string_view(R"(,"rw":"R")")
                                 : std::string_view(R"(,"rw":"W")"));
    TimeFields(w, at, s.date);
  }

  void AppendStatus(std::string& out, const StatusView& s) const override {
    LineWriter w(out, kLineRoom);
    const Moment at = zone_.At(s.date);
    w.Put(R"({"event":"status","status":)");
    w.Integer(s.status);
    w.Put(R"(,"line_status":)");
    w.Integer(s.line_status);
    w.Put(R"(,"connected":)");
    w.Bool(s.enabled);
    TimeFields(w, at, s.date);
  }

 private:
  static void Array(LineWriter& w, const std::vector<uint8_t>& values) {
    w.Put('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) w.Put(',');
      w.Byte(values[i]);
    }
    w.Put(']');
  }
  // The fields that end the host-timed events: time, ts, date.
  static void TimeFields(LineWriter& w, const Moment& at, double date) {
    w.Put(R"(,"time":)");
    w.JsonTime(at);
    w.Put(R"(,"ts":)");
    w.JsonUnixSeconds(at);
    w.Put(R"(,"date":)");
    w.JsonDate(at, date);
    w.Put('}');
  }

  mutable ZoneCache zone_;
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
  kAddressAcked,
  kDataAcked,
  kColumns
};

constexpr const char* kColumnNames[kColumns] = {
    "event",  "time",        "end_time",       "date",      "end_date",      "address",
    "data",   "acks",        "repeated_start", "stop",      "transmitted",   "overrun",
    "status", "line_status", "direction",      "slave",     "request",       "addr7",
    "rw",     "ts",          "end_ts",         "connected", "address_acked", "data_acked"};

// A csv row written left to right: At(column) moves to a column, the ones passed stay empty.
class CsvRow {
 public:
  explicit CsvRow(LineWriter& w) : w_(w) {}
  ~CsvRow() { At(kColumns - 1); }
  CsvRow(const CsvRow&) = delete;
  CsvRow& operator=(const CsvRow&) = delete;

  LineWriter& At(int column) {
    for (; column_ < column; ++column_) w_.Put(',');
    return w_;
  }

 private:
  LineWriter& w_;
  int column_ = 0;
};

// Whole numbers are hex with 0x, as the bytes are; booleans, acknowledge entries included, are
// true or false; times are RFC 3339, and the fractional ones (date, ts) decimal.
class CsvFormatter final : public Formatter {
 public:
  std::optional<std::string> Header() const override {
    std::string line;
    for (int c = 0; c < kColumns; ++c) {
      if (c) line += ',';
      line += kColumnNames[c];
    }
    return line;
  }

  void AppendMessage(std::string& out, const MessageView& m) const override {
    LineWriter w(out, Room(m));
    const Moment start = zone_.At(m.date);
    Moment end;
    if (!m.overrun) end = zone_.At(m.end_date);
    CsvRow row(w);
    row.At(kEvent).Put("message");
    row.At(kTime).CsvTime(start);
    if (!m.overrun) row.At(kEndTime).CsvTime(end);
    row.At(kDate).CsvDate(start, m.date);
    if (m.overrun) {
      row.At(kEndDate).Shortest(m.end_date);
    } else {
      row.At(kEndDate).CsvDate(end, m.end_date);
    }
    if (!m.bytes.empty()) row.At(kAddress).Hex0x(m.bytes[0]);
    row.At(kData);
    for (size_t i = PayloadFrom(m); i < m.bytes.size(); ++i) {
      if (i > 1) w.Put(' ');
      w.Hex0x(m.bytes[i]);
    }
    if (m.acks) {
      row.At(kAcks);
      for (size_t i = 0; i < m.acks->size(); ++i) {
        if (i) w.Put(' ');
        w.Bool((*m.acks)[i] != 0);
      }
    }
    row.At(kRepeatedStart).Bool(m.repeated_start);
    row.At(kStop).Bool(m.stop);
    row.At(kTransmitted).Bool(m.transmitted);
    row.At(kOverrun).Bool(m.overrun);
    if (!m.bytes.empty()) {
      row.At(kAddr7).Hex0x(m.bytes[0] >> 1);
      row.At(kRw).Put((m.bytes[0] & kReadBit) ? 'R' : 'W');
    }
    row.At(kTs).ShortestUnixSeconds(start);
    if (!m.overrun) row.At(kEndTs).ShortestUnixSeconds(end);
    if (m.acks && !m.bytes.empty() && !m.acks->empty()) {
      row.At(kAddressAcked).Put(AckWord(BusAcked(m, 0)));
      row.At(kDataAcked);
      for (size_t i = 1; i < std::min(m.bytes.size(), m.acks->size()); ++i) {
        if (i > 1) w.Put(' ');
        w.Put(AckWord(BusAcked(m, i)));
      }
    }
  }

  void AppendTrigger(std::string& out, const TriggerView& t) const override {
    LineWriter w(out, kLineRoom);
    const Moment at = zone_.At(t.date);
    CsvRow row(w);
    row.At(kEvent).Put("trigger");
    TimeColumns(row, at, t.date);
    row.At(kDirection).Bool(t.direction);
    row.At(kTs).ShortestUnixSeconds(at);
  }

  void AppendSlave(std::string& out, const SlaveView& s) const override {
    LineWriter w(out, kLineRoom);
    const Moment at = zone_.At(s.date);
    const unsigned address = static_cast<unsigned>(s.address);
    CsvRow row(w);
    row.At(kEvent).Put("slave");
    TimeColumns(row, at, s.date);
    row.At(kAddress).Hex0x(address);
    row.At(kSlave).HexNumber(s.slave);
    row.At(kRequest).Bool(s.request);
    row.At(kAddr7).Hex0x((address & 0xFFu) >> 1);
    row.At(kRw).Put((s.address & kReadBit) ? 'R' : 'W');
    row.At(kTs).ShortestUnixSeconds(at);
  }

  void AppendStatus(std::string& out, const StatusView& s) const override {
    LineWriter w(out, kLineRoom);
    const Moment at = zone_.At(s.date);
    CsvRow row(w);
    row.At(kEvent).Put("status");
    TimeColumns(row, at, s.date);
    row.At(kStatus).HexNumber(s.status);
    row.At(kLineStatus).HexNumber(s.line_status);
    row.At(kTs).ShortestUnixSeconds(at);
    row.At(kConnected).Bool(s.enabled);
  }

 private:
  // A word no reader takes for the control's true/false entries of acks.
  static std::string_view AckWord(bool acked) {
    return acked ? std::string_view("ACK") : std::string_view("NACK");
  }
  // time and date; ts comes later in the row, by the caller.
  static void TimeColumns(CsvRow& row, const Moment& at, double date) {
    row.At(kTime).CsvTime(at);
    row.At(kDate).CsvDate(at, date);
  }

  mutable ZoneCache zone_;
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

Format FormatNamed(const std::string& name) {
  static const std::map<std::string, Format> kFormats{
      {"text", Format::Text}, {"jsonl", Format::Jsonl}, {"csv", Format::Csv}};
  return kFormats.at(name);
}

ColorMode ColorModeNamed(const std::string& name) {
  static const std::map<std::string, ColorMode> kModes{
      {"auto", ColorMode::Auto}, {"always", ColorMode::Always}, {"never", ColorMode::Never}};
  return kModes.at(name);
}

std::optional<TimeFormat> TimeFormatNamed(const std::string& name) {
  static const std::map<std::string, TimeFormat> kTimes{{"time", TimeFormat::Time},
                                                        {"date", TimeFormat::Date},
                                                        {"iso", TimeFormat::Iso},
                                                        {"epoch", TimeFormat::Epoch},
                                                        {"relative", TimeFormat::Relative}};
  const auto it = kTimes.find(name);
  if (it == kTimes.end()) return std::nullopt;
  return it->second;
}

std::string IsoLocalTime(double date) {
  const std::optional<CalendarTime> shown = ShowableTime(date);
  if (!shown) return "";
  const CalendarTime& t = *shown;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

std::string Rfc3339Time(double date) {
  const std::optional<CalendarTime> shown = ShowableTime(date);
  if (!shown) return "";
  std::string text;
  LineWriter(text, kLineRoom).Rfc3339(ToMoment(*shown));
  return text;
}

double UnixSeconds(double date) {
  const std::optional<CalendarTime> shown = ShowableTime(date);
  return shown ? UnixSecondsOf(ToMoment(*shown)) : std::numeric_limits<double>::quiet_NaN();
}

std::string ClockTime(double date) {
  std::string text;
  LineWriter(text, kLineRoom).Clock(ShowableTime(date));
  return text;
}

const char* DeviceTypeName(int type) {
  switch (type) {
    case enums::DeviceTypeType::Dev_Pell:
      return "Dev_Pell";
    case enums::DeviceTypeType::Dev_Quay:
      return "Dev_Quay";
    case enums::DeviceTypeType::Dev_Rook:
      return "Dev_Rook";
    case enums::DeviceTypeType::Dev_Sable:
      return "Dev_Sable";
    case enums::DeviceTypeType::Dev_Tarn:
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
