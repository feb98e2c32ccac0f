// The three output formats of `quenlo monitor`: a line a person reads at a glance (text), one
// JSON object per line (jsonl) and comma-separated values with a header row (csv). Each
// formatter turns one event into one line without its newline; the values come in as plain
// data, so the formatters do not need a control and can be tested on their own.
//
// Fields are only ever added: a script that reads a field or a csv column keeps finding it where
// it was. Times are the host's local time; jsonl and csv give them as RFC 3339 with the UTC
// offset of that moment, as Unix seconds (`ts`) and as the control's own automation date.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_time.h"
#include "quenlo/date.h"

namespace quenlo::cli {

// The acknowledge entries of a message, one per byte, or none while acknowledges are not
// detected. Reads and is set as a std::optional<std::vector<uint8_t>> is; unlike that, it keeps
// its storage when it is reset or filled anew, so that one view reused for every message of a
// run stops allocating once it has grown.
class AckList {
 public:
  AckList() = default;
  // Not explicit, as with optional: `m.acks = std::nullopt`, `return {bytes}`.
  AckList(std::nullopt_t) {}
  AckList(std::vector<uint8_t> values) : values_(std::move(values)), present_(true) {}
  AckList& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  AckList& operator=(const std::vector<uint8_t>& values) {
    values_.assign(values.begin(), values.end());
    present_ = true;
    return *this;
  }
  AckList& operator=(const std::optional<std::vector<uint8_t>>& values) {
    if (values) return *this = *values;
    reset();
    return *this;
  }
  AckList& operator=(std::vector<uint8_t>&& values) noexcept {
    values_ = std::move(values);
    present_ = true;
    return *this;
  }

  // No entries, and acknowledges not detected.
  void reset() noexcept {
    values_.clear();
    present_ = false;
  }
  // Detected, with no entries yet: the list to fill in place.
  std::vector<uint8_t>& emplace() noexcept {
    values_.clear();
    present_ = true;
    return values_;
  }
  bool has_value() const noexcept { return present_; }
  explicit operator bool() const noexcept { return present_; }
  // The entries; empty while none are detected.
  const std::vector<uint8_t>& operator*() const noexcept { return values_; }
  std::vector<uint8_t>& operator*() noexcept { return values_; }
  const std::vector<uint8_t>* operator->() const noexcept { return &values_; }
  std::vector<uint8_t>* operator->() noexcept { return &values_; }
  // For code that keeps its own copy the optional way.
  operator std::optional<std::vector<uint8_t>>() const {
    return present_ ? std::optional<std::vector<uint8_t>>(values_) : std::nullopt;
  }
  friend bool operator==(const AckList& a, const AckList& b) {
    return a.present_ == b.present_ && a.values_ == b.values_;
  }

 private:
  std::vector<uint8_t> values_;
  bool present_ = false;
};

// One decoded bus message, as the control's message properties describe it.
struct MessageView {
  double date = 0.0;
  double end_date = 0.0;       // 0.0 when the adapter overran during the message
  std::vector<uint8_t> bytes;  // address byte first
  AckList acks;                // one entry per byte; none while acks are not detected
  bool repeated_start = false;
  bool stop = false;
  bool transmitted = false;
  bool overrun = false;
};

struct TriggerView {
  double date = 0.0;
  bool direction = false;
};

struct SlaveView {
  int slave = 0;
  int address = 0;  // the address byte with its read/write bit
  bool request = false;
  double date = 0.0;  // host time of the event
};

struct StatusView {
  int32_t status = 0;
  int line_status = 0;
  bool enabled = false;  // whether the connection is up after this event
  double date = 0.0;     // host time of the event
};

enum class Format { Text, Jsonl, Csv };

// How the text format writes a time (--time-format): the time of day (17:45:01.123, as it
// always did), with the date (2026-12-22 17:45:01.123), RFC 3339 with the UTC offset
// (2026-12-22T17:45:01.123+01:00), Unix seconds (1797957901.123), or the seconds since the
// first time the formatter wrote (0.000, 12.345).
enum class TimeFormat { Time, Date, Iso, Epoch, Relative };

struct FormatOptions {
  // Terminal colours in the text format (never in jsonl or csv).
  bool color = false;
  // Whether the adapter was asked to report acknowledges; the text format says so when the
  // connection comes up, since without them a byte nobody acknowledged looks like any other.
  bool ack_detect = false;
  // The text format's times; jsonl and csv carry every form already.
  TimeFormat time = TimeFormat::Time;
};

// A formatter remembers the last local seconds it converted, since the zone's rules are costly
// to ask for every line: one formatter serves one thread at a time.
class Formatter {
 public:
  virtual ~Formatter() = default;
  // The first line of the output, or nothing.
  virtual std::optional<std::string> Header() const { return std::nullopt; }

