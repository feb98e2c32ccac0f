// The three output formats of `quenlo monitor`: a line a person reads at a glance (text), one
// JSON object per line (jsonl) and comma-separated values with a header row (csv). Each
// formatter turns one event into one line without its newline; the values come in as plain
// data, so the formatters do not need a control and can be tested on their own.
#pragma once

#include <cstdint>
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
};

struct StatusView {
  int32_t status = 0;
  int line_status = 0;
  bool enabled = false;  // whether the connection is up after this event
  DATE date = 0.0;       // host time of the event, for the text format
};

enum class Format { Text, Jsonl, Csv };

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

std::unique_ptr<Formatter> MakeFormatter(Format format);

// "2026-12-22T17:45:01.123": local time with milliseconds.
std::string IsoLocalTime(DATE date);
// "17:45:01.123".
std::string ClockTime(DATE date);
// The DeviceTypeType name of a device type ("Dev_Quay"), or "unknown".
const char* DeviceTypeName(int type);

}  // namespace quenlo::cli
