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
#include <vector>

#include "platform/types.h"

namespace quenlo::cli {

// One decoded bus message, as the control's message properties describe it.
struct MessageView {
  DATE date = 0.0;
  DATE end_date = 0.0;                       // 0.0 when the adapter overran during the message
  std::vector<uint8_t> bytes;                // address byte first
  std::optional<std::vector<uint8_t>> acks;  // one entry per byte; none while acks are not detected
  bool repeated_start = false;
  bool stop = false;
  bool transmitted = false;
  bool overrun = false;
};

struct TriggerView {
  DATE date = 0.0;
  bool direction = false;
};

struct SlaveView {
  int slave = 0;
  int address = 0;  // the address byte with its read/write bit
  bool request = false;
  DATE date = 0.0;  // host time of the event
};

struct StatusView {
  int32_t status = 0;
  int line_status = 0;
  bool enabled = false;  // whether the connection is up after this event
  DATE date = 0.0;       // host time of the event
};

enum class Format { Text, Jsonl, Csv };

struct FormatOptions {
  // Terminal colours in the text format (never in jsonl or csv).
  bool color = false;
  // Whether the adapter was asked to report acknowledges; the text format says so when the
  // connection comes up, since without them a byte nobody acknowledged looks like any other.
  bool ack_detect = false;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The first line of the output, or nothing.
  virtual std::optional<std::string> Header() const { return std::nullopt; }
  virtual std::string Message(const MessageView& m) const = 0;
  virtual std::string Trigger(const TriggerView& t) const = 0;
  virtual std::string Slave(const SlaveView& s) const = 0;
  virtual std::string Status(const StatusView& s) const = 0;
};

std::unique_ptr<Formatter> MakeFormatter(Format format, const FormatOptions& options = {});

enum class ColorMode { Auto, Always, Never };
// Auto: colours when the output is a terminal, NO_COLOR is unset or empty and TERM is not
// "dumb"; no_color and term are those variables (null when unset).
bool UseColor(ColorMode mode, bool is_tty, const char* no_color, const char* term);

// "2026-12-22T17:45:01.123": local time with milliseconds.
std::string IsoLocalTime(DATE date);
// "2026-12-22T17:45:01.123+01:00": local time with the UTC offset that held at that moment.
// A time that the clocks going back passed twice is taken as the first of the two.
std::string Rfc3339Time(DATE date);
// The same moment as Unix seconds, to the millisecond.
double UnixSeconds(DATE date);
// "17:45:01.123".
std::string ClockTime(DATE date);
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

 private:
  std::map<int, AddressCounts> by_address_;  // -1: messages without bytes
  AddressCounts total_;
};

}  // namespace quenlo::cli