  // One line, without its newline, added to the end of out. A caller that formats every line
  // into one buffer that it keeps allocates nothing per line once the buffer has grown.
  virtual void AppendMessage(std::string& out, const MessageView& m) const = 0;
  virtual void AppendTrigger(std::string& out, const TriggerView& t) const = 0;
  virtual void AppendSlave(std::string& out, const SlaveView& s) const = 0;
  virtual void AppendStatus(std::string& out, const StatusView& s) const = 0;

  // The same lines, each a string of its own.
  std::string Message(const MessageView& m) const { return Line(&Formatter::AppendMessage, m); }
  std::string Trigger(const TriggerView& t) const { return Line(&Formatter::AppendTrigger, t); }
  std::string Slave(const SlaveView& s) const { return Line(&Formatter::AppendSlave, s); }
  std::string Status(const StatusView& s) const { return Line(&Formatter::AppendStatus, s); }

 private:
  template <typename View>
  std::string Line(void (Formatter::*append)(std::string&, const View&) const,
                   const View& view) const {
    std::string line;
    (this->*append)(line, view);
    return line;
  }
};

std::unique_ptr<Formatter> MakeFormatter(Format format, const FormatOptions& options = {});

enum class ColorMode { Auto, Always, Never };
// Auto: colours when the output is a terminal, NO_COLOR is unset or empty and TERM is not
// "dumb"; no_color and term are those variables (null when unset).
bool UseColor(ColorMode mode, bool is_tty, const char* no_color, const char* term);

// The formats and colour modes by the names --format and --color take ("text", "jsonl", "csv";
// "auto", "always", "never"), which the command line has checked.
Format FormatNamed(const std::string& name);
ColorMode ColorModeNamed(const std::string& name);
// The time formats by the names --time-format takes ("time", "date", "iso", "epoch",
// "relative"); nothing for another name.
std::optional<TimeFormat> TimeFormatNamed(const std::string& name);

// "2026-12-22T17:45:01.123": local time with milliseconds; empty for a date that cannot be
// shown.
std::string IsoLocalTime(double date);
// "2026-12-22T17:45:01.123+01:00": local time with the UTC offset that held at that moment.
// A time that the clocks going back passed twice is taken as the first of the two; one that
// the clocks going forward skipped, as the system's mktime places it.
// Empty for a date that cannot be shown.
std::string Rfc3339Time(double date);
// The same moment as Unix seconds, to the millisecond; NaN for a date that cannot be shown.
double UnixSeconds(double date);
// "17:45:01.123"; "--:--:--.---" for a date that cannot be shown.
std::string ClockTime(double date);
// The DeviceTypeType name of a device type ("Dev_Quay"), or "unknown".
const char* DeviceTypeName(int type);
// The firmware version byte as the control's DeviceVersion reads it: the high nibble is the
// major version and the low nibble tenths that carry over, so 0x23 is "2.3" and 0x2A is "3.0".
// When the low nibble carries, the byte follows: "3.0 (0x2A)".
std::string FirmwareText(uint8_t version);

// What --summary counts, per 7-bit address of the messages shown.
struct AddressCounts {
  uint64_t messages = 0;
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytes = 0;             // data bytes, the address byte not counted
  uint64_t not_acknowledged = 0;  // bytes marked with `!`, the address byte included
};

class Summary {
 public:
  void Count(const MessageView& m);
  // The table, one line each: a heading, one row per address in order (messages without any
  // byte under "--"), the totals. The not-acknowledged column reads "-" unless acks were
  // monitored.
  std::vector<std::string> Table(bool ack_detect) const;
  const AddressCounts& total() const { return total_; }
  // The rows: the 7-bit address, -1 for messages without any byte.
  const std::map<int, AddressCounts>& by_address() const { return by_address_; }

 private:
  std::map<int, AddressCounts> by_address_;  // -1: messages without bytes
  AddressCounts total_;
};

}  // namespace quenlo::cli
